// SPDX-License-Identifier: MIT
// quaverly-folder-reader: reads one folder for the player, stats the
// entries whose kind only a stat() tells, and ends. A file system that does
// not answer holds this small program, never the player: it shares nothing
// of the player's memory, holds none of its files (its output pipe and,
// for a moment, its inotify instance aside), and dies with it.
//
//   quaverly-folder-reader --parent PID [--watch] [--nearest]
//       [--stats-from N] [--skip PATH]... [--refuse MOUNT-POINT]... FOLDER
//
// --watch       add the folder's watches to the inotify instance on fd 3
// --nearest     when FOLDER does not open, read the nearest parent that does
// --stats-from  send no entry of known kind, and stat only the entries of
//               unknown kind from the Nth on (a reading going on after an
//               entry that did not answer)
// --skip        an entry (by its path) not to stat: one that hangs already
// --refuse      a volume none of whose entries is to be statted
//
// Output on standard output, as reader_protocol.h gives it. Written without
// the C++ library, so that the program stays small in memory.
#include "browser/reading/reader_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace quaverly::reader_protocol;

[[noreturn]] void leave(int status)
{
    ::_exit(status);
}

// Records go out in blocks; those the player waits on are sent at once.
class Output {
public:
    void put(char c)
    {
        if (used_ == sizeof buffer_)
            flush();
        buffer_[used_++] = c;
    }
    void put(char tag, const char* text)
    {
        put(tag);
        for (; *text; ++text)
            put(*text);
        put('\0');
    }
    void flush()
    {
        std::size_t sent = 0;
        while (sent < used_) {
            const ssize_t wrote = ::write(STDOUT_FILENO, buffer_ + sent, used_ - sent);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                leave(1); // the player no longer listens
            sent += static_cast<std::size_t>(wrote);
        }
        used_ = 0;
    }

private:
    std::size_t used_ = 0;
    char buffer_[1 << 16];
};

Output output;

struct Options {
    long parent = -1;
    bool watch = false;
    bool nearest = false;
    long statsFrom = -1;
    const char** skip = nullptr;
    int skips = 0;
    const char** refuse = nullptr;
    int refused = 0;
    const char* folder = nullptr;

    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    // Whichever way main ends.
    ~Options()
    {
        std::free(skip);
        std::free(refuse);
    }
};

bool parse(int argc, char** argv, Options& options)
{
    options.skip = static_cast<const char**>(std::calloc(static_cast<std::size_t>(argc), sizeof(char*)));
    options.refuse = static_cast<const char**>(std::calloc(static_cast<std::size_t>(argc), sizeof(char*)));
    if (!options.skip || !options.refuse)
        return false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool valued = i + 1 < argc;
        if (std::strcmp(arg, "--parent") == 0 && valued) {
            options.parent = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(arg, "--watch") == 0) {
            options.watch = true;
        } else if (std::strcmp(arg, "--nearest") == 0) {
            options.nearest = true;
        } else if (std::strcmp(arg, "--stats-from") == 0 && valued) {
            options.statsFrom = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(arg, "--skip") == 0 && valued) {
            options.skip[options.skips++] = argv[++i];
        } else if (std::strcmp(arg, "--refuse") == 0 && valued) {
            options.refuse[options.refused++] = argv[++i];
        } else if (i + 1 == argc && arg[0] == '/') {
            options.folder = arg;
        } else {
            return false;
        }
    }
    return options.parent > 0 && options.folder;
}

// Whether folder is path or holds it, on their text.
bool holds(const char* folder, const char* path)
{
    const std::size_t length = std::strlen(folder);
    if (length == 1 && folder[0] == '/')
        return path[0] == '/';
    return std::strncmp(folder, path, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// Removes "." and ".." and doubled slashes from an absolute path, in place.
void normalise(char* path)
{
    char* out = path;
    const char* in = path;
    while (*in) {
        while (*in == '/')
            ++in;
        const char* end = in;
        while (*end && *end != '/')
            ++end;
        const std::size_t length = static_cast<std::size_t>(end - in);
        if (length == 0 || (length == 1 && in[0] == '.')) {
            // nothing
        } else if (length == 2 && in[0] == '.' && in[1] == '.') {
            while (out > path && *--out != '/') {
            }
        } else {
            *out++ = '/';
            std::memmove(out, in, length);
            out += length;
        }
        in = end;
    }
    if (out == path)
        *out++ = '/';
    *out = '\0';
}

// A path made of folder and name, on the heap.
char* joined(const char* folder, const char* name)
{
    const std::size_t a = std::strlen(folder);
    const std::size_t b = std::strlen(name);
    char* path = static_cast<char*>(std::malloc(a + b + 2));
    if (!path)
        leave(1);
    std::memcpy(path, folder, a);
    std::size_t at = a;
    if (at == 0 || path[at - 1] != '/')
        path[at++] = '/';
    std::memcpy(path + at, name, b + 1);
    return path;
}

bool skipped(const Options& options, const char* entry)
{
    for (int i = 0; i < options.skips; ++i) {
        if (std::strcmp(options.skip[i], entry) == 0)
            return true;
    }
    return false;
}

bool onRefusedVolume(const Options& options, const char* path)
{
    for (int i = 0; i < options.refused; ++i) {
        if (holds(options.refuse[i], path))
            return true;
    }
    return false;
}

// The names of the entries that need a stat(), each after its kind.
struct Unknown {
    char* names = nullptr;
    std::size_t used = 0;
    std::size_t size = 0;

    void add(unsigned char type, const char* name)
    {
        const std::size_t length = std::strlen(name) + 2;
        if (used + length > size) {
            size = (used + length) * 2;
            names = static_cast<char*>(std::realloc(names, size));
            if (!names)
                leave(1);
        }
        names[used] = static_cast<char>(type);
        std::memcpy(names + used + 1, name, length - 1);
        used += length;
    }
};

enum class Look { Found, Missing, Refused };

// What an entry of unknown kind is, by its stat() with links followed:
// Missing for a dangling link or an entry gone since, Refused for a link
// into a volume not to be asked.
Look lookAt(int at, const char* resolved, unsigned char type, const char* name, const Options& options,
            struct stat& about)
{
    if (type == DT_UNKNOWN) {
        if (::fstatat(at, name, &about, AT_SYMLINK_NOFOLLOW) != 0)
            return Look::Missing;
        if (!S_ISLNK(about.st_mode))
            return Look::Found;
    }
    // A link: where it points says which volume its stat() asks.
    char target[PATH_MAX + 1];
    const ssize_t size = ::readlinkat(at, name, target, sizeof target - 1);
    if (size > 0) {
        target[size] = '\0';
        char* pointed = target[0] == '/' ? ::strdup(target) : joined(resolved, target);
        if (!pointed)
            leave(1);
        normalise(pointed);
        const bool refused = onRefusedVolume(options, pointed);
        if (!refused) {
            output.put(LinkTarget, pointed);
            output.flush();
        }
        std::free(pointed);
        if (refused)
            return Look::Refused;
    }
    return ::fstatat(at, name, &about, 0) == 0 ? Look::Found : Look::Missing;
}

// Watches the folder open at dir, and its parent, in the player's inotify
// instance; then lets the instance go. Through /proc the watches take the
// open folder itself, with no new look-up of its path.
void addWatches(int dir, bool root)
{
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
    // IN_MASK_ADD: the same folder watched twice keeps both sets of changes.
    const int folderWatch = ::inotify_add_watch(InotifyDescriptor, self, FolderChanges | IN_MASK_ADD);
    if (folderWatch >= 0) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", folderWatch);
        output.put(WatchingFolder, number);
    }
    if (!root) {
        const int parent = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent >= 0) {
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", parent);
            const int parentWatch = ::inotify_add_watch(InotifyDescriptor, self, ParentChanges | IN_MASK_ADD);
            if (parentWatch >= 0) {
                char number[16];
                std::snprintf(number, sizeof number, "%d", parentWatch);
                output.put(WatchingParent, number);
            }
            ::close(parent);
        }
    }
    ::close(InotifyDescriptor);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: quaverly-folder-reader --parent PID [--watch] [--nearest] [--stats-from N] "
                   "[--skip PATH]... [--refuse MOUNT-POINT]... FOLDER\n", stderr);
        return 2;
    }
    // Ends with the player, however it ends; and if it has ended already,
    // before that could be asked for, at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != options.parent)
        return 3;

    char* folder = ::strdup(options.folder);
    if (!folder)
        return 1;
    int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && options.nearest && std::strcmp(folder, "/") != 0) {
        char* slash = std::strrchr(folder, '/');
        if (slash == folder)
            slash[1] = '\0';
        else
            *slash = '\0';
        dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0)
        return 1;

    // The folder as the system knows it, links resolved; the path asked for
    // where /proc cannot tell.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
    char resolved[PATH_MAX + 1];
    const ssize_t length = ::readlink(self, resolved, sizeof resolved - 1);
    if (length > 0 && length < static_cast<ssize_t>(sizeof resolved - 1) && resolved[0] == '/') {
        resolved[length] = '\0';
    } else {
        std::strncpy(resolved, folder, sizeof resolved - 1);
        resolved[sizeof resolved - 1] = '\0';
    }

    // Watched before its entries are read: a change made meanwhile is seen.
    if (options.watch)
        addWatches(dir, std::strcmp(resolved, "/") == 0);

    DIR* entries = ::fdopendir(dir);
    if (!entries)
        return 1;
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (!entry && errno != 0)
        return 1;
    output.put(Opened, resolved);
    output.flush();

    Unknown unknown;
    const bool known = options.statsFrom < 0;
    for (; entry; entry = ::readdir(entries)) {
        const char* name = entry->d_name;
        if (name[0] == '.')
            continue; // ".", ".." and hidden names
        if (entry->d_type == DT_DIR) {
            if (known)
                output.put(SubFolder, name);
        } else if (entry->d_type == DT_REG) {
            if (known && isMidiName(name))
                output.put(MidiFile, name);
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            unknown.add(entry->d_type, name);
        }
    }

    if (unknown.used > 0) {
        // Links, and entries whose kind the file system leaves open: each
        // needs a stat(), which a slow file system may take long to answer.
        // What is known so far goes out first, and before each stat() the
        // player hears which entry it is, so that it knows what hangs.
        output.put(StatsFollow);
        output.flush();
        const int at = dirfd(entries);
        long index = 0;
        for (std::size_t next = 0; next < unknown.used; ++index) {
            const unsigned char type = static_cast<unsigned char>(unknown.names[next]);
            const char* name = unknown.names + next + 1;
            next += std::strlen(name) + 2;
            if (index < options.statsFrom)
                continue;
            char* path = joined(resolved, name);
            if (skipped(options, path) || onRefusedVolume(options, path)) {
                std::free(path);
                output.put(StatDone);
                continue;
            }
            output.put(Looking, path);
            output.flush();
            std::free(path);
            struct stat about;
            const Look look = lookAt(at, resolved, type, name, options, about);
            if (look == Look::Found && S_ISDIR(about.st_mode))
                output.put(SubFolder, name);
            else if (look == Look::Found && S_ISREG(about.st_mode) && isMidiName(name))
                output.put(MidiFile, name);
            output.put(StatDone);
            output.flush();
        }
    }
    output.put(Finished);
    output.flush();
    ::closedir(entries);
    std::free(unknown.names);
    std::free(folder);
    return 0;
}
