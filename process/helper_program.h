// SPDX-License-Identifier: MIT
#pragma once

// Finding and starting a helper program of ours: a small program that does
// one read that may never answer (a folder, a piece on a stalled mount), so
// that the read holds up that program alone.

#include <string>
#include <vector>

#include <sys/types.h>

namespace quaverly::helper_program {

// Where the helper `name` is: beside the running program, in the libexec
// folder of its installation (`libexecFromBin`, relative to the program's
// folder) or, for a program of the build tree `buildTree` (the player, a
// test), `built`, where it was built; an installed program never looks
// there. Empty when it is in none, with why in `why` (`what` names the
// helper in it).
std::string locate(const std::string& name, const std::string& libexecFromBin, const std::string& buildTree,
                   const std::string& built, const std::string& what, std::string& why);

// A started helper: its process, and the read end of a pipe that is its
// standard output (close-on-exec, the caller's to close).
struct Started {
    pid_t pid = -1;
    int output = -1;
};

// The descriptor a helper is given its inherited file as.
inline constexpr int kInheritedDescriptor = 3;

// Where starting a helper failed, with the error.
struct StartFailure {
    enum class Step { Pipe, Spawn } step = Step::Spawn;
    int error = 0;
};

// Starts `program` with `arguments` (its argv[0] first), as a helper keeps
// nothing of this program: its standard input and error /dev/null, no other
// open file but `inherited` (or -1) as its descriptor 3, in "/" (no folder
// of ours kept busy), an empty environment and every signal at its default.
// pid -1 when it could not be started, with where and why in `failure`.
Started start(const std::string& program, const std::vector<std::string>& arguments, int inherited,
              StartFailure& failure);

} // namespace quaverly::helper_program
