// SPDX-License-Identifier: MIT
#pragma once

// Standard MIDI File reader: turns the bytes of a file into one list of
// timed events, ready for a sequencer to dispatch. It is a pure function of
// its input, checks every length against the bytes it has and never reads
// past them, so it can be fed anything (including a fuzzer's output).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quaverly::midi {

// Files larger than this are refused before they are read.
inline constexpr std::uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

// A file may hold at most this many events (about 256 MiB of them in
// memory); a bigger one is refused rather than exhausting memory.
inline constexpr std::size_t kMaxEvents = 16u * 1024 * 1024;

struct Event {
    std::uint64_t timeUs = 0; // from the start of the piece
    std::uint8_t status = 0;  // 0x80..0xEF: channel message; 0xF0: SysEx
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint32_t sysex = 0;  // for 0xF0: index into Song::sysexRanges
};

struct ByteRange {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct Song {
    std::vector<Event> events;            // in the order they are played
    std::vector<std::uint8_t> sysexBytes; // SysEx bodies, without F0 and F7
    std::vector<ByteRange> sysexRanges;
    std::uint64_t lengthUs = 0;           // the end of the longest track
    int format = 0;
    int tracks = 0;                       // MTrk chunks actually read
    int noteCount = 0;                    // note-ons with a velocity
    int faults = 0;                       // damage tolerated while reading
};

struct ParseResult {
    bool ok = false;
    Song song;         // valid when ok
    std::string error; // why the file was refused, when not ok
};

// Reads a Standard MIDI File, bare or in a RIFF RMID wrapper. Formats 0 and
// 1 are merged into one timeline; format 2 plays its tracks one after
// another. The piece ends at the end of the file or at a second MThd
// header, which begins another piece. Damage that leaves the music readable
// (a track longer than the file, a missing End of Track, stray bytes,
// unknown chunks, running status kept across meta events and SysEx, a
// track count in the header that disagrees with the tracks found, a second
// header) is tolerated and counted in Song::faults; a track is read up to
// its first bad event. A file is refused when it is not MIDI at all, has no
// track, or is damaged and has no note left to play.
ParseResult parse(std::span<const std::uint8_t> bytes);

} // namespace quaverly::midi
