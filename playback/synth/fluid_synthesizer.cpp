// SPDX-License-Identifier: MIT
#include "playback/synth/fluid_synthesizer.h"

#include "playback/midi/midi_messages.h"
#include "playback/synth/partial_sound_font.h"

#include <malloc.h>

#include <algorithm>
#include <array>

namespace quaverly {
namespace {

// The bank FluidSynth gives the percussion channel.
constexpr int kDrumBank = 128;

// The device id that GS and XG messages of real files are addressed to
// (0x10, "device 17" on the instruments' panels); FluidSynth's default, 0,
// would ignore them all.
constexpr int kDeviceId = 0x10;
constexpr std::uint8_t kBroadcast = 0x7F;
constexpr std::uint8_t kRoland = 0x41, kYamaha = 0x43, kUniversal = 0x7E;

// The GS reset, addressed to our device: it also puts FluidSynth's bank
// selection back to GS, which a system reset leaves as a piece set it.
constexpr std::array<std::uint8_t, 9> kGsReset{kRoland, kDeviceId, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41};

// FluidSynth's (2.3.1) channel rules, device id 0x10: what a reset, a bank
// select, a program change or a GS/XG/GM SysEx makes each channel play.
// `bank` is the bank FluidSynth keeps for the channel (a system reset sets
// it to 128 on channel 10); a drum channel plays from bank 128 whatever it
// holds.
enum class BankStyle { Gs, Xg, Gm };
struct ChannelRules {
    struct Channel {
        bool drum = false;
        int bank = 0, program = 0;
        std::pair<int, int> selected{0, 0};
    };
    BankStyle style = BankStyle::Gs;
    std::array<Channel, midi::kChannels> channels{};

    ChannelRules() { reset(BankStyle::Gs); }

    void reset(BankStyle to)
    {
        style = to;
        for (int c = 0; c < midi::kChannels; ++c) {
            auto& channel = channels[c];
            channel.drum = c == midi::kDrumChannel;
            channel.bank = channel.drum ? kDrumBank : 0;
            channel.program = 0;
            select(c);
        }
    }

    void select(int c)
    {
        auto& channel = channels[c];
        channel.selected = {channel.drum ? kDrumBank : channel.bank, channel.program};
    }

    void bankSelect(int c, int msb)
    {
        auto& channel = channels[c];
        if (style == BankStyle::Xg)
            channel.drum = msb >= 120; // 2.3.1 takes 121 (XG's SFX voices) as drums too
        else if (style == BankStyle::Gs && !channel.drum)
            channel.bank = msb;
    }

    void bankSelectLsb(int c, int lsb)
    {
        if (style == BankStyle::Xg)
            channels[c].bank = lsb;
    }

    void programChange(int c, int program)
    {
        channels[c].program = program;
        select(c);
    }

    // Returns the channel the message selected a preset on, -1 for none;
    // `wasReset` says whether it reset every channel.
    int sysex(std::span<const std::uint8_t> body, bool& wasReset);
};

// A GS data set: the parts count 1 to 9, then 10 (the rhythm part), then
// 11 to 16; the address's low nibble is 1 to 9, 0, A to F.
int gsPartChannel(std::uint8_t nibble)
{
    return nibble == 0 ? midi::kDrumChannel : nibble <= 9 ? nibble - 1 : nibble;
}

bool gsChecksumOk(std::span<const std::uint8_t> addressAndData)
{
    unsigned sum = 0;
    for (auto b : addressAndData)
        sum += b;
    return sum % 128 == 0;
}

int ChannelRules::sysex(std::span<const std::uint8_t> body, bool& wasReset)
{
    wasReset = false;
    const auto n = body.size();
    if (n >= 4 && body[0] == kUniversal && (body[1] == kDeviceId || body[1] == kBroadcast) && body[2] == 0x09 &&
        (body[3] == 0x01 || body[3] == 0x03)) {
        reset(BankStyle::Gm); // GM or GM2 System On: bank selects are ignored
        wasReset = true;
        return -1;
    }
    if (n >= 7 && body[0] == kYamaha && body[1] == kDeviceId && body[2] == 0x4C && body[3] == 0 && body[4] == 0 &&
        (body[5] == 0x7E || body[5] == 0x7F) && body[6] == 0) {
        reset(BankStyle::Xg); // XG System On, or All Parameters Reset
        wasReset = true;
        return -1;
    }
    if (n >= 9 && body[0] == kRoland && (body[1] == kDeviceId || body[1] == kBroadcast) && body[2] == 0x42 &&
        body[3] == 0x12 && gsChecksumOk(body.subspan(4, n - 4))) {
        if (body[4] == 0x40 && body[5] == 0x00 && body[6] == 0x7F && (body[7] == 0x00 || body[7] == 0x7F)) {
            reset(body[7] == 0 ? BankStyle::Gs : BankStyle::Gm); // GS Reset, or Exit GS Mode
            wasReset = true;
            return -1;
        }
        if (style == BankStyle::Gs && body[4] == 0x40 && (body[5] & 0xF0) == 0x10 && body[6] == 0x15) {
            // Use for Rhythm Part: off, map 1 or map 2; the part starts
            // again on program 0.
            const int c = gsPartChannel(body[5] & 0x0F);
            channels[c].drum = body[7] != 0;
            programChange(c, 0);
            return c;
        }
    }
    return -1;
}

} // namespace

std::unique_ptr<FluidSynthesizer> FluidSynthesizer::make(bool dynamicSampleLoading, int sampleRate, bool effects)
{
    const auto& f = fluid::api();
    fluid::SettingsPtr settings(f.new_fluid_settings());
    if (!settings)
        return nullptr;
    f.fluid_settings_setint(settings.get(), "synth.dynamic-sample-loading", dynamicSampleLoading ? 1 : 0);
    // The device's own lock serialises every call into the synthesiser.
    f.fluid_settings_setint(settings.get(), "synth.threadsafe-api", 0);
    f.fluid_settings_setint(settings.get(), "synth.device-id", kDeviceId);
    // Locking would bring every page of a sample in, the skipped ones too.
    if (dynamicSampleLoading)
        f.fluid_settings_setint(settings.get(), "synth.lock-memory", 0);
    if (sampleRate > 0)
        f.fluid_settings_setnum(settings.get(), "synth.sample-rate", sampleRate);
    if (!effects) {
        f.fluid_settings_setint(settings.get(), "synth.reverb.active", 0);
        f.fluid_settings_setint(settings.get(), "synth.chorus.active", 0);
    }
    fluid::SynthPtr synth(f.new_fluid_synth(settings.get()));
    if (!synth)
        return nullptr;
    return std::unique_ptr<FluidSynthesizer>(
        new FluidSynthesizer(std::move(settings), std::move(synth), dynamicSampleLoading));
}

FluidSynthesizer::FluidSynthesizer(fluid::SettingsPtr settings, fluid::SynthPtr synth, bool dynamicLoading)
    : settings_(std::move(settings)), synth_(std::move(synth)), dynamicLoading_(dynamicLoading),
      blockFrames_(std::max(1, fluid::api().fluid_synth_get_internal_bufsize(synth_.get())))
{
}

FluidSynthesizer::~FluidSynthesizer()
{
    // The synthesiser first: it may open its load's file until it goes.
    synth_.reset();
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
    // Loaded on demand, and with tables we can read: at first no sample
    // is read at all, then those each piece sounds. Otherwise as FluidSynth
    // loads it, whole presets at a time.
    if (dynamicLoading_ && (index_ = soundfont::Index::fromFile(path))) {
        std::vector<soundfont::ByteRange> chunks;
        for (const auto& chunk : {index_->sampleChunk(), index_->extraChunk()})
            if (chunk.end > chunk.begin)
                chunks.push_back(chunk);
        std::vector<soundfont::ByteRange> loops;
        for (const auto& sample : index_->samples())
            if (sample.loop.end > sample.loop.begin)
                loops.push_back(sample.loop);
        std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
        load_ = std::make_unique<fluid::PartialLoad>(path, std::move(chunks), std::move(loops));
        fluid::addPartialLoader(synth_.get(), settings_.get());
        soundFontId_ = fluid::api().fluid_synth_sfload(synth_.get(), load_->name().c_str(), 1);
        if (soundFontId_ != FLUID_FAILED)
            return true;
        load_.reset();
        index_.reset();
    }
    soundFontId_ = fluid::api().fluid_synth_sfload(synth_.get(), path.c_str(), 1);
    return soundFontId_ != FLUID_FAILED;
}

int FluidSynthesizer::sampleRate() const
{
    double rate = 44100;
    fluid::api().fluid_settings_getnum(settings_.get(), "synth.sample-rate", &rate);
    return static_cast<int>(rate);
}

// Every preset the piece can sound, as FluidSynth chooses them: the rules
// replayed over the piece's events, so that the kits a GS or XG piece
// switches to are loaded before it plays.
struct FluidSynthesizer::PresetFinder::State {
    ChannelRules rules;
    Presets wanted;
    Sounds sounds;
    // The registered parameter each channel's data entry sets, and whether
    // a tuning has been chosen on it (RPN 0/3 and 0/4, or MIDI Tuning).
    std::array<int, midi::kChannels> rpnMsb, rpnLsb;
    std::array<bool, midi::kChannels> tuned{};
    // The notes of the preset each channel last played on, so that a
    // piece of millions of notes looks each preset up once a change.
    struct Playing {
        std::pair<int, int> preset{-1, -1};
        soundfont::Notes* notes = nullptr;
    };
    std::array<Playing, midi::kChannels> playing{};

    State()
    {
        rpnMsb.fill(127);
        rpnLsb.fill(127);
        // The reset before the piece selects the piano and the kit: pinned
        // like the rest, so that a channel leaving them lets go of no
        // samples, which would take the sample cache's lock on the audio
        // thread. Their samples no note sounds are not read.
        wanted.emplace_back(0, 0);
        wanted.emplace_back(kDrumBank, 0);
    }
};

FluidSynthesizer::PresetFinder::PresetFinder() : state_(std::make_unique<State>()) {}

FluidSynthesizer::PresetFinder::~PresetFinder() = default;

void FluidSynthesizer::PresetFinder::add(const midi::Event& e)
{
    auto& rules = state_->rules;
    auto& wanted = state_->wanted;
    const int channel = midi::channelOf(e.status);
    const auto type = midi::messageType(e.status);
    if (type == midi::kNoteOn && e.data2 > 0) {
        const auto preset = rules.channels[channel].selected;
        auto& playing = state_->playing[channel];
        if (state_->tuned[channel]) {
            state_->sounds.whole.insert(preset);
        } else {
            if (playing.preset != preset)
                playing = {preset, &state_->sounds.notes[preset]};
            playing.notes->set(static_cast<std::size_t>((e.data1 & 0x7F) * 128 + (e.data2 & 0x7F)));
        }
    } else if (e.status == midi::kSysEx) {
        // MIDI Tuning Standard messages, to any device: any channel may be
        // tuned from here on.
        if (e.sysex.size() >= 3 && (e.sysex[0] == kUniversal || e.sysex[0] == kBroadcast) && e.sysex[2] == 0x08)
            state_->tuned.fill(true);
        bool wasReset = false;
        const int selected = rules.sysex(e.sysex, wasReset);
        if (wasReset) {
            // A reset in the piece selects the piano and the kit again.
            wanted.emplace_back(0, 0);
            wanted.emplace_back(kDrumBank, 0);
        } else if (selected >= 0) {
            wanted.push_back(rules.channels[selected].selected);
        }
    } else if (type == midi::kControlChange && e.data1 == midi::kBankSelect) {
        rules.bankSelect(channel, e.data2);
    } else if (type == midi::kControlChange && e.data1 == midi::kBankSelectLsb) {
        rules.bankSelectLsb(channel, e.data2);
    } else if (type == midi::kControlChange) {
        if (e.data1 == midi::kRpnMsb)
            state_->rpnMsb[channel] = e.data2;
        else if (e.data1 == midi::kRpnLsb)
            state_->rpnLsb[channel] = e.data2;
        else if ((e.data1 == midi::kDataEntry || e.data1 == midi::kDataEntryLsb || e.data1 == midi::kDataIncrement ||
                  e.data1 == midi::kDataDecrement) &&
                 state_->rpnMsb[channel] == 0 && (state_->rpnLsb[channel] == 3 || state_->rpnLsb[channel] == 4))
            state_->tuned[channel] = true;
    } else if (type == midi::kProgramChange) {
        rules.programChange(channel, e.data1);
        wanted.push_back(rules.channels[channel].selected);
    }
    // A piece may select presets millions of times over; only the
    // different ones are kept.
    if (wanted.size() >= 4096 && (wanted.size() & (wanted.size() - 1)) == 0) {
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    }
}

std::pair<int, int> FluidSynthesizer::PresetFinder::presetOn(int channel) const
{
    return state_->rules.channels.at(static_cast<std::size_t>(channel)).selected;
}

FluidSynthesizer::Sounds FluidSynthesizer::PresetFinder::presets() const
{
    Sounds sounds = state_->sounds;
    sounds.presets = state_->wanted;
    // The presets played on are selected too: by a reset, before any
    // program change.
    for (const auto& [preset, notes] : sounds.notes)
        sounds.presets.push_back(preset);
    sounds.presets.insert(sounds.presets.end(), sounds.whole.begin(), sounds.whole.end());
    std::sort(sounds.presets.begin(), sounds.presets.end());
    sounds.presets.erase(std::unique(sounds.presets.begin(), sounds.presets.end()), sounds.presets.end());
    return sounds;
}

FluidSynthesizer::Sounds FluidSynthesizer::presetsOf(const midi::Song& piece)
{
    PresetFinder finder;
    midi::EventReader events(piece);
    midi::Event e;
    while (events.next(e))
        finder.add(e);
    return finder.presets();
}

void FluidSynthesizer::pinPresets(const Sounds& wanted)
{
    const auto& f = fluid::api();
    if (index_) {
        auto ranges = sampleBytesOf(wanted);
        if (ranges != load_->wanted())
            wantOnly(std::move(ranges));
    }
    Presets now;
    const auto pin = [&](int b, int p) {
        if (f.fluid_synth_pin_preset(synth_.get(), soundFontId_, b, p) != FLUID_OK)
            return false;
        now.emplace_back(b, p);
        return true;
    };
    for (const auto& [b, p] : wanted.presets) {
        if (pin(b, p))
            continue;
        if (b == kDrumBank)
            pin(kDrumBank, 0);
        else if (!pin(0, p))
            pin(0, 0);
    }
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    for (const auto& [b, p] : pinned_)
        if (!std::binary_search(now.begin(), now.end(), std::pair{b, p}))
            f.fluid_synth_unpin_preset(synth_.get(), soundFontId_, b, p);
    pinned_ = std::move(now);
}

void FluidSynthesizer::releaseChannels()
{
    for (int channel = 0; channel < midi::kChannels; ++channel)
        fluid::api().fluid_synth_unset_program(synth_.get(), channel);
}

std::vector<soundfont::ByteRange> FluidSynthesizer::sampleBytesOf(const Sounds& sounds) const
{
    std::vector<bool> samples;
    for (const auto& [preset, notes] : sounds.notes)
        index_->markSamples(index_->resolve(preset.first, preset.second), &notes, samples);
    for (const auto& preset : sounds.whole)
        index_->markSamples(index_->resolve(preset.first, preset.second), nullptr, samples);
    samples.resize(index_->samples().size());
    std::vector<soundfont::ByteRange> ranges;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& sample = index_->samples()[i];
        // Compressed samples are decoded whole or not at all: a skipped one
        // would fail to decode, and FluidSynth would drop it for good. So
        // an .sf3 loads its presets whole, as FluidSynth loads them.
        if (!samples[i] && !sample.compressed)
            continue;
        for (const auto& range : {sample.data, sample.extra})
            if (range.end > range.begin)
                ranges.push_back(range);
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    std::vector<soundfont::ByteRange> merged;
    for (const auto& range : ranges) {
        if (!merged.empty() && range.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    return merged;
}

void FluidSynthesizer::wantOnly(std::vector<soundfont::ByteRange> wanted)
{
    const auto& f = fluid::api();
    fluid_synth_t* synth = synth_.get();
    // Every sample is let go of, so that FluidSynth's cache reads each one
    // afresh under the new wants: the voices first (a voice holds its
    // sample until it has been rendered to its end), then the pinned
    // presets and the channels'.
    f.fluid_synth_all_sounds_off(synth, -1);
    std::array<float, 64> discarded{};
    for (int block = 0; block < 16 && (block < 2 || f.fluid_synth_get_active_voice_count(synth) > 0); ++block)
        f.fluid_synth_write_float(synth, static_cast<int>(discarded.size()), discarded.data(), 0, 1,
                                  discarded.data(), 0, 1);
    for (const auto& [b, p] : pinned_)
        f.fluid_synth_unpin_preset(synth, soundFontId_, b, p);
    pinned_.clear();
    for (int channel = 0; channel < midi::kChannels; ++channel)
        f.fluid_synth_unset_program(synth, channel);
    load_->want(std::move(wanted));
    // The channels take their presets again, read under the new wants.
    f.fluid_synth_program_reset(synth);
    // What was let go of goes back to the system, not to malloc's pool.
    ::malloc_trim(0);
}

std::uint64_t FluidSynthesizer::wantedSampleBytes() const
{
    std::uint64_t bytes = 0;
    if (load_)
        for (const auto& range : load_->wanted())
            bytes += range.end - range.begin;
    return bytes;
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
        f.fluid_synth_pitch_bend(s, channel, data2 << 7 | data1);
        break;
    default:
        break;
    }
}

void FluidSynthesizer::sysex(std::span<const std::uint8_t> body)
{
    fluid::api().fluid_synth_sysex(synth_.get(), reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()),
                                   nullptr, nullptr, nullptr, 0);
}

std::pair<int, int> FluidSynthesizer::presetOn(int channel) const
{
    const auto& f = fluid::api();
    fluid_preset_t* preset = f.fluid_synth_get_channel_preset(synth_.get(), channel);
    if (!preset)
        return {-1, -1};
    return {f.fluid_preset_get_banknum(preset), f.fluid_preset_get_num(preset)};
}

bool FluidSynthesizer::rhythmPart(int channel) const
{
    return presetOn(channel).first == kDrumBank;
}

void FluidSynthesizer::silence()
{
    fluid::api().fluid_synth_all_sounds_off(synth_.get(), -1);
}

void FluidSynthesizer::reset()
{
    fluid::api().fluid_synth_system_reset(synth_.get());
    sysex(kGsReset);
}

void FluidSynthesizer::render(float* left, float* right, int frames)
{
    fluid::api().fluid_synth_write_float(synth_.get(), frames, left, 0, 1, right, 0, 1);
}

} // namespace quaverly
