// SPDX-License-Identifier: MIT
// The real audio path: the device plays a piece through a PulseAudio server
// of the test's own (a null sink on a private socket), the sink's monitor is
// recorded, and the piece must be found in the recording.

#include "playback/synth/engine.h"
#include "playback/synth/fluid_library.h"
#include "playback/device/fluidsynth_device.h"
#include "playback/output/fluid_output.h"
#include "tests/support/midi_writer.h"
#include "tests/support/skips.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace quaverly;
using namespace quaverly::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 44100;

// Ends a helper process whatever happens to the test.
struct ProcessGuard {
    QProcess process;
    ~ProcessGuard()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

// pactl against the server PULSE_SERVER names; its output, empty when it failed.
std::optional<QString> pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(5000) || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool serverAnswers(const QString& server)
{
    QProcess pactl;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server);
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return pactl.waitForFinished(5000) && pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
}

} // namespace

class TestPulseOutput : public QObject {
    Q_OBJECT

private slots:
    void piecePlaysThroughTheServer();
    void serverKilledWhilePlaying();
    void volumeFollowsTheMixer();
    void playWaitsForABusyServer();
    void fluidOutputOpensWithinItsBound();

private:
    bool toolsMissing();
    void startServer(ProcessGuard& pulse, const QTemporaryDir& dir);
};

bool TestPulseOutput::toolsMissing()
{
    for (const char* tool : {"pulseaudio", "parec", "pactl"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            qWarning("%s is not installed (Debian: pulseaudio, pulseaudio-utils)", tool);
            return true;
        }
    }
    return false;
}

// A server of our own on dir's socket: no D-Bus, no configuration files, no
// exit when idle, no real sound card; fine as root too. PULSE_SERVER is set
// to it.
void TestPulseOutput::startServer(ProcessGuard& pulse, const QTemporaryDir& dir)
{
    const QString socket = dir.filePath(QStringLiteral("native"));
    const QString server = QStringLiteral("unix:") + socket;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    env.remove(QStringLiteral("PULSE_SERVER"));
    pulse.process.setProcessEnvironment(env);
    pulse.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pulse.process.start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--system=no"),
                         QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-level=error"),
                         QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                         QStringLiteral("--load=module-null-sink sink_name=quaverly_test rate=44100")});
    QVERIFY2(pulse.process.waitForStarted(5000), "pulseaudio did not start");
    QElapsedTimer waited;
    waited.start();
    while (!serverAnswers(server)) {
        QVERIFY2(pulse.process.state() == QProcess::Running, "pulseaudio exited");
        QVERIFY2(waited.elapsed() < 15000, "pulseaudio did not answer");
        QTest::qWait(100);
    }
    qputenv("PULSE_SERVER", server.toUtf8());
}

void TestPulseOutput::piecePlaysThroughTheServer()
{
    if (toolsMissing())
        SKIP_TEST("the PulseAudio tools are missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessGuard pulse;
    startServer(pulse, dir);
    if (QTest::currentTestFailed())
        return;

    ProcessGuard recorder;
    const QString recording = dir.filePath(QStringLiteral("monitor.raw"));
    recorder.process.setStandardOutputFile(recording);
    recorder.process.start(QStringLiteral("parec"),
                           {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=44100"),
                            QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20"),
                            QStringLiteral("--device=quaverly_test.monitor")});
    QVERIFY2(recorder.process.waitForStarted(5000), "parec did not start");
    QTest::qWait(300);

    // A one-second chord, loud enough to stand well above silence.
    TrackWriter track;
    track.program(0, 0, 0)
        .noteOn(0, 0, 60, 120).noteOn(0, 0, 64, 120).noteOn(0, 0, 67, 120)
        .noteOff(960, 0, 60).noteOff(0, 0, 64).noteOff(0, 0, 67).end();
    const std::string path = dir.filePath(QStringLiteral("chord.mid")).toStdString();
    writeFile(path, midiFile(0, 480, {track}));

    double renderedSeconds = 0;
    {
        FluidSynthDevice device;
        device.close();
        device.open(path);
        device.play();
        QVERIFY(device.waitUntilIdle(30s));
        QCOMPARE(device.outputName(), std::string("pulseaudio"));
        QCOMPARE(device.mode(), int(ModePlaying));
        // The desktop's volume controls see the player by name, as music,
        // in the sink's own sample format.
        QProcess pactl; // PULSE_SERVER names the test's server
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
        QVERIFY(pactl.waitForFinished(5000));
        const QString inputs = QString::fromUtf8(pactl.readAllStandardOutput());
        QVERIFY2(inputs.contains(QStringLiteral("application.name = \"Quaverly\"")), qPrintable(inputs));
        QVERIFY2(inputs.contains(QStringLiteral("media.role = \"music\"")), qPrintable(inputs));
        QVERIFY2(inputs.contains(QStringLiteral("s16le 2ch 44100Hz")), qPrintable(inputs));
        QElapsedTimer playing;
        playing.start();
        while (device.mode() != ModeStopped) {
            QVERIFY2(playing.elapsed() < 10000, "the piece did not end");
            QTest::qWait(20);
        }
        renderedSeconds = double(device.framesRendered()) / kRate;
        qInfo("the piece ended after %lld ms", static_cast<long long>(playing.elapsed()));
        // The window stops a piece that has ended; what is still queued of
        // its end must be heard all the same.
        device.stop();
        QTest::qWait(600);
    }
    QTest::qWait(300);
    recorder.process.terminate();
    recorder.process.waitForFinished(3000);

    QFile raw(recording);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    const qsizetype samples = bytes.size() / 2;
    QVERIFY2(samples > kRate, "too little was recorded");

    // Loudness over 50 ms windows: the chord shows as a stretch of loud
    // windows about a second long.
    constexpr qsizetype kWindow = kRate / 20 * 2;
    int loudWindows = 0;
    double loudest = 0;
    for (qsizetype start = 0; start + kWindow <= samples; start += kWindow) {
        double sum = 0;
        for (qsizetype i = start; i < start + kWindow; ++i) {
            std::int16_t s = 0;
            std::memcpy(&s, bytes.constData() + i * 2, 2);
            sum += double(s) * s;
        }
        const double rms = std::sqrt(sum / kWindow) / 32768.0;
        loudest = std::max(loudest, rms);
        if (rms > 0.01)
            ++loudWindows;
    }
    // The audible stretch (above -60 dBFS): all that was rendered, less the
    // quiet moments by which the end is found, is heard, its tail included.
    qsizetype firstAudible = -1, lastAudible = -1;
    for (qsizetype i = 0; i < samples; ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.constData() + i * 2, 2);
        if (std::abs(int(s)) > 33) {
            lastAudible = i;
            if (firstAudible < 0)
                firstAudible = i;
        }
    }
    const double audibleSeconds = double(lastAudible - firstAudible) / 2 / kRate;
    qInfo("recorded %.2f s; loudest window RMS %.3f; %d loud windows; audible %.3f s of %.3f s rendered",
          double(samples) / 2 / kRate, loudest, loudWindows, audibleSeconds, renderedSeconds);
    QVERIFY2(loudWindows >= 10, "the piece was not heard at the sink");
    QVERIFY2(loudWindows <= 70, "sound went on far longer than the piece");
    QVERIFY2(audibleSeconds > renderedSeconds - Engine::kSilentMsToEnd / 1000.0 - 0.06, "the end of the piece was cut off");
}

// The server dies while a piece plays: the device reports the piece stopped
// within a second and lets the dead output go; a Play once a server is back
// plays through it.
void TestPulseOutput::serverKilledWhilePlaying()
{
    if (toolsMissing())
        SKIP_TEST("the PulseAudio tools are missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessGuard pulse;
    startServer(pulse, dir);
    if (QTest::currentTestFailed())
        return;
    const std::string path = dir.filePath(QStringLiteral("long.mid")).toStdString();
    writeFile(path, singleNote(60, 60000));

    FluidSynthDevice device;
    device.close();
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(30s));
    QCOMPARE(device.outputName(), std::string("pulseaudio"));
    // A stream may take most of a second to start.
    QElapsedTimer starting;
    starting.start();
    while (device.framesRendered() < 4 * 4096 && starting.elapsed() < 10000)
        QTest::qWait(20);
    QCOMPARE(device.mode(), int(ModePlaying));

    QElapsedTimer since;
    since.start();
    pulse.process.kill();
    pulse.process.waitForFinished(3000);
    while (device.mode() != ModeStopped && since.elapsed() < 5000)
        QTest::qWait(10);
    qInfo("stopped %lld ms after the server died", static_cast<long long>(since.elapsed()));
    QVERIFY2(since.elapsed() < 1000, "the lost server went unnoticed for a second");

    ProcessGuard again;
    startServer(again, dir);
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(1000); // outputs are probed at most once a second
    device.close();
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(30s));
    QCOMPARE(device.mode(), int(ModePlaying));
    QCOMPARE(device.outputName(), std::string("pulseaudio"));
    starting.restart();
    while (device.framesRendered() < 4 * 4096 && starting.elapsed() < 10000)
        QTest::qWait(20);
    QVERIFY2(device.framesRendered() >= 4 * 4096, "the new server did not take the piece");
    QCOMPARE(device.mode(), int(ModePlaying));
}

// The stream's volume is the player's volume: what the mixer sets is heard
// back, what the player asks for is what the mixer shows, and a volume asked
// for while nothing plays is the next stream's.
void TestPulseOutput::volumeFollowsTheMixer()
{
    if (toolsMissing())
        SKIP_TEST("the PulseAudio tools are missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessGuard pulse;
    startServer(pulse, dir);
    if (QTest::currentTestFailed())
        return;
    TrackWriter track;
    track.program(0, 0, 0).noteOn(0, 0, 60, 100).noteOff(480 * 60, 0, 60).end();
    const std::string path = dir.filePath(QStringLiteral("long.mid")).toStdString();
    writeFile(path, midiFile(0, 480, {track}));
    // The stream's volume in the mixer's list, in per cent, and its number.
    const auto mixer = [] {
        const QString inputs = pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}).value_or(QString());
        const auto index = QRegularExpression(QStringLiteral("Sink Input #(\\d+)")).match(inputs);
        const auto percent = QRegularExpression(QStringLiteral("Volume: front-left: \\d+ /\\s+(\\d+)%")).match(inputs);
        return std::pair{index.hasMatch() ? index.captured(1) : QString(),
                         percent.hasMatch() ? percent.captured(1).toInt() : -1};
    };

    std::atomic<int> told{0}; // outlives the device, which calls on it
    FluidSynthDevice device;
    device.setVolumeListener([&told] { ++told; });
    QVERIFY(!device.volume());
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(30s));
    QCOMPARE(device.outputName(), std::string("pulseaudio"));
    QTRY_VERIFY(device.volume() && std::abs(*device.volume() - 1.0) < 0.01);
    QTRY_VERIFY(told >= 1);

    device.setVolume(0.5);
    QTRY_COMPARE(mixer().second, 50);
    QTRY_VERIFY(std::abs(*device.volume() - 0.5) < 0.01);

    const int before = told;
    QVERIFY(pactl({QStringLiteral("set-sink-input-volume"), mixer().first, QStringLiteral("80%")}));
    QTRY_VERIFY(std::abs(*device.volume() - 0.8) < 0.01);
    QVERIFY(told > before);

    // Stopped, the stream goes; the volume asked for now is the next one's.
    device.stop();
    QVERIFY(device.waitUntilIdle(10s));
    QTRY_COMPARE(mixer().first, QString());
    device.setVolume(0.3);
    device.close();
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(30s));
    QTRY_COMPARE(mixer().second, 30);
    QTRY_VERIFY(std::abs(*device.volume() - 0.3) < 0.01);
    device.setVolumeListener(nullptr);
}

// A server that has taken the connection but does not answer (restarting,
// reconnecting a Bluetooth device): Play holds the worker up for no longer
// than a moment, waits on the player's own stream rather than any other
// output, and the piece starts from its beginning once the server answers.
void TestPulseOutput::playWaitsForABusyServer()
{
    if (toolsMissing())
        SKIP_TEST("the PulseAudio tools are missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessGuard pulse;
    startServer(pulse, dir);
    if (QTest::currentTestFailed())
        return;
    const std::string path = dir.filePath(QStringLiteral("long.mid")).toStdString();
    writeFile(path, singleNote(60, 60000));
    FluidSynthDevice device;
    device.close();
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(30s)); // the SoundFont loaded, not timed below
    device.stop();
    QVERIFY(device.waitUntilIdle(5s));

    const auto server = static_cast<pid_t>(pulse.process.processId());
    ::kill(server, SIGSTOP);
    QElapsedTimer clock;
    clock.start();
    device.close();
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(5s));
    qInfo("Play on a stopped server held the device %lld ms", static_cast<long long>(clock.elapsed()));
    QVERIFY2(clock.elapsed() < 1000, "Play waited on the stopped server");
    QCOMPARE(device.outputName(), std::string("pulseaudio"));
    QTest::qWait(4000);
    QCOMPARE(device.mode(), int(ModePlaying));
    QCOMPARE(device.framesRendered(), std::uint64_t(0));
    // Stop and Play while it waits: neither waits on the server.
    clock.restart();
    device.stop();
    QVERIFY(device.waitUntilIdle(5s));
    QCOMPARE(device.mode(), int(ModeStopped));
    device.close();
    device.open(path);
    device.play();
    QVERIFY(device.waitUntilIdle(5s));
    QVERIFY2(clock.elapsed() < 1000, "Stop or Play waited on the stopped server");
    QCOMPARE(device.mode(), int(ModePlaying));

    ::kill(server, SIGCONT);
    clock.restart();
    while (device.framesRendered() < 4096 && clock.elapsed() < 5000)
        QTest::qWait(5);
    qInfo("the piece started %lld ms after the server answered", static_cast<long long>(clock.elapsed()));
    QVERIFY2(clock.elapsed() < 500, "the piece did not start within half a second of the server answering");
    QCOMPARE(device.mode(), int(ModePlaying));
}

// FluidSynth's ALSA output, through ALSA's pulse plug-in, waits on a server
// that does not answer for as long as it does not: opening it gives up at
// its bound, and what opens once the server answers is closed at once, its
// callbacks reaching no one.
void TestPulseOutput::fluidOutputOpensWithinItsBound()
{
    if (toolsMissing())
        SKIP_TEST("the PulseAudio tools are missing");
    if (!QFile::exists(QStringLiteral("/etc/alsa/conf.d/99-pulse.conf")))
        SKIP_TEST("ALSA's default device is not the pulse plug-in (package pulseaudio)");
    const char* missing = nullptr;
    if (!fluid::open(&missing))
        SKIP_TEST("no FluidSynth library");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessGuard pulse;
    startServer(pulse, dir);
    if (QTest::currentTestFailed())
        return;
    std::atomic<int> calls{0};
    const auto render = [](void* context, float* left, float* right, int frames) {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
    };

    const auto server = static_cast<pid_t>(pulse.process.processId());
    ::kill(server, SIGSTOP);
    QElapsedTimer clock;
    clock.start();
    const auto waited = FluidOutput::open("alsa", kRate, render, &calls, 1s);
    const auto took = clock.elapsed();
    ::kill(server, SIGCONT);
    QVERIFY(!waited.output);
    QVERIFY2(took < 1500, qPrintable(QStringLiteral("opening took %1 ms").arg(took)));
    QVERIFY2(waited.why.find("did not open within") != std::string::npos, waited.why.c_str());
    QTest::qWait(2000);
    QCOMPARE(calls.load(), 0);

    const auto opened = FluidOutput::open("alsa", kRate, render, &calls, 5s);
    QVERIFY2(opened.output, opened.why.c_str());
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() > 0, 5000);
}

QUAVERLY_TEST_GUILESS_MAIN(TestPulseOutput)
#include "test_pulse_output.moc"
