// SPDX-License-Identifier: MIT
#include "playback/midi/piece_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quaverly {
namespace {

// Owns a file descriptor.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

bool readMidiFile(const std::string& path, std::uint64_t maxBytes, const std::function<bool()>& cancelled,
                  std::vector<std::uint8_t>& out, std::string& why)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int raw = file.get();
    if (raw < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > maxBytes) {
        why = "file too large";
        return false;
    }
    constexpr std::size_t kHeader = 4;
    constexpr std::size_t kPiece = 1 << 20;
    constexpr std::size_t kTail = 4096; // past the size seen: the end, or a file still growing
    out.clear();
    out.reserve(static_cast<std::size_t>(size) + kTail);
    while (!cancelled()) {
        // Straight into the buffer, a megabyte at a time: cancelled within a
        // read, and a big file costs a few reads rather than thousands.
        const std::size_t had = out.size();
        const std::size_t left = size > had ? static_cast<std::size_t>(size) - had : 0;
        const std::size_t want = had < kHeader ? kHeader - had : left > 0 ? std::min(kPiece, left) : kTail;
        out.resize(had + want);
        const ssize_t got = ::read(raw, out.data() + had, want);
        out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        if (had < kHeader && out.size() == kHeader) {
            const bool smf = std::equal(out.begin(), out.end(), "MThd");
            const bool riff = std::equal(out.begin(), out.end(), "RIFF");
            if (!smf && !riff) {
                why = "not a MIDI file";
                return false;
            }
        }
        if (out.size() > maxBytes) { // grew while being read
            why = "file too large";
            return false;
        }
    }
    if (cancelled())
        return false;
    if (out.size() < kHeader) {
        why = "not a MIDI file";
        return false;
    }
    return true;
}

} // namespace quaverly
