// SPDX-License-Identifier: MIT
// Long runs of the real window and the real FluidSynth device, in-process,
// run by hand through soak.sh (not part of the test suite):
//   soak cycles N       N Play/Stop clicks as fast as the window takes them
//   soak repeat SECONDS Repeat on with a 50 ms piece
//   soak quit           Play, then Quit while the piece sounds
// Without an audio output (the default) a thread renders the device in real
// time, as the sound server would, and the run ends by checking that no
// note hangs: a piece of silence played afterwards must be silent, but for
// what remains of the reverb's tail. With
// --audio the device opens the desktop's sound server. Figures go to
// standard output; the exit status is 0 when every check held.
#include "app/midi_window.h"
#include "app/toolkit/controls.h"
#include "playback/device/fluidsynth_device.h"
#include "tests/reliability/audio_thread.h"
#include "tests/support/midi_writer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace quaverly;
using namespace std::chrono_literals;

namespace {

// A note still sounding would be far louder than this; what is left of the
// effects' tails (reverb rings on for a while) is far quieter.
constexpr float kAudible = 1e-3f;

long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

// Passes every command on, counting the Opens: each is a start of a piece.
class CountingDevice final : public SequencerDevice {
public:
    CountingDevice(std::unique_ptr<SequencerDevice> device, std::atomic<int>& opens)
        : device_(std::move(device)), opens_(opens)
    {
    }
    void open(const std::string& path) override
    {
        ++opens_;
        device_->open(path);
    }
    void play() override { device_->play(); }
    void stop() override { device_->stop(); }
    void close() override { device_->close(); }
    int mode() const override { return device_->mode(); }

private:
    std::unique_ptr<SequencerDevice> device_;
    std::atomic<int>& opens_;
};

bool selectFile(MIDI& window, const std::string& name)
{
    QAbstractItemModel* model = window.FileBox->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        window.FileBox->setCurrentIndex(model->index(row, 0));
        if (window.FileBox->fileName() == name)
            return true;
    }
    std::fprintf(stderr, "soak: %s is not listed\n", name.c_str());
    return false;
}

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fputs("usage: soak cycles N | repeat SECONDS | quit [--audio]\n", stderr);
        return 2;
    }
    const QString mode = args[1];
    const int amount = args.size() > 2 ? args[2].toInt() : 0;
    const bool audio = args.contains(QStringLiteral("--audio"));

    QTemporaryDir folder;
    const std::string path = QFile::encodeName(folder.path()).toStdString();
    testing::writeFile(path + "/piece.mid", testing::singleNote(60, 2000));
    testing::writeFile(path + "/short.mid", testing::singleNote(72, 50));
    testing::TrackWriter rest;
    rest.end(960); // one second of nothing
    testing::writeFile(path + "/silence.mid", testing::midiFile(0, 480, {rest}));
    QDir::setCurrent(folder.path());

    FluidSynthOptions options;
    options.audioOutput = audio;
    auto owned = std::make_unique<FluidSynthDevice>(options);
    FluidSynthDevice& device = *owned;
    std::atomic<int> opens{0};
    auto window = std::make_unique<MIDI>(std::make_unique<CountingDevice>(std::move(owned), opens));
    window->showForm();
    if (!device.waitUntilIdle(60s) || device.soundFont().empty()) {
        std::fputs("soak: the synthesiser did not load\n", stderr);
        return 1;
    }
    std::unique_ptr<testing::AudioThread> audioThread;
    if (!audio)
        audioThread = std::make_unique<testing::AudioThread>(device);

    bool ok = true;
    QElapsedTimer clock;
    clock.start();

    if (mode == QLatin1String("quit")) {
        if (!selectFile(*window, "piece.mid"))
            return 1;
        window->cmbPlay->click();
        device.waitUntilIdle(10s);
        settle(300);
        if (device.mode() != ModePlaying) {
            std::fputs("soak: not playing when Quit was chosen\n", stderr);
            return 1;
        }
        QTimer::singleShot(0, window.get(), [&] {
            clock.restart();
            window->mnuQuit->trigger();
        });
        const int status = QApplication::exec();
        audioThread.reset();
        window.reset(); // the device goes with the window, as in the program
        std::printf("quit: status %d, %lld ms from Quit to the device closed (output: %s)\n", status, clock.elapsed(),
                    audio ? "sound server" : "none");
        return status;
    }

    long firstKiB = 0;
    if (mode == QLatin1String("cycles")) {
        if (!selectFile(*window, "piece.mid"))
            return 1;
        for (int i = 1; i <= amount; ++i) {
            window->cmbPlay->click();
            QApplication::processEvents();
            window->cmbStop->click();
            QApplication::processEvents();
            if (i == 1) {
                device.waitUntilIdle(10s);
                firstKiB = rssKiB();
            }
        }
        const qint64 clickMs = clock.elapsed();
        if (!device.waitUntilIdle(120s)) {
            std::fputs("soak: the device did not catch up with the clicks\n", stderr);
            ok = false;
        }
        std::printf("cycles: %d Play/Stop in %lld ms of clicking, device done after %lld ms\n", amount, clickMs,
                    clock.elapsed());
    } else if (mode == QLatin1String("repeat")) {
        if (!selectFile(*window, "short.mid"))
            return 1;
        window->mnuYes->trigger();
        window->cmbPlay->click();
        settle(1000);
        firstKiB = rssKiB();
        const int firstOpens = opens.load();
        settle(amount * 1000 - 1000);
        const int restarts = opens.load() - firstOpens;
        window->cmbStop->click();
        device.waitUntilIdle(10s);
        window->mnuNo->trigger();
        std::printf("repeat: %d starts of a 50 ms piece in %d s (%.1f per second)\n", opens.load(), amount,
                    double(restarts) / std::max(1, amount - 1));
        if (restarts < amount - 1) {
            std::fputs("soak: the piece did not repeat\n", stderr);
            ok = false;
        }
    } else {
        std::fputs("soak: unknown run\n", stderr);
        return 2;
    }
    const long lastKiB = rssKiB();
    std::printf("memory: %ld KiB after the first, %ld KiB at the end: %+ld KiB\n", firstKiB, lastKiB,
                lastKiB - firstKiB);
    if (lastKiB - firstKiB >= 1024) {
        std::fputs("soak: memory grew by 1 MiB or more\n", stderr);
        ok = false;
    }
    if (window->cmbPlay->isEnabled() != true || device.mode() != ModeStopped) {
        std::fputs("soak: the window is not at rest\n", stderr);
        ok = false;
    }

    if (audioThread) {
        // Whatever still sounds in the synthesiser would be heard here.
        if (!selectFile(*window, "silence.mid"))
            return 1;
        window->cmbPlay->click();
        device.waitUntilIdle(10s);
        audioThread->resetPeak();
        settle(500);
        const float peak = audioThread->peak();
        window->cmbStop->click();
        std::printf("hanging notes: loudest sample in a played silence %g\n", double(peak));
        if (peak >= kAudible) {
            std::fputs("soak: a note hangs\n", stderr);
            ok = false;
        }
    }
    audioThread.reset();
    window.reset();
    return ok ? 0 : 1;
}
