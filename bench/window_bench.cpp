// SPDX-License-Identifier: MIT
// The player window with the device the program uses, driven line by line
// from standard input so that a benchmark runner can time it from outside:
//   window_bench FILE        (run in the folder that holds FILE)
// Commands: "loaded" (waits for the synthesiser), "play", "stop",
// "repeat on", "repeat off", "quit". Events go to standard output as
// "<name> <CLOCK_MONOTONIC seconds>": main, app, built, shown (the stages
// of start-up), ready, loaded, play, stop, play_enabled, play_disabled. Nothing here ticks while the window rests,
// so the process's CPU and wakeups at rest are the player's own.
#include "app/midi_window.h"
#include "app/piece_preparation.h"
#include "playback/device/fluidsynth_device.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void say(const char* event, double when = now())
{
    std::printf("%s %.6f\n", event, when);
    std::fflush(stdout);
}

// Reports the Play button's enabled changes the moment they happen.
class PlayWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange)
            say(static_cast<QWidget*>(watched)->isEnabled() ? "play_enabled" : "play_disabled");
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: window_bench FILE (from the folder that holds it)\n", stderr);
        return 2;
    }
    say("main");
    QApplication app(argc, argv);
    say("app");
    const QString wanted = QString::fromLocal8Bit(argv[1]);

    // Built and started as the program's main() does.
    auto device = quaverly::makeFluidSynthDevice();
    quaverly::FluidSynthDevice* fluid = device.get();
    quaverly::MIDI window(std::move(device));
    say("built");
    window.showForm();
    quaverly::prepareOnSelection(window, [fluid](const std::string& path) { fluid->prepare(path); });
    say("shown");
    QTimer::singleShot(0, &window, [fluid] { fluid->load(); });

    // Select the piece as a click on its row would.
    QAbstractItemModel* rows = window.FileBox->model();
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QModelIndex index = rows->index(row, 0);
        if (index.data().toString() == wanted)
            window.FileBox->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    }
    if (window.FileBox->fileName().empty()) {
        std::fprintf(stderr, "window_bench: %s is not in the file list\n", argv[1]);
        return 2;
    }

    PlayWatch watch;
    window.cmbPlay->installEventFilter(&watch);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "loaded") {
                fluid->waitUntilIdle(std::chrono::seconds(60));
                say("loaded");
            } else if (line == "play") {
                say("play");
                window.cmbPlay->click();
            } else if (line == "stop") {
                say("stop");
                window.cmbStop->click();
            } else if (line == "repeat on") {
                window.mnuYes->trigger();
            } else if (line == "repeat off") {
                window.mnuNo->trigger();
            } else if (line == "quit") {
                QApplication::quit();
            }
        }
    });
    say("ready");
    return QApplication::exec();
}
