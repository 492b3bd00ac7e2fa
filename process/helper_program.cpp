// SPDX-License-Identifier: MIT
#include "process/helper_program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace quaverly::helper_program {

namespace {

// Finds a helper's executable and spawns it with its standard output on a pipe. Each pipe end is
// held by an owner that closes it on every return, and only a successful start hands the read end
// to the caller. No state is kept between calls: failures come back through the last parameter,
// beside an empty path or a pid of -1.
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

// "/usr/bin/app" gives "/usr/bin". "/app" gives an empty string, which still works in locate,
// since it adds '/' before the name.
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

std::string locate(const std::string& name, const std::string& libexecFromBin, const std::string& buildTree,
                   const std::string& built, const std::string& what, std::string& why)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        why = std::string("cannot tell where the program is (/proc/self/exe): ") + std::strerror(errno);
        return {};
    }
    // readlink writes no terminating null, so the length it returned bounds the string.
    const std::string program(self, static_cast<std::size_t>(length));
    const std::string here = folderOf(program);
    std::vector<std::string> places{here + '/' + name, here + '/' + libexecFromBin + '/' + name};
    // The added slash keeps a sibling out: "/src/build2/app" is not within "/src/build".
    if (program.starts_with(buildTree + '/'))
        places.push_back(built);
    for (const std::string& place : places) {
        if (runnable(place))
            return place;
    }
    why = "the " + what + " " + name + " is in none of " + places[0] + ", " + places[1];
    return {};
}

Started start(const std::string& program, const std::vector<std::string>& arguments, int inherited,
              StartFailure& failure)
{
    int ends[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the helper gets its
    // end only through the dup2 below, whose copy lacks the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        failure = {StartFailure::Step::Pipe, errno};
        return {};
    }
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsFreed(
        &actions, posix_spawn_file_actions_destroy);
    // The child carries out these actions in the order added. The closing of descriptors must
    // follow both dup2 calls, which need their sources still open.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (inherited >= 0)
        posix_spawn_file_actions_adddup2(&actions, inherited, kInheritedDescriptor);
    // Closes from 4 up when a file is inherited, from 3 up otherwise.
    posix_spawn_file_actions_addclosefrom_np(&actions, kInheritedDescriptor + (inherited >= 0 ? 1 : 0));
    // This happens before the exec, so a relative program path would be looked up from "/".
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
    // Without these flags the mask and defaults set above are ignored, and the helper would
    // inherit this thread's blocked signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* environment[] = {nullptr};

    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno.
    if (const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
        error != 0) {
        failure = {StartFailure::Step::Spawn, error};
        return {};
    }
    // Returning closes our write end, so the caller can see end of file once the helper's copy is
    // closed too.
    return {pid, readEnd.release()};
}

} // namespace quaverly::helper_program
