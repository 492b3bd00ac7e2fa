// SPDX-License-Identifier: MIT
#pragma once

#include "playback/synth/fluid_library.h"
#include "playback/midi/midi_file.h"
#include "playback/synth/sound_font_index.h"
#include "playback/synth/synthesizer.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quaverly {

namespace fluid {
class PartialLoad;
}

// FluidSynth's synthesiser with one SoundFont, as the engine sees it.
// Made by the device's worker once the library is open.
class FluidSynthesizer final : public Synthesizer {
public:
    ~FluidSynthesizer() override;
    // Null when FluidSynth cannot make a synthesiser. sampleRate 0:
    // FluidSynth's own; effects false: no reverb or chorus (a cheaper
    // synthesiser, for measuring a piece rather than playing it).
    static std::unique_ptr<FluidSynthesizer> make(bool dynamicSampleLoading, int sampleRate = 0, bool effects = true);

    // FluidSynth's own configured default SoundFont, empty if none.
    std::string configuredSoundFont() const;
    // Loads the SoundFont; false if it will not load. Only once.
    bool loadSoundFont(const std::string& path);
    int sampleRate() const;
    // Settings for opening an audio output on this synthesiser.
    fluid_settings_t* settings() const { return settings_.get(); }

    using Presets = std::vector<std::pair<int, int>>;
    // What a piece can sound: the presets (bank, program) it selects, as
    // FluidSynth selects them before the SoundFont's fallbacks, and the
    // notes it plays on each. A preset played on a channel with a tuning
    // is wanted whole: there the tuned key picks the zones.
    struct Sounds {
        Presets presets;
        std::map<std::pair<int, int>, soundfont::Notes> notes;
        std::set<std::pair<int, int>> whole;
    };
    static Sounds presetsOf(const midi::Song& piece);
    // The same, from the piece's events given one by one in order as they
    // are read (at least its controllers, programs, SysEx and note-ons).
    class PresetFinder {
    public:
        PresetFinder();
        ~PresetFinder();
        PresetFinder(const PresetFinder&) = delete;
        PresetFinder& operator=(const PresetFinder&) = delete;
        void add(const midi::Event& e);
        Sounds presets() const;
        // The preset the channel selects after the events so far, before
        // the SoundFont's fallbacks for a preset it lacks.
        std::pair<int, int> presetOn(int channel) const;

    private:
        struct State;
        std::unique_ptr<State> state_;
    };
    // With samples loaded on demand: loads the samples the piece can
    // sound, pins its presets (with the synthesiser's own fallbacks for
    // presets the SoundFont lacks) and lets go of those of the piece
    // before. The samples of a preset that no note of the piece can sound
    // are not read: they cost address space only, and play as silence.
    // Never while an output renders: loading would stall it.
    void pinPresets(const Sounds& wanted);
    // Every channel left without an instrument, so that with samples
    // loaded on demand none stay loaded for them (a reset selects the piano
    // and the kit again). For a synthesiser at rest.
    void releaseChannels();
    // The presets pinned now, FluidSynth's fallbacks included.
    const Presets& pinned() const { return pinned_; }
    // The bytes of sample data read for the piece pinned; 0 when FluidSynth
    // loads whole presets on its own (a SoundFont whose tables we cannot
    // read, or samples not loaded on demand).
    std::uint64_t wantedSampleBytes() const;
    // The preset (bank, program) a channel plays now; (-1, -1) for none.
    std::pair<int, int> presetOn(int channel) const;

    int blockFrames() const override;
    void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) override;
    void sysex(std::span<const std::uint8_t> body) override;
    bool rhythmPart(int channel) const override;
    void silence() override;
    void reset() override;
    void render(float* left, float* right, int frames) override;

private:
    FluidSynthesizer(fluid::SettingsPtr settings, fluid::SynthPtr synth, bool dynamicLoading);
    // The bytes of the samples the piece can sound, sorted and merged.
    std::vector<soundfont::ByteRange> sampleBytesOf(const Sounds& sounds) const;
    // Lets go of every sample, then reads only `wanted` from here on.
    void wantOnly(std::vector<soundfont::ByteRange> wanted);

    // Destroyed in reverse: the synthesiser before its settings.
    fluid::SettingsPtr settings_;
    fluid::SynthPtr synth_;
    bool dynamicLoading_ = false;
    int soundFontId_ = -1;
    int blockFrames_ = 64;
    Presets pinned_;
    // With samples loaded on demand and a SoundFont whose tables we can
    // read: what it holds, and the load of its samples the piece sounds.
    std::optional<soundfont::Index> index_;
    std::unique_ptr<fluid::PartialLoad> load_;
};

} // namespace quaverly
