// SPDX-License-Identifier: MIT
// The FluidSynth device, rendered without an audio output through the same
// dispatch and render code the audio thread runs: the real synthesiser and
// SoundFont, real MIDI files, exact frame counts.

#include "playback/midi/midi_messages.h"
#include "playback/synth/engine.h"
#include "playback/synth/fluid_library.h"
#include "playback/synth/fluid_synthesizer.h"
#include "playback/device/fluidsynth_device.h"
#include "playback/synth/loudness.h"
#include "playback/device/piece_level.h"
#include "playback/device/prepared_piece.h"
#include "playback/device/printable.h"
#include "playback/synth/sound_font_index.h"
#include "playback/synth/sound_fonts.h"
#include "tests/support/midi_writer.h"
#include "tests/support/skips.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

using namespace quaverly;
using namespace quaverly::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 512;
// Well below a played note, well above rounding noise.
constexpr double kAudible = 1e-3;

} // namespace

class TestFluidSynthDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void audibleInFirstBlock();
    void instrumentsSoundFromFirstNote_data();
    void instrumentsSoundFromFirstNote();
    void stopSilencesWithinOneBlock();
    void replayStartsFromBeginning();
    void rhythmParts_data();
    void rhythmParts();
    void finderFollowsFluidSynth_data();
    void finderFollowsFluidSynth();
    void onlySoundedSamplesLoad_data();
    void onlySoundedSamplesLoad();
    void nextPieceReadsItsOwnSamples_data();
    void nextPieceReadsItsOwnSamples();
    void endOfPiece_data();
    void endOfPiece();
    void badFiles_data();
    void badFiles();
    void modeWhileCommandsQueued();
    void soundFontSearch();
    void printableNames_data();
    void printableNames();
    void chosenSoundFont_data();
    void chosenSoundFont();
    void piecesPlayAtOneLevel_data();
    void piecesPlayAtOneLevel();
    void measureAbandoned();
    void preparedOnce();

private:
    std::string fixture(const std::string& name, const Bytes& bytes)
    {
        const std::string path = (dir_.path() + QLatin1Char('/')).toStdString() + name;
        writeFile(path, bytes);
        return path;
    }

    // Close, Open and Play, as the player sends them, then wait for the
    // device to have carried them out.
    void start(const std::string& path)
    {
        device_->close();
        device_->open(path);
        device_->play();
        QVERIFY(device_->waitUntilIdle(10s));
    }

    std::vector<float> renderBlock()
    {
        std::vector<float> left(kBlock), right(kBlock);
        device_->renderInto(left.data(), right.data(), kBlock);
        left.insert(left.end(), right.begin(), right.end());
        return left;
    }

    static double rms(const std::vector<float>& samples)
    {
        double sum = 0;
        for (float s : samples)
            sum += double(s) * s;
        return std::sqrt(sum / double(samples.size()));
    }

    // Renders until the device reports the end; returns the ms played, or
    // -1 if it has not ended within limitMs.
    int renderToEnd(int limitMs)
    {
        const int rate = device_->sampleRate();
        long frames = 0;
        while (frames * 1000L / rate <= limitMs) {
            if (device_->mode() == ModeStopped)
                return int(frames * 1000L / rate);
            renderBlock();
            frames += kBlock;
        }
        return -1;
    }

    QTemporaryDir dir_;
    std::unique_ptr<FluidSynthDevice> device_;
    int blockMs_ = 0;
};

void TestFluidSynthDevice::initTestCase()
{
    QVERIFY(dir_.isValid());
    FluidSynthOptions options;
    options.audioOutput = false;
    // As the player runs it: only the instruments a piece selects are loaded.
    options.dynamicSampleLoading = true;
    device_ = std::make_unique<FluidSynthDevice>(options);
    QVERIFY(device_->waitUntilIdle(30s));
    QVERIFY2(!device_->soundFont().empty(), "no General MIDI SoundFont installed");
    QVERIFY(device_->sampleRate() > 0);
    blockMs_ = kBlock * 1000 / device_->sampleRate() + 1;
    qInfo("SoundFont %s at %d Hz", device_->soundFont().c_str(), device_->sampleRate());
}

void TestFluidSynthDevice::audibleInFirstBlock()
{
    // The name is awkward on purpose: the path's bytes go to the file system
    // as they are.
    start(fixture("Prélude ♪ [1] 'x'.mid", singleNote(60, 1000)));
    QCOMPARE(device_->mode(), int(ModePlaying));
    QVERIFY(device_->length() == std::chrono::microseconds(1000000));
    QVERIFY(rms(renderBlock()) > kAudible);
    // Known from the Open on, until the next Close.
    device_->close();
    QVERIFY(!device_->length());
}

// Samples are loaded on demand: every instrument a piece selects sounds from
// its first note, wherever in the piece it is chosen.
void TestFluidSynthDevice::instrumentsSoundFromFirstNote_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("program");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("startMs");
    QTest::newRow("violin at the start") << 0 << 40 << 67 << 0;
    QTest::newRow("drum kit") << 9 << 0 << 38 << 0;
    QTest::newRow("trumpet chosen late") << 3 << 56 << 72 << 2000;
}

void TestFluidSynthDevice::instrumentsSoundFromFirstNote()
{
    QFETCH(int, channel);
    QFETCH(int, program);
    QFETCH(int, key);
    QFETCH(int, startMs);
    // 480 ticks a quarter at 120 bpm: 0.96 ticks a millisecond.
    const auto ticks = [](int ms) { return static_cast<std::uint32_t>(ms * 480 / 500); };
    TrackWriter track;
    track.tempo(0, 500000).program(ticks(startMs), channel, program).noteOn(0, channel, key).noteOff(ticks(500), channel, key).end();
    start(fixture(QTest::currentDataTag() + std::string(".mid"), midiFile(0, 480, {track})));

    int blocksBeforeNote = startMs * device_->sampleRate() / 1000 / kBlock;
    while (blocksBeforeNote-- > 0)
        renderBlock();
    double loudest = 0;
    for (int i = 0; i < 4; ++i)
        loudest = std::max(loudest, rms(renderBlock()));
    QVERIFY2(loudest > kAudible, qPrintable(QString::number(loudest)));
}

void TestFluidSynthDevice::stopSilencesWithinOneBlock()
{
    start(fixture("stop.mid", singleNote(60, 3000)));
    for (int i = 0; i < 20; ++i)
        QVERIFY(rms(renderBlock()) > kAudible);
    device_->stop();
    QVERIFY(device_->waitUntilIdle(5s));
    QCOMPARE(device_->mode(), int(ModeStopped));
    QCOMPARE(rms(renderBlock()), 0.0);
    QCOMPARE(device_->mode(), int(ModeStopped));

    // Play goes on from where Stop left it: the piece is still open.
    device_->play();
    QVERIFY(device_->waitUntilIdle(5s));
    QCOMPARE(device_->mode(), int(ModePlaying));
    const int playedMs = renderToEnd(5000);
    QVERIFY2(playedMs > 0 && playedMs < 3000 + 2000, qPrintable(QString::number(playedMs)));
}

void TestFluidSynthDevice::replayStartsFromBeginning()
{
    // A low note, then a high one: the start of the piece sounds different
    // from anywhere later in it.
    TrackWriter track;
    track.program(0, 0, 0).noteOn(0, 0, 48).noteOff(480, 0, 48).noteOn(0, 0, 84).noteOff(480, 0, 84).end();
    const std::string path = fixture("replay.mid", midiFile(0, 480, {track}));

    start(path);
    std::vector<float> first;
    for (int i = 0; i < 8; ++i) {
        auto block = renderBlock();
        first.insert(first.end(), block.begin(), block.end());
    }
    for (int i = 0; i < 60; ++i) // well into the second note
        renderBlock();

    start(path);
    std::vector<float> again;
    for (int i = 0; i < 8; ++i) {
        auto block = renderBlock();
        again.insert(again.end(), block.begin(), block.end());
    }
    // The synthesiser's effects (chorus, reverb) carry a little state over,
    // so the replay matches closely rather than to the bit.
    std::vector<float> difference(first.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        difference[i] = first[i] - again[i];
    const double ratio = rms(difference) / rms(first);
    qInfo("replay differs by %g", ratio);
    QVERIFY2(ratio < 0.05, qPrintable(QStringLiteral("replay differs by %1 of the signal").arg(ratio)));
}

namespace {

Bytes gsData(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, std::uint8_t value)
{
    const int sum = a1 + a2 + a3 + value;
    return {0x41, 0x10, 0x42, 0x12, a1, a2, a3, value, std::uint8_t((128 - sum % 128) % 128)};
}
const Bytes kGsReset = gsData(0x40, 0x00, 0x7F, 0x00);
const Bytes kXgReset{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00};
const Bytes kGmOn{0x7E, 0x7F, 0x09, 0x01};
// GS part 3 (channel 3 counted from one) used for a rhythm part: 0 off, 1 or 2 a drum map.
Bytes gsRhythmPart3(std::uint8_t map)
{
    return gsData(0x40, 0x13, 0x15, map);
}

struct FluidDeleter {
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_player_t* p) const { delete_fluid_player(p); }
};

// FluidSynth's own player, set to device 0x10 as `fluidsynth -o
// synth.device-id=16` is: the preset on `channel` once it has played the
// file up to its last note.
std::pair<int, int> referencePreset(const std::string& soundFont, const std::string& file, int channel)
{
    std::unique_ptr<fluid_settings_t, FluidDeleter> settings(new_fluid_settings());
    fluid_settings_setint(settings.get(), "synth.device-id", 16);
    fluid_settings_setint(settings.get(), "synth.dynamic-sample-loading", 1);
    std::unique_ptr<fluid_synth_t, FluidDeleter> synth(new_fluid_synth(settings.get()));
    if (fluid_synth_sfload(synth.get(), soundFont.c_str(), 1) == FLUID_FAILED)
        return {-2, -2};
    std::unique_ptr<fluid_player_t, FluidDeleter> player(new_fluid_player(synth.get()));
    fluid_player_add(player.get(), file.c_str());
    fluid_player_play(player.get());
    std::vector<float> left(64), right(64);
    for (int i = 0; i < 44100 / 64 && fluid_player_get_status(player.get()) == FLUID_PLAYER_PLAYING; ++i)
        fluid_synth_write_float(synth.get(), 64, left.data(), 0, 1, right.data(), 0, 1);
    fluid_preset_t* preset = fluid_synth_get_channel_preset(synth.get(), channel);
    return preset ? std::pair{fluid_preset_get_banknum(preset), fluid_preset_get_num(preset)} : std::pair{-1, -1};
}

} // namespace

// General MIDI, GS and XG: the kit or instrument each channel ends up on,
// as FluidSynth's own player plays it with the device id GS and XG files
// address (0x10); the presets pinned at Open include it, so its samples are
// loaded before Play. Each file strikes a note on `channel` half a second in.
void TestFluidSynthDevice::rhythmParts_data()
{
    QTest::addColumn<QList<Bytes>>("sysex"); // at the start, in order
    QTest::addColumn<QList<int>>("messages"); // status, data1, data2 triples after them
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("bank");
    QTest::addColumn<int>("program");

    const auto cc = [](int ch, int c, int v) { return QList<int>{0xB0 | ch, c, v}; };
    const auto pc = [](int ch, int p) { return QList<int>{0xC0 | ch, p, 0}; };
    QTest::newRow("GM drums on channel 10") << QList<Bytes>{} << pc(9, 0) << 9 << 128 << 0;
    QTest::newRow("GM kit program change") << QList<Bytes>{} << pc(9, 25) << 9 << 128 << 25;
    QTest::newRow("GM missing kit falls back") << QList<Bytes>{} << pc(9, 127) << 9 << 128 << 0;
    QTest::newRow("GM bank select on drums ignored") << QList<Bytes>{} << cc(9, 0, 8) + pc(9, 25) << 9 << 128 << 25;
    QTest::newRow("GS rhythm part on channel 3") << QList<Bytes>{kGsReset, gsRhythmPart3(1)} << pc(2, 0) << 2 << 128 << 0;
    QTest::newRow("GS rhythm part, no GS reset") << QList<Bytes>{gsRhythmPart3(1)} << QList<int>{} << 2 << 128 << 0;
    QTest::newRow("GS rhythm part, kit program change") << QList<Bytes>{kGsReset, gsRhythmPart3(2)} << pc(2, 25) << 2 << 128 << 25;
    QTest::newRow("GS reset ends a rhythm part") << QList<Bytes>{gsRhythmPart3(1), kGsReset} << pc(2, 0) << 2 << 0 << 0;
    QTest::newRow("GS variation bank") << QList<Bytes>{kGsReset} << cc(0, 0, 8) + pc(0, 4) << 0 << 8 << 4;
    QTest::newRow("GS missing bank falls back") << QList<Bytes>{kGsReset} << cc(0, 0, 5) + pc(0, 40) << 0 << 0 << 40;
    QTest::newRow("XG drum bank on channel 4") << QList<Bytes>{kXgReset} << cc(3, 0, 127) + pc(3, 0) << 3 << 128 << 0;
    QTest::newRow("XG drum bank, kit program change") << QList<Bytes>{kXgReset} << cc(3, 0, 127) + pc(3, 25) << 3 << 128 << 25;
    QTest::newRow("XG variation bank (LSB)") << QList<Bytes>{kXgReset} << cc(0, 32, 8) + pc(0, 4) << 0 << 8 << 4;
    QTest::newRow("XG back from drums to voices") << QList<Bytes>{kXgReset} << cc(3, 0, 127) + pc(3, 0) + cc(3, 0, 0) + pc(3, 5)
                                                  << 3 << 0 << 5;
    QTest::newRow("MSB 127 without XG: a voice") << QList<Bytes>{} << cc(3, 0, 127) + pc(3, 0) << 3 << 0 << 0;
    QTest::newRow("bank before a GS reset cleared") << QList<Bytes>{} << cc(0, 0, 8) + QList<int>{0xF0, 0, 0} + pc(0, 4) << 0 << 0 << 4;
    QTest::newRow("bank before an XG reset cleared") << QList<Bytes>{} << cc(0, 0, 8) + QList<int>{0xF0, 1, 0} + pc(0, 4) << 0 << 0 << 4;
    QTest::newRow("GM System On: banks ignored") << QList<Bytes>{kGmOn} << cc(0, 0, 8) + pc(0, 4) << 0 << 0 << 4;
}

void TestFluidSynthDevice::rhythmParts()
{
    QFETCH(QList<Bytes>, sysex);
    QFETCH(QList<int>, messages);
    QFETCH(int, channel);
    QFETCH(int, bank);
    QFETCH(int, program);
    TrackWriter track;
    for (const auto& body : sysex)
        track.sysex(0, body);
    for (qsizetype i = 0; i + 2 < messages.size(); i += 3) {
        const int status = messages[i];
        if (status == 0xF0) // a reset in the middle: 0 GS, 1 XG
            track.sysex(10, messages[i + 1] == 0 ? kGsReset : kXgReset);
        else if ((status & 0xF0) == 0xC0)
            track.event(10, {std::uint8_t(status), std::uint8_t(messages[i + 1])});
        else
            track.event(10, {std::uint8_t(status), std::uint8_t(messages[i + 1]), std::uint8_t(messages[i + 2])});
    }
    track.noteOn(480, channel, 38).noteOff(240, channel, 38).end();
    const Bytes bytes = midiFile(0, 480, {track});
    const std::string path = fixture("parts.mid", bytes);

    const auto reference = referencePreset(device_->soundFont(), path, channel);
    QCOMPARE(reference, (std::pair{bank, program}));

    // Ours: the presets pinned at Open, and the preset the channel plays
    // once our engine has dispatched the piece up to its note.
    auto synth = FluidSynthesizer::make(true);
    QVERIFY(synth && synth->loadSoundFont(device_->soundFont()));
    auto parsed = midi::parse(bytes);
    QVERIFY(parsed.ok);
    synth->pinPresets(FluidSynthesizer::presetsOf(parsed.song));
    const auto& pinned = synth->pinned();
    QVERIFY2(std::find(pinned.begin(), pinned.end(), reference) != pinned.end(), "the kit is not pinned");
    std::atomic<std::uint64_t> interrupts{0};
    Engine engine(*synth, synth->sampleRate(), interrupts);
    engine.open(std::make_unique<const midi::Song>(std::move(parsed.song)));
    engine.play(0);
    std::vector<float> left(kBlock), right(kBlock);
    for (int i = 0; i < synth->sampleRate() * 3 / 4 / kBlock; ++i)
        engine.render(left.data(), right.data(), kBlock);
    QCOMPARE(synth->presetOn(channel), reference);
}

// The preset finder replays FluidSynth's channel rules: after every event
// of each piece, every channel plays the preset it predicts (with the
// fallbacks pinning applies for a preset the SoundFont lacks). A message
// is a SysEx body when it starts with F0, a channel message otherwise.
void TestFluidSynthDevice::finderFollowsFluidSynth_data()
{
    QTest::addColumn<QList<Bytes>>("messages");

    const auto cc = [](int ch, int c, int v) { return Bytes{std::uint8_t(0xB0 | ch), std::uint8_t(c), std::uint8_t(v)}; };
    const auto pc = [](int ch, int p) { return Bytes{std::uint8_t(0xC0 | ch), std::uint8_t(p)}; };
    const auto sx = [](Bytes body) {
        body.insert(body.begin(), 0xF0);
        return body;
    };
    const Bytes exitGs = gsData(0x40, 0x00, 0x7F, 0x7F);
    const Bytes part10Melodic = gsData(0x40, 0x10, 0x15, 0);
    const Bytes kGm2On{0x7E, 0x7F, 0x09, 0x03};
    const Bytes gsBroadcastReset{0x41, 0x7F, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41};
    const Bytes xgOtherDevice{0x43, 0x11, 0x4C, 0x00, 0x00, 0x7E, 0x00};
    const Bytes badChecksum{0x41, 0x10, 0x42, 0x12, 0x40, 0x13, 0x15, 0x01, 0x00};

    QTest::newRow("GM: programs, banks, the kit") << QList<Bytes>{pc(0, 5), cc(0, 0, 8), pc(0, 4), cc(0, 0, 5), pc(0, 40),
                                                                 pc(9, 25), pc(9, 127), cc(9, 0, 8), pc(9, 0)};
    QTest::newRow("XG: MSB below 120 makes channel 10 melodic")
        << QList<Bytes>{sx(kXgReset), cc(9, 0, 0), pc(9, 5), cc(9, 32, 0), pc(9, 6), cc(9, 0, 127), pc(9, 25)};
    QTest::newRow("XG: drums on any channel, MSB 120 to 127")
        << QList<Bytes>{sx(kXgReset), cc(3, 0, 127), pc(3, 25), cc(4, 0, 121), pc(4, 0), cc(5, 0, 120), cc(5, 32, 3),
                        pc(5, 0), cc(3, 0, 0), pc(3, 5), cc(6, 0, 119), pc(6, 1)};
    QTest::newRow("XG: variation banks by LSB") << QList<Bytes>{sx(kXgReset), cc(0, 32, 8), pc(0, 4), cc(0, 0, 8), pc(0, 5)};
    QTest::newRow("GS exit (7F) switches to GM")
        << QList<Bytes>{pc(0, 5), sx(exitGs), cc(0, 0, 8), pc(0, 4), sx(gsRhythmPart3(1)), pc(2, 0), sx(kGsReset),
                        cc(0, 0, 8), pc(0, 4)};
    QTest::newRow("GS rhythm part selects program 0")
        << QList<Bytes>{pc(2, 5), sx(gsRhythmPart3(1)), pc(2, 25), sx(gsRhythmPart3(2)), sx(gsRhythmPart3(0)),
                        cc(2, 0, 8), pc(2, 4)};
    QTest::newRow("GS rhythm part ignored outside GS")
        << QList<Bytes>{sx(kXgReset), sx(gsRhythmPart3(1)), pc(2, 0), sx(kGmOn), sx(gsRhythmPart3(1)), pc(2, 1),
                        sx(kGm2On), sx(gsRhythmPart3(1))};
    QTest::newRow("GS bank MSB ignored on a drum channel")
        << QList<Bytes>{cc(9, 0, 8), pc(9, 25), sx(gsRhythmPart3(1)), cc(2, 0, 8), pc(2, 1), sx(gsRhythmPart3(0)), pc(2, 4)};
    QTest::newRow("GS channel 10 leaves the rhythm part")
        << QList<Bytes>{sx(part10Melodic), pc(9, 5), cc(9, 0, 8), pc(9, 4), sx(kGsReset), pc(9, 4)};
    QTest::newRow("SysEx for others, or damaged")
        << QList<Bytes>{sx(gsBroadcastReset), sx(gsRhythmPart3(1)), sx(xgOtherDevice), cc(3, 0, 127), pc(3, 0),
                        sx(badChecksum), sx(Bytes{0x41, 0x10}), sx(Bytes{0x43})};
}

void TestFluidSynthDevice::finderFollowsFluidSynth()
{
    QFETCH(QList<Bytes>, messages);
    auto synth = FluidSynthesizer::make(true);
    QVERIFY(synth && synth->loadSoundFont(device_->soundFont()));
    synth->reset();
    FluidSynthesizer::PresetFinder finder;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const Bytes& m = messages[i];
        midi::Event e{};
        e.status = m[0];
        if (m[0] == 0xF0) {
            e.sysex = std::span(m).subspan(1);
            synth->sysex(e.sysex);
        } else {
            e.data1 = m[1];
            e.data2 = m.size() > 2 ? m[2] : 0;
            synth->send(e.status, e.data1, e.data2);
        }
        finder.add(e);
        for (int channel = 0; channel < midi::kChannels; ++channel) {
            FluidSynthesizer::Sounds one;
            one.presets = {finder.presetOn(channel)};
            synth->pinPresets(one);
            const auto predicted = synth->pinned().front();
            const auto played = synth->presetOn(channel);
            QVERIFY2(predicted == played, qPrintable(QStringLiteral("after message %1, channel %2: predicted %3/%4, plays %5/%6")
                                                         .arg(i).arg(channel + 1)
                                                         .arg(predicted.first).arg(predicted.second)
                                                         .arg(played.first).arg(played.second)));
        }
    }
}

namespace {

// The piece rendered through the engine as the device plays it, for up to
// `seconds`: left and right one after the other, block by block.
std::vector<float> renderPiece(FluidSynthesizer& synth, const midi::Song& piece, int seconds)
{
    std::atomic<std::uint64_t> interrupts{0};
    Engine engine(synth, synth.sampleRate(), interrupts);
    engine.open(std::make_unique<const midi::Song>(piece));
    engine.play(0);
    std::vector<float> out, left(kBlock), right(kBlock);
    for (int i = 0; i < synth.sampleRate() * seconds / kBlock && engine.mode() == ModePlaying; ++i) {
        engine.render(left.data(), right.data(), kBlock);
        out.insert(out.end(), left.begin(), left.end());
        out.insert(out.end(), right.begin(), right.end());
    }
    return out;
}

} // namespace

// Only the samples a piece's notes can sound are read, and it sounds the
// same, sample for sample, as with every sample of the SoundFont loaded;
// a tuned channel (whose tuned keys pick the zones) takes its presets whole.
void TestFluidSynthDevice::onlySoundedSamplesLoad_data()
{
    QTest::addColumn<QString>("soundFont");
    QTest::addColumn<Bytes>("piece");

    TrackWriter mixed; // a few instruments, a kit, soft and loud notes, a GS kit on channel 3
    mixed.program(0, 0, 0).program(0, 1, 48).program(0, 2, 33);
    mixed.sysex(0, kGsReset).sysex(0, gsRhythmPart3(1));
    for (int i = 0; i < 8; ++i)
        mixed.noteOn(0, 0, 40 + 5 * i, 30 + 12 * i).noteOn(0, 1, 60 + i, 100).noteOn(0, 9, 35 + 2 * i, 64 + i * 8)
            .noteOn(0, 2, 36 + i, 90).noteOff(240, 0, 40 + 5 * i).noteOff(0, 1, 60 + i).noteOff(0, 9, 35 + 2 * i)
            .noteOff(0, 2, 36 + i);
    mixed.end(480);
    TrackWriter tuned; // RPN 0/3 (tuning bank) on channel 1, then notes there
    tuned.program(0, 0, 19).event(0, {0xB0, 101, 0}).event(0, {0xB0, 100, 3}).event(0, {0xB0, 6, 0});
    for (int key : {30, 60, 90})
        tuned.noteOn(0, 0, key, 100).noteOff(240, 0, key);
    tuned.end(480);
    for (const char* soundFont : {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"}) {
        if (!QFileInfo::exists(QString::fromUtf8(soundFont)))
            continue;
        const QString name = QFileInfo(QString::fromUtf8(soundFont)).fileName();
        QTest::newRow(qPrintable(name + ", instruments and kits")) << QString::fromUtf8(soundFont) << midiFile(1, 480, {mixed});
        QTest::newRow(qPrintable(name + ", tuned channel")) << QString::fromUtf8(soundFont) << midiFile(1, 480, {tuned});
        for (const char* example : {"Chorale.mid", "Drum Groove.mid"}) {
            std::ifstream in(std::string(QUAVERLY_SOURCE_DIR "/examples/") + example, std::ios::binary);
            QTest::newRow(qPrintable(name + ", " + example))
                << QString::fromUtf8(soundFont) << Bytes(std::istreambuf_iterator<char>(in), {});
        }
    }
}

void TestFluidSynthDevice::onlySoundedSamplesLoad()
{
    QFETCH(QString, soundFont);
    QFETCH(Bytes, piece);
    auto parsed = midi::parse(piece);
    QVERIFY(parsed.ok);
    const auto sounds = FluidSynthesizer::presetsOf(parsed.song);

    // Whole presets, as FluidSynth loads them on its own.
    auto whole = FluidSynthesizer::make(true);
    QVERIFY(whole && whole->loadSoundFont(soundFont.toStdString()));
    FluidSynthesizer::Sounds wholePresets;
    wholePresets.presets = sounds.presets;
    wholePresets.whole.insert(sounds.presets.begin(), sounds.presets.end());
    whole->pinPresets(wholePresets);
    auto subset = FluidSynthesizer::make(true);
    QVERIFY(subset && subset->loadSoundFont(soundFont.toStdString()));
    subset->pinPresets(sounds);
    const auto total = soundfont::Index::fromFile(soundFont.toStdString())->sampleChunk();
    qInfo("%s: %.1f of %.1f MiB of samples read", qPrintable(QTest::currentDataTag()),
          double(subset->wantedSampleBytes()) / (1 << 20), double(total.end - total.begin) / (1 << 20));
    QVERIFY(subset->wantedSampleBytes() > 0);
    QVERIFY(subset->wantedSampleBytes() < total.end - total.begin);

    const auto expected = renderPiece(*whole, parsed.song, 20);
    const auto played = renderPiece(*subset, parsed.song, 20);
    QCOMPARE(played.size(), expected.size());
    QVERIFY(rms(expected) > kAudible);
    std::size_t firstDifference = 0;
    while (firstDifference < played.size() && played[firstDifference] == expected[firstDifference])
        ++firstDifference;
    QVERIFY2(firstDifference == played.size(), qPrintable(QStringLiteral("differs from sample %1").arg(firstDifference)));
}

// One piece after another on the same synthesiser: the samples the first
// left unread are read for the second, though the first's last note still
// sounded when the second was loaded.
void TestFluidSynthDevice::nextPieceReadsItsOwnSamples_data()
{
    // Strings hold their samples' loops, by which FluidSynth tells, once
    // for a sample's life, when a fading voice is no longer heard.
    QTest::addColumn<int>("program");
    QTest::newRow("piano") << 0;
    QTest::newRow("strings") << 48;
}

void TestFluidSynthDevice::nextPieceReadsItsOwnSamples()
{
    QFETCH(int, program);
    const std::string soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    if (!QFileInfo::exists(QString::fromStdString(soundFont)))
        QSKIP("FluidR3_GM is not installed");
    TrackWriter low, high;
    low.program(0, 0, program);
    high.program(0, 0, program);
    for (int key = 30; key < 40; ++key)
        low.noteOn(0, 0, key, 90).noteOff(120, 0, key);
    low.noteOn(0, 0, 36, 90).end(480); // held to the end
    for (int key = 80; key < 100; ++key)
        high.noteOn(0, 0, key, 90).noteOff(120, 0, key);
    high.end(480);
    auto first = midi::parse(midiFile(0, 480, {low})), second = midi::parse(midiFile(0, 480, {high}));
    QVERIFY(first.ok && second.ok);

    // Both pieces in turn, with what they sound or with whole presets; the
    // second's render. No reverb or chorus: their tails would carry the
    // first piece's history, which letting go of the samples renders on.
    const auto playInTurn = [&](bool wholePresets) {
        auto synth = FluidSynthesizer::make(true, 0, false);
        if (!synth || !synth->loadSoundFont(soundFont))
            return std::vector<float>{};
        const auto sounds = [&](const midi::Song& piece) {
            auto wanted = FluidSynthesizer::presetsOf(piece);
            if (wholePresets)
                wanted.whole.insert(wanted.presets.begin(), wanted.presets.end());
            return wanted;
        };
        synth->pinPresets(sounds(first.song));
        std::atomic<std::uint64_t> interrupts{0};
        {
            Engine engine(*synth, synth->sampleRate(), interrupts);
            engine.open(std::make_unique<const midi::Song>(first.song));
            engine.play(0);
            std::vector<float> left(kBlock), right(kBlock);
            for (int i = 0; i < synth->sampleRate() * 3 / kBlock; ++i)
                engine.render(left.data(), right.data(), kBlock);
        }
        synth->pinPresets(sounds(second.song));
        return renderPiece(*synth, second.song, 10);
    };
    const auto played = playInTurn(false), expected = playInTurn(true);
    QVERIFY(rms(expected) > kAudible);
    QCOMPARE(played.size(), expected.size());
    QVERIFY2(played == expected, "the second piece does not sound as with whole presets");
}

// The device reports the end once the last event has played and the held
// notes, released then, have died away.
void TestFluidSynthDevice::endOfPiece_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<int>("earliestMs");
    QTest::addColumn<int>("latestMs");

    QTest::newRow("one-second note") << singleNote(60, 1000) << 1000 << 3000;

    // An organ holds its note for as long as the key is down.
    TrackWriter held;
    held.program(0, 0, 19).noteOn(0, 0, 60).end(960);
    QTest::newRow("note without note-off") << midiFile(0, 480, {held}) << 1000 << 3000;

    TrackWriter pedal;
    pedal.program(0, 0, 19).event(0, {0xB0, 64, 127}).noteOn(0, 0, 60).noteOff(480, 0, 60).end(480);
    QTest::newRow("sustain pedal left down") << midiFile(0, 480, {pedal}) << 1000 << 3000;

    TrackWriter silence;
    silence.noteOn(0, 0, 60).noteOff(96, 0, 60).end(1824);
    QTest::newRow("silence before End of Track") << midiFile(0, 480, {silence}) << 2000 << 4000;

    TrackWriter empty;
    empty.end();
    // Nothing sounds, so the end comes once the silence has lasted.
    QTest::newRow("empty piece") << midiFile(0, 480, {empty}) << 0 << Engine::kSilentMsToEnd;
}

void TestFluidSynthDevice::endOfPiece()
{
    QFETCH(Bytes, file);
    QFETCH(int, earliestMs);
    QFETCH(int, latestMs);
    start(fixture("end.mid", file));
    const int endedMs = renderToEnd(latestMs + 1000);
    QVERIFY2(endedMs >= earliestMs && endedMs <= latestMs + blockMs_,
             qPrintable(QStringLiteral("ended at %1 ms").arg(endedMs)));
    // At rest it stays silent and stopped.
    QCOMPARE(rms(renderBlock()), 0.0);
    QCOMPARE(device_->mode(), int(ModeStopped));
}

// Files that cannot be played fail Open at once and leave the device at
// rest; a file with unknown chunks among its tracks plays.
void TestFluidSynthDevice::badFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("plays");

    TrackWriter note;
    note.noteOn(0, 0, 60).noteOff(480, 0, 60).end();
    const Bytes track = note.bytes();
    const Bytes good = midiFile(0, 480, {note});

    fixture("empty.mid", {});
    fixture("truncated-header.mid", Bytes(good.begin(), good.begin() + 9));
    fixture("truncated-track.mid", header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0x90, 60}, 64));
    fixture("length-past-end.mid", header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0xFF}, 100000));
    fixture("zero-tracks.mid", header(1, 0, 480));
    fixture("no-status.mid", header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 60, 100, 0x10, 60, 0, 0x00, 0xFF, 0x2F, 0x00}));
    fixture("unknown-chunks.mid", header(1, 1, 480) + chunk("Junk", Bytes(100, 0x90)) + chunk("MTrk", track));
    fixture("text.mid", Bytes{'M', 'T', 'h', 'x', ' ', 'n', 'o', 't', ' ', 'M', 'I', 'D', 'I', '\n'});

    const std::string base = (dir_.path() + QLatin1Char('/')).toStdString();
    QVERIFY(::mkfifo((base + "fifo.mid").c_str(), 0600) == 0);
    QVERIFY(::mkdir((base + "folder.mid").c_str(), 0700) == 0);
    QVERIFY(::symlink((base + "gone.mid").c_str(), (base + "dangling.mid").c_str()) == 0);
    {
        // A sparse file: a gigabyte long, no disk used.
        std::ofstream sparse(base + "huge.mid", std::ios::binary);
        sparse.write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
    }
    QVERIFY(::truncate((base + "huge.mid").c_str(), 1L << 30) == 0);

    for (const char* name : {"empty", "truncated-header", "truncated-track", "length-past-end", "zero-tracks",
                             "no-status", "text", "fifo", "folder", "dangling", "missing"})
        QTest::newRow(name) << QString::fromLatin1(name) << false;
    // No size is refused: the gigabyte of zeros after the piece is stray
    // data, tolerated and never read.
    QTest::newRow("huge") << QStringLiteral("huge") << true;
    QTest::newRow("a character device") << QStringLiteral("/dev/zero") << false;
    QTest::newRow("unknown-chunks") << QStringLiteral("unknown-chunks") << true;
}

void TestFluidSynthDevice::badFiles()
{
    QFETCH(QString, kind);
    QFETCH(bool, plays);
    const std::string path =
        kind.startsWith(QLatin1Char('/')) ? kind.toStdString() : (dir_.path() + QLatin1Char('/') + kind + ".mid").toStdString();

    // A good piece is open first: a failed Open must leave nothing of it.
    start(fixture("before.mid", singleNote(60, 2000)));
    QCOMPARE(device_->mode(), int(ModePlaying));

    // Hinted at first, as a selected file is: the hint neither fails nor
    // holds up what follows.
    device_->prepare(path);
    device_->stop();
    QVERIFY(device_->waitUntilIdle(10s));
    device_->prepare(path);
    start(path);
    QCOMPARE(device_->mode(), int(plays ? ModePlaying : ModeStopped));
    QCOMPARE(rms(renderBlock()) > kAudible, plays);
}

// Commands are queued; until they are carried out the mode is never the
// stopped that would look like the end of a piece.
void TestFluidSynthDevice::modeWhileCommandsQueued()
{
    const std::string path = fixture("queued.mid", singleNote(60, 500));
    for (int i = 0; i < 50; ++i) {
        device_->close();
        device_->open(path);
        device_->play();
        QCOMPARE(device_->mode(), int(ModePlaying));
    }
    QVERIFY(device_->waitUntilIdle(10s));
    QCOMPARE(device_->mode(), int(ModePlaying));
    device_->stop();
    QCOMPARE(device_->mode(), int(ModeStopped));
    QVERIFY(device_->waitUntilIdle(10s));
    QCOMPARE(device_->mode(), int(ModeStopped));
}

// Folder by folder (the user's first), the well-known General MIDI
// SoundFonts by name, then any other, wherever systems keep them.
void TestFluidSynthDevice::soundFontSearch()
{
    const QString user = dir_.filePath(QStringLiteral("user")), system = dir_.filePath(QStringLiteral("system"));
    const QStringList files{QStringLiteral("user/soundfonts/Mine.sf2"), QStringLiteral("user/sounds/sf2/TimGM6mb.sf2"),
                            QStringLiteral("system/sounds/sf3/default-GM.sf3"),
                            QStringLiteral("system/sounds/sf2/FluidR3_GM.sf2"), QStringLiteral("system/soundfonts/Other.SF3"),
                            QStringLiteral("system/soundfonts/notes.txt"), QStringLiteral("system/soundfonts/folder.sf2/x")};
    for (const QString& file : files) {
        QVERIFY(QDir(dir_.path()).mkpath(QFileInfo(dir_.filePath(file)).path()));
        writeFile(dir_.filePath(file).toStdString(), {});
    }
    const auto found = findSoundFonts({user.toStdString(), system.toStdString(), "/nonexistent"});
    QStringList names;
    for (const auto& path : found)
        names << QDir(dir_.path()).relativeFilePath(QString::fromStdString(path));
    QCOMPARE(names, (QStringList{QStringLiteral("user/sounds/sf2/TimGM6mb.sf2"), QStringLiteral("user/soundfonts/Mine.sf2"),
                                 QStringLiteral("system/sounds/sf3/default-GM.sf3"),
                                 QStringLiteral("system/sounds/sf2/FluidR3_GM.sf2"),
                                 QStringLiteral("system/soundfonts/Other.SF3")}));
}

// Names as they are printed and handed to the desktop: nothing in them
// acts on a terminal or reorders what follows, and they stay readable.
void TestFluidSynthDevice::printableNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("plain") << QByteArray("Little Waltz.mid") << QByteArray("Little Waltz.mid");
    QTest::newRow("accents and emoji kept") << QByteArray("Caf\xC3\xA9 \xF0\x9F\x8E\xB5.mid")
                                            << QByteArray("Caf\xC3\xA9 \xF0\x9F\x8E\xB5.mid");
    QTest::newRow("terminal title and clear") << QByteArray("a\x1B]0;owned\x07\x1B[2J.mid")
                                              << QByteArray("a\\u001B]0;owned\\u0007\\u001B[2J.mid");
    QTest::newRow("newline") << QByteArray("two\nlines.mid") << QByteArray("two\\u000Alines.mid");
    QTest::newRow("right-to-left override") << QByteArray("evil\xE2\x80\xAE" "dim.exe")
                                            << QByteArray("evil\\u202Edim.exe");
    QTest::newRow("zero width and no-break space") << QByteArray("a\xE2\x80\x8B b\xC2\xA0" "c")
                                                   << QByteArray("a\\u200B b\\u00A0c");
    QTest::newRow("C1 control") << QByteArray("x\xC2\x9By") << QByteArray("x\\u009By");
    QTest::newRow("not UTF-8") << QByteArray("caf\xE9 \xFF.mid") << QByteArray("caf\xEF\xBF\xBD \xEF\xBF\xBD.mid");
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF" "b") << QByteArray("a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    QTest::newRow("cut short") << QByteArray("end\xE2\x82") << QByteArray("end\xEF\xBF\xBD\xEF\xBF\xBD");
}

void TestFluidSynthDevice::printableNames()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(printable(name.toStdString())), shown);
}

// The user's choice comes first, then a SoundFont in the user's own data
// folder, then the system's; one that will not load, or is no SoundFont,
// is passed over.
void TestFluidSynthDevice::chosenSoundFont_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("userHasOne"); // ~/.local/share/soundfonts holds one
    QTest::addColumn<QString>("played");  // "chosen", "user's" or "system's"
    const QString installed = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
    const QString missing = dir_.filePath(QStringLiteral("gone.sf2"));
    const QString text = dir_.filePath(QStringLiteral("notes.sf2"));
    writeFile(text.toStdString(), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'n', 'o', 't', 'e', 's'});
    QTest::newRow("chosen") << installed << false << QStringLiteral("chosen");
    QTest::newRow("chosen before the user's own") << installed << true << QStringLiteral("chosen");
    QTest::newRow("chosen missing") << missing << false << QStringLiteral("system's");
    QTest::newRow("chosen no SoundFont") << text << false << QStringLiteral("system's");
    QTest::newRow("chosen missing, the user's own") << missing << true << QStringLiteral("user's");
    QTest::newRow("the user's own before the system's") << QString() << true << QStringLiteral("user's");
}

void TestFluidSynthDevice::chosenSoundFont()
{
    QFETCH(QString, chosen);
    QFETCH(bool, userHasOne);
    QFETCH(QString, played);
    const QString installed = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
    if (!QFile::exists(installed))
        SKIP_TEST("TimGM6mb is not installed (Debian: timgm6mb-soundfont)");
    // The user's data folder, with a SoundFont of a name no system uses.
    const QTemporaryDir home;
    const QString own = home.filePath(QStringLiteral("soundfonts/My Piano.sf2"));
    if (userHasOne) {
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("soundfonts")));
        QVERIFY(QFile::link(installed, own));
    }
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    FluidSynthOptions options;
    options.audioOutput = false;
    options.dynamicSampleLoading = true;
    options.chosenSoundFont = QFile::encodeName(chosen).toStdString();
    FluidSynthDevice device(options);
    const bool idle = device.waitUntilIdle(30s);
    if (before.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", before);
    QVERIFY(idle);
    const QString used = QFile::decodeName(QByteArray::fromStdString(device.soundFont()));
    QVERIFY(!used.isEmpty());
    if (played == QLatin1String("chosen"))
        QCOMPARE(used, chosen);
    else if (played == QLatin1String("user's"))
        QCOMPARE(used, own);
    else
        QVERIFY2(used != chosen && !used.startsWith(home.path()), qPrintable(used));
}

namespace {

// Chords of `voices` notes at `velocity` on `channels` channels, a note
// every 250 ms for `seconds`.
Bytes chords(int velocity, int voices, int channels, int seconds)
{
    TrackWriter track;
    track.tempo(0, 500000);
    for (int c = 0; c < channels; ++c)
        track.program(0, c, c * 8);
    for (int beat = 0; beat < seconds * 4; ++beat) {
        for (int c = 0; c < channels; ++c)
            for (int v = 0; v < voices; ++v)
                track.noteOn(0, c, 48 + 12 * (v % 3) + 4 * v + (beat % 5), velocity);
        for (int c = 0; c < channels; ++c)
            for (int v = 0; v < voices; ++v)
                track.noteOff(c == 0 && v == 0 ? 240 : 0, c, 48 + 12 * (v % 3) + 4 * v + (beat % 5));
    }
    return midiFile(0, 480, {track.end()});
}

// `seconds` of one soft note every 250 ms, then as long of loud chords: a
// piece whose start says little of its whole.
Bytes softStart(int seconds)
{
    TrackWriter track;
    track.tempo(0, 500000);
    for (int beat = 0; beat < seconds * 4; ++beat)
        track.noteOn(0, 0, 60 + beat % 5, 25).noteOff(240, 0, 60 + beat % 5);
    for (int beat = 0; beat < seconds * 4; ++beat) {
        for (int key : {48, 55, 64, 72})
            track.noteOn(0, 0, key, 120);
        track.noteOff(240, 0, 48);
        for (int key : {55, 64, 72})
            track.noteOff(0, 0, key);
    }
    return midiFile(0, 480, {track.end()});
}

} // namespace

// Pieces far apart in loudness come out close together, from their first
// note: each is measured from the moment it is selected (or opened, when
// Play comes first), and its Open waits the moment it takes to have a
// first estimate, which the full measure then hardly moves.
void TestFluidSynthDevice::piecesPlayAtOneLevel_data()
{
    QTest::addColumn<bool>("selectedBefore");
    QTest::newRow("played at once") << false;
    QTest::newRow("selected long before") << true;
}

void TestFluidSynthDevice::piecesPlayAtOneLevel()
{
    QFETCH(bool, selectedBefore);
    const std::string quiet = fixture("quiet.mid", chords(40, 1, 1, 8));
    const std::string loud = fixture("loud.mid", chords(127, 4, 4, 8));
    const std::string soft = fixture("soft start.mid", softStart(20));
    // A device of its own, on which nothing is known of the pieces yet. Its
    // Open waits as long as the first estimate takes, however slow the
    // machine (a sanitizer's build, a busy one): what is checked is the
    // estimate, not how soon it comes.
    FluidSynthOptions options;
    options.audioOutput = false;
    options.dynamicSampleLoading = true;
    options.levelWait = 60s;
    FluidSynthDevice device(options);
    QVERIFY(device.waitUntilIdle(30s));
    // The user has looked at another piece first.
    const std::string before = fixture("before.mid", singleNote(60, 1000));
    device.prepare(before);
    QTRY_VERIFY_WITH_TIMEOUT(device.measuredLevelDb(before).has_value(), 60000);
    std::vector<double> heard;
    for (const auto& path : {quiet, loud, soft}) {
        if (selectedBefore) {
            device.prepare(path);
            QTRY_VERIFY_WITH_TIMEOUT(device.measuredLevelDb(path).has_value(), 60000);
        }
        device.open(path);
        device.play();
        QVERIFY(device.waitUntilIdle(10s));
        const double atStart = device.levelDb();
        QVERIFY(atStart != Engine::kOutputGainDb);
        LoudnessMeter meter(device.sampleRate());
        std::vector<float> left(kBlock), right(kBlock);
        for (int ms = 0; device.mode() == ModePlaying && ms < 60000; ms += blockMs_) {
            device.renderInto(left.data(), right.data(), kBlock);
            meter.add(left.data(), right.data(), kBlock);
        }
        QTRY_VERIFY_WITH_TIMEOUT(device.measuredLevelDb(path).has_value(), 60000);
        const double settled = *device.measuredLevelDb(path);
        heard.push_back(meter.integratedLufs());
        qInfo("%s: gain %+.1f dB at the start, %+.1f settled, %.1f LUFS", path.c_str(), atStart, settled, heard.back());
        QVERIFY2(std::abs(atStart - settled) < 1.0, qPrintable(QString::number(atStart - settled)));
        QVERIFY2(std::abs(heard.back() - kTargetLufs) < 1.5, qPrintable(QString::number(heard.back())));
    }
    // The gains bridge a wide gap between the pieces themselves.
    QVERIFY(heard.size() == 3 && std::abs(heard[0] - heard[1]) < 2.0);
}

// A measure in progress stops at once for the next piece, or when told to,
// and leaves no settled level for its piece; a long piece has an estimate
// long before its measure is over, and its measure ends within its budget.
void TestFluidSynthDevice::measureAbandoned()
{
    // Half an hour of music: minutes to render in full.
    const auto longPiece = std::make_shared<const midi::Song>(midi::parse(chords(100, 4, 4, 1800)).song);
    const auto shortPiece = std::make_shared<const midi::Song>(midi::parse(chords(100, 1, 1, 2)).song);
    QVERIFY(longPiece->lengthUs > 0 && shortPiece->lengthUs > 0);
    const FileStamp longStamp{1, 1, 1, 1}, shortStamp{1, 2, 2, 2};
    PieceLevels levels;
    levels.setSoundFont(device_->soundFont());
    const auto presets = [](const midi::Song& song) { return FluidSynthesizer::presetsOf(song); };

    levels.measure("long.mid", longStamp, longPiece, presets(*longPiece));
    QTRY_COMPARE(levels.measuring(), std::string("long.mid"));
    levels.measure("short.mid", shortStamp, shortPiece, presets(*shortPiece));
    QTRY_VERIFY_WITH_TIMEOUT(levels.level("short.mid", shortStamp).has_value(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(levels.level("short.mid", shortStamp)->settled, 60000);
    const auto unsettled = [&] {
        const auto level = levels.level("long.mid", longStamp);
        return !level || !level->settled;
    };
    QVERIFY(unsettled());
    // Known by path and stamp: a file written anew is measured again.
    QVERIFY(!levels.level("short.mid", FileStamp{1, 2, 2, 3}));

    levels.measure("long.mid", longStamp, longPiece, presets(*longPiece));
    QTRY_COMPARE(levels.measuring(), std::string("long.mid"));
    levels.abandon();
    QTRY_COMPARE(levels.measuring(), std::string());
    QVERIFY(unsettled());

    // A piece of three minutes: an estimate first, from windows over the
    // whole of it, then the measure ends, its budget spent before all of
    // it has been rendered, the level hardly moved.
    const auto mid = std::make_shared<const midi::Song>(midi::parse(chords(100, 4, 4, 180)).song);
    const FileStamp midStamp{1, 3, 3, 3};
    levels.measure("mid.mid", midStamp, mid, presets(*mid));
    const auto first = levels.awaitLevel("mid.mid", midStamp, 10s, [] { return false; });
    QVERIFY(first.has_value() && first->spread);
    QTRY_VERIFY_WITH_TIMEOUT(levels.level("mid.mid", midStamp)->settled, 120000);
    QVERIFY(std::abs(levels.level("mid.mid", midStamp)->gainDb - first->gainDb) < 1.0);
    // Going, it leaves a measure in progress behind at once.
    levels.measure("long.mid", FileStamp{9, 9, 9, 9}, longPiece, presets(*longPiece));
    QTRY_COMPARE(levels.measuring(), std::string("long.mid"));
}

// A piece is read and checked once: prepared again unchanged it is the
// same piece; written anew (even at the same size), replaced by another
// file, or after another piece was prepared, it is read again; a file that
// is no piece is refused with its reason.
void TestFluidSynthDevice::preparedOnce()
{
    PreparedPiece prepared;
    const auto never = [] { return false; };
    const auto prepare = [&](const std::string& path) {
        return prepared.prepare(path, std::numeric_limits<std::uint64_t>::max(), never);
    };
    const std::string path = fixture("prepared.mid", singleNote(60, 1000));
    const std::string other = fixture("other.mid", singleNote(62, 1000));
    const auto first = prepare(path);
    QCOMPARE(first.outcome, PreparedPiece::Outcome::Ready);
    QCOMPARE(prepare(path).piece, first.piece);

    // The same size, another note length, and a later time.
    writeFile(path, singleNote(60, 2000));
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
    const auto rewritten = prepare(path);
    QVERIFY(rewritten.piece && rewritten.piece != first.piece);
    QVERIFY(rewritten.piece->song->lengthUs > first.piece->song->lengthUs);

    // Replaced by renaming another file over it, with the same time.
    const std::string replacement = fixture("replacement.mid", singleNote(60, 2000));
    std::filesystem::last_write_time(replacement, std::filesystem::last_write_time(path));
    std::filesystem::rename(replacement, path);
    const auto replaced = prepare(path);
    QVERIFY(replaced.piece && replaced.piece != rewritten.piece);

    QVERIFY(prepare(other).piece != replaced.piece);
    QVERIFY(prepare(path).piece != replaced.piece);

    writeFile(path, Bytes{'M', 'T', 'h', 'd', 0, 0});
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 4s);
    const auto refused = prepare(path);
    QCOMPARE(refused.outcome, PreparedPiece::Outcome::Refused);
    QVERIFY(!refused.why.empty());
    std::filesystem::remove(path);
    QCOMPARE(prepare(path).outcome, PreparedPiece::Outcome::Refused);
}

QUAVERLY_TEST_GUILESS_MAIN(TestFluidSynthDevice)
#include "test_fluidsynth_device.moc"
