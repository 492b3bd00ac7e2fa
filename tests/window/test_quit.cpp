// SPDX-License-Identifier: MIT
// Quitting while a piece plays ends the program at once and sends nothing
// to the device. Each function runs in a process of its own (see CMake).
#include "app/midi_window.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/scripted_device.h"

#include <QTimer>
#include <QtTest>

using namespace quaverly;

class QuitTest : public QObject {
    Q_OBJECT

    // Starts a piece, runs `quit` from the event loop and checks the loop
    // ends with status 0 with nothing sent after Play, and no tick after it.
    void quitWhilePlaying(const std::function<void(MIDI&)>& quit)
    {
        auto script = std::make_shared<testing::DeviceScript>();
        script->mode = ModePlaying;
        MIDI window(std::make_unique<testing::ScriptedDevice>(script), testing::rootOnly());
        window.showForm();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.cmbPlay->click();
        const auto sentByPlay = script->commands;

        QTimer::singleShot(250, &window, [&] {
            // A stopped device would make the next tick send "Stop".
            script->mode = ModeStopped;
            quit(window);
        });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(!window.isVisible());
        QTest::qWait(300);
        QCOMPARE(script->commands, sentByPlay);
    }

private slots:
    void ctrlQ()
    {
        quitWhilePlaying([](MIDI& window) { QTest::keyClick(window.DirBox, Qt::Key_Q, Qt::ControlModifier); });
    }
    void closeButton()
    {
        quitWhilePlaying([](MIDI& window) { window.close(); });
    }
};

QTEST_MAIN(QuitTest)
#include "test_quit.moc"
