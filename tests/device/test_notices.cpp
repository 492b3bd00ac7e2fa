// SPDX-License-Identifier: MIT
// A player that cannot play says why, once: the real device, told through
// the real desktop notices to a stub notification service on a private
// session bus (run under dbus-run-session), and standard error captured.

#include "app/notices/desktop_notices.h"
#include "playback/device/fluidsynth_device.h"
#include "tests/support/midi_writer.h"
#include "tests/support/skips.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace quaverly;
using namespace quaverly::testing;
using namespace std::chrono_literals;

// Records every notification it is sent.
class NotificationStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList bodies;
    QStringList desktopEntries; // each notification's desktop-entry hint

public slots:
    uint Notify(const QString& /*appName*/, uint /*replacesId*/, const QString& /*icon*/, const QString& /*summary*/,
                const QString& body, const QStringList& /*actions*/, const QVariantMap& hints, int /*timeout*/)
    {
        bodies << body;
        desktopEntries << hints.value(QStringLiteral("desktop-entry")).toString();
        return uint(bodies.size());
    }
};

namespace {

// Sends what the process writes to standard error to a file while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const QString& path) : path_(path.toStdString())
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(file), 2);
        std::fclose(file);
    }
    ~CapturedStderr() { restore(); }
    QStringList lines()
    {
        restore();
        std::ifstream in(path_);
        QStringList out;
        for (std::string line; std::getline(in, line);)
            out << QString::fromStdString(line);
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

} // namespace

class TestNotices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void toldOncePerCause_data();
    void toldOncePerCause();

private:
    QTemporaryDir dir_;
    NotificationStub stub_;
    std::string piece_;
};

void TestNotices::initTestCase()
{
    QVERIFY(dir_.isValid());
    if (!QDBusConnection::sessionBus().isConnected())
        SKIP_TEST("no session bus: run under dbus-run-session");
    // The stub has a connection of its own, as a separate service would.
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stub"));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &stub_,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
    piece_ = dir_.filePath(QStringLiteral("piece.mid")).toStdString();
    writeFile(piece_, singleNote(60, 200));
}

// With repeat on, the player sends Close, Open and Play ten times a second
// for as long as nothing plays.
void TestNotices::toldOncePerCause_data()
{
    QTest::addColumn<QString>("soundFont");
    QTest::addColumn<bool>("output");
    QTest::addColumn<QString>("file"); // empty: a good piece
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("notifications");

    const QString timGM = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");
    QTest::newRow("no SoundFont") << QStringLiteral("/nonexistent/GM.sf2") << false << QString()
                                  << QStringLiteral("SoundFont") << 1;
    QTest::newRow("no sound output") << timGM << true << QString() << QStringLiteral("sound output") << 1;
    // The file is the user's matter, not the desktop's: standard error alone.
    QTest::newRow("a file that is gone") << timGM << false << QStringLiteral("/nonexistent/gone.mid")
                                         << QStringLiteral("cannot open") << 0;
}

void TestNotices::toldOncePerCause()
{
    QFETCH(QString, soundFont);
    QFETCH(bool, output);
    QFETCH(QString, file);
    QFETCH(QString, cause);
    QFETCH(int, notifications);
    if (!QFile::exists(soundFont) && cause != QLatin1String("SoundFont"))
        SKIP_TEST("TimGM6mb is not installed (Debian: timgm6mb-soundfont)");
    stub_.bodies.clear();
    stub_.desktopEntries.clear();
    // No sound server to be found, nor any other output.
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir_.filePath(QStringLiteral("no-server")).toUtf8());
    qputenv("JACK_NO_START_SERVER", "1");
    qputenv("ALSA_CONFIG_PATH", dir_.filePath(QStringLiteral("no-alsa.conf")).toUtf8());

    CapturedStderr captured(dir_.filePath(QStringLiteral("stderr-%1.txt").arg(QTest::currentDataTag())));
    {
        FluidSynthOptions options;
        options.audioOutput = output;
        options.soundFonts = {soundFont.toStdString()};
        options.notices = std::make_shared<DesktopNotices>();
        FluidSynthDevice device(options);
        for (int round = 0; round < 50; ++round) {
            device.close();
            device.open(file.isEmpty() ? piece_ : file.toStdString());
            device.play();
            QVERIFY(device.waitUntilIdle(10s));
            QCOMPARE(device.mode(), int(ModeStopped));
            // The device knows it cannot play when the desktop is told so.
            QCOMPARE(device.canPlay(), notifications == 0);
            QTest::qWait(20);
        }
    }
    QTest::qWait(500); // for a second notification, were there one
    const QStringList errors = captured.lines();
    QVERIFY2(errors.size() == 1, qPrintable(errors.join(QLatin1Char('\n'))));
    QVERIFY2(errors[0].contains(cause), qPrintable(errors[0]));
    QCOMPARE(stub_.bodies.size(), notifications);
    if (notifications > 0) {
        QVERIFY2(stub_.bodies[0].contains(cause), qPrintable(stub_.bodies[0]));
        // Servers group and badge the notice under the application.
        QCOMPARE(stub_.desktopEntries[0], QStringLiteral("io.github.quaverly.Quaverly"));
        QVERIFY(errors[0].contains(stub_.bodies[0]));
    }
}

QUAVERLY_TEST_GUILESS_MAIN(TestNotices)
#include "test_notices.moc"
