// SPDX-License-Identifier: MIT
// What a screen reader hears: every control and menu item of the window,
// reached through Qt's accessibility interface from the window down, has a
// name and a role, and reports its enabled and checked states.
#include "app/midi_window.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/scripted_device.h"

#include <QAccessible>
#include <QApplication>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace quaverly;

namespace {

// Depth-first search of the accessible tree below `root`.
QAccessibleInterface* findInTree(QAccessibleInterface* root, const std::function<bool(QAccessibleInterface*)>& match)
{
    // The recursion hands child(i) straight in, so this test also covers a null child. The
    // predicate is therefore called only on a real interface and may dereference it freely.
    if (!root)
        return nullptr;
    if (match(root))
        return root;
    // The node itself is tested before its children, so an outer match wins over one nested inside
    // it.
    for (int i = 0; i < root->childCount(); ++i) {
        if (QAccessibleInterface* found = findInTree(root->child(i), match))
            return found;
    }
    return nullptr;
}

// Looks at direct children only, unlike findInTree. A null parent ends the loop before it starts
// and gives nullptr, so callers can pass a query result in unchecked and test just the final
// pointer.
QAccessibleInterface* childNamed(QAccessibleInterface* parent, const QString& name)
{
    for (int i = 0; parent && i < parent->childCount(); ++i) {
        QAccessibleInterface* child = parent->child(i);
        if (child && child->text(QAccessible::Name) == name)
            return child;
    }
    return nullptr;
}

QStringList childNames(QAccessibleInterface* parent)
{
    QStringList names;
    // A null child keeps its place in the list as "<null>", so a gap shows up in the failed
    // comparison with its position instead of crashing the test.
    for (int i = 0; parent && i < parent->childCount(); ++i)
        names << (parent->child(i) ? parent->child(i)->text(QAccessible::Name) : QStringLiteral("<null>"));
    return names;
}

} // namespace

// Every test function, and every data row of one, gets a window of its own from init and loses it
// in cleanup. A piece started or a Repeat choice made in one test can't alter the start state
// another one expects.
class AccessibilityTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MIDI> window;
    std::shared_ptr<testing::DeviceScript> script;
    QTemporaryDir folder;

    // Qt's accessibility cache owns the returned interface, so it must not be deleted. It is
    // looked up afresh on each call because the window changes from test to test.
    QAccessibleInterface* windowInterface() const { return QAccessible::queryAccessibleInterface(window.get()); }

private slots:
    void init()
    {
        // Set before the window is built, so a relative path resolved during its construction
        // falls in the temporary folder, not in the directory the tests were started from.
        QVERIFY(QDir::setCurrent(folder.path()));
        script = std::make_shared<testing::DeviceScript>();
        script->mode = ModePlaying; // a piece plays until Stop
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), testing::rootOnly());
        window->showForm();
        // Showing a window is asynchronous. Without this wait the tests could look at visibility,
        // focus or clicks before the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    // Qt Test runs this after a failed test too. Without it, the assignment in init would
    // construct the next window while the old one still existed, and the two could compete for
    // activation.
    void cleanup() { window.reset(); }

    void windowName()
    {
        QAccessibleInterface* top = windowInterface();
        QVERIFY(top);
        QCOMPARE(top->role(), QAccessible::Window);
        QCOMPARE(top->text(QAccessible::Name), QStringLiteral("Quaverly"));
    }

    void controls_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("DriveBox") << "DriveBox" << "Drives" << QAccessible::ComboBox << true;
        QTest::newRow("DirBox") << "DirBox" << "Folders" << QAccessible::List << true;
        QTest::newRow("FileBox") << "FileBox" << "Files" << QAccessible::List << true;
        QTest::newRow("cmbPlay") << "cmbPlay" << "Play" << QAccessible::Button << true;
        // Stop is expected to be disabled because these rows press nothing. The ModePlaying set in
        // init is only what the script holds, and no piece has been started yet.
        QTest::newRow("cmbStop") << "cmbStop" << "Stop" << QAccessible::Button << false;
    }
    void controls()
    {
        QFETCH(QString, member);
        QFETCH(QString, name);
        QFETCH(QAccessible::Role, role);
        QFETCH(bool, enabled);
        // Data functions run before init, when this row's window doesn't exist yet, so the rows
        // carry member names and the pointers are looked up here. A new row needs an entry in this
        // map too, or at() throws.
        const std::map<QString, QWidget*> members{{"DriveBox", window->DriveBox}, {"DirBox", window->DirBox},
                                                  {"FileBox", window->FileBox},   {"cmbPlay", window->cmbPlay},
                                                  {"cmbStop", window->cmbStop}};
        QWidget* control = members.at(member);

        // Found from the window down, as an assistive tool walks the tree.
        QAccessibleInterface* found
            = findInTree(windowInterface(), [control](QAccessibleInterface* i) { return i->object() == control; });
        // The match is by widget, not by name or role, so a control with a wrong name fails in the
        // comparison below and isn't reported as missing.
        QVERIFY2(found, qPrintable(member + " is not in the window's accessible tree"));
        QCOMPARE(found->text(QAccessible::Name), name);
        QCOMPARE(found->role(), role);
        QCOMPARE(!found->state().disabled, enabled);
        QVERIFY(!found->state().invisible);
        // A name of its own, not what the list happens to show.
        QCOMPARE(control->accessibleName(), name);
    }

    // The chosen drive is the list's value, offered as its text, which is how
    // the desktop's accessibility bridge passes a combo box's value on.
    void driveListTellsItsValue()
    {
        QAccessibleInterface* drives = QAccessible::queryAccessibleInterface(window->DriveBox);
        QVERIFY(drives);
        const QString shown = window->DriveBox->currentText();
        // An empty text would let the comparisons below succeed without proving anything.
        QVERIFY(!shown.isEmpty());
        QCOMPARE(drives->text(QAccessible::Value), shown);
        QAccessibleTextInterface* text = drives->textInterface();
        QVERIFY2(text, "the drive list offers no text");
        QCOMPARE(text->characterCount(), int(shown.size()));
        QCOMPARE(text->text(0, text->characterCount()), shown);
        // The range is half open and its ends are forgiving: an end of -1 means the end of the
        // text, start 1 with end 1 is empty, and -5 to 1000 is cut down to the whole text.
        QCOMPARE(text->text(0, -1), shown);
        QCOMPARE(text->text(1, 1), QString());
        QCOMPARE(text->text(-5, 1000), shown);
        // The name stays the list's own.
        QCOMPARE(drives->text(QAccessible::Name), QStringLiteral("Drives"));
    }

    // Play or Stop pressed from the keyboard or clicked: the focus lands on
    // the button that just became enabled, not further along the tab order.
    void focusFollowsTheEnabledButton_data()
    {
        QTest::addColumn<bool>("byKeyboard");
        QTest::newRow("Space") << true;
        QTest::newRow("mouse") << false;
    }
    void focusFollowsTheEnabledButton()
    {
        QFETCH(bool, byKeyboard);
        const auto press = [byKeyboard](QWidget* button) {
            if (byKeyboard)
                QTest::keyClick(button, Qt::Key_Space);
            else
                QTest::mouseClick(button, Qt::LeftButton);
        };
        // QApplication::focusWidget() reports a widget only while the application has an active
        // window, so the focus checks below depend on this activation.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->cmbPlay->setFocus(Qt::TabFocusReason);
        press(window->cmbPlay);
        // Checked before the focus, since a disabled button can't hold it. A failure here says
        // that the press did not work, not that the focus went astray.
        QVERIFY(window->cmbStop->isEnabled());
        QCOMPARE(QApplication::focusWidget(), window->cmbStop);
        press(window->cmbStop);
        QVERIFY(window->cmbPlay->isEnabled());
        QCOMPARE(QApplication::focusWidget(), window->cmbPlay);
        // The tab order is as it was: on from Play to Stop.
        press(window->cmbPlay);
        // Going back from Stop reaches FileBox, not Play, because the tab order skips a disabled
        // widget and Play is disabled while the piece plays.
        QTest::keyClick(window->cmbStop, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), window->FileBox);
    }

    void menuBar()
    {
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(window->menuBar());
        QVERIFY(bar);
        QCOMPARE(bar->role(), QAccessible::MenuBar);
        // Comparing the whole list fixes the count and the order as well, which the checks of
        // child 0 and child 1 below rely on.
        QCOMPARE(childNames(bar), QStringList({"File", "Options"}));
        for (int i = 0; i < bar->childCount(); ++i)
            QCOMPARE(bar->child(i)->role(), QAccessible::MenuItem);
        // Alt+F and Alt+O are announced as the items' keys.
        QCOMPARE(bar->child(0)->text(QAccessible::Accelerator), QStringLiteral("Alt+F"));
        QCOMPARE(bar->child(1)->text(QAccessible::Accelerator), QStringLiteral("Alt+O"));
    }

    void menus_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("File") << "File" << QStringList{"Quit"};
        QTest::newRow("Options") << "Options" << QStringList{"Repeat"};
        // Repeat appears twice in this table: as an item of Options, and here as a popup with
        // items of its own.
        QTest::newRow("Repeat") << "Repeat" << QStringList{"Yes", "No"};
    }
    void menus()
    {
        QFETCH(QString, menu);
        QFETCH(QStringList, items);
        const std::map<QString, QMenu*> menus{
            {"File", window->mnuFile}, {"Options", window->mnuOptions}, {"Repeat", window->mnuRepeat}};
        // The menu is queried directly and isn't opened, so no popup grabs the input during the
        // test.
        QAccessibleInterface* popup = QAccessible::queryAccessibleInterface(menus.at(menu));
        QVERIFY(popup);
        QCOMPARE(popup->role(), QAccessible::PopupMenu);
        QCOMPARE(popup->text(QAccessible::Name), menu);
        QCOMPARE(childNames(popup), items);
        for (int i = 0; i < popup->childCount(); ++i) {
            QCOMPARE(popup->child(i)->role(), QAccessible::MenuItem);
            QVERIFY(!popup->child(i)->state().disabled);
        }
    }

    void quitAnnouncesItsShortcut()
    {
        // childNamed accepts a null parent, so the one check below covers both a menu without an
        // interface and a menu without this item.
        QAccessibleInterface* quit = childNamed(QAccessible::queryAccessibleInterface(window->mnuFile), "Quit");
        QVERIFY(quit);
        // The expected text is built by Qt, not written out, because NativeText spells a shortcut
        // differently from platform to platform.
        QCOMPARE(quit->text(QAccessible::Accelerator), QKeySequence(Qt::CTRL | Qt::Key_Q).toString(QKeySequence::NativeText));
    }

    void repeatItemsReportTheirCheckMarks()
    {
        QAccessibleInterface* repeat = QAccessible::queryAccessibleInterface(window->mnuRepeat);
        QAccessibleInterface* yes = childNamed(repeat, "Yes");
        QAccessibleInterface* no = childNamed(repeat, "No");
        QVERIFY(yes && no);
        QVERIFY(yes->state().checkable && no->state().checkable);
        // Repeat is off at start: No is checked.
        QVERIFY(!yes->state().checked);
        QVERIFY(no->state().checked);
        // One trigger must change both items: Yes goes from unchecked to checked and No the other
        // way. The interfaces fetched above still serve, since state() reads the action's current
        // state on each call.
        window->mnuYes->trigger();
        QVERIFY(yes->state().checked);
        QVERIFY(!no->state().checked);
    }
};

// Widgets need a QApplication, which this macro creates. The moc output is included after it
// because a class with Q_OBJECT defined in a .cpp file must be complete before that code is
// compiled.
QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
