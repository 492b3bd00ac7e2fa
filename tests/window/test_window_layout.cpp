// SPDX-License-Identifier: MIT
// The window as it opens: caption, layout in twips, control states, menus,
// tab order and focus.
#include "app/midi_window.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/scripted_device.h"
#include "tests/support/window_layout.h"

#include <QApplication>
#include <QMenuBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace quaverly;

// Checks a freshly opened window in each test: init() builds a new one for each function and data
// row, so focus or state left by one test can't reach the next.
class WindowLayoutTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MIDI> window;
    // Kept by the test as well as the device, to prove that opening the window and pressing keys
    // in it send no commands.
    std::shared_ptr<testing::DeviceScript> script;
    QTemporaryDir folder;

    double twips(int pixels) const { return pixels * toolkit::twipsPerPixel(window.get()); }

private slots:
    void init()
    {
        QVERIFY(QDir::setCurrent(folder.path()));
        script = std::make_shared<testing::DeviceScript>();
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), testing::rootOnly());
        window->showForm();
        // Runs the event loop until the window system shows the window, so that geometry,
        // visibility and focus are read from a window really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup() { window.reset(); }

    // Fills one row per control, so a misplaced control is reported by its name.
    void controlGeometry_data()
    {
        testing::addControlTwipsRows();
    }
    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, twipsRect);
        QWidget* control = testing::controlNamed(*window, name);
        // Taken from the window, so the test holds at any scale. At 12 twips per pixel, a width of
        // 1815 twips is 151.25 pixels. The control gets 151, which is 1812 twips, and the
        // difference of 3 is within the allowed 6.
        const double pixel = toolkit::twipsPerPixel(window.get());
        const QRect g = control->geometry();
        // Each edge within half a pixel of its twips position.
        QVERIFY(std::abs(g.x() * pixel - twipsRect.x()) <= pixel / 2);
        QVERIFY(std::abs(g.y() * pixel - twipsRect.y()) <= pixel / 2);
        QVERIFY(std::abs(g.width() * pixel - twipsRect.width()) <= pixel / 2);
        QVERIFY(std::abs(g.height() * pixel - twipsRect.height()) <= pixel / 2);
        // geometry() is relative to the parent, so the positions above only mean something if that
        // parent is the central widget, which leaves out the menu bar.
        QCOMPARE(control->parentWidget(), window->centralWidget());
        QVERIFY(control->isVisible());
    }

    void startState()
    {
        QCOMPARE(window->windowTitle(), QStringLiteral("Quaverly"));
        QVERIFY(!window->windowIcon().isNull());
        QCOMPARE(window->windowIcon().pixmap(32, 32).toImage().pixelColor(0, 0), QColor(Qt::white));

        // Client area: 3735 x 2280 twips, fixed.
        const QSize client = window->centralWidget()->size();
        // At 15 twips per pixel this is 249 x 152 pixels. The width is where FileBox and Stop end:
        // 1920 + 1815 and 2400 + 1335 both give 3735.
        QCOMPARE(client, QSize(toolkit::twipsToPixels(3735, window.get()), toolkit::twipsToPixels(2280, window.get())));
        // Equal limits are what keep the user from resizing the window.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

        // Idle, repeat off.
        QVERIFY(window->cmbPlay->isEnabled());
        QVERIFY(!window->cmbStop->isEnabled());
        QVERIFY(!window->Timer1->enabled());
        // The waits of 250 ms in the playback tests rely on this interval to span two ticks.
        QCOMPARE(window->Timer1->interval(), 100);
        // 0 goes with the checked No item, as -1 goes with Yes.
        QCOMPARE(window->RepeatFlag, std::int16_t{0});
        QVERIFY(window->CurrentFile.empty());
        QVERIFY(window->mnuNo->isChecked());
        QVERIFY(!window->mnuYes->isChecked());
        QVERIFY(script->commands.empty()); // nothing goes to the device before Play

        // Neither button is a default button; both bold 8.25 pt.
        for (auto* button : {window->cmbPlay, window->cmbStop}) {
            // Two separate properties of a push button: an auto-default button can become the
            // default one when it takes the focus in a dialog, so both must be off.
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
            QCOMPARE(button->font().pointSizeF(), 8.25);
            QCOMPARE(button->font().weight(), QFont::Bold);
        }
        QCOMPARE(window->cmbPlay->text(), QStringLiteral("Play"));
        QCOMPARE(window->cmbStop->text(), QStringLiteral("Stop"));
    }

    // The load step centres the outer size known before the window is shown;
    // a frame the window system adds later may shift it by that frame.
    void centredOnScreen()
    {
        const QRect screen = window->screen()->geometry();
        const QRect frame = window->frameGeometry();
        // Half of what the frame adds in width, plus one pixel for rounding. A client width of 249
        // in a frame of 257 gives 8 / 2 + 1 = 5.
        const int slack = (frame.width() - window->geometry().width()) / 2 + 1;
        QVERIFY(std::abs(frame.center().x() - screen.center().x()) <= slack);
        // A title bar adds height on one side only, so the whole height of the frame's borders is
        // allowed on top of the slack.
        QVERIFY(std::abs(frame.center().y() - screen.center().y()) <= slack + frame.height() - window->geometry().height());
    }

    void menus()
    {
        const QList<QAction*> bar = window->menuBar()->actions();
        QCOMPARE(bar.size(), 2);
        QCOMPARE(bar[0]->text(), QStringLiteral("&File"));
        QCOMPARE(bar[1]->text(), QStringLiteral("&Options"));
        // The whole list is compared, so an added, missing or reordered item fails the test.
        QCOMPARE(window->mnuFile->actions(), QList<QAction*>{window->mnuQuit});
        QCOMPARE(window->mnuQuit->text(), QStringLiteral("Quit"));
        QCOMPARE(window->mnuQuit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        // A submenu appears in its parent's list as its menuAction(), not as the menu itself.
        QCOMPARE(window->mnuOptions->actions(), QList<QAction*>{window->mnuRepeat->menuAction()});
        QCOMPARE(window->mnuRepeat->title(), QStringLiteral("Repeat"));
        QCOMPARE(window->mnuRepeat->actions(), (QList<QAction*>{window->mnuYes, window->mnuNo}));
        QCOMPARE(window->mnuYes->text(), QStringLiteral("Yes"));
        QCOMPARE(window->mnuNo->text(), QStringLiteral("No"));
    }

    void tabOrderSkipsDisabledButton()
    {
        // Keyboard focus is only reported for the active window, so activation has to be complete
        // before focusWidget() is read.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window->DriveBox));
        // Stop is left out because it is disabled while idle. The last step goes from Play back to
        // DriveBox, which shows that the order is a closed ring.
        const QList<QWidget*> expected{window->DirBox, window->FileBox, window->cmbPlay, window->DriveBox};
        for (QWidget* next : expected) {
            // Sent to whichever widget has the focus now, as each Tab moves it on.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    void enterClicksNoButton()
    {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // The casts give the two different widget types one common type for the list.
        for (QWidget* control : {static_cast<QWidget*>(window->DriveBox), static_cast<QWidget*>(window->FileBox)}) {
            control->setFocus();
            QTest::keyClick(control, Qt::Key_Return);
            QTest::keyClick(control, Qt::Key_Escape);
        }
        QVERIFY(script->commands.empty());
        // A click on Play would have disabled it and sent commands, so these two checks together
        // show that neither key reached the button.
        QVERIFY(window->cmbPlay->isEnabled());
    }
};

QTEST_MAIN(WindowLayoutTest)
#include "test_window_layout.moc"
