// SPDX-License-Identifier: MIT
#pragma once

// A tiny Standard MIDI File writer for test fixtures.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quaverly::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes value in groups of 7 bits, highest group first, with the top bit set on each byte but the
// last. 1920 splits into 0x00 and 0x0F, low group first, and comes out as 8F 00.
inline void appendVarLen(Bytes& out, std::uint32_t value)
{
    // Five groups of 7 bits hold 35, enough for any 32-bit value.
    std::uint8_t groups[5];
    int count = 0;
    // The body runs before the test, so 0 still yields one byte, 00.
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    // Inside the loop count is already the index of the group being written; it is 0 for the last
    // byte, which must have its top bit clear.
    while (count-- > 0)
        out.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0)));
}

// Writes the low bytes of value, highest first, and drops whatever does not fit: 480 in 2 bytes is
// 01 E0. bytes may be at most 4, or the shift would exceed the width of value.
inline void appendBE(Bytes& out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Builds one track's event bytes; end() appends End of Track.
class TrackWriter {
public:
    // Each event carries its own status byte, with no running status, so events can be chained in
    // any order. delta is in ticks since the previous event.
    TrackWriter& event(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes)
    {
        appendVarLen(data_, delta);
        data_.insert(data_.end(), bytes);
        return *this;
    }
    // channel must be 0 to 15: it is ORed in unmasked, and a larger one would change the kind of
    // message.
    TrackWriter& noteOn(std::uint32_t delta, int channel, int key, int velocity = 100)
    {
        return event(delta, {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(key),
                             static_cast<std::uint8_t>(velocity)});
    }
    TrackWriter& noteOff(std::uint32_t delta, int channel, int key)
    {
        return event(delta, {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(key), 0});
    }
    TrackWriter& program(std::uint32_t delta, int channel, int program)
    {
        return event(delta, {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(program)});
    }
    TrackWriter& tempo(std::uint32_t delta, std::uint32_t microsPerQuarter)
    {
        // Three bytes, highest first: 500000 becomes 07 A1 20. Bits above the 24th are lost.
        return event(delta, {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(microsPerQuarter >> 16),
                             static_cast<std::uint8_t>(microsPerQuarter >> 8),
                             static_cast<std::uint8_t>(microsPerQuarter)});
    }
    // A System Exclusive message: body without its F0 and F7.
    TrackWriter& sysex(std::uint32_t delta, const Bytes& body)
    {
        appendVarLen(data_, delta);
        data_.push_back(0xF0);
        // The length counts the closing F7 as well, hence the 1.
        appendVarLen(data_, static_cast<std::uint32_t>(body.size() + 1));
        data_.insert(data_.end(), body.begin(), body.end());
        data_.push_back(0xF7);
        return *this;
    }
    // A delta here keeps the track running in silence after its last event. Call it last.
    TrackWriter& end(std::uint32_t delta = 0) { return event(delta, {0xFF, 0x2F, 0x00}); }
    const Bytes& bytes() const { return data_; }

private:
    Bytes data_;
};

// A whole file: header, then one MTrk chunk per track.
inline Bytes midiFile(int format, int division, const std::vector<TrackWriter>& tracks)
{
    Bytes out{'M', 'T', 'h', 'd'};
    appendBE(out, 6, 4);
    appendBE(out, static_cast<std::uint32_t>(format), 2);
    appendBE(out, static_cast<std::uint32_t>(tracks.size()), 2);
    appendBE(out, static_cast<std::uint32_t>(division), 2);
    for (const auto& track : tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        appendBE(out, static_cast<std::uint32_t>(track.bytes().size()), 4);
        out.insert(out.end(), track.bytes().begin(), track.bytes().end());
    }
    return out;
}

// One note of the given length in milliseconds at 120 bpm, 480 ticks per
// quarter (1 tick = 1.0417 ms), on piano.
inline Bytes singleNote(int key = 60, std::uint32_t lengthMs = 500)
{
    TrackWriter track;
    // At 500 ms per quarter, 3000 ms gives 2880 ticks and 50 ms gives 48; fractions of a tick are
    // cut off.
    track.tempo(0, 500000).program(0, 0, 0).noteOn(0, 0, key).noteOff(lengthMs * 480 / 500, 0, key).end();
    return midiFile(0, 480, {track});
}

// Raw pieces for damaged fixtures: a header with any fields, and a chunk
// whose declared length may lie about its body.
inline Bytes header(int format, int tracks, int division, std::uint32_t length = 6)
{
    Bytes out{'M', 'T', 'h', 'd'};
    appendBE(out, length, 4);
    appendBE(out, static_cast<std::uint32_t>(format), 2);
    appendBE(out, static_cast<std::uint32_t>(tracks), 2);
    appendBE(out, static_cast<std::uint32_t>(division), 2);
    return out;
}

inline Bytes chunk(const std::string& id, const Bytes& body, long declaredLength = -1)
{
    Bytes out(id.begin(), id.end());
    // A negative declaredLength means the body's real size; any other value is written as given,
    // however long the body is.
    appendBE(out, static_cast<std::uint32_t>(declaredLength < 0 ? static_cast<long>(body.size()) : declaredLength), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Bytes is a plain std::vector, so callers outside this namespace need a using directive to find
// this operator.
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace quaverly::testing
