// SPDX-License-Identifier: MIT
#include "playback/device/fluid_synthesizer.h"

#include "playback/device/midi_messages.h"

#include <algorithm>

namespace quaverly {
namespace {

// The bank FluidSynth gives the percussion channel.
constexpr int kDrumBank = 128;

} // namespace

// Returns null when either the settings or the synthesiser cannot be created, and what was made by
// then is freed by its smart pointer. The settings are handed on with the synthesiser because
// FluidSynth needs them to outlive it.
std::unique_ptr<FluidSynthesizer> FluidSynthesizer::make(bool dynamicSampleLoading)
{
    const auto& f = fluid::api();
    fluid::SettingsPtr settings(f.new_fluid_settings());
    if (!settings)
        return nullptr;
    // Both options must be set before new_fluid_synth, which reads them as it builds the
    // synthesiser.
    f.fluid_settings_setint(settings.get(), "synth.dynamic-sample-loading", dynamicSampleLoading ? 1 : 0);
    // The device's own lock serialises every call into the synthesiser.
    f.fluid_settings_setint(settings.get(), "synth.threadsafe-api", 0);
    fluid::SynthPtr synth(f.new_fluid_synth(settings.get()));
    if (!synth)
        return nullptr;
    return std::unique_ptr<FluidSynthesizer>(new FluidSynthesizer(std::move(settings), std::move(synth)));
}

// The block size is read through synth_, since the parameter is already moved from, so synth_ must
// be declared before blockFrames_. At least 1, so a block is never empty.
FluidSynthesizer::FluidSynthesizer(fluid::SettingsPtr settings, fluid::SynthPtr synth)
    : settings_(std::move(settings)), synth_(std::move(synth)),
      blockFrames_(std::max(1, fluid::api().fluid_synth_get_internal_bufsize(synth_.get())))
{
}

std::string FluidSynthesizer::configuredSoundFont() const
{
    char path[4096] = {};
    if (fluid::api().fluid_settings_copystr(settings_.get(), "synth.default-soundfont", path, sizeof path) != FLUID_OK)
        return {};
    return path;
}

bool FluidSynthesizer::loadSoundFont(const std::string& path)
{
    // The last argument resets the channels' presets, so that they are chosen anew with this font
    // loaded. The id is kept for pinning.
    soundFontId_ = fluid::api().fluid_synth_sfload(synth_.get(), path.c_str(), 1);
    return soundFontId_ != FLUID_FAILED;
}

int FluidSynthesizer::sampleRate() const
{
    double rate = 44100;
    fluid::api().fluid_settings_getnum(settings_.get(), "synth.sample-rate", &rate);
    return static_cast<int>(rate);
}

// Follows the events in order, remembering each channel's bank, because a bank select takes effect
// only with the next program change. Bank 8 then program 5 on a melodic channel gives {8, 5}; on
// the drum channel the bank is ignored and it gives {128, 5}.
FluidSynthesizer::Presets FluidSynthesizer::presetsOf(const midi::Song& piece)
{
    Presets wanted;
    int bank[midi::kChannels] = {};
    for (const auto& e : piece.events) {
        const int channel = midi::channelOf(e.status);
        const auto type = midi::messageType(e.status);
        if (type == midi::kControlChange && e.data1 == midi::kBankSelect)
            bank[channel] = e.data2;
        else if (type == midi::kProgramChange)
            wanted.emplace_back(channel == midi::kDrumChannel ? kDrumBank : bank[channel], e.data1);
    }
    // unique drops only neighbouring duplicates, hence the sort.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    return wanted;
}

// Pins the new presets before unpinning the old, so samples both pieces use are not unloaded and
// read again. pinned_ records what was really pinned, fallbacks included.
void FluidSynthesizer::pinPresets(const Presets& wanted)
{
    const auto& f = fluid::api();
    Presets now;
    const auto pin = [&](int b, int p) {
        if (f.fluid_synth_pin_preset(synth_.get(), soundFontId_, b, p) != FLUID_OK)
            return false;
        now.emplace_back(b, p);
        return true;
    };
    for (const auto& [b, p] : wanted) {
        if (pin(b, p))
            continue;
        // A missing drum kit falls back to kit 0. A missing {8, 5} tries {0, 5}, then {0, 0}.
        if (b == kDrumBank)
            pin(kDrumBank, 0);
        else if (!pin(0, p))
            pin(0, 0);
    }
    // The binary search below needs this order.
    std::sort(now.begin(), now.end());
    for (const auto& [b, p] : pinned_)
        if (!std::binary_search(now.begin(), now.end(), std::pair{b, p}))
            f.fluid_synth_unpin_preset(synth_.get(), soundFontId_, b, p);
    pinned_ = std::move(now);
}

int FluidSynthesizer::blockFrames() const
{
    return blockFrames_;
}

void FluidSynthesizer::send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
{
    const auto& f = fluid::api();
    fluid_synth_t* s = synth_.get();
    const int channel = midi::channelOf(status);
    switch (midi::messageType(status)) {
    case midi::kNoteOff:
        f.fluid_synth_noteoff(s, channel, data1);
        break;
    case midi::kNoteOn:
        f.fluid_synth_noteon(s, channel, data1, data2);
        break;
    case midi::kKeyPressure:
        f.fluid_synth_key_pressure(s, channel, data1, data2);
        break;
    case midi::kControlChange:
        f.fluid_synth_cc(s, channel, data1, data2);
        break;
    case midi::kProgramChange:
        f.fluid_synth_program_change(s, channel, data1);
        break;
    case midi::kChannelPressure:
        f.fluid_synth_channel_pressure(s, channel, data1);
        break;
    case midi::kPitchBend:
        // Two seven-bit halves, high one in data2: 64 and 0 give 8192, the centre.
        f.fluid_synth_pitch_bend(s, channel, data2 << 7 | data1);
        break;
    default:
        break;
    }
}

void FluidSynthesizer::sysex(std::span<const std::uint8_t> body)
{
    // FluidSynth expects the body without its F0 and F7 bytes. No reply is asked for.
    fluid::api().fluid_synth_sysex(synth_.get(), reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()),
                                   nullptr, nullptr, nullptr, 0);
}

void FluidSynthesizer::silence()
{
    // Channel -1 means all channels; voices are cut without their release.
    fluid::api().fluid_synth_all_sounds_off(synth_.get(), -1);
}

void FluidSynthesizer::reset()
{
    fluid::api().fluid_synth_system_reset(synth_.get());
}

void FluidSynthesizer::render(float* left, float* right)
{
    // Each buffer must hold blockFrames_ floats, written from index 0 without gaps.
    fluid::api().fluid_synth_write_float(synth_.get(), blockFrames_, left, 0, 1, right, 0, 1);
}

} // namespace quaverly
