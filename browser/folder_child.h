// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace quaverly::folder_child {

// What the child sends, one record after another: a tag, then for some a
// name ended by '\0'.
constexpr char Opened = 'O';      // + the folder, links resolved: it opened and gave entries
constexpr char SubFolder = 'd';   // + name
constexpr char MidiFile = 'f';    // + name
constexpr char KnownAll = 'K';    // every entry of known kind sent; stat() of the others follows
constexpr char Looked = 'n';      // one more entry of unknown kind looked at
constexpr char Finished = 'E';

// A child process reading one folder, and the end of the pipe it writes to.
struct Child {
    pid_t pid = -1;
    int output = -1;
    // The memory the child runs on, where it shares the program's.
    void* memory = nullptr;
    std::size_t memorySize = 0;

    bool started() const { return pid > 0; }
};

// Starts a child reading folder (an absolute path). With resumeAt at 0 or
// more it sends only the entries that need a stat(), from that many of them
// on. Not started (pid -1) when the system refuses.
//
// The child shares the program's memory instead of copying it, as a
// fork would: starting it then costs the program next to nothing however
// large it is, and the program's pages are not made copy-on-write.
Child start(const std::string& folder, long resumeAt);

// Waits for the child to end, then frees what it ran on. The pipe end is
// the caller's to close.
void reap(const Child& child);

} // namespace quaverly::folder_child
