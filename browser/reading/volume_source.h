// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quaverly {

// A mounted volume the user may browse: its mount point (file-system bytes)
// and the name shown for it.
struct Volume {
    std::string mountPoint;
    QString name;
};

// Where the drive list learns which volumes exist. The system source reads
// the mount table each time it is asked, touching no volume: a volume that
// does not answer cannot hold it up. Tests supply their own.
class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    // The volumes the drive list offers.
    virtual std::vector<Volume> volumes() const = 0;
    // The volume that holds folder (an absolute path), whether the list
    // offers it or not: the one at the longest mount point holding it. By
    // default the longest of volumes(), or "/" when none holds it.
    virtual Volume holding(const std::string& folder) const;
};

std::shared_ptr<const VolumeSource> systemVolumes();

// Whether path (absolute) leads to a local disk or to memory, where a read
// cannot wait indefinitely: false for FUSE and network file systems, and
// when the mount table names none. Symbolic links are followed, but only
// through folders the mount table says are local, so that no call is made
// on a file system that may not answer.
bool onLocalDisk(const std::string& path);

// The mount point of the file system that holds folder (an absolute path),
// of every one mounted; "/" when the mount table names none.
std::string mountPointOf(const std::string& folder);

// The name shown for a volume label as udev writes it in /dev/disk/by-label
// ("My\x20Stick"): decoded, then escaped as every name shown is.
QString labelShown(std::string_view udevName);

} // namespace quaverly
