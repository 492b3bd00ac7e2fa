// SPDX-License-Identifier: MIT
// libFuzzer target: the MIDI file reader alone. Any input must be either
// refused with a reason or read into a sound song.
#include "playback/midi/midi_file.h"
#include "tests/fuzz/song_checks.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Both checking passes: each track alone with the setup events merged
    // after, and the tracks merged with the note-ons handed on too.
    bool accepted[2] = {};
    for (const bool notesToo : {false, true}) {
        std::vector<quaverly::midi::Event> setups;
        const auto result = quaverly::fuzzing::parseWithSetups({data, size}, setups, notesToo);
        std::string problem;
        if (!result.ok)
            problem = result.error.empty() ? "refused without a reason" : "";
        else
            problem = quaverly::fuzzing::songProblem(result.song, setups, notesToo);
        accepted[notesToo] = result.ok;
        if (!problem.empty()) {
            std::fprintf(stderr, "reader: %s\n", problem.c_str());
            std::abort();
        }
    }
    if (accepted[0] != accepted[1]) {
        std::fprintf(stderr, "reader: the two checking passes disagree\n");
        std::abort();
    }
    return 0;
}
