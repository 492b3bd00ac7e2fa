// SPDX-License-Identifier: MIT
// libFuzzer target: the SoundFont index alone. Any input must be refused
// with a reason or read with every sample's bytes inside the input, and
// asking for any preset's samples must stay inside its tables.
#include "playback/synth/sound_font_index.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string why;
    const auto index = quaverly::soundfont::Index::fromBytes({data, size}, &why);
    if (!index) {
        if (why.empty()) {
            std::fprintf(stderr, "index: refused without a reason\n");
            std::abort();
        }
        return 0;
    }
    for (const auto& sample : index->samples())
        if (sample.data.begin > sample.data.end || sample.data.end > size || sample.extra.end > size) {
            std::fprintf(stderr, "index: a sample's bytes lie outside the file\n");
            std::abort();
        }
    quaverly::soundfont::Notes notes;
    notes.set(60 * 128 + 100);
    std::vector<bool> wanted;
    for (int bank : {0, 128})
        for (int program = 0; program < 128; ++program) {
            index->markSamples(index->resolve(bank, program), &notes, wanted);
            index->markSamples({bank, program}, nullptr, wanted);
        }
    return 0;
}
