// SPDX-License-Identifier: MIT
#pragma once

// Starting, ending and collecting the folder reader, a program of its own.

#include <string>
#include <vector>

#include <sys/types.h>

namespace quaverly::reading {

// A running folder reader: its process, a pidfd that becomes readable when
// it ends, and the read end of its output. The descriptors are the owner's.
struct HelperProcess {
    pid_t pid = -1;
    int pidfd = -1;
    int output = -1;
};

// Where the folder reader is: beside the running program, in the libexec
// folder of its installation, or in the build tree it was built in. Empty
// when it is nowhere, with why in *why.
std::string helperProgram(std::string* why);

// Starts the reader with arguments (its program name comes first by
// itself), with inotify (or -1) as its descriptor 3, in "/" with an empty
// environment and every signal at its default. pid -1 when it could not be
// started, with why in *why.
HelperProcess spawnHelper(const std::vector<std::string>& arguments, int inotify, std::string* why);

// Sends SIGKILL through the pidfd: the process cannot be another by then.
void killHelper(const HelperProcess& helper);

// Collects a reader whose pidfd is readable; whether it is gone.
bool reapHelper(const HelperProcess& helper);

} // namespace quaverly::reading
