// SPDX-License-Identifier: MIT
#pragma once

// A SoundFont's tables (presets, instruments, their zones and the sample
// headers) and where each sample's data lies in the file: enough to know
// which samples a note can sound, without loading any. The file is treated
// as hostile: every size, count, index and range is checked before use.
// No Qt, no FluidSynth.

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quaverly::soundfont {

// A SoundFont file open for reading at any offset; closed with its owner.
// Opened without waiting (a FIFO named as one never blocks) and only when
// it is a regular file.
class File {
public:
    static std::optional<File> open(const std::string& path, std::string* why = nullptr);
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    std::uint64_t size() const { return size_; }
    // All of into from offset; false on an error or the file's end.
    bool readAt(std::uint64_t offset, std::span<std::uint8_t> into) const;

private:
    File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// A range of bytes in the file, [begin, end).
struct ByteRange {
    std::uint64_t begin = 0, end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Sample {
    ByteRange data;   // its 16-bit words in "smpl" (or its compressed bytes)
    ByteRange extra;  // its low bytes in "sm24"; empty without one
    ByteRange loop;   // the words of its loop, within data; empty if none
    bool compressed = false; // Ogg Vorbis (.sf3)
};

// A zone's key and velocity range, as FluidSynth matches a note against it.
struct Range {
    int keyLow = 0, keyHigh = 127, velocityLow = 0, velocityHigh = 127;
    bool holds(int key, int velocity) const
    {
        return keyLow <= key && key <= keyHigh && velocityLow <= velocity && velocity <= velocityHigh;
    }
};

// The notes played on a preset: one flag for each key and velocity, at
// key * 128 + velocity.
using Notes = std::bitset<128 * 128>;

class Index {
public:
    // Reads `size` bytes at `offset` into `into`; false if it cannot.
    using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

    // The index of a file of `fileSize` bytes read through `read`; nullopt,
    // with `why`, when it is not a SoundFont we can read safely.
    static std::optional<Index> read(const ReadAt& read, std::uint64_t fileSize, std::string* why = nullptr);
    static std::optional<Index> fromBytes(std::span<const std::uint8_t> file, std::string* why = nullptr);
    static std::optional<Index> fromFile(const std::string& path, std::string* why = nullptr);

    bool hasPreset(int bank, int program) const { return presets_.count({bank, program}) != 0; }
    // The preset FluidSynth plays for (bank, program): itself, else the
    // first kit for a kit, else the program in bank 0, else the first
    // preset of bank 0; (-1, -1) when there is none.
    std::pair<int, int> resolve(int bank, int program) const;

    // Marks in `wanted` (one flag a sample, sized here) the samples that
    // the notes played on the preset can sound; all of its samples when
    // played is null.
    void markSamples(std::pair<int, int> preset, const Notes* played, std::vector<bool>& wanted) const;

    const std::vector<Sample>& samples() const { return samples_; }
    // Where the sample data lies: "smpl" and "sm24" (empty without one).
    ByteRange sampleChunk() const { return smpl_; }
    ByteRange extraChunk() const { return sm24_; }

private:
    struct Zone {
        Range range;
        int target = -1; // instrument (preset zones) or sample (instrument zones)
    };
    using Zones = std::vector<Zone>;

    std::map<std::pair<int, int>, std::vector<Zones>> presets_; // a (bank, program) may repeat
    std::vector<Zones> instruments_;
    std::vector<Sample> samples_;
    ByteRange smpl_, sm24_;

    friend struct Reader;
};

} // namespace quaverly::soundfont
