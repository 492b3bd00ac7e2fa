// SPDX-License-Identifier: MIT
// Hostile files played through the real window and the real FluidSynth
// device. A thread of the test renders the device in real time, as the
// sound server's audio thread would. For every file: Play and Stop return
// at once, nothing crashes, memory stays bounded, and the window either
// comes back to rest or plays what can be played until Stop.
//
// Things the file list does not show (it lists regular files only) are
// swapped in for a selected piece just before Play, as when files change
// under a running program.
#include "app/midi_window.h"
#include "playback/device/fluidsynth_device.h"
#include "tests/reliability/audio_thread.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/midi_writer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace quaverly;
using namespace quaverly::testing;
using namespace std::chrono_literals;

namespace {

// What stands at the selected name when Play is clicked.
enum class Thing {
    Regular,       // the file as written, listed
    Deleted,       // the selected piece is gone
    Folder,        // ... replaced by a folder
    Fifo,          // ... by a FIFO nobody writes to
    Socket,        // ... by a Unix socket
    DanglingLink,  // ... by a link to nothing
    LinkToZero,    // ... by a link to /dev/zero
    LinkToRandom,  // ... by a link to /dev/urandom
};

enum class Outcome {
    Rest,  // refused: the window is back at rest within a few ticks
    Plays, // what can be played plays until Stop
};

// The window thread must never block longer than this.
constexpr qint64 kClickLimitMs = 100;
// Peak memory may grow this much while one file is tried; a file read
// whole into memory (1 GiB sparse, /dev/zero) would go far beyond it.
constexpr long kMemoryLimitKiB = 256L * 1024;
// A sample above -60 dBFS is heard; a silent device renders zeros.
constexpr float kAudible = 0.001f;

// Three seconds of piano, with notes to hear from the first block.
Bytes piece()
{
    return singleNote(60, 3000);
}

// Two two-second notes, cut off in the middle of the last note-off.
Bytes truncatedTrack()
{
    TrackWriter track;
    track.program(0, 0, 0).noteOn(0, 0, 60).noteOff(1920, 0, 60).noteOn(0, 0, 64).noteOff(1920, 0, 64).end();
    Bytes bytes = midiFile(0, 480, {track});
    bytes.resize(bytes.size() - 6);
    return bytes;
}

Bytes trackLength4GiB()
{
    TrackWriter track;
    track.program(0, 0, 0).noteOn(0, 0, 60).noteOff(2880, 0, 60).end();
    return header(0, 1, 480) + chunk("MTrk", track.bytes(), 0xFFFFFFFFL);
}

// A track with a note, then empty ones up to count.
Bytes tracks(int count)
{
    TrackWriter first;
    first.program(0, 0, 0).noteOn(0, 0, 60).noteOff(2880, 0, 60).end();
    Bytes bytes = header(1, 65535, 480) + chunk("MTrk", first.bytes());
    const Bytes empty = chunk("MTrk", TrackWriter().end().bytes());
    for (int i = 1; i < count; ++i)
        bytes.insert(bytes.end(), empty.begin(), empty.end());
    return bytes;
}

Bytes withTempo(std::uint32_t microsPerQuarter)
{
    TrackWriter track;
    track.tempo(0, microsPerQuarter).program(0, 0, 0).noteOn(0, 0, 60).noteOff(2880, 0, 60).end();
    return midiFile(0, 480, {track});
}

// A note, then three of the longest deltas there are (about three days
// each at this tempo) before its note-off.
Bytes deltasOfDays()
{
    TrackWriter track;
    track.program(0, 0, 0).noteOn(0, 0, 60);
    for (int i = 0; i < 3; ++i)
        track.event(0x0FFFFFFF, {0xFF, 0x01, 0x00});
    track.noteOff(0, 0, 60).end();
    return midiFile(0, 480, {track});
}

// A note, a 16 MiB SysEx message while it sounds, the note-off.
Bytes sysEx16MiB()
{
    constexpr std::uint32_t kLength = 16u << 20;
    TrackWriter before;
    before.program(0, 0, 0).noteOn(0, 0, 60);
    Bytes track = before.bytes();
    track.insert(track.end(), {0x00, 0xF0});
    appendVarLen(track, kLength);
    track.push_back(0x7D); // the id for non-commercial use
    track.resize(track.size() + kLength - 2, 0x00);
    track.push_back(0xF7);
    TrackWriter after;
    after.noteOff(2880, 0, 60).end();
    track.insert(track.end(), after.bytes().begin(), after.bytes().end());
    return header(0, 1, 480) + chunk("MTrk", track);
}

// A note to hear, then 100,000 note-ons at one instant (a 390 KiB file) and
// the note's end three seconds on.
Bytes eventStorm()
{
    TrackWriter track;
    track.program(0, 0, 0).noteOn(0, 0, 60);
    for (int i = 0; i < 100'000; ++i)
        track.noteOn(0, i % 16, 24 + i % 80);
    track.noteOff(2880, 0, 60).end();
    return midiFile(0, 480, {track});
}

// Makes VmHWM start again from the present size.
void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

long procStatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(prefix))
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

void makeSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(path.size() < sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd); // the socket's name stays in the folder
    QCOMPARE(bound, 0);
}

} // namespace

Q_DECLARE_METATYPE(Thing)
Q_DECLARE_METATYPE(Outcome)

class TestHostileFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void hostile_data();
    void hostile();

private:
    bool selectFile(const std::string& name)
    {
        QAbstractItemModel* model = window_->FileBox->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            window_->FileBox->setCurrentIndex(model->index(row, 0));
            if (window_->FileBox->fileName() == name)
                return true;
        }
        return false;
    }

    static qint64 timedClick(QPushButton* button)
    {
        QElapsedTimer clock;
        clock.start();
        button->click();
        return clock.elapsed();
    }

    QTemporaryDir root_;
    std::unique_ptr<MIDI> window_;
    FluidSynthDevice* device_ = nullptr; // owned by the window
    std::unique_ptr<AudioThread> audio_; // renders the device in real time
    int row_ = 0;
};

void TestHostileFiles::initTestCase()
{
    QVERIFY(root_.isValid());
    QVERIFY(QDir::setCurrent(root_.path()));
    FluidSynthOptions options;
    options.audioOutput = false;
    auto device = std::make_unique<FluidSynthDevice>(options);
    device_ = device.get();
    window_ = std::make_unique<MIDI>(std::move(device), rootOnly());
    window_->showForm();
    QVERIFY(device_->waitUntilIdle(60s));
    QVERIFY2(!device_->soundFont().empty(), "no General MIDI SoundFont installed");

    audio_ = std::make_unique<AudioThread>(*device_);
}

void TestHostileFiles::cleanupTestCase()
{
    audio_.reset();
    window_.reset();
}

void TestHostileFiles::hostile_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<Thing>("thing");
    QTest::addColumn<qint64>("extendTo"); // when above 0, the file's size
    QTest::addColumn<int>("emptyTracks"); // appended without holding them in memory
    QTest::addColumn<Outcome>("outcome");

    const QByteArray mid = "piece.mid";
    QTest::newRow("empty file") << mid << Bytes{} << Thing::Regular << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("header only") << mid << header(0, 1, 480) << Thing::Regular << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("truncated track") << mid << truncatedTrack() << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    QTest::newRow("track length 4 GiB") << mid << trackLength4GiB() << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    // Each empty chunk costs the reader far more memory than its 8 bytes.
    QTest::newRow("5 million empty tracks") << mid << tracks(1) << Thing::Regular << qint64(0) << 5'000'000
                                            << Outcome::Plays;
    QTest::newRow("65,535 tracks") << mid << tracks(65535) << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    QTest::newRow("tempo 0") << mid << withTempo(0) << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    QTest::newRow("tempo maximum") << mid << withTempo(0xFFFFFF) << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    QTest::newRow("deltas summing to days") << mid << deltasOfDays() << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    QTest::newRow("100,000 notes at one instant") << mid << eventStorm() << Thing::Regular << qint64(0) << 0
                                                  << Outcome::Plays;
    QTest::newRow("SysEx of 16 MiB") << mid << sysEx16MiB() << Thing::Regular << qint64(0) << 0 << Outcome::Plays;
    QTest::newRow("1 GiB sparse file") << mid << header(0, 1, 480) << Thing::Regular << (qint64(1) << 30) << 0
                                       << Outcome::Rest;
    QTest::newRow("FIFO") << mid << piece() << Thing::Fifo << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("socket") << mid << piece() << Thing::Socket << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("dangling link") << mid << piece() << Thing::DanglingLink << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("link to /dev/zero") << mid << piece() << Thing::LinkToZero << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("link to /dev/urandom") << mid << piece() << Thing::LinkToRandom << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("deleted after selection") << mid << piece() << Thing::Deleted << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("replaced by a folder") << mid << piece() << Thing::Folder << qint64(0) << 0 << Outcome::Rest;
    QTest::newRow("name not UTF-8") << QByteArray("caf\xE9 \xFF\xFE.mid") << piece() << Thing::Regular
                                    << qint64(0) << 0 << Outcome::Plays;
}

void TestHostileFiles::hostile()
{
    QFETCH(QByteArray, name);
    QFETCH(Bytes, bytes);
    QFETCH(Thing, thing);
    QFETCH(qint64, extendTo);
    QFETCH(int, emptyTracks);
    QFETCH(Outcome, outcome);

    resetPeakMemory();
    const long startKiB = procStatusKiB("VmRSS");

    // Each file in a folder of its own, opened in the directory list as a
    // user would; the file list follows it.
    const std::string folder = QFile::encodeName(root_.path()).toStdString() + "/row" + std::to_string(++row_);
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/" + name.toStdString();
    writeFile(path, bytes);
    if (extendTo > 0) // a hole: no space used, but the size is there
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(extendTo));
    if (emptyTracks > 0) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (int i = 0; i < emptyTracks; ++i)
            out.write("MTrk\0\0\0\0", 8);
    }
    window_->DirBox->setPath(folder);
    QCOMPARE(window_->FileBox->path(), folder);
    QVERIFY2(selectFile(name.toStdString()), "the file is not listed");

    // Swapped for the selected piece, out of the file list's sight.
    if (thing != Thing::Regular)
        std::filesystem::remove(path);
    switch (thing) {
    case Thing::Regular:
    case Thing::Deleted:
        break;
    case Thing::Folder:
        std::filesystem::create_directory(path);
        break;
    case Thing::Fifo:
        QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Thing::Socket:
        makeSocket(path);
        break;
    case Thing::DanglingLink:
        std::filesystem::create_symlink(folder + "/nowhere.mid", path);
        break;
    case Thing::LinkToZero:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
    case Thing::LinkToRandom:
        std::filesystem::create_symlink("/dev/urandom", path);
        break;
    }

    audio_->resetPeak();
    const qint64 playMs = timedClick(window_->cmbPlay);
    QVERIFY2(playMs < kClickLimitMs, qPrintable(QStringLiteral("Play took %1 ms").arg(playMs)));
    QCOMPARE(window_->MMControl.fileName(), path);

    if (outcome == Outcome::Rest) {
        // The device reports stopped once it has refused the file, and the
        // next tick brings the window to rest.
        QTRY_VERIFY_WITH_TIMEOUT(window_->cmbPlay->isEnabled(), 5000);
        QVERIFY(!window_->cmbStop->isEnabled());
    } else {
        QVERIFY(device_->waitUntilIdle(10s));
        QCOMPARE(device_->mode(), int(ModePlaying));
        // It goes on playing, sound and all, with the window still busy.
        const std::uint64_t before = device_->framesRendered();
        QTRY_VERIFY_WITH_TIMEOUT(device_->framesRendered() > before + 10000, 5000);
        // Every such file begins with a note: frames of silence would pass
        // the check above, the note's sound only this one.
        QTRY_VERIFY_WITH_TIMEOUT(audio_->peak() > kAudible, 10000);
        QVERIFY(window_->cmbStop->isEnabled());
        QCOMPARE(device_->mode(), int(ModePlaying));

        const qint64 stopMs = timedClick(window_->cmbStop);
        QVERIFY2(stopMs < kClickLimitMs, qPrintable(QStringLiteral("Stop took %1 ms").arg(stopMs)));
        QVERIFY(window_->cmbPlay->isEnabled());
        // Whatever the piece holds, the Stop is carried out and heard at
        // once: no block may hold the device for long.
        QVERIFY2(device_->waitUntilIdle(200ms), "Stop was not carried out within 200 ms");
        QCOMPARE(device_->mode(), int(ModeStopped));
        audio_->resetPeak();
        QTest::qWait(100);
        QVERIFY2(audio_->peak() < kAudible, "sound after Stop");
    }

    const long grownKiB = procStatusKiB("VmHWM") - startKiB;
    qInfo("Play %lld ms, peak memory %ld KiB above its start", playMs, grownKiB);
    QVERIFY2(grownKiB < kMemoryLimitKiB, qPrintable(QStringLiteral("peak memory grew %1 KiB").arg(grownKiB)));
    std::filesystem::remove_all(folder);
}

QTEST_MAIN(TestHostileFiles)
#include "test_hostile_files.moc"
