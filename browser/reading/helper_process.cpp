// SPDX-License-Identifier: MIT
#include "browser/reading/helper_process.h"

#include "browser/reading/reader_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quaverly::reading {

namespace {

std::string errorText(int error)
{
    return std::strerror(error);
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool runnable(const std::string& path)
{
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string helperProgram(std::string* why)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        *why = "cannot tell where the program is (/proc/self/exe): " + errorText(errno);
        return {};
    }
    const std::string program(self, static_cast<std::size_t>(length));
    const std::string here = folderOf(program);
    const std::string name = reader_protocol::ProgramName;
    std::vector<std::string> places{here + '/' + name, here + "/" QUAVERLY_LIBEXEC_FROM_BIN "/" + name};
    // A program of the build tree (the player, a test) uses the reader
    // built beside it; an installed one never looks there.
    const std::string buildTree = QUAVERLY_BUILD_TREE;
    if (program.starts_with(buildTree + '/'))
        places.push_back(QUAVERLY_BUILT_READER);
    for (const std::string& place : places) {
        if (runnable(place))
            return place;
    }
    *why = "the folder reader " + name + " is in none of " + places[0] + ", " + places[1];
    return {};
}

HelperProcess spawnHelper(const std::vector<std::string>& arguments, int inotify, std::string* why)
{
    static std::string whyNot;
    static const std::string program = helperProgram(&whyNot);
    if (program.empty()) {
        *why = whyNot;
        return {};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *why = "no pipe for the folder reader: " + errorText(errno);
        return {};
    }
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsFreed(
        &actions, posix_spawn_file_actions_destroy);
    // Nothing of the program's open files but the pipe (and the inotify
    // instance), and not its current folder: a reader stuck on a mount
    // holds nothing that keeps another of the program's things alive.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (inotify >= 0)
        posix_spawn_file_actions_adddup2(&actions, inotify, reader_protocol::InotifyDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, reader_protocol::InotifyDescriptor + (inotify >= 0 ? 1 : 0));
    posix_spawn_file_actions_addchdir_np(&actions, "/");

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributesFreed(&attributes,
                                                                                        posix_spawnattr_destroy);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(reader_protocol::ProgramName));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* environment[] = {nullptr};

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
    if (error != 0) {
        *why = "cannot start the folder reader " + program + ": " + errorText(error);
        return {};
    }
    // Not yet collected, so the process id cannot have been given to another.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        *why = "no pidfd for the folder reader (Linux 5.3 or later needed): " + errorText(errno);
        ::kill(pid, SIGKILL);
        // It has just started: it ends at once.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {};
    }
    return {pid, pidfd, readEnd.release()};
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
