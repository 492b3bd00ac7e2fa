// SPDX-License-Identifier: MIT
#pragma once

// The mount table, read without touching any volume: which file system a
// read would wait on. No Qt, so the lists and the device share it.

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

// Whether a call on a file system of this type always ends, even if it
// fails: a disk, memory or an image. FUSE, network and cluster file systems
// can leave a call waiting on a server or a program for as long as they like.
bool answersAlways(const std::string& type);

// The file system a read of path (absolute) would wait on, found without
// waiting on any: symbolic links are followed a name at a time, and only
// through folders on file systems that answer always, so the first one on
// the way that may not answer is the one (a link from a local folder into a
// share leads to the share, untouched). Reached is false when the links
// could not be followed (a loop, or one that cannot be read).
struct VolumeReached {
    Mount mount;
    bool reached = false;
};
VolumeReached volumeReached(const std::string& path);

} // namespace quaverly
