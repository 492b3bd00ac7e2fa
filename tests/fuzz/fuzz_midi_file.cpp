// SPDX-License-Identifier: MIT
// libFuzzer target: the MIDI file reader alone. Any input must be either
// refused with a reason or read into a sound song.
#include "playback/midi/midi_file.h"
#include "tests/fuzz/song_checks.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<quaverly::midi::Event> setups;
    const auto result = quaverly::fuzzing::parseWithSetups({data, size}, setups);
    std::string problem;
    if (!result.ok)
        problem = result.error.empty() ? "refused without a reason" : "";
    else
        problem = quaverly::fuzzing::songProblem(result.song, setups);
    if (!problem.empty()) {
        std::fprintf(stderr, "reader: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
