// SPDX-License-Identifier: MIT
#pragma once

// Standard MIDI File reader. A piece is kept as the file's own bytes, which
// parse() checks and measures once; its events are then read from those
// bytes as they are played, each track from a cursor of its own and the
// tracks merged on the way, so that a piece costs its file's size in memory
// whatever number of events it holds. It checks every length against the
// bytes it has and never reads past them, so it can be fed anything
// (including a fuzzer's output).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quaverly::midi {

struct Event {
    std::uint64_t timeUs = 0; // from the start of the piece
    std::uint8_t status = 0;  // 0x80..0xEF: channel message; 0xF0: SysEx
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::span<const std::uint8_t> sysex; // for 0xF0: its body, without F0 and F7, within the song's bytes
};

struct ByteRange {
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct Song {
    // The file's bytes, shared by copies of the song, and where each track
    // (MTrk chunk read) lies in them, in file order.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::vector<ByteRange> trackRanges;
    bool smpte = false;
    int framesPerSecond = 0;              // with SMPTE timing: 24, 25, 29 (for 29.97) or 30
    std::uint32_t ticksPerFrame = 0;      // with SMPTE timing
    std::uint32_t ticksPerQuarter = 0;    // else
    std::uint64_t lengthUs = 0;           // the end of the longest track
    std::uint64_t eventCount = 0;         // events played: channel messages and SysEx
    int format = 0;
    int tracks = 0;                       // MTrk chunks actually read
    int noteCount = 0;                    // note-ons with a velocity
    int faults = 0;                       // damage tolerated while reading
};

// The events of a song in the order they are played, read from its bytes
// as they are asked for. The song must outlive the reader.
class EventReader {
public:
    explicit EventReader(const Song& song);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The next event into e; false once there are no more.
    bool next(Event& e);
    // Once every event has been read: the end of the piece, its note-ons
    // with a velocity, and the damage found in its tracks.
    std::uint64_t endUs() const;
    int notes() const;
    int faults() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Every event of a song at once, for tools and tests.
std::vector<Event> eventsOf(const Song& song);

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
// The song keeps the bytes: taken here, copied by the other form. setup,
// if given, is called in order with every controller, program change and
// SysEx that the checking pass meets, and with every note-on too if
// notesToo: what a synthesiser must prepare for is found without reading
// the piece twice. Without note-ons the checking pass reads each track
// alone (on several threads for a big piece), so its cost does not grow
// with the number of tracks; with them it reads the tracks merged. Its
// times and order are those of EventReader.
ParseResult parse(std::vector<std::uint8_t>&& bytes, const std::function<void(const Event&)>& setup = {},
                  bool notesToo = false);
ParseResult parse(std::span<const std::uint8_t> bytes);

} // namespace quaverly::midi
