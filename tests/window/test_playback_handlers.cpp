// SPDX-License-Identifier: MIT
// Play, Stop, the end-of-piece watch and the repeat choice, driven through
// the real window against a device whose modes the test chooses.
#include "app/midi_window.h"
#include "app/handlers/playback_handlers.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/midi_writer.h"
#include "tests/support/scripted_device.h"
#include "tests/support/window_driver.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quaverly;
using State = testing::PlaybackState;
using Commands = std::vector<std::string>;

// QFETCH and addColumn carry a column's type through Qt's meta-type system, so the command list
// has to be declared before stateTable() can use it as the "sent" column.
Q_DECLARE_METATYPE(Commands)

namespace {
// What stateTable() does to the window in a row. Play, Stop, Yes and No go through the real
// buttons and menu items, while Tick calls the timer handler directly.
enum class Event { Play, Stop, Tick, Yes, No };
} // namespace
// Has to stand at global scope, which is why the unnamed namespace is closed first.
Q_DECLARE_METATYPE(Event)

class PlaybackHandlersTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // The temporary folder's path in the encoding of file names, used to build the "Open ..."
    // strings that the tests expect.
    std::string folderPath;
    std::unique_ptr<MIDI> window;
    // Shared with the device that the window owns, so a test can change the mode and read the
    // commands after the device has been moved into the window.
    std::shared_ptr<testing::DeviceScript> script;

    // Aborts the program when the buttons and the timer disagree, so each comparison of the state
    // also checks that the three changed together.
    State state() const { return testing::playbackState(*window); }

    // Goes through the button, so it has no effect while Play is disabled: a test must be idle to
    // start a piece.
    void play()
    {
        window->cmbPlay->click();
    }

private slots:
    void initTestCase()
    {
        folderPath = QFile::encodeName(folder.path()).toStdString();
        for (const char* name : {"a.mid", "b.mid"})
            testing::writeFile(folderPath + "/" + name, testing::singleNote());
        // init() creates a window without naming a folder and expects a.mid in its file list, so
        // the current folder has to be set before the first window exists.
        QVERIFY(QDir::setCurrent(folder.path()));
    }

    // Qt Test runs this before each test function and each data row, so all of them start idle,
    // with repeat off, an empty command list and a.mid selected.
    void init()
    {
        script = std::make_shared<testing::DeviceScript>();
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), testing::rootOnly());
        window->showForm();
        QVERIFY(testing::selectFile(*window, "a.mid"));
    }
    void cleanup() { window.reset(); }

    // One row per transition of the playback state table, plus the rows of
    // a device that failed to open (it reports stopped, or something else).
    void stateTable_data()
    {
        // "from" and "repeatFlag" are set up first, "mode" is what the device reports when the
        // event comes, and "sent" holds only the commands that the event itself causes.
        QTest::addColumn<State>("from");
        QTest::addColumn<int>("repeatFlag");
        QTest::addColumn<int>("mode");
        QTest::addColumn<Event>("event");
        QTest::addColumn<Commands>("sent");
        QTest::addColumn<State>("to");
        const std::string a = "Open " + folderPath + "/a.mid";
        QTest::newRow("Idle, Play") << State::Idle << 0 << int(ModeStopped) << Event::Play
                                    << Commands{"Close", a, "Play"} << State::Playing;
        QTest::newRow("Playing, Stop") << State::Playing << 0 << int(ModePlaying) << Event::Stop << Commands{"Stop"}
                                       << State::Idle;
        QTest::newRow("Playing, tick, playing") << State::Playing << 0 << int(ModePlaying) << Event::Tick
                                                << Commands{} << State::Playing;
        // With -1 as the repeat flag, a tick that finds the device stopped sends the same three
        // commands as Play and the window stays Playing. The next row differs only in the flag and
        // ends with Stop.
        QTest::newRow("Playing, tick, stopped, repeat on") << State::Playing << -1 << int(ModeStopped) << Event::Tick
                                                           << Commands{"Close", a, "Play"} << State::Playing;
        QTest::newRow("Playing, tick, stopped, repeat off") << State::Playing << 0 << int(ModeStopped) << Event::Tick
                                                            << Commands{"Stop"} << State::Idle;
        QTest::newRow("Idle, Yes") << State::Idle << 0 << int(ModeStopped) << Event::Yes << Commands{} << State::Idle;
        QTest::newRow("Playing, No") << State::Playing << -1 << int(ModePlaying) << Event::No << Commands{}
                                     << State::Playing;
        // A device that failed to open and reports something other than stopped
        // keeps the window playing until Stop.
        QTest::newRow("failed open, not ready") << State::Playing << 0 << int(ModeNotReady) << Event::Tick
                                                << Commands{} << State::Playing;
        // Repeat is on here, yet nothing is sent: only the stopped mode counts as the end of a
        // piece.
        QTest::newRow("failed open, open mode, repeat on") << State::Playing << -1 << int(ModeOpen) << Event::Tick
                                                           << Commands{} << State::Playing;
    }
    void stateTable()
    {
        QFETCH(State, from);
        QFETCH(int, repeatFlag);
        QFETCH(int, mode);
        QFETCH(Event, event);
        QFETCH(Commands, sent);
        QFETCH(State, to);

        // A new window has the flag at 0, so only -1 needs a step, and it is taken through the
        // menu as a user would.
        if (repeatFlag == -1)
            window->mnuYes->trigger();
        // No event loop runs from here to the event, so Timer1 can't tick by itself in between,
        // even though the script still reports stopped.
        if (from == State::Playing)
            play();
        QCOMPARE(state(), from);
        // Drops the Close, Open and Play of the setup, which would otherwise count as sent by the
        // event.
        script->commands.clear();
        script->mode = mode;

        switch (event) {
        case Event::Play: play(); break;
        case Event::Stop: window->cmbStop->click(); break;
        // Exactly one tick, with no wait for the timer.
        case Event::Tick: Timer1_Timer(*window); break;
        case Event::Yes: window->mnuYes->trigger(); break;
        case Event::No: window->mnuNo->trigger(); break;
        }
        QCOMPARE(script->commands, sent);
        QCOMPARE(state(), to);
    }

    void repeatMenuKeepsOneCheck()
    {
        // Each choice is also made twice in a row, since choosing the checked item again must
        // leave it checked.
        for (QAction* item : {window->mnuYes, window->mnuYes, window->mnuNo, window->mnuNo, window->mnuYes}) {
            item->trigger();
            const bool yes = item == window->mnuYes;
            QCOMPARE(window->RepeatFlag, std::int16_t(yes ? -1 : 0));
            QCOMPARE(window->mnuYes->isChecked(), yes);
            QCOMPARE(window->mnuNo->isChecked(), !yes);
        }
        QVERIFY(script->commands.empty());
    }

    // The timer itself: no tick while idle, and a stopped device is noticed
    // at the first tick after it stopped, whatever the machine's load.
    void timerWatchesTheDevice()
    {
        script->mode = ModePlaying;
        QTest::qWait(250);
        QVERIFY(script->commands.empty());
        play();
        // Long enough for two ticks of the 100 ms timer, which must leave a playing device alone.
        QTest::qWait(250);
        QCOMPARE(state(), State::Playing);
        // The spy is set before the mode changes and no events run between the two lines, so the
        // first tick it counts is the first that can see the device stopped.
        QSignalSpy ticks(window->Timer1, &toolkit::Timer::tick);
        script->mode = ModeStopped;
        QTRY_COMPARE_WITH_TIMEOUT(state(), State::Idle, 10000);
        // Stays at 1 because the tick that sees the stop also disables the timer.
        QCOMPARE(ticks.count(), 1);
        QCOMPARE(script->commands.back(), std::string("Stop"));
        const auto sentSoFar = script->commands.size();
        QTest::qWait(250);
        QCOMPARE(script->commands.size(), sentSoFar);
    }

    // The window names the sequencer as the control's device; under another
    // type nothing reaches the device.
    void commandsGoToTheSequencerOnly()
    {
        window->MMControl.setDeviceType("WaveAudio");
        play();
        QVERIFY(script->commands.empty());
        // Brings the window back to idle so that the next play() finds its button enabled. The
        // exact list below also shows that this Stop never reached the device.
        window->cmbStop->click();
        window->MMControl.setDeviceType("Sequencer");
        play();
        QCOMPARE(script->commands, (Commands{"Close", "Open " + folderPath + "/a.mid", "Play"}));
    }

    void playWithNoFileSelected()
    {
        // Qt keeps the selection and the current item apart, and selectFile() in init() set both,
        // so both are cleared.
        window->FileBox->clearSelection();
        window->FileBox->setCurrentIndex({});
        play();
        // With no file name, the path is just the folder and its slash. It is still opened, and
        // the window still goes to Playing.
        QCOMPARE(window->CurrentFile, folderPath + "/");
        QCOMPARE(script->commands, (Commands{"Close", "Open " + folderPath + "/", "Play"}));
        QCOMPARE(state(), State::Playing);
    }

    // The repeat restarts the file given at Play, not what is selected now,
    // and the choice in force at the end decides.
    void repeatFollowsPlayNotSelection()
    {
        script->mode = ModePlaying;
        play();
        QVERIFY(testing::selectFile(*window, "b.mid"));
        window->mnuYes->trigger();
        script->commands.clear();
        script->mode = ModeStopped;
        // modeOnPlay is not set, so the device still reports stopped after the first restart and
        // the second tick restarts again: two ticks, six commands, all for a.mid although b.mid is
        // selected.
        Timer1_Timer(*window);
        Timer1_Timer(*window);
        const std::string a = "Open " + folderPath + "/a.mid";
        QCOMPARE(script->commands, (Commands{"Close", a, "Play", "Close", a, "Play"}));
        window->mnuNo->trigger();
        Timer1_Timer(*window);
        QCOMPARE(script->commands.back(), std::string("Stop"));
        QCOMPARE(state(), State::Idle);
    }

    void stopWithRepeatOnDoesNotRestart()
    {
        window->mnuYes->trigger();
        play();
        window->cmbStop->click();
        script->commands.clear();
        script->mode = ModeStopped;
        // A timer still running would tick in this time, find the device stopped with repeat on
        // and send Close, Open and Play.
        QTest::qWait(250);
        QVERIFY(script->commands.empty());
    }

    // Stop sends no Close, so the next Play has to close the old piece before it opens the newly
    // selected one.
    void playAfterStopClosesFirst()
    {
        play();
        window->cmbStop->click();
        QVERIFY(testing::selectFile(*window, "b.mid"));
        script->commands.clear();
        play();
        QCOMPARE(script->commands, (Commands{"Close", "Open " + folderPath + "/b.mid", "Play"}));
    }
};

// Creates the application object and runs the private slots. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(PlaybackHandlersTest)
#include "test_playback_handlers.moc"
