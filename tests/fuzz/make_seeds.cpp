// SPDX-License-Identifier: MIT
// Writes the fuzzers' seed files into the folder given: small pieces of
// every shape the reader knows, written as the tests write their fixtures.
#include "tests/support/midi_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace quaverly::testing;

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: make_fuzz_seeds FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const auto seed = [&](const std::string& name, const Bytes& bytes) { writeFile(folder / (name + ".mid"), bytes); };

    seed("single-note", singleNote());

    TrackWriter conductor;
    conductor.tempo(0, 400000).tempo(960, 750000).end(960);
    TrackWriter melody;
    melody.program(0, 1, 40).noteOn(0, 1, 64).noteOff(480, 1, 64).noteOn(0, 1, 67, 80).noteOff(480, 1, 67).end();
    seed("format1-tempo", midiFile(1, 480, {conductor, melody}));
    seed("format2", midiFile(2, 96, {melody, melody}));

    TrackWriter frames;
    frames.noteOn(0, 0, 60).noteOff(40, 0, 60).end();
    seed("smpte-25fps", midiFile(0, 0xE728, {frames})); // -25 fps, 40 ticks per frame

    // Running status across a meta event and a SysEx, controllers, pitch
    // bend, aftertouch and a whole SysEx message.
    TrackWriter busy;
    busy.event(0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7})
        .event(0, {0xB0, 7, 100})
        .event(0, {10, 64})
        .event(0, {0xFF, 0x01, 0x02, 'h', 'i'})
        .event(0, {0x90, 60, 90})
        .event(10, {64, 90})
        .event(10, {0xE0, 0x00, 0x50})
        .event(10, {0xA0, 60, 30})
        .event(10, {0xD0, 50})
        .event(10, {0xF7, 0x02, 0x43, 0x12})
        .event(0, {0x80, 60, 0})
        .event(10, {64, 0})
        .end();
    seed("running-status-sysex", midiFile(0, 96, {busy}));

    // Drums whose notes are never released, with the sustain pedal down.
    TrackWriter held;
    held.event(0, {0xB9, 64, 127}).noteOn(0, 9, 36).noteOn(48, 9, 42).end(96);
    seed("held-drums", midiFile(0, 96, {held}));

    // A RIFF RMID wrapper around a small file.
    const Bytes smf = singleNote(72, 200);
    Bytes riff{'R', 'I', 'F', 'F'};
    const auto le32 = [](Bytes& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    le32(riff, static_cast<std::uint32_t>(4 + 8 + smf.size()));
    riff.insert(riff.end(), {'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'});
    le32(riff, static_cast<std::uint32_t>(smf.size()));
    seed("rmid", riff + smf);

    // Damage the reader tolerates: a track length past the end, an unknown
    // chunk, stray bytes after the last chunk.
    TrackWriter plain;
    plain.noteOn(0, 0, 60).noteOff(96, 0, 60).end();
    seed("long-track-length", header(0, 1, 96) + chunk("MTrk", plain.bytes(), 1000));
    seed("unknown-chunk", header(1, 1, 96) + chunk("XFIH", Bytes(6, 1)) + chunk("MTrk", plain.bytes()) + Bytes{0, 1, 2});
    return 0;
}
