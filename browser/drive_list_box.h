// SPDX-License-Identifier: MIT
#pragma once

#include "browser/volume_source.h"

#include <QComboBox>

#include <memory>
#include <string>

namespace quaverly {

// Drop-down list of the mounted volumes. Its value is the selected volume's
// mount point. It starts on the volume of the current folder.
class DriveListBox : public QComboBox {
    Q_OBJECT
public:
    explicit DriveListBox(QWidget* parent = nullptr,
                          std::shared_ptr<const VolumeSource> volumes = systemVolumes());

    // Mount point of the selected volume.
    std::string drive() const;

    // Selects the volume on which path lies (the longest mount point that
    // contains it). Emits changed() before returning when the value changes,
    // never when it stays the same.
    void setDrive(const std::string& path);

signals:
    // The value changed, by the user or by setDrive().
    void changed();
};

} // namespace quaverly
