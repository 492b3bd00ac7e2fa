// SPDX-License-Identifier: MIT
#include "playback/midi/piece_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool hasId(const std::uint8_t* bytes, const char (&id)[5])
{
    return std::equal(bytes, bytes + 4, id);
}

// How much of the file a MIDI reader looks at: its chunks are walked by
// their headers alone, and what follows a second header, data that is no
// chunk, or more tracks than a header can count is never read (a sparse
// gigabyte of zeros after a header is a header); the header that stops the
// walk is kept, so that the reader stops there as it would on the whole
// file. A RIFF file is left whole.
std::uint64_t midiExtent(int fd, std::uint64_t size)
{
    constexpr std::size_t kMaxTracks = 65535;
    constexpr std::size_t kMaxChunksWalked = std::size_t(1) << 20;
    std::uint8_t head[8];
    const auto headAt = [&](std::uint64_t at) { return ::pread(fd, head, sizeof head, static_cast<off_t>(at)) == sizeof head; };
    const auto lengthInHead = [&] {
        return std::uint64_t(head[4]) << 24 | std::uint64_t(head[5]) << 16 | std::uint64_t(head[6]) << 8 | head[7];
    };
    if (!headAt(0) || !hasId(head, "MThd"))
        return size;
    std::uint64_t pos = 8 + lengthInHead();
    std::size_t tracks = 0;
    for (std::size_t chunks = 0; pos <= size && size - pos >= 8 && chunks < kMaxChunksWalked; ++chunks) {
        if (!headAt(pos))
            return size;
        const bool track = hasId(head, "MTrk");
        const bool chunk = std::all_of(head, head + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
        if (hasId(head, "MThd") || !chunk || (track && tracks == kMaxTracks))
            return pos + 8;
        tracks += track ? 1 : 0;
        pos += 8 + lengthInHead();
    }
    return size;
}

} // namespace

bool openMidiFile(const std::string& path, std::uint64_t maxBytes, int& fd, std::uint64_t& extent, FileStamp& stamp,
                  std::string& why)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
    stamp = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), size,
             static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    if (size > maxBytes) {
        why = "file too large";
        return false;
    }
    std::uint8_t lead[4] = {};
    if (::pread(raw, lead, sizeof lead, 0) != sizeof lead || !(hasId(lead, "MThd") || hasId(lead, "RIFF"))) {
        why = "not a MIDI file";
        return false;
    }
    extent = midiExtent(raw, size);
    fd = file.release();
    return true;
}

bool readMidiFile(const std::string& path, std::uint64_t maxBytes, const std::function<bool()>& cancelled,
                  std::vector<std::uint8_t>& out, FileStamp& stamp, std::string& why)
{
    int raw = -1;
    std::uint64_t extent = 0;
    if (!openMidiFile(path, maxBytes, raw, extent, stamp, why))
        return false;
    const FileHandle file(raw);
    constexpr std::size_t kPiece = 1 << 20;
    out.clear();
    out.reserve(static_cast<std::size_t>(extent));
    while (!cancelled() && out.size() < extent) {
        // Straight into the buffer, a megabyte at a time: cancelled within a
        // read, and a big file costs a few reads rather than thousands.
        const std::size_t had = out.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, extent - had));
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
            break; // shorter than it was: what is there is the file
    }
    return !cancelled();
}

} // namespace quaverly
