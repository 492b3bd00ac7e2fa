// SPDX-License-Identifier: MIT
// The engine over a scripted synthesiser: no threads, no sound card, no
// sleeps. Every block it renders is known exactly, so Stop, the end of a
// piece, the release limit, a lost output, the dropping of pointless
// commands and the output level are checked to the sample.

#include "playback/device/command_queue.h"
#include "playback/synth/engine.h"
#include "playback/midi/midi_messages.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace quaverly;
using Command = CommandQueue::Command;

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 64;

// Each held note sounds as a constant `level`; a released one is scaled by
// `fade` every block (1: a looped sample that never dies away). A drum on
// channel 10 is struck: it dies away by `ring` every block on its own, and
// by half every block once released. Pedals and All Notes Off behave as a
// General MIDI synthesiser's do. Every block rendered is kept in `rendered`.
class ScriptedSynth final : public Synthesizer {
public:
    float level = 0.01f;
    float fade = 0.5f;
    float ring = 1.0f;
    int messages = 0;
    int renderCalls = 0;
    std::vector<float> rendered;

    int blockFrames() const override { return kBlock; }
    void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) override
    {
        ++messages;
        const int channel = midi::channelOf(status);
        switch (midi::messageType(status)) {
        case midi::kNoteOn:
            if (data2 > 0) {
                voices_.push_back({channel, data1, level, false, false});
                break;
            }
            [[fallthrough]];
        case midi::kNoteOff:
            release(channel, data1);
            break;
        case midi::kControlChange:
            if (data1 == midi::kSustainPedal) {
                pedal_[channel] = data2 >= 64;
                for (auto& v : voices_)
                    if (v.channel == channel && v.held && !pedal_[channel])
                        v.released = true;
            } else if (data1 == midi::kAllNotesOff) {
                release(channel, -1);
            }
            break;
        default:
            break;
        }
    }
    void sysex(std::span<const std::uint8_t>) override {}
    bool rhythmPart(int channel) const override { return channel == midi::kDrumChannel; }
    void silence() override { voices_.clear(); }
    void reset() override
    {
        voices_.clear();
        std::fill(std::begin(pedal_), std::end(pedal_), false);
    }
    void render(float* left, float* right, int frames) override
    {
        QVERIFY(frames > 0 && frames % kBlock == 0);
        ++renderCalls;
        for (int at = 0; at < frames; at += kBlock)
            renderBlock(left + at, right + at);
    }

private:
    void renderBlock(float* left, float* right)
    {
        float sum = 0;
        for (const auto& v : voices_)
            sum += v.level;
        std::fill(left, left + kBlock, sum);
        std::fill(right, right + kBlock, -sum);
        rendered.insert(rendered.end(), kBlock, sum);
        for (auto& v : voices_) {
            if (v.channel == midi::kDrumChannel)
                v.level *= v.released ? 0.5f : ring;
            else if (v.released)
                v.level *= fade;
        }
        std::erase_if(voices_, [](const Voice& v) { return v.level < 1e-9f; });
    }
    struct Voice {
        int channel;
        int key;
        float level;
        bool held;     // by the sustain pedal
        bool released;
    };
    void release(int channel, int key)
    {
        for (auto& v : voices_) {
            if (v.channel != channel || (key >= 0 && v.key != key))
                continue;
            (pedal_[channel] ? v.held : v.released) = true;
        }
    }
    std::vector<Voice> voices_;
    bool pedal_[midi::kChannels] = {};
};

struct TimedMessage {
    int ms;
    std::uint8_t status, data1, data2;
};

void appendVarLen(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    std::uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = std::uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count-- > 0)
        out.push_back(std::uint8_t(groups[count] | (count > 0 ? 0x80 : 0)));
}

// A format 0 file of the messages (two data bytes each), 500 ticks a
// quarter at 120 per minute: a tick a millisecond. It ends at lengthMs.
std::unique_ptr<const midi::Song> song(std::vector<TimedMessage> messages, int lengthMs)
{
    std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    std::vector<std::uint8_t> track;
    int at = 0;
    for (const auto& m : messages) {
        appendVarLen(track, std::uint32_t(m.ms - at));
        track.insert(track.end(), {m.status, m.data1, m.data2});
        at = m.ms;
    }
    appendVarLen(track, std::uint32_t(std::max(lengthMs - at, 0)));
    track.insert(track.end(), {0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 500 >> 8, 500 & 0xFF, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8)
        file.push_back(std::uint8_t(track.size() >> shift));
    file.insert(file.end(), track.begin(), track.end());
    auto parsed = midi::parse(std::move(file));
    if (!parsed.ok)
        qFatal("test piece refused: %s", parsed.error.c_str());
    return std::make_unique<const midi::Song>(std::move(parsed.song));
}

// Ten seconds of a note struck ten times a second.
std::unique_ptr<const midi::Song> repeatedNote()
{
    std::vector<TimedMessage> messages;
    for (int ms = 0; ms < 10000; ms += 100) {
        messages.push_back({ms, midi::kNoteOn, 60, 100});
        messages.push_back({ms + 90, midi::kNoteOff, 60, 0});
    }
    return song(messages, 10000);
}

const float kGain = float(std::pow(10.0, Engine::kOutputGainDb / 20.0));

struct Block {
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
    float peak() const
    {
        float p = 0;
        for (int i = 0; i < kBlock; ++i)
            p = std::max({p, std::fabs(left[i]), std::fabs(right[i])});
        return p;
    }
};

// The engine as the device runs it: commands given to the queue, carried
// out by `step()` as the worker would, blocks rendered as the audio thread
// asks for them.
struct Rig {
    ScriptedSynth synth;
    CommandQueue queue;
    Engine engine{synth, kRate, queue.interrupts()};

    void give(Command command) { queue.give(command, "piece.mid"); }
    bool step()
    {
        auto request = queue.take();
        if (!request)
            return false;
        switch (request->command) {
        case Command::Open:
            engine.open(repeatedNote());
            break;
        case Command::Play:
            engine.play(request->ticket);
            break;
        case Command::Stop:
            engine.stop();
            break;
        case Command::Close:
            engine.close();
            break;
        }
        return true;
    }
    void playNow(std::unique_ptr<const midi::Song> piece)
    {
        engine.open(std::move(piece));
        engine.play(queue.interrupts().load());
    }
    Block render()
    {
        Block b;
        engine.render(b.left.data(), b.right.data(), kBlock);
        return b;
    }
    // Renders until the piece is over; its length in ms, and the loudest
    // sample of the last 10 ms before it, in loudest.
    int renderToEnd(int limitMs, float& lastLoudest)
    {
        std::vector<float> recent;
        for (long frames = 0; frames * 1000 / kRate <= limitMs; frames += kBlock) {
            const Block b = render();
            if (engine.mode() == ModeStopped) {
                lastLoudest = recent.empty() ? 0 : *std::max_element(recent.end() - std::min<long>(long(recent.size()), 7), recent.end());
                return int(frames * 1000 / kRate);
            }
            recent.push_back(b.peak());
        }
        return -1;
    }
};

QString burstOf(const QString& unit, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

private slots:
    void commandBursts_data();
    void commandBursts();
    void outputLost();
    void endings_data();
    void endings();
    void outputLevel_data();
    void outputLevel();
    void requestSizes();
    void levelGlides();
};

// A piece plays; a burst of commands is given at once, and the worker
// carries them out one every `lag` blocks. A burst ending in Stop is silent
// from the first block after it; one ending in Play sounds once worked off.
void TestEngine::commandBursts_data()
{
    QTest::addColumn<QString>("burst"); // C Close, O Open, P Play, S Stop
    QTest::addColumn<int>("lag");
    QTest::addColumn<bool>("soundsAtEnd");

    QTest::newRow("1000 Play/Stop clicks") << burstOf(QStringLiteral("COPS"), 1000) << 1 << false;
    QTest::newRow("five clicks, slow worker") << burstOf(QStringLiteral("COPS"), 5) << 40 << false;
    QTest::newRow("Stop") << QStringLiteral("S") << 10 << false;
    QTest::newRow("Stop while a repeat restarts") << QStringLiteral("COPS") << 3 << false;
    QTest::newRow("Close alone") << QStringLiteral("C") << 2 << false;
    QTest::newRow("Stop, then Play on") << QStringLiteral("SP") << 5 << true;
    QTest::newRow("clicks ending in Play") << burstOf(QStringLiteral("COPS"), 100) + QStringLiteral("COP") << 1 << true;
    QTest::newRow("repeat restarts") << burstOf(QStringLiteral("COP"), 20) << 1 << true;
}

void TestEngine::commandBursts()
{
    QFETCH(QString, burst);
    QFETCH(int, lag);
    QFETCH(bool, soundsAtEnd);
    Rig rig;
    rig.playNow(repeatedNote());
    QVERIFY(rig.render().peak() > 0);

    std::size_t longest = 0;
    for (QChar c : burst) {
        rig.give(c == QLatin1Char('C') ? Command::Close
                 : c == QLatin1Char('O') ? Command::Open
                 : c == QLatin1Char('P') ? Command::Play
                                         : Command::Stop);
        longest = std::max(longest, rig.queue.size());
    }
    QVERIFY2(longest <= 3, qPrintable(QStringLiteral("%1 commands queued").arg(longest)));

    const bool endsInStop = !soundsAtEnd;
    for (int block = 0; !rig.queue.empty() || block < 200; ++block) {
        const Block b = rig.render();
        if (endsInStop)
            QVERIFY2(b.peak() == 0, qPrintable(QStringLiteral("sound in block %1").arg(block)));
        if (block % lag == lag - 1)
            rig.step();
    }
    QCOMPARE(rig.engine.mode(), int(soundsAtEnd ? ModePlaying : ModeStopped));
    QCOMPARE(rig.render().peak() > 0, soundsAtEnd);
}

// The output stopped being served: the piece is over (525) and silent; only
// a new Open and Play start it again.
void TestEngine::outputLost()
{
    Rig rig;
    rig.playNow(repeatedNote());
    QVERIFY(rig.render().peak() > 0);
    rig.engine.outputLost();
    QCOMPARE(rig.engine.mode(), int(ModeStopped));
    QVERIFY(rig.engine.over());
    QCOMPARE(rig.render().peak(), 0.0f);
    rig.engine.play(rig.queue.interrupts().load());
    QCOMPARE(rig.engine.mode(), int(ModeStopped));

    rig.give(Command::Close);
    rig.give(Command::Open);
    rig.give(Command::Play);
    while (rig.step()) {
    }
    QCOMPARE(rig.engine.mode(), int(ModePlaying));
    QVERIFY(rig.render().peak() > 0);
}

// A piece of one second whose last note is struck at its very end and
// never released by the file: the engine releases it (a drum it leaves to
// ring as struck) and lets it ring out until it has stayed under -60 dBFS
// for kSilentMsToEnd, or cuts it at the safety limit.
void TestEngine::endings_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<float>("fade");    // per block, once released (a drum: as struck)
    QTest::addColumn<bool>("pedalDown");
    QTest::addColumn<int>("earliestMs");
    QTest::addColumn<int>("latestMs");

    // From 0.1 (-6 dBFS at the output) to under -60 dBFS in about 3 s.
    const float slow = float(std::pow(10.0, -54.0 / 20.0 / (3.0 * kRate / kBlock)));
    const int hold = Engine::kSilentMsToEnd;
    const int limit = 1000 + Engine::kMaxReleaseSeconds * 1000;
    QTest::newRow("cymbal at the last tick") << 0 << slow << false << 1000 + 2800 + hold << 1000 + 3200 + hold;
    QTest::newRow("crash on the rhythm part, no note-off") << midi::kDrumChannel << slow << false << 1000 + 2800 + hold
                                                           << 1000 + 3200 + hold;
    QTest::newRow("looped sample never fades") << 0 << 1.0f << false << limit - Engine::kLookAheadMs - 2 << limit + 2;
    QTest::newRow("sustain pedal left down") << 0 << 0.5f << true << 1000 + hold - Engine::kLookAheadMs - 2 << 1000 + 40 + hold;
}

void TestEngine::endings()
{
    QFETCH(int, channel);
    QFETCH(float, fade);
    QFETCH(bool, pedalDown);
    QFETCH(int, earliestMs);
    QFETCH(int, latestMs);
    Rig rig;
    rig.synth.level = 0.1f;
    (channel == midi::kDrumChannel ? rig.synth.ring : rig.synth.fade) = fade;
    const auto ch = std::uint8_t(channel);
    std::vector<TimedMessage> messages{{0, std::uint8_t(midi::kControlChange | ch), midi::kSustainPedal, std::uint8_t(pedalDown ? 127 : 0)},
                                       {1000, std::uint8_t(midi::kNoteOn | ch), 49, 127}};
    if (pedalDown)
        messages.push_back({1000, std::uint8_t(midi::kNoteOff | ch), 49, 0});
    rig.playNow(song(messages, 1000));
    float lastLoudest = 1;
    const int endedMs = rig.renderToEnd(latestMs + 1000, lastLoudest);
    QVERIFY2(endedMs >= earliestMs && endedMs <= latestMs, qPrintable(QStringLiteral("ended at %1 ms").arg(endedMs)));
    if (fade < 1.0f)
        QVERIFY2(lastLoudest < Engine::kSilentLevel, qPrintable(QString::number(lastLoudest)));
    QVERIFY(rig.engine.over());
    QCOMPARE(rig.render().peak(), 0.0f);
}

// The output is the synthesiser's raised by the piece's gain. Where that
// would carry a peak past the ceiling (in true peak: between the samples
// too), the limiter holds every sample under it, its gain ramping down
// ahead of the peak and back up after it, never by more than 1 dB within
// 1 ms; then it rests, back at the piece's gain.
void TestEngine::outputLevel_data()
{
    QTest::addColumn<double>("gainDb");
    QTest::addColumn<float>("noteLevel"); // twenty notes at once, each this loud before the gain
    QTest::addColumn<bool>("limited");
    QTest::newRow("default level, quiet chord") << Engine::kOutputGainDb << 0.005f << false;
    QTest::newRow("default level, chord 5 dB over") << Engine::kOutputGainDb << 0.02f << true;
    QTest::newRow("default level, chord 14 dB over") << Engine::kOutputGainDb << 0.1f << true;
    QTest::newRow("a quiet piece raised 20 dB") << 20.0 << 0.002f << false;
    QTest::newRow("a loud piece lowered 6 dB") << -6.0 << 0.05f << false;
}

void TestEngine::outputLevel()
{
    QFETCH(double, gainDb);
    QFETCH(float, noteLevel);
    QFETCH(bool, limited);
    const float gain = float(std::pow(10.0, gainDb / 20.0));
    Rig rig;
    rig.synth.level = noteLevel;
    rig.synth.fade = 0.9f;
    // A note held throughout, so that the gain shows at every frame.
    auto chord = std::vector<TimedMessage>{{0, midi::kNoteOn, 30, 127}, {2500, midi::kNoteOff, 30, 0}};
    for (int key = 40; key < 60; ++key) {
        chord.push_back({500, midi::kNoteOn, std::uint8_t(key), 127});
        chord.push_back({600, midi::kNoteOff, std::uint8_t(key), 0});
    }
    chord.push_back({1500, midi::kNoteOn, 72, 127});
    rig.engine.open(song(chord, 3000));
    rig.engine.setLevelDb(gainDb);
    rig.synth.rendered.clear(); // the blocks the Open discarded
    rig.engine.play(rig.queue.interrupts().load());

    // The first block: one note at the piece's gain.
    std::vector<float> out;
    for (int i = 0; i < 2 * kRate / kBlock; ++i) {
        const Block b = rig.render();
        out.insert(out.end(), b.left.begin(), b.left.end());
        QCOMPARE(b.right[0], -b.left[0]);
    }
    QCOMPARE(out[0], noteLevel * gain);
    // Frame by frame, the gain against what the synthesiser rendered there.
    const float ceiling = float(std::pow(10.0, Engine::kCeilingDbtp / 20.0));
    float loudest = 0;
    std::vector<double> gainDbs;
    for (std::size_t i = 0; i < out.size(); ++i) {
        loudest = std::max(loudest, std::fabs(out[i]));
        gainDbs.push_back(20 * std::log10(out[i] / (rig.synth.rendered[i] * gain)));
    }
    QVERIFY2(loudest <= ceiling, qPrintable(QString::number(loudest)));
    const double deepest = -*std::min_element(gainDbs.begin(), gainDbs.end());
    QCOMPARE(deepest > 0.5, limited);
    const int perMs = kRate / 1000 + 1;
    double steepest = 0;

    for (std::size_t i = perMs; i < gainDbs.size(); ++i)
        steepest = std::max(steepest, std::fabs(gainDbs[i] - gainDbs[i - perMs]));
    QVERIFY2(steepest <= 1.0 + 1e-3, qPrintable(QStringLiteral("%1 dB within 1 ms").arg(steepest)));
    // At rest again a second after the chord: the notes at the piece's gain.
    QVERIFY2(std::fabs(gainDbs.back()) < 1e-3, qPrintable(QString::number(gainDbs.back())));
}

// Whatever the output asks for at a time, the same samples come out, each
// event on the block it falls due on and the last audible one at the same
// frame (how much of the silent stretch that ends the piece is handed out
// depends on the requests); larger requests take fewer calls of the
// synthesiser, each up to the next event.
void TestEngine::requestSizes()
{
    std::vector<float> reference;
    int referenceCalls = 0;
    for (const int request : {kBlock, 1, 100, 3000, 3200, 20000}) {
        Rig rig;
        rig.synth.level = 0.05f; // loud enough for the limiter to work
        rig.synth.fade = 0.9f;
        // Notes off the block grid, a storm of more events at one instant
        // than a block takes, and an end the last note rings past.
        std::vector<TimedMessage> messages;
        for (int ms = 0; ms < 2000; ms += 333) {
            messages.push_back({ms + 7, midi::kNoteOn, std::uint8_t(40 + ms / 100), 100});
            messages.push_back({ms + 200, midi::kNoteOff, std::uint8_t(40 + ms / 100), 0});
        }
        for (int i = 0; i < int(Engine::kMaxEventsPerBlock) * 3; ++i)
            messages.push_back({1001, midi::kControlChange, midi::kSustainPedal, 0});
        rig.playNow(song(messages, 2300));
        rig.synth.renderCalls = 0;
        std::vector<float> out;
        std::vector<float> left(static_cast<std::size_t>(request)), right(left.size());
        while (rig.engine.mode() == ModePlaying && out.size() < std::size_t(20 * kRate)) {
            rig.engine.render(left.data(), right.data(), request);
            out.insert(out.end(), left.begin(), left.end());
        }
        const auto sounding = std::find_if(out.rbegin(), out.rend(), [](float v) { return std::fabs(v) > Engine::kSilentLevel; });
        out.erase(sounding.base(), out.end());
        if (request == kBlock) {
            reference = out;
            referenceCalls = rig.synth.renderCalls;
            QVERIFY(out.size() > std::size_t(2 * kRate));
            continue;
        }
        QVERIFY2(out == reference, qPrintable(QStringLiteral("request of %1 frames").arg(request)));
        if (request >= 3000)
            QVERIFY2(rig.synth.renderCalls * 10 < referenceCalls,
                     qPrintable(QStringLiteral("%1 calls against %2").arg(rig.synth.renderCalls).arg(referenceCalls)));
    }
}

// A level corrected while the piece plays is reached as a slow fade, never
// a step: each block moves by the glide's share at most, and the whole
// correction takes its time.
void TestEngine::levelGlides()
{
    Rig rig;
    rig.synth.level = 0.01f;
    rig.synth.fade = 1.0f;
    rig.engine.open(song({{0, midi::kNoteOn, 60, 100}, {20000, midi::kNoteOff, 60, 0}}, 20000));
    rig.engine.setLevelDb(0.0);
    rig.engine.play(rig.queue.interrupts().load());
    const auto levelDb = [&] { return 20 * std::log10(std::fabs(rig.render().left[0]) / rig.synth.level); };
    for (int i = 0; i < kRate / kBlock; ++i)
        QVERIFY(std::fabs(levelDb()) < 1e-4);
    rig.engine.glideToLevelDb(3.0);
    const double perBlock = Engine::kGlideDbPerSecond * kBlock / kRate;
    double before = 0, atFive = 0;
    for (int i = 0; i < 12 * kRate / kBlock; ++i) {
        const double now = levelDb();
        QVERIFY2(now - before <= perBlock + 1e-4, qPrintable(QString::number(now - before)));
        if (i == 5 * kRate / kBlock)
            atFive = now;
        before = now;
    }
    QVERIFY2(std::fabs(atFive - 5 * Engine::kGlideDbPerSecond) < 0.1, qPrintable(QString::number(atFive)));
    QVERIFY2(std::fabs(before - 3.0) < 1e-3, qPrintable(QString::number(before)));
    QCOMPARE(rig.engine.levelDb(), 3.0);
}

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
