// SPDX-License-Identifier: MIT
// The engine over a scripted synthesiser: no threads, no sound card, no
// sleeps. Every block it renders is known exactly, so Stop, the end of a
// piece, the release limit, a lost output, the dropping of pointless
// commands and the output level are checked to the sample.

#include "playback/device/command_queue.h"
#include "playback/device/engine.h"
#include "playback/device/midi_messages.h"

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
// `fade` every block (1: a looped sample that never dies away). Pedals and
// All Notes Off behave as a General MIDI synthesiser's do.
class ScriptedSynth final : public Synthesizer {
public:
    float level = 0.01f;
    float fade = 0.5f;
    int messages = 0;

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
    void silence() override { voices_.clear(); }
    void reset() override
    {
        voices_.clear();
        std::fill(std::begin(pedal_), std::end(pedal_), false);
    }
    void render(float* left, float* right) override
    {
        float sum = 0;
        for (const auto& v : voices_)
            sum += v.level;
        std::fill(left, left + kBlock, sum);
        std::fill(right, right + kBlock, -sum);
        for (auto& v : voices_)
            if (v.released)
                v.level *= fade;
        std::erase_if(voices_, [](const Voice& v) { return v.level < 1e-9f; });
    }

private:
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

std::unique_ptr<const midi::Song> song(std::vector<TimedMessage> messages, int lengthMs)
{
    auto made = std::make_unique<midi::Song>();
    for (const auto& m : messages)
        made->events.push_back({std::uint64_t(m.ms) * 1000, m.status, m.data1, m.data2, 0});
    made->lengthUs = std::uint64_t(lengthMs) * 1000;
    return made;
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
    void outputLevel();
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
// never released by the file: the engine releases it and lets it ring out
// until it is under -60 dBFS, or cuts it at the safety limit.
void TestEngine::endings_data()
{
    QTest::addColumn<float>("fade");    // per block, once released
    QTest::addColumn<bool>("pedalDown");
    QTest::addColumn<int>("earliestMs");
    QTest::addColumn<int>("latestMs");

    // From 0.1 (-6 dBFS at the output) to under -60 dBFS in about 3 s.
    const float slow = float(std::pow(10.0, -54.0 / 20.0 / (3.0 * kRate / kBlock)));
    QTest::newRow("cymbal at the last tick") << slow << false << 1000 + 2900 << 1000 + 3200;
    QTest::newRow("looped sample never fades") << 1.0f << false << 1000 + Engine::kMaxReleaseSeconds * 1000
                                               << 1000 + Engine::kMaxReleaseSeconds * 1000 + 2;
    QTest::newRow("sustain pedal left down") << 0.5f << true << 1000 << 1000 + 40;
}

void TestEngine::endings()
{
    QFETCH(float, fade);
    QFETCH(bool, pedalDown);
    QFETCH(int, earliestMs);
    QFETCH(int, latestMs);
    Rig rig;
    rig.synth.level = 0.1f;
    rig.synth.fade = fade;
    std::vector<TimedMessage> messages{{0, midi::kControlChange, midi::kSustainPedal, std::uint8_t(pedalDown ? 127 : 0)},
                                       {1000, midi::kNoteOn, 49, 127}};
    if (pedalDown)
        messages.push_back({1000, midi::kNoteOff, 49, 0});
    rig.playNow(song(messages, 1000));
    float lastLoudest = 1;
    const int endedMs = rig.renderToEnd(latestMs + 1000, lastLoudest);
    QVERIFY2(endedMs >= earliestMs && endedMs <= latestMs, qPrintable(QStringLiteral("ended at %1 ms").arg(endedMs)));
    if (fade < 1.0f)
        QVERIFY2(lastLoudest < Engine::kSilentLevel, qPrintable(QString::number(lastLoudest)));
    QVERIFY(rig.engine.over());
    QCOMPARE(rig.render().peak(), 0.0f);
}

// The output is the synthesiser's raised by the documented constant; where
// that would pass the ceiling, the limiter holds every sample under it and
// then lets go, back to the constant.
void TestEngine::outputLevel()
{
    Rig rig;
    rig.synth.level = 0.01f;
    rig.playNow(repeatedNote());
    Block b = rig.render();
    QCOMPARE(b.left[0], 0.01f * kGain);
    QCOMPARE(b.right[kBlock - 1], -0.01f * kGain);

    // Twenty loud notes at once: five times full scale after the gain.
    rig.synth.level = 0.05f;
    rig.synth.fade = 0.9f;
    auto chord = std::vector<TimedMessage>{};
    for (int key = 40; key < 60; ++key) {
        chord.push_back({0, midi::kNoteOn, std::uint8_t(key), 127});
        chord.push_back({100, midi::kNoteOff, std::uint8_t(key), 0});
    }
    chord.push_back({500, midi::kNoteOn, 72, 127});
    rig.playNow(song(chord, 2000));
    float loudest = 0;
    for (int i = 0; i < kRate / kBlock / 2; ++i)
        loudest = std::max(loudest, rig.render().peak());
    QVERIFY2(loudest <= Engine::kCeiling + 1e-6f, qPrintable(QString::number(loudest)));
    QVERIFY(loudest > Engine::kCeiling * 0.99f);
    // A second on, one note alone plays at the constant again.
    for (int i = 0; i < kRate / kBlock; ++i)
        b = rig.render();
    QVERIFY2(std::fabs(b.left[0] - 0.05f * kGain) < 1e-4f, qPrintable(QString::number(b.left[0] / kGain)));
}

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
