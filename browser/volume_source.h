// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace quaverly {

// A mounted volume the user may browse: its mount point (file-system bytes)
// and the name shown for it.
struct Volume {
    std::string mountPoint;
    QString name;
};

// Where the drive list learns which volumes exist. The system source reads
// the mounted file systems each time it is asked; tests supply their own.
class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    virtual std::vector<Volume> volumes() const = 0;
};

std::shared_ptr<const VolumeSource> systemVolumes();

} // namespace quaverly
