// SPDX-License-Identifier: MIT
#include "app/media_controls/media_controls.h"
#include "app/midi_window.h"
#include "app/piece_preparation.h"
#include "app/notices/desktop_notices.h"
#include "browser/reading/folder_names.h"
#include "browser/reading/shown_folders.h"
#include "playback/device/fluidsynth_device.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// Without a display Qt would abort with a message about platform plugins;
// say plainly what is missing instead.
bool displayAvailable()
{
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The SoundFont the user chose: a `soundfont=` line in
// ~/.config/Quaverly/Quaverly.conf; empty when there is none. Read as bytes,
// as a path is: a name that is not UTF-8 can be chosen too.
std::string chosenSoundFont()
{
    QFile file(QSettings().fileName());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    bool general = true; // before any section, or in [General]
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(64 * 1024).trimmed();
        if (line.startsWith('[')) {
            general = line == "[General]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!general || equals < 0 || line.left(equals).trimmed() != "soundfont")
            continue;
        QByteArray path = line.mid(equals + 1).trimmed();
        if (path.size() >= 2 && path.startsWith('"') && path.endsWith('"'))
            path = path.mid(1, path.size() - 2);
        if (path.startsWith("~/"))
            path = QFile::encodeName(QDir::homePath()) + path.mid(1);
        return path.toStdString();
    }
    return {};
}

// Tells the desktop's notifications why nothing can play, and has the
// media controls look again, since the device's canPlay() has just turned
// false. Called on the device's worker thread.
class PlayerNotices final : public quaverly::Notices {
public:
    explicit PlayerNotices(std::function<void()> deviceChanged) : deviceChanged_(std::move(deviceChanged)) {}
    void tell(const std::string& summary, const std::string& body) override
    {
        desktop_.tell(summary, body);
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, deviceChanged_, Qt::QueuedConnection);
    }

private:
    quaverly::DesktopNotices desktop_;
    std::function<void()> deviceChanged_;
};

} // namespace

int main(int argc, char* argv[])
{
    if (!displayAvailable()) {
        std::fputs("Quaverly needs a graphical desktop: no display was found (DISPLAY and WAYLAND_DISPLAY are not set).\n",
                   stderr);
        return 1;
    }
    // The folder the lists open on is read while the toolkit starts, so
    // that they are filled without waiting for it.
    quaverly::ShownFolders::readAhead(quaverly::folders::currentFolder());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quaverly"));
    QApplication::setApplicationVersion(QStringLiteral(QUAVERLY_VERSION));
    QApplication::setOrganizationName(QStringLiteral("Quaverly"));
    // Lets Wayland desktops match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quaverly.Quaverly"));

    // The desktop's media keys and player widgets, where there is a session
    // bus; without one the program runs as it would anyway.
    std::unique_ptr<quaverly::MediaControls> mediaControls;
    // Why nothing can play, if it comes to that, is told on the desktop.
    auto device = quaverly::makeFluidSynthDevice(chosenSoundFont(), std::make_shared<PlayerNotices>([&mediaControls] {
                                                     if (mediaControls)
                                                         mediaControls->deviceChanged();
                                                 }));
    quaverly::FluidSynthDevice* synth = device.get();
    auto window = std::make_unique<quaverly::MIDI>(std::move(device));
    window->showForm();
    prepareOnSelection(*window, [synth](const std::string& path) { synth->prepare(path); });
    // The SoundFont loads once the window is up, not in competition with it.
    QTimer::singleShot(0, window.get(), [synth] { synth->load(); });
    QTimer::singleShot(0, window.get(), [&mediaControls, &window] {
        mediaControls = quaverly::MediaControls::publish(*window, QDBusConnection::sessionBus());
    });
    const int status = QApplication::exec();
    mediaControls.reset(); // it follows the window, so it goes first
    window.reset();        // the device goes with the window
    return status;
}
