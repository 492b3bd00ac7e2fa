// SPDX-License-Identifier: MIT
// The desktop's media controls, driven over a private session bus as a
// desktop would: the real window (offscreen) against a scripted device, the
// calls and property reads made from a connection of their own, the way the
// panel's player widget makes them.
#include "app/media_controls/media_controls.h"
#include "app/midi_window.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/midi_writer.h"
#include "tests/support/skips.h"
#include "tests/support/scripted_device.h"
#include "tests/support/window_driver.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <filesystem>

using namespace quaverly;
using State = testing::PlaybackState;
using Commands = std::vector<std::string>;

Q_DECLARE_METATYPE(Commands)

namespace {
enum class Start { Idle, Playing, NothingSelected };

const QString service = QStringLiteral("org.mpris.MediaPlayer2.quaverly");
const QString path = QStringLiteral("/org/mpris/MediaPlayer2");
const QString root = QStringLiteral("org.mpris.MediaPlayer2");
const QString player = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

// A value as it came over the bus: nested maps arrive still marshalled.
QVariant unwrap(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value;
}

// One PropertiesChanged, as sorted "name=value" words; Metadata shows the
// title of the piece it describes.
QString describe(const QVariantMap& changed)
{
    QStringList words;
    for (auto it = changed.begin(); it != changed.end(); ++it) {
        const QVariant value = unwrap(it.value());
        if (it.key() == QLatin1String("Metadata"))
            words << QStringLiteral("Metadata=%1")
                         .arg(value.toMap().isEmpty() ? QStringLiteral("none") : value.toMap().value("xesam:title").toString());
        else
            words << QStringLiteral("%1=%2").arg(it.key(), value.toString());
    }
    words.sort();
    return words.join(' ');
}
} // namespace
Q_DECLARE_METATYPE(Start)

class MediaControlsTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    std::string folderPath;
    std::unique_ptr<MIDI> window;
    std::shared_ptr<testing::DeviceScript> script;
    std::unique_ptr<MediaControls> controls;
    // The desktop's side: a bus connection apart from the player's.
    QDBusConnection desktop = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop"));
    QStringList changes;

    State state() const { return testing::playbackState(*window); }

    // Waits for the answer while the window goes on handling its events, as
    // the player must to answer at all.
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        return desktop.call(message, QDBus::BlockWithGui);
    }

    QVariant get(const QString& interface, const QString& name)
    {
        const QDBusMessage reply = call(properties, QStringLiteral("Get"), {interface, name});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return unwrap(reply.arguments().first().value<QDBusVariant>().variant());
    }

    QDBusMessage trySet(const QString& interface, const QString& name, const QVariant& value)
    {
        return call(properties, QStringLiteral("Set"), {interface, name, QVariant::fromValue(QDBusVariant(value))});
    }

    void set(const QString& interface, const QString& name, const QVariant& value)
    {
        const QDBusMessage reply = trySet(interface, name, value);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }

    // Runs a bus call named in a table: a method, or "Property=value".
    void busCall(const QString& what)
    {
        const qsizetype equals = what.indexOf('=');
        if (equals > 0) {
            set(player, what.left(equals), what.mid(equals + 1));
            return;
        }
        QVariantList arguments;
        if (what == QLatin1String("Seek"))
            arguments << qlonglong(1'000'000);
        else if (what == QLatin1String("SetPosition"))
            arguments << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/io/github/quaverly/Quaverly/track/1")))
                      << qlonglong(0);
        else if (what == QLatin1String("OpenUri"))
            arguments << QStringLiteral("file:///tmp/b.mid");
        const QDBusMessage reply = call(player, what, arguments);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }

    // Everything the player sent before answering one more call has arrived.
    void settle()
    {
        get(player, QStringLiteral("PlaybackStatus"));
        QCoreApplication::processEvents();
    }

    // The device is asked for its mode on the window's next tick: a start is
    // told once it has been, and a few ticks more show that nothing follows.
    void settleTicks()
    {
        QTest::qWait(350);
        settle();
    }

    // Play clicked, and the device found playing.
    void startPlaying()
    {
        window->cmbPlay->click();
        QTRY_COMPARE(controls->playbackStatus(), QStringLiteral("Playing"));
        settle();
    }

private slots:
    // The signal's connection takes a slot signature: QtDBus knows no other.
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
    {
        QCOMPARE(interface, player);
        QVERIFY(invalidated.isEmpty());
        changes << describe(changed);
    }

    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected() || !desktop.isConnected())
            SKIP_TEST("no session bus: run under dbus-run-session");
        folderPath = QFile::encodeName(folder.path()).toStdString();
        for (const char* name : {"a.mid", "b\xff c.mid", "e\u202Evil.mid"})
            testing::writeFile(folderPath + "/" + name, testing::singleNote());
        QVERIFY(QDir::setCurrent(folder.path()));
        QVERIFY(desktop.connect(service, path, properties, QStringLiteral("PropertiesChanged"), this,
                                SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    }

    void cleanupTestCase()
    {
        // Qt cannot name the file whose name is not UTF-8, so it cannot remove it.
        std::filesystem::remove_all(folderPath);
    }

    void init()
    {
        controls.reset(); // if a test stopped half-way
        script = std::make_shared<testing::DeviceScript>();
        script->mode = ModePlaying;
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), testing::rootOnly());
        window->showForm();
        QVERIFY(testing::selectFile(*window, "a.mid"));
        controls = MediaControls::publish(*window, QDBusConnection::sessionBus());
        QVERIFY(controls);
        QTRY_COMPARE(controls->busName(), service);
        settle();
        changes.clear();
    }

    void cleanup()
    {
        controls.reset();
        window.reset();
        QTRY_VERIFY(!desktop.interface()->isServiceRegistered(service));
    }

    // Each row: the window's state, then one or more calls from the desktop;
    // then the window's state, what the device was told, what the desktop
    // reads back and the changes it was told of.
    void busCalls_data()
    {
        QTest::addColumn<Start>("start");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<Commands>("sent");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("loop");
        QTest::addColumn<bool>("canPlay");
        QTest::addColumn<QStringList>("told");

        const Commands playA{"Close", "Open " + folderPath + "/a.mid", "Play"};
        const QString started = QStringLiteral("Metadata=a PlaybackStatus=Playing");
        const QString stopped = QStringLiteral("Metadata=a PlaybackStatus=Stopped");

        QTest::newRow("Play") << Start::Idle << QStringList{"Play"} << State::Playing << false << playA << "Playing"
                              << "None" << true << QStringList{started};
        QTest::newRow("Play while playing") << Start::Playing << QStringList{"Play"} << State::Playing << false
                                            << Commands{} << "Playing" << "None" << true << QStringList{};
        // The desktop was told it cannot play: nothing happens.
        QTest::newRow("Play, nothing selected") << Start::NothingSelected << QStringList{"Play"} << State::Idle << false
                                                << Commands{} << "Stopped" << "None" << false << QStringList{};
        QTest::newRow("PlayPause twice") << Start::Idle << QStringList{"PlayPause", "PlayPause"} << State::Idle << false
                                         << (Commands{playA[0], playA[1], playA[2], "Stop"}) << "Stopped" << "None"
                                         << true << QStringList{started, stopped};
        QTest::newRow("PlayPause, nothing selected") << Start::NothingSelected << QStringList{"PlayPause"}
                                                     << State::Idle << false << Commands{} << "Stopped" << "None"
                                                     << false << QStringList{};
        QTest::newRow("Pause while playing") << Start::Playing << QStringList{"Pause"} << State::Idle << false
                                             << Commands{"Stop"} << "Stopped" << "None" << true
                                             << QStringList{stopped};
        QTest::newRow("Pause while idle") << Start::Idle << QStringList{"Pause"} << State::Idle << false << Commands{}
                                          << "Stopped" << "None" << true << QStringList{};
        QTest::newRow("Stop while playing") << Start::Playing << QStringList{"Stop"} << State::Idle << false
                                            << Commands{"Stop"} << "Stopped" << "None" << true << QStringList{stopped};
        QTest::newRow("Stop while idle") << Start::Idle << QStringList{"Stop"} << State::Idle << false << Commands{}
                                         << "Stopped" << "None" << true << QStringList{};
        QTest::newRow("LoopStatus Track") << Start::Playing << QStringList{"LoopStatus=Track"} << State::Playing << true
                                          << Commands{} << "Playing" << "Track" << true
                                          << QStringList{"LoopStatus=Track"};
        QTest::newRow("LoopStatus Track, then None")
            << Start::Idle << QStringList{"LoopStatus=Track", "LoopStatus=None"} << State::Idle << false << Commands{}
            << "Stopped" << "None" << true << QStringList{"LoopStatus=Track", "LoopStatus=None"};
        // A playlist of one piece repeats as the piece does.
        QTest::newRow("LoopStatus Playlist") << Start::Idle << QStringList{"LoopStatus=Playlist"} << State::Idle << true
                                             << Commands{} << "Stopped" << "Track" << true
                                             << QStringList{"LoopStatus=Track"};
        QTest::newRow("no pause, seek or other piece")
            << Start::Playing << QStringList{"Next", "Previous", "Seek", "SetPosition", "OpenUri"} << State::Playing
            << false << Commands{} << "Playing" << "None" << true << QStringList{};
    }
    void busCalls()
    {
        QFETCH(Start, start);
        QFETCH(QStringList, calls);
        QFETCH(State, state);
        QFETCH(bool, repeat);
        QFETCH(Commands, sent);
        QFETCH(QString, status);
        QFETCH(QString, loop);
        QFETCH(bool, canPlay);
        QFETCH(QStringList, told);

        if (start == Start::Playing)
            startPlaying();
        if (start == Start::NothingSelected) {
            window->FileBox->clearSelection();
            window->FileBox->setCurrentIndex({});
        }
        settle();
        script->commands.clear();
        changes.clear();

        for (const QString& what : calls) {
            busCall(what);
            settleTicks();
        }
        QCOMPARE(changes, told);
        QCOMPARE(this->state(), state);
        QCOMPARE(window->RepeatFlag, std::int16_t(repeat ? -1 : 0));
        QCOMPARE(window->mnuYes->isChecked(), repeat);
        QCOMPARE(window->mnuNo->isChecked(), !repeat);
        QCOMPARE(script->commands, sent);
        QCOMPARE(get(player, QStringLiteral("PlaybackStatus")).toString(), status);
        QCOMPARE(get(player, QStringLiteral("LoopStatus")).toString(), loop);
        QCOMPARE(get(player, QStringLiteral("CanPlay")).toBool(), canPlay);
        // At rest the desktop sees the selected piece, as Play would play it.
        QCOMPARE(get(player, QStringLiteral("Metadata")).toMap().value("xesam:title").toString(),
                 start == Start::NothingSelected ? QString() : QStringLiteral("a"));
    }

    // A LoopStatus that MPRIS does not name, or of another type, changes
    // nothing. (QtDBus answers a property's write itself, so the caller is
    // not told it was refused.)
    void invalidLoopStatus_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("unknown word") << QVariant(QStringLiteral("Sometimes"));
        QTest::newRow("lower case") << QVariant(QStringLiteral("track"));
        QTest::newRow("empty") << QVariant(QString());
        QTest::newRow("a number") << QVariant(3);
        QTest::newRow("a boolean") << QVariant(true);
    }
    void invalidLoopStatus()
    {
        QFETCH(QVariant, value);
        trySet(player, QStringLiteral("LoopStatus"), value);
        settle();
        QCOMPARE(window->RepeatFlag, std::int16_t(0));
        QVERIFY(window->mnuNo->isChecked());
        QCOMPARE(get(player, QStringLiteral("LoopStatus")).toString(), QStringLiteral("None"));
        QCOMPARE(changes, QStringList{});
    }

    // The window's own doings reach the desktop too: a click, the end of a
    // piece, a repeat, the menu and the file list; and only what the device
    // does is told as playing.
    void windowChangesAreTold()
    {
        window->cmbPlay->click();
        QTRY_COMPARE(changes, QStringList{"Metadata=a PlaybackStatus=Playing"});
        const auto firstTrack = get(player, QStringLiteral("Metadata")).toMap().value("mpris:trackid");

        window->mnuYes->trigger();
        QTRY_COMPARE(changes.size(), 2);
        QCOMPARE(changes.last(), QStringLiteral("LoopStatus=Track"));

        // At the end of the piece the repeat starts it again, and it plays:
        // one new track for the desktop, still playing.
        changes.clear();
        script->modeOnPlay = ModePlaying;
        script->mode = ModeStopped;
        QTRY_COMPARE(changes, QStringList{"Metadata=a"});
        settleTicks();
        QCOMPARE(changes, QStringList{"Metadata=a"});
        const auto secondTrack = get(player, QStringLiteral("Metadata")).toMap().value("mpris:trackid");
        QVERIFY(secondTrack != firstTrack);

        // A repeat that does not start: the window restarts the piece on
        // every tick, the desktop is told once that nothing plays.
        changes.clear();
        script->modeOnPlay.reset();
        script->mode = ModeStopped;
        QTRY_COMPARE(changes, QStringList{"Metadata=a PlaybackStatus=Stopped"});
        const auto restarts = std::count(script->commands.begin(), script->commands.end(), "Play");
        QTest::qWait(1000);
        settle();
        QVERIFY(std::count(script->commands.begin(), script->commands.end(), "Play") >= restarts + 5);
        QCOMPARE(state(), State::Playing);
        QCOMPARE(changes, QStringList{"Metadata=a PlaybackStatus=Stopped"});

        // A restart still under way reads as playing; the desktop waits for
        // the device's own answer, here that nothing plays.
        script->settled = false;
        script->mode = ModePlaying;
        settleTicks();
        script->settled = true;
        script->mode = ModeStopped;
        settleTicks();
        QCOMPARE(changes, QStringList{"Metadata=a PlaybackStatus=Stopped"});

        // Once the device plays again, that is a new track.
        script->mode = ModePlaying;
        QTRY_COMPARE(changes.size(), 2);
        QCOMPARE(changes.last(), QStringLiteral("Metadata=a PlaybackStatus=Playing"));
        QVERIFY(get(player, QStringLiteral("Metadata")).toMap().value("mpris:trackid") != secondTrack);

        // With repeat off the end of the piece brings the window to rest.
        window->mnuNo->trigger();
        settle(); // told apart from the stop that follows
        script->mode = ModeStopped;
        QTRY_COMPARE(state(), State::Idle);
        settle();
        QCOMPARE(changes.mid(changes.size() - 2),
                 (QStringList{"LoopStatus=None", "Metadata=a PlaybackStatus=Stopped"}));

        changes.clear();
        window->FileBox->clearSelection();
        QTRY_COMPARE(changes, QStringList{"CanPlay=false Metadata=none"});
        QVERIFY(testing::selectFile(*window, "a.mid"));
        QTRY_COMPARE(changes, (QStringList{"CanPlay=false Metadata=none", "CanPlay=true Metadata=a"}));
    }

    // A device that cannot play (no synthesiser, no instruments, no output):
    // the desktop cannot play either, and with repeat on the restarts on
    // every tick are not told at all.
    void nothingCanPlay()
    {
        script->canPlay = false;
        script->mode = ModeStopped;
        // The device says so when it finds out, outside any command.
        controls->deviceChanged();
        QTRY_COMPARE(changes, QStringList{"CanPlay=false"});
        window->mnuYes->trigger();
        QTRY_COMPARE(changes, (QStringList{"CanPlay=false", "LoopStatus=Track"}));
        QVERIFY(testing::selectFile(*window, QString::fromUtf8("b\xff c.mid")));
        QTRY_COMPARE(changes, (QStringList{"CanPlay=false", "LoopStatus=Track", "Metadata=b\uFFFD c"}));

        changes.clear();
        window->cmbPlay->click();
        QTest::qWait(2000);
        settle();
        QVERIFY(std::count(script->commands.begin(), script->commands.end(), "Play") >= 10);
        QCOMPARE(state(), State::Playing);
        QCOMPARE(changes, QStringList{});
        QCOMPARE(get(player, QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Stopped"));
        QCOMPARE(get(player, QStringLiteral("CanPlay")).toBool(), false);
    }

    // At rest the desktop shows the piece that Play would play, its name
    // shown as the file list shows it, and its length once the device knows.
    void metadataAtRest()
    {
        QVariantMap metadata = get(player, QStringLiteral("Metadata")).toMap();
        QCOMPARE(metadata.value("xesam:title").toString(), QStringLiteral("a"));
        QCOMPARE(metadata.value("xesam:url").toString(),
                 "file://" + QString::fromLatin1(QByteArray::fromStdString(folderPath).toPercentEncoding("/")) + "/a.mid");
        QCOMPARE(metadata.value("mpris:trackid").metaType(), QMetaType::fromType<QDBusObjectPath>());
        QVERIFY(!metadata.contains("mpris:length"));

        // A name that would turn the desktop's text around shows the mark's code.
        QVERIFY(testing::selectFile(*window, QStringLiteral(u"e\\u202Evil.mid")));
        QTRY_COMPARE(changes.size(), 1);
        metadata = get(player, QStringLiteral("Metadata")).toMap();
        QCOMPARE(metadata.value("xesam:title").toString(), QStringLiteral(u"e\\u202Evil"));
        QVERIFY(!metadata.value("xesam:title").toString().contains(QChar(0x202E)));
        QVERIFY(metadata.value("xesam:url").toString().endsWith("/e%E2%80%AEvil.mid"));

        // Played once, the piece's length is known at rest too, while it is
        // the one selected.
        QVERIFY(testing::selectFile(*window, "a.mid"));
        script->length = std::chrono::milliseconds(2500);
        startPlaying();
        window->cmbStop->click();
        settle();
        metadata = get(player, QStringLiteral("Metadata")).toMap();
        QCOMPARE(metadata.value("xesam:title").toString(), QStringLiteral("a"));
        QCOMPARE(metadata.value("mpris:length").toLongLong(), 2'500'000);
        QVERIFY(testing::selectFile(*window, QString::fromUtf8("b\xff c.mid")));
        settle();
        QVERIFY(!get(player, QStringLiteral("Metadata")).toMap().contains("mpris:length"));
    }

    void metadataOfThePlayingPiece()
    {
        QVERIFY(testing::selectFile(*window, QString::fromUtf8("b\xff c.mid")));
        busCall(QStringLiteral("Play"));
        QTRY_COMPARE(controls->playbackStatus(), QStringLiteral("Playing"));
        QVariantMap metadata = get(player, QStringLiteral("Metadata")).toMap();
        QCOMPARE(metadata.value("xesam:title").toString(), QStringLiteral(u"b\uFFFD c"));
        QCOMPARE(metadata.value("xesam:url").toString(),
                 "file://" + QString::fromLatin1(QByteArray::fromStdString(folderPath).toPercentEncoding("/"))
                     + "/b%FF%20c.mid");
        QCOMPARE(metadata.value("mpris:trackid").metaType(), QMetaType::fromType<QDBusObjectPath>());
        QVERIFY(metadata.value("mpris:trackid").value<QDBusObjectPath>().path().startsWith("/io/github/quaverly/"));
        QVERIFY(!metadata.contains("mpris:length"));
        const qlonglong position = get(player, QStringLiteral("Position")).toLongLong();
        QVERIFY(position >= 0 && position < 60'000'000);

        // The device learns the length once it has read the piece; the next
        // tick tells the desktop.
        changes.clear();
        script->length = std::chrono::milliseconds(2500);
        QTRY_COMPARE(changes, QStringList{"Metadata=b\uFFFD c"});
        metadata = get(player, QStringLiteral("Metadata")).toMap();
        QCOMPARE(metadata.value("mpris:length").metaType(), QMetaType::fromType<qlonglong>());
        QCOMPARE(metadata.value("mpris:length").toLongLong(), 2'500'000);
        QVERIFY(get(player, QStringLiteral("Position")).toLongLong() <= 2'500'000);
    }

    // The desktop's volume slider and the mixer move the same volume.
    void volumeFollowsTheMixer()
    {
        QCOMPARE(get(player, QStringLiteral("Volume")).toDouble(), 1.0);
        set(player, QStringLiteral("Volume"), 0.5);
        QCOMPARE(script->volumesAsked, std::vector<double>{0.5});
        QTRY_COMPARE(changes, QStringList{"Volume=0.5"});
        QCOMPARE(get(player, QStringLiteral("Volume")).toDouble(), 0.5);
        // MPRIS takes a negative volume for silence.
        set(player, QStringLiteral("Volume"), -0.25);
        QCOMPARE(script->volumesAsked, (std::vector<double>{0.5, 0.0}));
        QTRY_COMPARE(changes, (QStringList{"Volume=0.5", "Volume=0"}));
        // The mixer moves it: the desktop is told.
        script->mixerSets(0.8);
        QTRY_COMPARE(changes, (QStringList{"Volume=0.5", "Volume=0", "Volume=0.8"}));
        QCOMPARE(get(player, QStringLiteral("Volume")).toDouble(), 0.8);
    }

    void whoThePlayerIs()
    {
        const QDBusMessage reply = call(properties, QStringLiteral("GetAll"), {root});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        const QVariantMap all = qdbus_cast<QVariantMap>(reply.arguments().first().value<QDBusArgument>());
        QCOMPARE(all.value("Identity").toString(), QStringLiteral("Quaverly"));
        QCOMPARE(all.value("DesktopEntry").toString(), QStringLiteral("io.github.quaverly.Quaverly"));
        QCOMPARE(all.value("CanQuit").toBool(), true);
        QCOMPARE(all.value("CanRaise").toBool(), true);
        QCOMPARE(all.value("HasTrackList").toBool(), false);
        QCOMPARE(qdbus_cast<QStringList>(all.value("SupportedUriSchemes")), QStringList{});
        QCOMPARE(qdbus_cast<QStringList>(all.value("SupportedMimeTypes")), QStringList{});
        for (const char* name : {"CanGoNext", "CanGoPrevious", "CanPause", "CanSeek"})
            QCOMPARE(get(player, QString::fromLatin1(name)).toBool(), false);
        QCOMPARE(get(player, QStringLiteral("CanControl")).toBool(), true);
        QCOMPARE(get(player, QStringLiteral("Rate")).toDouble(), 1.0);
    }

    void raiseRestoresTheWindow()
    {
        window->showMinimized();
        QTRY_VERIFY(window->isMinimized());
        QCOMPARE(call(root, QStringLiteral("Raise")).type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY(!window->isMinimized());
        QVERIFY(window->isVisible());
    }

    // A second player on the same bus takes a name of its own.
    void secondInstance()
    {
        QDBusConnection secondBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
        MIDI second(std::make_unique<testing::ScriptedDevice>(script), testing::rootOnly());
        {
            auto secondControls = MediaControls::publish(second, secondBus);
            QVERIFY(secondControls);
            QTRY_VERIFY(!secondControls->busName().isEmpty());
            QCOMPARE(secondControls->busName(), QStringLiteral("%1.instance%2").arg(service).arg(QCoreApplication::applicationPid()));
            QCOMPARE(controls->busName(), service);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("second"));
    }

    void noBusNoControls()
    {
        const QDBusConnection none =
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
        QVERIFY(!MediaControls::publish(*window, none));
        QDBusConnection::disconnectFromBus(QStringLiteral("none"));
    }

    // Quit does what File > Quit does: the program ends at once and sends
    // nothing to the device. Run alone (see CMake): it ends the event loop.
    void quit()
    {
        if (!QCoreApplication::arguments().contains(QStringLiteral("quit")))
            QSKIP("run on its own");
        startPlaying();
        const auto sentByPlay = script->commands;
        QTimer::singleShot(0, this, [this] {
            QDBusMessage message = QDBusMessage::createMethodCall(service, path, root, QStringLiteral("Quit"));
            desktop.asyncCall(message);
        });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!window->isVisible());
        QCOMPARE(script->commands, sentByPlay);
    }
};

QUAVERLY_TEST_MAIN(MediaControlsTest)
#include "test_media_controls.moc"
