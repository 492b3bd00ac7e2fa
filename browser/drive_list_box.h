// SPDX-License-Identifier: MIT
#pragma once

#include "browser/reading/volume_source.h"

#include <QComboBox>

#include <memory>
#include <string>
#include <vector>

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

    // Selects the volume on which path lies, as setDrive() does but raising
    // nothing: the list follows the folder list onto another volume, which
    // is not a choice of drive.
    void showVolumeOf(const std::string& path);

    // Re-reads the volumes each time the list opens.
    void showPopup() override;

signals:
    // The value changed, by the user or by setDrive().
    void changed();

private:
    // Fills the items from the volume source, keeping the selected drive
    // (with its entry, even when its volume went away or is of a kind the
    // list does not offer) and raising nothing.
    void refill();
    // Selects the volume holding path; whether the value changed.
    bool showVolume(const std::string& path);
    void select(const Volume& volume);
    void userChose(int index);

    std::shared_ptr<const VolumeSource> volumes_;
    std::string drive_;
};

} // namespace quaverly
