// SPDX-License-Identifier: MIT
#pragma once

// What must hold of every song the MIDI file reader accepts, whatever bytes
// it came from, and a bounded play of any file through the real device.
// Shared by the fuzz targets and the test that replays their findings.

#include "playback/device/fluidsynth_device.h"
#include "playback/midi/midi_file.h"

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace quaverly::fuzzing {

// Reads bytes as Open does, keeping the setup events it hands on (and the
// note-ons, if notesToo).
inline midi::ParseResult parseWithSetups(std::span<const std::uint8_t> bytes, std::vector<midi::Event>& setups,
                                         bool notesToo = false)
{
    return midi::parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                       [&setups](const midi::Event& e) { setups.push_back(e); }, notesToo);
}

// Empty when the song is sound, and the setup events (with the note-ons, if
// notesToo) handed on while it was read are those its playing meets, in order and in time, and its length
// is where its playing ends; otherwise what is wrong with it.
inline std::string songProblem(const midi::Song& song, const std::vector<midi::Event>& setups, bool notesToo = false)
{
    if (song.tracks < 1)
        return "accepted with no track";
    if (song.format < 0 || song.format > 2)
        return "unknown format accepted";
    std::uint64_t last = 0;
    if (!song.bytes)
        return "accepted with no bytes";
    const auto& bytes = *song.bytes;
    std::uint64_t count = 0;
    std::size_t setup = 0;
    midi::EventReader reader(song);
    for (midi::Event e; reader.next(e);) {
        ++count;
        const int type = e.status & 0xF0;
        if (type == 0xB0 || type == 0xC0 || e.status == 0xF0 || (notesToo && type == 0x90)) {
            if (setup == setups.size())
                return "a setup event not handed on";
            const auto& s = setups[setup++];
            if (s.timeUs != e.timeUs || s.status != e.status || s.data1 != e.data1 || s.data2 != e.data2
                || s.sysex.data() != e.sysex.data() || s.sysex.size() != e.sysex.size())
                return "setup events handed on out of order or time";
        }
        if (e.timeUs < last)
            return "events out of time order";
        last = e.timeUs;
        if (e.timeUs > song.lengthUs)
            return "event after the end of the piece";
        if (e.status == 0xF0) {
            if (!e.sysex.empty() && (e.sysex.data() < bytes.data() || e.sysex.data() + e.sysex.size() > bytes.data() + bytes.size()))
                return "SysEx body outside the file's bytes";
        } else if (e.status < 0x80 || e.status > 0xEF) {
            return "event with a status that is not a channel message";
        } else if (e.data1 > 0x7F || e.data2 > 0x7F) {
            return "data byte with its top bit set";
        }
    }
    if (count != song.eventCount)
        return "events played differ from those counted";
    if (setup != setups.size())
        return "setup events handed on that are not played";
    if (reader.endUs() != song.lengthUs)
        return "the length differs from the end of the playing";
    if (reader.notes() != song.noteCount)
        return "notes played differ from those counted";
    return {};
}

// Open, Play, render at most maxBlocks blocks (stopping early at the end of
// the piece), Stop and Close, as the player and its audio thread would.
// Empty when the device behaved; otherwise what went wrong.
inline std::string playBounded(FluidSynthDevice& device, const std::string& path, int maxBlocks)
{
    using namespace std::chrono_literals;
    constexpr int kFrames = 512;
    std::vector<float> left(kFrames), right(kFrames);
    device.close();
    device.open(path);
    device.play();
    if (!device.waitUntilIdle(20s))
        return "Open and Play did not finish";
    for (int i = 0; i < maxBlocks && device.mode() == ModePlaying; ++i)
        device.renderInto(left.data(), right.data(), kFrames);
    device.stop();
    if (!device.waitUntilIdle(20s))
        return "Stop did not finish";
    if (device.mode() != ModeStopped)
        return "not stopped after Stop";
    device.renderInto(left.data(), right.data(), kFrames);
    for (int i = 0; i < kFrames; ++i) {
        if (left[i] != 0.0f || right[i] != 0.0f)
            return "sound after Stop";
    }
    device.close();
    if (!device.waitUntilIdle(20s))
        return "Close did not finish";
    return {};
}

// A device for replaying inputs: no audio output, and the small SoundFont
// first, since any will do and it loads quickly.
inline FluidSynthOptions offlineOptions()
{
    FluidSynthOptions options;
    options.audioOutput = false;
    options.soundFonts.insert(options.soundFonts.begin(), "/usr/share/sounds/sf2/TimGM6mb.sf2");
    return options;
}

} // namespace quaverly::fuzzing
