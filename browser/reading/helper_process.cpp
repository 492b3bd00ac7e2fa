// SPDX-License-Identifier: MIT
#include "browser/reading/helper_process.h"

#include "browser/reading/reader_protocol.h"
#include "process/helper_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quaverly::reading {

namespace {

std::string errorText(int error)
{
    return std::strerror(error);
}

} // namespace

static_assert(reader_protocol::InotifyDescriptor == helper_program::kInheritedDescriptor);

std::string helperProgram(std::string* why)
{
    return helper_program::locate(reader_protocol::ProgramName, QUAVERLY_LIBEXEC_FROM_BIN, QUAVERLY_BUILD_TREE,
                                  QUAVERLY_BUILT_READER, "folder reader", *why);
}

HelperProcess spawnHelper(const std::vector<std::string>& arguments, int inotify, std::string* why)
{
    static std::string whyNot;
    static const std::string program = helperProgram(&whyNot);
    if (program.empty()) {
        *why = whyNot;
        return {};
    }
    // Nothing of the program's open files but the pipe (and the inotify
    // instance), and not its current folder: a reader stuck on a mount
    // holds nothing that keeps another of the program's things alive.
    std::vector<std::string> argv{reader_protocol::ProgramName};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    helper_program::StartFailure failure;
    const auto started = helper_program::start(program, argv, inotify, failure);
    if (started.pid < 0) {
        if (failure.step == helper_program::StartFailure::Step::Pipe)
            *why = "no pipe for the folder reader: " + errorText(failure.error);
        else
            *why = "cannot start the folder reader " + program + ": " + errorText(failure.error);
        return {};
    }
    // Not yet collected, so the process id cannot have been given to another.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0));
    if (pidfd < 0) {
        *why = "no pidfd for the folder reader (Linux 5.3 or later needed): " + errorText(errno);
        ::close(started.output);
        ::kill(started.pid, SIGKILL);
        // It has just started: it ends at once.
        while (::waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {};
    }
    return {started.pid, pidfd, started.output};
}

void killHelper(const HelperProcess& helper)
{
    if (helper.pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, helper.pidfd, SIGKILL, nullptr, 0);
}

bool reapHelper(const HelperProcess& helper)
{
    for (;;) {
        const pid_t got = ::waitpid(helper.pid, nullptr, WNOHANG);
        if (got == helper.pid || (got < 0 && errno == ECHILD))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace quaverly::reading
