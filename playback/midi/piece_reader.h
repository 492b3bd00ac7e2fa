// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quaverly {

// What tells one version of a file from another without reading it: a
// file written anew, or replaced, changes at least one of these.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t bytes = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// Reads MIDI files for the device's worker on threads of their own, so that
// a file that does not answer (on a stalled network share or FUSE mount)
// holds up no command: the worker waits only while the read is worth
// waiting for, and goes on with its queue when it is not.
//
// A read left behind goes on alone until the file answers, and then ends;
// while it does, the same file is not read a second time, and at most a
// few such reads are left behind on each volume, so that a file asked for
// again and again (as with repeat on) piles nothing up, and a share that
// hangs holds up the pieces of no other volume. Used by one thread.
class PieceReader {
public:
    enum class Outcome {
        Read,      // bytes holds the file
        Refused,   // not a file to play (why says so), or it did not answer
        Abandoned, // the caller lost interest first
    };
    struct Result {
        Outcome outcome = Outcome::Refused;
        std::vector<std::uint8_t> bytes;
        FileStamp stamp; // the file's as it was read
        std::string why;
    };
    // How much of the file a read brings.
    enum class Extent { Whole, StampOnly };

    // How long a file may give nothing before it is refused.
    static constexpr std::chrono::seconds kAnswerLimit{3};
    // Reads left waiting on files of one volume that do not answer, at
    // most; the volume's files are refused at once from then on.
    static constexpr std::size_t kMaxLeftBehind = 4;

    PieceReader() = default;
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Reads the regular file at path, of at most maxBytes, waiting until it
    // is read, refused, or `abandoned` says to give up (asked every few
    // milliseconds). StampOnly opens and checks the file as for a read but
    // brings only its stamp: whether a piece read before is still the file.
    Result read(const std::string& path, std::uint64_t maxBytes, const std::function<bool()>& abandoned,
                Extent extent = Extent::Whole);

    // Reads not yet ended, for tests.
    std::size_t leftBehind();

    struct Job;

private:
    void forgetEnded();

    std::vector<std::shared_ptr<Job>> leftBehind_;
};

// The piece reader program's exit status for a file it refused; it writes
// the reason, as it writes the file's size and bytes when it reads one.
inline constexpr int kPieceRefused = 3;

// Opens the regular file at path if it is plausibly MIDI: fd (to close),
// its stamp, and the extent of it worth reading, which leaves out only what
// a MIDI reader would not look at. Anything else (FIFO, device, folder, dangling
// link, a file over maxBytes, text) is refused without blocking and before
// more than its first bytes are read.
bool openMidiFile(const std::string& path, std::uint64_t maxBytes, int& fd, std::uint64_t& extent, FileStamp& stamp,
                  std::string& why);

// Reads that extent of the file, as openMidiFile refuses or opens it.
// Gives up, returning false with no reason, as soon as `cancelled` says so.
bool readMidiFile(const std::string& path, std::uint64_t maxBytes, const std::function<bool()>& cancelled,
                  std::vector<std::uint8_t>& out, FileStamp& stamp, std::string& why);

} // namespace quaverly
