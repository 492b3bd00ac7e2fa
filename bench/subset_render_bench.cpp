// SPDX-License-Identifier: MIT
// Whole presets against only the samples a piece sounds, by hand:
//   subset_render_bench SOUNDFONT piece.mid...
// Each piece is rendered through the engine twice, once with its presets
// loaded whole and once with only the samples its notes can sound, and the
// two renders are compared sample by sample (up to 10 minutes of music).
// Prints the samples' MiB each way and whether the renders are identical.

#include "playback/midi/midi_file.h"
#include "playback/synth/engine.h"
#include "playback/synth/fluid_library.h"
#include "playback/synth/fluid_synthesizer.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

using namespace quaverly;

namespace {

constexpr int kFrames = 64;
constexpr int kMaxSeconds = 600;

// Renders the piece on a synthesiser of its own, with `sounds` pinned.
std::vector<float> render(const std::string& soundFont, const midi::Song& piece,
                          const FluidSynthesizer::Sounds& sounds, double& sampleMiB)
{
    auto synth = FluidSynthesizer::make(true);
    if (!synth || !synth->loadSoundFont(soundFont))
        return {};
    synth->pinPresets(sounds);
    sampleMiB = double(synth->wantedSampleBytes()) / (1 << 20);
    std::atomic<std::uint64_t> interrupts{0};
    Engine engine(*synth, synth->sampleRate(), interrupts);
    engine.open(std::make_unique<const midi::Song>(piece));
    engine.play(0);
    std::vector<float> out, left(kFrames), right(kFrames);
    const long limit = long(synth->sampleRate()) * kMaxSeconds / kFrames;
    for (long i = 0; i < limit && engine.mode() == ModePlaying; ++i) {
        engine.render(left.data(), right.data(), kFrames);
        out.insert(out.end(), left.begin(), left.end());
        out.insert(out.end(), right.begin(), right.end());
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOUNDFONT piece.mid...\n", argv[0]);
        return 2;
    }
    const char* why = nullptr;
    if (!fluid::open(&why)) {
        std::fprintf(stderr, "%s\n", why);
        return 1;
    }
    int differing = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto parsed = midi::parse(bytes);
        if (!parsed.ok) {
            std::printf("%-50s not played: %s\n", argv[i], parsed.error.c_str());
            continue;
        }
        const auto sounds = FluidSynthesizer::presetsOf(parsed.song);
        auto whole = sounds;
        whole.whole.insert(sounds.presets.begin(), sounds.presets.end());
        for (const auto& [preset, notes] : sounds.notes)
            whole.whole.insert(preset);
        double wholeMiB = 0, subsetMiB = 0;
        const auto expected = render(argv[1], parsed.song, whole, wholeMiB);
        const auto played = render(argv[1], parsed.song, sounds, subsetMiB);
        std::size_t same = 0;
        while (same < played.size() && same < expected.size() && played[same] == expected[same])
            ++same;
        const bool identical = same == played.size() && same == expected.size();
        differing += !identical;
        std::printf("%-50s %7.1f s  samples %6.1f -> %6.1f MiB  %s\n", argv[i],
                    double(played.size()) / 2 / 44100, wholeMiB, subsetMiB,
                    identical ? "identical" : "DIFFERENT");
    }
    return differing == 0 ? 0 : 1;
}
