// SPDX-License-Identifier: MIT
// The child that reads a folder. Where the child shares the program's
// memory, it runs beside the program's threads in the same address space:
// it calls no library function at all (not even one that sets errno, which
// lives in the memory of the thread that started it), allocates nothing and
// writes only to its own stack. This file is built without sanitizers, whose
// instrumentation keeps state per thread.
#include "browser/folder_child.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quaverly::folder_child {

namespace {

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool SharesMemory = true;

// A system call made without the C library: the result, or -errno.
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long result;
    do {
#if defined(__x86_64__)
        register long r10 asm("r10") = d;
        register long r8 asm("r8") = e;
        asm volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
#else
        register long x8 asm("x8") = number;
        register long x0 asm("x0") = a;
        register long x1 asm("x1") = b;
        register long x2 asm("x2") = c;
        register long x3 asm("x3") = d;
        register long x4 asm("x4") = e;
        asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
        result = x0;
#endif
    } while (result == -EINTR);
    return result;
}
#else
// Elsewhere the child is a forked copy, free to use errno.
constexpr bool SharesMemory = false;

long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long result;
    do {
        result = ::syscall(number, a, b, c, d, e);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -errno : result;
}
#endif

long address(const void* pointer)
{
    return reinterpret_cast<long>(pointer);
}

[[noreturn]] void leave(int status)
{
    for (;;)
        raw(SYS_exit_group, status);
}

struct LinuxDirent64 {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

class ChildOutput {
public:
    explicit ChildOutput(int fd) : fd_(fd) {}

    void put(char c)
    {
        if (used_ == sizeof buffer_)
            flush();
        buffer_[used_++] = c;
    }
    void putName(const char* name)
    {
        for (; *name; ++name)
            put(*name);
        put('\0');
    }
    void flush()
    {
        std::size_t sent = 0;
        while (sent < used_) {
            const long wrote = raw(SYS_write, fd_, address(buffer_ + sent), static_cast<long>(used_ - sent));
            if (wrote <= 0)
                leave(1); // the program is gone
            sent += static_cast<std::size_t>(wrote);
        }
        used_ = 0;
    }

private:
    int fd_;
    std::size_t used_ = 0;
    char buffer_[1 << 16];
};

// ".mid" or ".midi" in any case, as folders::isMidiName, which the child
// cannot call.
bool midiName(const char* name)
{
    std::size_t length = 0;
    while (name[length])
        ++length;
    const auto endsWith = [&](const char* suffix, std::size_t size) {
        if (length < size)
            return false;
        for (std::size_t i = 0; i < size; ++i) {
            char c = name[length - size + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i])
                return false;
        }
        return true;
    };
    return endsWith(".mid", 4) || endsWith(".midi", 5);
}

// Reads folder into out and ends the child. With resumeAt at 0 or more,
// sends only the entries that need a stat(), from that many of them on.
[[noreturn]] void readInChild(const char* folder, int out, long resumeAt)
{
    // Keep nothing of the program's open: not its window's connection, not
    // its sound, nothing that would outlive the program through this child.
    if (raw(SYS_close_range, 0, out - 1, 0) != 0 || raw(SYS_close_range, out + 1, ~0U, 0) != 0) {
        for (int fd = 0; fd < 4096; ++fd) {
            if (fd != out)
                raw(SYS_close, fd);
        }
    }
    ChildOutput output(out);
    const long dir = raw(SYS_openat, AT_FDCWD, address(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        leave(1);
    alignas(8) char entries[1 << 15];
    long got = raw(SYS_getdents64, dir, address(entries), sizeof entries);
    if (got < 0)
        leave(1);

    // The folder answered. Its path with links resolved, as the system
    // knows it; the path asked for where /proc cannot tell.
    char self[32];
    {
        const char prefix[] = "/proc/self/fd/";
        int at = 0;
        for (; prefix[at]; ++at)
            self[at] = prefix[at];
        char digits[12];
        int count = 0;
        for (long n = dir; count == 0 || n > 0; n /= 10)
            digits[count++] = static_cast<char>('0' + n % 10);
        while (count > 0)
            self[at++] = digits[--count];
        self[at] = '\0';
    }
    char resolved[4097];
    const long length = raw(SYS_readlinkat, AT_FDCWD, address(self), address(resolved), sizeof resolved - 1);
    output.put(Opened);
    if (length > 0 && resolved[0] == '/') {
        resolved[length] = '\0';
        output.putName(resolved);
    } else {
        output.putName(folder);
    }
    output.flush();

    bool needStat = resumeAt >= 0;
    while (got > 0 && resumeAt < 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
            at += entry->length;
            if (entry->name[0] == '.')
                continue; // ".", ".." and hidden names
            if (entry->type == DT_DIR) {
                output.put(SubFolder);
                output.putName(entry->name);
            } else if (entry->type == DT_REG) {
                if (midiName(entry->name)) {
                    output.put(MidiFile);
                    output.putName(entry->name);
                }
            } else if (entry->type == DT_LNK || entry->type == DT_UNKNOWN) {
                needStat = true;
            }
        }
        got = raw(SYS_getdents64, dir, address(entries), sizeof entries);
    }

    if (needStat && raw(SYS_lseek, dir, 0, SEEK_SET) == 0) {
        // Links, and entries whose kind the file system leaves open: each
        // needs a stat(), which a slow file system may take long to answer.
        // What is known so far goes out first.
        output.put(KnownAll);
        output.flush();
        long unknown = 0;
        while ((got = raw(SYS_getdents64, dir, address(entries), sizeof entries)) > 0) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
                at += entry->length;
                if (entry->name[0] == '.' || (entry->type != DT_LNK && entry->type != DT_UNKNOWN))
                    continue;
                if (unknown++ < resumeAt)
                    continue;
                struct statx about; // filled by the call
                // A dangling link, or an entry gone since, is left out.
                if (raw(SYS_statx, dir, address(entry->name), 0, STATX_TYPE, address(&about)) == 0) {
                    if (S_ISDIR(about.stx_mode)) {
                        output.put(SubFolder);
                        output.putName(entry->name);
                    } else if (S_ISREG(about.stx_mode) && midiName(entry->name)) {
                        output.put(MidiFile);
                        output.putName(entry->name);
                    }
                }
                output.put(Looked);
                output.flush();
            }
        }
    }
    output.put(Finished);
    output.flush();
    leave(0);
}

// What the child is given, at the top of the memory it runs on.
struct Request {
    int out;
    long resumeAt;
    const char* folder; // copied just above the request
};

int childMain(void* request)
{
    const auto* asked = static_cast<const Request*>(request);
    readInChild(asked->folder, asked->out, asked->resumeAt);
}

// The C library's own clone(). ThreadSanitizer puts a clone() of its own in
// front of it that runs the sanitizer's bookkeeping in the child, which a
// child sharing the program's memory must not do.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction systemClone()
{
    static const CloneFunction found = [] {
        void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = library ? ::dlsym(library, "clone") : nullptr;
        return symbol ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
    }();
    return found;
}

// The child's stack: its buffers take about 100 KiB.
constexpr std::size_t StackSize = 256 * 1024;
constexpr std::size_t GuardSize = 64 * 1024;

} // namespace

Child start(const std::string& folder, long resumeAt)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    Child child;
    if constexpr (SharesMemory) {
        // Below the stack an inaccessible guard, above it the request.
        const std::size_t size = GuardSize + StackSize + sizeof(Request) + folder.size() + 1;
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) {
            ::close(ends[0]);
            ::close(ends[1]);
            return {};
        }
        ::mprotect(memory, GuardSize, PROT_NONE);
        char* top = static_cast<char*>(memory) + GuardSize + StackSize;
        auto* request = reinterpret_cast<Request*>(top);
        request->out = ends[1];
        request->resumeAt = resumeAt;
        char* path = top + sizeof(Request);
        std::memcpy(path, folder.c_str(), folder.size() + 1);
        request->folder = path;
        // The child starts with every signal blocked: a handler of the
        // program must never run on its stack.
        sigset_t all;
        sigset_t before;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        child.pid = systemClone()(childMain, top, CLONE_VM | SIGCHLD, request);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (child.pid > 0) {
            child.memory = memory;
            child.memorySize = size;
        } else {
            ::munmap(memory, size);
        }
    } else {
        // _Fork: no fork handlers run, so no lock of another thread is
        // taken into the child; the child makes system calls alone.
        child.pid = ::_Fork();
        if (child.pid == 0)
            readInChild(folder.c_str(), ends[1], resumeAt);
    }
    ::close(ends[1]);
    if (child.pid <= 0) {
        ::close(ends[0]);
        return {};
    }
    child.output = ends[0];
    return child;
}

void reap(const Child& child)
{
    if (!child.started())
        return;
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (child.memory)
        ::munmap(child.memory, child.memorySize);
}

} // namespace quaverly::folder_child
