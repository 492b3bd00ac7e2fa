// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace quaverly {

// One mounted file system, as the kernel's table for this process gives it.
struct Mount {
    std::string mountPoint;
    std::string type;
    std::string source;
};

// Every mounted file system, in the order mounted. Reading the table asks
// nothing of the volumes themselves.
std::vector<Mount> mountTable();

// The file system that holds path (absolute), on its text: the last one
// mounted at the longest mount point holding it; "/" when none does.
Mount mountHolding(const std::string& path);

// Whether inotify sees every change of a folder on a file system of this
// type: true where only this machine writes (disks, memory, images), false
// for network and FUSE file systems, whose files may change elsewhere.
bool inotifyFollows(const std::string& type);

} // namespace quaverly
