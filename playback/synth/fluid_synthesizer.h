// SPDX-License-Identifier: MIT
#pragma once

#include "playback/synth/fluid_library.h"
#include "playback/midi/midi_file.h"
#include "playback/synth/synthesizer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quaverly {

// FluidSynth's synthesiser with one SoundFont, as the engine sees it.
// Made by the device's worker once the library is open.
class FluidSynthesizer final : public Synthesizer {
public:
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

    // The presets (bank, program) a piece selects.
    using Presets = std::vector<std::pair<int, int>>;
    static Presets presetsOf(const midi::Song& piece);
    // The same, from the piece's events given one by one in order as they
    // are read (notes may be left out: they select nothing).
    class PresetFinder {
    public:
        PresetFinder();
        ~PresetFinder();
        PresetFinder(const PresetFinder&) = delete;
        PresetFinder& operator=(const PresetFinder&) = delete;
        void add(const midi::Event& e);
        Presets presets() const;
        // The preset the channel selects after the events so far, before
        // the SoundFont's fallbacks for a preset it lacks.
        std::pair<int, int> presetOn(int channel) const;

    private:
        struct State;
        std::unique_ptr<State> state_;
    };
    // With samples loaded on demand: loads those of the wanted presets
    // (with the synthesiser's own fallbacks for presets the SoundFont
    // lacks) and lets go of those of the piece before. Never while an
    // output renders: loading would stall it.
    void pinPresets(const Presets& wanted);
    // The presets pinned now, FluidSynth's fallbacks included.
    const Presets& pinned() const { return pinned_; }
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
    FluidSynthesizer(fluid::SettingsPtr settings, fluid::SynthPtr synth);

    // Destroyed in reverse: the synthesiser before its settings.
    fluid::SettingsPtr settings_;
    fluid::SynthPtr synth_;
    int soundFontId_ = -1;
    int blockFrames_ = 64;
    Presets pinned_;
};

} // namespace quaverly
