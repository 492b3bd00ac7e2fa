// SPDX-License-Identifier: MIT
// The drive, folder and file lists on their own, offscreen, over temporary
// folders and a volume source the test sets.
#include "browser/dir_list_box.h"
#include "browser/drive_list_box.h"
#include "browser/file_list_box.h"
#include "browser/reading/folder_reading.h"
#include "browser/reading/helper_process.h"
#include "browser/reading/shown_folders.h"
#include "tests/browser/tree.h"
#include "tests/support/fixed_volumes.h"

#include <QAbstractItemView>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quaverly;
using testing::makeFile;
using testing::makeFolder;
using testing::shownRows;

// Drives the drive, folder and file lists one at a time, and in a few tests together, against real
// files made under one temporary folder. Each test builds its tree, sets a path or sends clicks
// and keys, then compares the shown rows, the path and the count of changed signals. The slots
// share that temporary folder, so they keep apart by giving their trees different names below it.
// Tests that alter the process's working folder put it back, because lists made without a path
// start there. Changes on disk reach the lists through the event loop, so those checks poll with
// QTRY macros instead of comparing at once.
class ListsTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    std::string root() const { return temp.path().toStdString(); }

private slots:
    // The order expected ignores case and compares digits as numbers: Track1.MID, track2.mid,
    // track10.mid, where plain byte order would put track10 before track2.
    void fileListShowsMidiFilesOnlyInNaturalOrder()
    {
        const std::string folder = root() + "/files";
        makeFolder(folder);
        // The first five names belong in the list. The others each miss by one thing: another
        // extension, a further suffix after .mid, one letter too many, no dot at all, or a leading
        // dot.
        for (const char* name : {"track10.mid", "track2.mid", "Track1.MID", "b.MIDI", "a.midi", "notes.txt",
                                 "song.mid.bak", "x.midx", "mid", ".hidden.mid"})
            makeFile(folder + "/" + name);
        // The ending alone is not enough. This folder and the dangling link dead.mid stay out,
        // while link.mid, which leads to a regular file, is listed under its own name.
        makeFolder(folder + "/folder.mid");
        ::symlink("track2.mid", (folder + "/link.mid").c_str());
        ::symlink("nowhere.mid", (folder + "/dead.mid").c_str());

        FileListBox list;
        list.setPath(folder);
        QCOMPARE(list.path(), folder);
        QCOMPARE(shownRows(list.model()),
                 QStringList({"a.midi", "b.MIDI", "link.mid", "Track1.MID", "track2.mid", "track10.mid"}));
    }

    void fileListSelectionIsClearedOnAnotherFolder()
    {
        const std::string one = root() + "/sel/one";
        const std::string two = root() + "/sel/two";
        makeFolder(one);
        makeFolder(two);
        makeFile(one + "/a.mid");
        makeFile(one + "/b.mid");
        makeFile(two + "/a.mid");

        FileListBox list;
        list.setPath(one);
        // A freshly read list has no selection, and fileName() says so with an empty string rather
        // than with the first row.
        QCOMPARE(list.fileName(), std::string());
        list.setCurrentIndex(list.model()->index(1, 0));
        QCOMPARE(list.fileName(), std::string("b.mid"));
        list.setPath(two);
        // The row selected before was 1, which the second folder with its single file does not
        // have. The selection must be dropped and not moved to some other file.
        QCOMPARE(list.fileName(), std::string());
        QCOMPARE(list.model()->rowCount(), 1);
    }

    // The file list does not throw for a folder that is gone, unlike the folder list's setPath. It
    // keeps the path it was given, shows no rows and forgets the selected name.
    void fileListOfMissingFolderIsEmpty()
    {
        const std::string gone = root() + "/gone";
        makeFolder(gone);
        makeFile(gone + "/a.mid");
        FileListBox list;
        list.setPath(gone);
        list.setCurrentIndex(list.model()->index(0, 0));
        std::filesystem::remove_all(gone);
        list.setPath(gone + "/..");   // another folder, readable
        list.setPath(gone);           // vanished
        QCOMPARE(list.model()->rowCount(), 0);
        QCOMPARE(list.fileName(), std::string());
        QCOMPARE(list.path(), gone);
    }

    void fileListArrowKeysMoveTheSelection()
    {
        const std::string folder = root() + "/keys";
        makeFolder(folder);
        for (const char* name : {"1.mid", "2.mid", "3.mid"})
            makeFile(folder + "/" + name);
        FileListBox list;
        list.setPath(folder);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.setFocus();
        // Nothing is selected yet, so the first Down lands on row 0 instead of passing over it.
        // Two more reach row 2 and one Up goes back to row 1.
        QTest::keyClick(&list, Qt::Key_Down);
        QCOMPARE(list.fileName(), std::string("1.mid"));
        QTest::keyClick(&list, Qt::Key_Down);
        QTest::keyClick(&list, Qt::Key_Down);
        QCOMPARE(list.fileName(), std::string("3.mid"));
        QTest::keyClick(&list, Qt::Key_Up);
        QCOMPARE(list.fileName(), std::string("2.mid"));
    }

    void dirListShowsTheLineDownThenSubfolders()
    {
        const std::string music = root() + "/tree/music";
        for (const char* name : {"b", "a", "track10", "track2", ".hidden"})
            makeFolder(music + "/" + name);
        makeFile(music + "/file.txt");
        ::symlink("a", (music + "/linked").c_str());

        DirListBox list;
        // The spy is connected before the first setPath, so the count of 1 shows that a move made
        // by code raises changed too, and exactly once.
        QSignalSpy changed(&list, &DirListBox::changed);
        list.setPath(music);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(list.path(), music);
        const QStringList rows = shownRows(list.model());
        // The rows above "tree" depend on where the temporary folder lies, so only the last seven
        // are compared: two for the way down and five sub-folders. The link to a folder counts as
        // a sub-folder, while .hidden and file.txt do not appear.
        QCOMPARE(rows.mid(rows.size() - 7),
                 QStringList({"tree", "music", "a", "b", "linked", "track2", "track10"}));
        // The open folder is the highlighted row.
        QCOMPARE(list.currentIndex().data().toString(), QStringLiteral("music"));

        // The same folder, however spelt, is no change.
        list.setPath(music + "/a/../");
        QCOMPARE(changed.count(), 1);
    }

    void dirListThatCannotMoveThrowsAndKeepsItsPath_data()
    {
        // The target is a path relative to the temporary folder, except in the last row, where the
        // empty string stands for itself.
        QTest::addColumn<QString>("target");
        QTest::newRow("missing folder") << "/missing";
        QTest::newRow("a file") << "/plain.txt";
        QTest::newRow("empty path") << "";
    }
    void dirListThatCannotMoveThrowsAndKeepsItsPath()
    {
        QFETCH(QString, target);
        makeFile(root() + "/plain.txt");
        DirListBox list;
        list.setPath(root());
        const int rows = list.model()->rowCount();
        QSignalSpy changed(&list, &DirListBox::changed);
        // An empty target must stay empty. Put after root() it would name the root itself, a
        // folder that opens, and nothing would be thrown.
        const std::string path = target.isEmpty() ? std::string() : root() + target.toStdString();
        // A failed move must leave no trace: the exception is the sole report, and path, rows and
        // signal count are as before. A caller that catches it can go on using the list.
        QVERIFY_THROWS_EXCEPTION(DirectoryError, list.setPath(path));
        QCOMPARE(list.path(), root());
        QCOMPARE(list.model()->rowCount(), rows);
        QCOMPARE(changed.count(), 0);
    }

    void dirListOpensOnDoubleClickOrEnterOnly()
    {
        const std::string top = root() + "/open";
        makeFolder(top + "/a/deeper");
        makeFolder(top + "/b");
        makeFolder(top + "/c");
        DirListBox list;
        list.resize(200, 400);
        list.setPath(top);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QSignalSpy changed(&list, &DirListBox::changed);
        // The row is looked up anew at each call, since the rows change with every move. The last
        // match is taken because a folder higher up the line may bear the same name, and a name
        // that is not listed gives an invalid index.
        const auto rowOf = [&](const QString& text) {
            const QStringList rows = shownRows(list.model());
            return list.model()->index(static_cast<int>(rows.lastIndexOf(text)), 0);
        };

        // One click makes the row current but opens nothing. The Return key below then acts on the
        // row this click chose.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualRect(rowOf("a")).center());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(list.path(), top);

        QTest::keyClick(&list, Qt::Key_Return);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(list.path(), top + "/a");

        // Back up by a double-click on the parent's row: Qt Test's double
        // click is the second press alone, so the first click comes before.
        const QPoint parentRow = list.visualRect(rowOf("open")).center();
        // The first click must not move the list. If it did, other rows would lie under parentRow,
        // which was measured once, and the second press would hit the wrong one.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, parentRow);
        QCOMPARE(changed.count(), 1);
        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, parentRow);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(list.path(), top);

        // A folder that went away since it was listed: the list stays put.
        std::filesystem::remove(top + "/c");
        // The row for c was listed before the folder was removed, so it can still be chosen here.
        // Enter is the keypad's key, Return the main one, and both are meant to open a row.
        list.setCurrentIndex(rowOf("c"));
        QTest::keyClick(&list, Qt::Key_Enter);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(list.path(), top);
    }

    // None of these folders is made on disk, so the choice of volume rests on the path's text and
    // the mount points alone.
    void driveListSelectsTheLongestMountPoint_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("drive");
        QTest::newRow("the mount point itself") << "/vol" << "/vol";
        QTest::newRow("below a mount point") << "/vol/x/y" << "/vol";
        QTest::newRow("nested volume") << "/vol/inner/z" << "/vol/inner";
        // "/vol/innerly" begins with the text "/vol/inner" but does not lie below it. A match has
        // to end at a slash or at the end of the path, which leaves "/vol".
        QTest::newRow("name that only starts alike") << "/vol/innerly" << "/vol";
        QTest::newRow("outside every test volume") << "" << "/";
    }
    void driveListSelectsTheLongestMountPoint()
    {
        QFETCH(QString, folder);
        QFETCH(QString, drive);
        const std::string base = root() + "/drives";
        auto volumes = std::make_shared<testing::FixedVolumes>(
            std::vector<Volume>{{"/", "root"}, {base + "/vol", "Vol"}, {base + "/vol/inner", "Inner"}});
        DriveListBox list(nullptr, volumes);
        // Starting from "/" makes the signal count meaningful: the row that ends on "/" again must
        // raise nothing, the others exactly one change.
        list.setDrive("/");
        QSignalSpy changed(&list, &DriveListBox::changed);
        // An empty folder stands for /usr, which lies under neither test volume and so falls to
        // the root.
        list.setDrive(folder.isEmpty() ? "/usr" : base + folder.toStdString());
        const std::string expected = drive == "/" ? "/" : base + drive.toStdString();
        QCOMPARE(list.drive(), expected);
        QCOMPARE(changed.count(), expected == "/" ? 0 : 1);
        // Each entry carries its mount point as raw bytes, so the current entry can be checked
        // against drive() without going through the label.
        QCOMPARE(list.itemData(list.currentIndex()).toByteArray().toStdString(), expected);
    }

    void driveListChangesOnlyWhenTheValueDoes()
    {
        const std::string a = root() + "/va";
        const std::string b = root() + "/vb";
        auto volumes = std::make_shared<testing::FixedVolumes>(std::vector<Volume>{{a, "A"}, {b, "B"}});
        DriveListBox list(nullptr, volumes);
        // The first drive is set before the spy exists, so the counts below start from zero with A
        // selected.
        list.setDrive(a + "/sub");
        QSignalSpy changed(&list, &DriveListBox::changed);

        list.setDrive(a + "/other");  // same volume
        QCOMPARE(changed.count(), 0);

        // The user picks B, then B again.
        list.setCurrentIndex(list.findData(QByteArray::fromStdString(b)));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(list.drive(), b);
        list.setCurrentIndex(list.findData(QByteArray::fromStdString(b)));
        QCOMPARE(changed.count(), 1);

        // By keyboard, on the closed list.
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // A lies just above B in the list, so Up selects it. A key press on the closed list counts
        // as a choice just as a pick from the open list does.
        QTest::keyClick(&list, Qt::Key_Up);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(list.drive(), a);
    }

    void driveListRereadsVolumesWhenOpened()
    {
        const std::string a = root() + "/ra";
        const std::string b = root() + "/rb";
        const std::string c = root() + "/rc";
        auto volumes = std::make_shared<testing::FixedVolumes>(std::vector<Volume>{{a, "A"}, {b, "B"}});
        DriveListBox list(nullptr, volumes);
        list.setDrive(a);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QSignalSpy changed(&list, &DriveListBox::changed);
        // Kept for comparison after the reread, as the entry of the missing drive must keep its
        // text as well as its place as the current one.
        const QString shownA = list.currentText();

        // A was pulled out and C plugged in: C appears, B stays, and A keeps
        // its entry while it is selected.
        volumes->set({{b, "B"}, {c, "C"}});
        // Opening the list is what rereads the volumes. Closing it again without a pick must raise
        // no change, even though the entries around the current one differ.
        list.showPopup();
        list.hidePopup();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(list.drive(), a);
        QCOMPARE(list.currentText(), shownA);
        // Three entries: B and C from the new set, plus A, which is held only because it is
        // selected.
        QCOMPARE(list.count(), 3);
        QVERIFY(list.findData(QByteArray::fromStdString(c)) >= 0);

        // Once another drive is chosen, A goes at the next opening.
        list.setCurrentIndex(list.findData(QByteArray::fromStdString(c)));
        QCOMPARE(changed.count(), 1);
        list.showPopup();
        list.hidePopup();
        // With C selected nothing holds A any longer, so this opening leaves B and C, and
        // findData() answers -1 for A.
        QCOMPARE(list.count(), 2);
        QCOMPARE(list.findData(QByteArray::fromStdString(a)), -1);
        QCOMPARE(list.drive(), c);
    }

    // Pieces written, renamed and removed, and a sub-folder made, show in
    // the lists without anyone asking; the selection stays on its file and
    // no change is raised, as none of it is a choice of the user's.
    void listsFollowTheDisk()
    {
        const std::string folder = root() + "/follow";
        makeFolder(folder);
        makeFile(folder + "/b.mid");
        makeFile(folder + "/d.mid");
        DirListBox dirs;
        FileListBox files;
        dirs.setPath(folder);
        files.setPath(folder);
        QSignalSpy changed(&dirs, &DirListBox::changed);
        // Row 1 is d.mid while the folder holds b and d. The file then moves to row 2 when a.mid
        // appears and back to row 1 when a.mid goes, so a selection kept by row number would end
        // up on another file.
        files.setCurrentIndex(files.model()->index(1, 0));
        QCOMPARE(files.fileName(), std::string("d.mid"));

        makeFile(folder + "/a.mid");
        // The macro runs the event loop while it waits, which lets the list hear of the new file.
        // A plain comparison here could run before the list has caught up.
        QTRY_COMPARE(shownRows(files.model()), QStringList({"a.mid", "b.mid", "d.mid"}));
        QCOMPARE(files.fileName(), std::string("d.mid"));
        std::filesystem::rename(folder + "/b.mid", folder + "/e.mid");
        QTRY_COMPARE(shownRows(files.model()), QStringList({"a.mid", "d.mid", "e.mid"}));
        QCOMPARE(files.fileName(), std::string("d.mid"));
        std::filesystem::remove(folder + "/a.mid");
        QTRY_COMPARE(shownRows(files.model()), QStringList({"d.mid", "e.mid"}));
        QCOMPARE(files.fileName(), std::string("d.mid"));
        makeFolder(folder + "/new");
        QTRY_COMPARE(shownRows(dirs.model()).last(), QStringLiteral("new"));
        QCOMPARE(dirs.path(), folder);
        // The four changes so far altered rows but not the open folder, so the folder list had
        // nothing to announce.
        QCOMPARE(changed.count(), 0);
        // The selected file itself goes: nothing is selected.
        std::filesystem::remove(folder + "/d.mid");
        QTRY_COMPARE(shownRows(files.model()), QStringList({"e.mid"}));
        QCOMPARE(files.fileName(), std::string());
    }

    // The open folder renamed in its parent: both lists follow it under its
    // new name, the selection staying; moved elsewhere or removed, they go
    // to its nearest parent that is still there.
    void listsFollowTheOpenFolder()
    {
        const std::string parent = root() + "/moves";
        makeFolder(parent + "/old/inner");
        makeFile(parent + "/old/a.mid");
        makeFolder(parent + "/elsewhere");
        DirListBox dirs;
        FileListBox files;
        // Linked as the window links them.
        connect(&dirs, &DirListBox::changed, &files, [&] { files.setPath(dirs.path()); });
        // The path is set after the connection is made, so the file list gets its folder through
        // the signal and not by a call of its own.
        dirs.setPath(parent + "/old");
        files.setCurrentIndex(files.model()->index(0, 0));
        QCOMPARE(files.fileName(), std::string("a.mid"));
        QSignalSpy changed(&dirs, &DirListBox::changed);

        std::filesystem::rename(parent + "/old", parent + "/new");
        QTRY_COMPARE(dirs.path(), parent + "/new");
        // No waiting is needed here: the connected slot runs directly when changed is raised, so
        // the file list has moved by the time the folder list is seen at its new path.
        QCOMPARE(files.path(), parent + "/new");
        QCOMPARE(files.fileName(), std::string("a.mid"));
        QVERIFY(shownRows(dirs.model()).contains("inner"));
        // Following a rename raises changed once, and that signal is what carries the file list
        // along. The selection survives it, although a setPath to a different folder clears it.
        QCOMPARE(changed.count(), 1);

        std::filesystem::rename(parent + "/new", parent + "/elsewhere/new");
        QTRY_COMPARE(dirs.path(), parent);
        QCOMPARE(files.path(), parent);
        // The parent's rows must have been read again, with its remaining sub-folder among them.
        QVERIFY(shownRows(dirs.model()).contains("elsewhere"));

        // Two levels vanish at once: inner is open and its parent "new" goes with it. The nearest
        // folder left is therefore "elsewhere", two steps up.
        dirs.setPath(parent + "/elsewhere/new/inner");
        std::filesystem::remove_all(parent + "/elsewhere/new");
        QTRY_COMPARE(dirs.path(), parent + "/elsewhere");
        QCOMPARE(files.path(), parent + "/elsewhere");
    }

    // The reader dies with the program that started it, however that ends,
    // even while it waits on something; started for a program that is gone
    // already, it ends at once and reads nothing.
    void theReaderDiesWithItsProgram()
    {
        std::string why;
        const std::string reader = reading::helperProgram(&why);
        QVERIFY2(!reader.empty(), why.c_str());
        QProcess orphan;
        // The reader is told that its program is process 1 although this test started it. The
        // mismatch stands for a program that has ended, and the reader must answer with exit code
        // 3 and no output.
        orphan.start(QString::fromStdString(reader), {"--parent", "1", QString::fromStdString(root())});
        QVERIFY(orphan.waitForFinished(5000));
        QCOMPARE(orphan.exitCode(), 3);
        QCOMPARE(orphan.readAllStandardOutput(), QByteArray());

        // A listing larger than a pipe holds, into a pipe this test keeps
        // open and never reads: the reader waits to write, for ever.
        const std::string folder = root() + "/fills-a-pipe";
        makeFolder(folder);
        // Each name is 52 to 55 bytes long, so 3000 of them come to more than 150,000 bytes, well
        // above the 65,536 a Linux pipe holds by default.
        for (int i = 0; i < 3000; ++i)
            makeFile(folder + "/a piece with a name long enough to fill a pipe " + std::to_string(i) + ".mid");
        // The first pipe takes the reader's listing, the second brings the reader's process id
        // back to the test. The test keeps the reading end of the first open, because a pipe
        // without a reader would end the writer for a reason this test is not about.
        int output[2];
        int told[2];
        QVERIFY(::pipe2(output, O_CLOEXEC) == 0 && ::pipe2(told, O_CLOEXEC) == 0);
        // A process in between is needed because the test must kill the reader's parent and still
        // be there to watch what becomes of the reader.
        const pid_t program = ::fork();
        if (program == 0) {
            // The program: starts the reader, says which it is, and waits.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Both pipes close on exec, but the copy made by dup2 does not. The reader thus gets
            // the pipe as its standard output and none of the other ends.
            posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
            // Taken after the fork, so this is the id of the process that will be killed, not that
            // of the test.
            const std::string parent = std::to_string(::getpid());
            const char* argv[] = {reader.c_str(), "--parent", parent.c_str(), folder.c_str(), nullptr};
            pid_t started = -1;
            ::posix_spawn(&started, reader.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
            [[maybe_unused]] const ssize_t wrote = ::write(told[1], &started, sizeof started);
            // The child must never return into the test code, or a second copy of the test run
            // would go on. It sleeps here until it is killed.
            for (;;)
                ::pause();
        }
        ::close(told[1]);
        pid_t started = -1;
        // The test's own writing end is closed first. Were the child to die before writing, this
        // read would then see the end of the pipe and fail the comparison instead of waiting for
        // ever.
        QCOMPARE(::read(told[0], &started, sizeof started), ssize_t(sizeof started));
        ::close(told[0]);
        QVERIFY(started > 0);
        // Gives the reader's state letter from /proc, or 'X' once the entry is gone or cannot be
        // read.
        const auto state = [&] {
            std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in parentheses and may itself contain a ')', so the last one
            // counts. In "42 (a) b) S 1" the state is the character two places after it, S.
            const auto close = line.rfind(')');
            return close == std::string::npos || close + 2 >= line.size() ? 'X' : line[close + 2];
        };
        // Time for the reader to start, fill the pipe and fall asleep in its write. Killed any
        // sooner, the program might leave a reader that had not yet begun to wait.
        QTest::qWait(300);
        QVERIFY(state() == 'S'); // waiting to write
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        // Gone, or a zombie left for whoever adopted it.
        QTRY_VERIFY_WITH_TIMEOUT(state() == 'X' || state() == 'Z', 2000);
        ::close(output[0]);
        ::close(output[1]);
    }

    // A volume's label is a name like any other.
    void driveLabelsShowWhatTheyAre()
    {
        // The doubled backslashes put the escape itself into the label: backslash, x, two hex
        // digits. The label is decoded first and then shown by the rules for names, so \x20
        // becomes a real space.
        QCOMPARE(labelShown("My\\x20Stick"), QStringLiteral("My Stick"));
        // The three escaped bytes together form one UTF-8 character, U+202E. It would reverse the
        // text after it, so its code is shown in its place.
        QCOMPARE(labelShown("USB\\xe2\\x80\\xaeKCITS"), QStringLiteral("USB\\u202EKCITS"));
        QCOMPARE(labelShown("a\\x0ab"), QStringLiteral("a\\u000Ab"));
    }

    // However deep the open folder, its row and its sub-folders' rows keep
    // room for their names: the indent stops growing, long names lose their
    // middle, and the tooltip gives the whole path.
    void deepFoldersStayReadable()
    {
        std::string folder = root() + "/deep";
        for (int level = 0; level < 30; ++level)
            folder += "/level" + std::to_string(level);
        makeFolder(folder + "/a sub-folder with a rather long name indeed");
        DirListBox list;
        // A small, fixed size, so that a depth of thirty levels could not fit if the indent grew
        // with each of them.
        list.resize(121, 77);
        list.setPath(folder);
        const int open = list.currentIndex().row();
        // The list keeps a row's indent under the role after Qt::UserRole.
        const auto indent = [&](int row) { return list.model()->index(row, 0).data(Qt::UserRole + 1).toInt(); };
        QCOMPARE(list.currentIndex().data().toString(), QStringLiteral("level29"));
        // Twenty rows further up the line the indent is the same, so it has stopped growing well
        // before the open folder. Sub-folders still stand one step further in, which keeps them
        // apart from the line down.
        QCOMPARE(indent(open), indent(open - 20));
        QCOMPARE(indent(open + 1), indent(open) + 1);
        QVERIFY(indent(open) <= 3);
        QCOMPARE(list.textElideMode(), Qt::ElideMiddle);
        QCOMPARE(list.currentIndex().data(Qt::ToolTipRole).toString(), QString::fromStdString(folder));
    }

    // Characters that would hide or reorder what a name says show as their
    // codes; the name itself stays as it is on disk.
    void namesShowWhatTheyAre_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        // The literals are split because a hex escape takes in all the hex digits that follow: the
        // d of "diordna" would otherwise be read as part of \xae.
        QTest::newRow("right-to-left override")
            << QByteArray("\xe2\x80\xae" "diordna" "\xe2\x80\xac" ".mid") << QStringLiteral("\\u202Ediordna\\u202C.mid");
        QTest::newRow("zero-width space") << QByteArray("a\xe2\x80\x8b" "b.mid") << QStringLiteral("a\\u200Bb.mid");
        QTest::newRow("newline and tab") << QByteArray("a\nb\tc.mid") << QStringLiteral("a\\u000Ab\\u0009c.mid");
        QTest::newRow("no-break space") << QByteArray("a\xc2\xa0" "b.mid") << QStringLiteral("a\\u00A0b.mid");
        QTest::newRow("plain accents stay") << QByteArray("caf\xc3\xa9 ol\xc3\xa9.mid") << QStringLiteral("café olé.mid");
        // A lone 0xE9 byte is not valid UTF-8 and shows as the replacement character. That cannot
        // be turned back into the byte, so fileName() has to come from the stored name and not
        // from the shown text.
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9.mid") << QStringLiteral("caf\uFFFD.mid");
    }
    void namesShowWhatTheyAre()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        const std::string folder = root() + "/names-" + QTest::currentDataTag();
        makeFolder(folder);
        makeFile(folder + "/" + name.toStdString());
        FileListBox list;
        list.setPath(folder);
        QCOMPARE(shownRows(list.model()), QStringList{shown});
        list.setCurrentIndex(list.model()->index(0, 0));
        // Shown text and name part ways here: the row has the codes, fileName() the exact bytes
        // needed to open the file.
        QCOMPARE(list.fileName(), name.toStdString());
    }

    void systemVolumesHoldTheRootAndNoPseudoFileSystems()
    {
        bool root = false;
        for (const Volume& volume : systemVolumes()->volumes()) {
            root = root || volume.mountPoint == "/";
            // The prefix test covers what is mounted below these places too, such as /dev/shm.
            for (const char* place : {"/proc", "/sys", "/dev"})
                QVERIFY2(!volume.mountPoint.starts_with(place), volume.mountPoint.c_str());
        }
        QVERIFY(root);
    }

    // Memory and layered file systems mounted where a user's might be are
    // left out by their type alone.
    void systemVolumesLeaveOutMemoryAndOverlayFileSystems_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("tmpfs") << QByteArray("tmpfs");
        QTest::newRow("overlay") << QByteArray("overlay");
    }
    void systemVolumesLeaveOutMemoryAndOverlayFileSystems()
    {
        QFETCH(QByteArray, type);
        // Without root the mount would be refused, which says nothing about the volume list, so
        // the row is skipped and not failed.
        if (::geteuid() != 0)
            QSKIP("mounting a file system needs root");
        const std::string layers = root() + "/layers-" + type.toStdString();
        const std::string target = root() + "/mounted-" + type.toStdString();
        for (const char* part : {"/lower", "/upper", "/work"})
            makeFolder(layers + part);
        makeFolder(target);
        // An overlay needs its three folders named, with work on the same file system as upper,
        // hence their place side by side. The tmpfs takes just a size.
        const std::string options = type == "overlay"
            ? "lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers + "/work"
            : "size=1m";
        if (::mount("quaverly-test", target.c_str(), type.constData(), 0, options.c_str()) != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount %1 here: %2").arg(type, qt_error_string(errno))));
        // Set up only once the mount has succeeded, and run on each way out, also when a check
        // below returns early. Left mounted, the target could not be removed with the temporary
        // folder. MNT_DETACH lets go even if something still uses it.
        const auto unmount = qScopeGuard([&] { ::umount2(target.c_str(), MNT_DETACH); });
        for (const Volume& volume : systemVolumes()->volumes())
            QVERIFY2(volume.mountPoint != target, volume.mountPoint.c_str());
    }

    void listsStartOnTheCurrentFolder()
    {
        const std::string here = root() + "/here";
        makeFolder(here + "/sub");
        makeFile(here + "/piece.mid");
        const std::string before = std::filesystem::current_path().string();
        // The three lists read the working folder when they are constructed, so it has to be set
        // before them. It is put back ahead of the comparisons, since a failing one leaves the
        // function at once.
        QVERIFY(::chdir(here.c_str()) == 0);
        auto volumes = std::make_shared<testing::FixedVolumes>(std::vector<Volume>{{"/", "root"}, {root(), "Temp"}});
        DriveListBox drives(nullptr, volumes);
        DirListBox dirs;
        FileListBox files;
        QVERIFY(::chdir(before.c_str()) == 0);
        // Both volumes hold the folder, and the longer mount point wins over "/".
        QCOMPARE(drives.drive(), root());
        QCOMPARE(dirs.path(), here);
        QCOMPARE(files.path(), here);
        QCOMPARE(shownRows(files.model()), QStringList({"piece.mid"}));
    }

    // The folder read ahead serves the first list that opens it and no
    // other; a name made while that reading was already done still shows.
    void readAheadServesItsFolderOnly()
    {
        const std::string ahead = root() + "/ahead";
        const std::string other = root() + "/not-ahead";
        makeFolder(ahead);
        makeFolder(other);
        makeFile(ahead + "/early.mid");
        makeFile(other + "/other.mid");
        const std::string before = std::filesystem::current_path().string();
        // A guard rather than a last line, because failing checks return early and later tests
        // would otherwise start in the wrong folder.
        const auto back = qScopeGuard([&] { QVERIFY(::chdir(before.c_str()) == 0); });

        // One folder is read ahead but the list opens in another. It must show other.mid and
        // nothing of the reading that was waiting.
        ShownFolders::readAhead(ahead);
        QVERIFY(::chdir(other.c_str()) == 0);
        {
            FileListBox files;
            QCOMPARE(shownRows(files.model()), QStringList({"other.mid"}));
        }

        ShownFolders::readAhead(ahead);
        // Should the reading take longer than this, it may find late.mid by itself. The rows
        // expected are the same, so a slow machine does not make the test fail.
        QTest::qWait(300); // the reading is done, most likely
        makeFile(ahead + "/late.mid");
        QVERIFY(::chdir(ahead.c_str()) == 0);
        FileListBox files;
        QTRY_COMPARE(shownRows(files.model()), QStringList({"early.mid", "late.mid"}));
    }

    // Each reading's reader is collected and nothing of it stays open, with
    // a watch or without: many readings leave no process, no descriptor and
    // no thread behind.
    void readingsLeaveNothingBehind()
    {
        const std::string folder = root() + "/many-readings";
        makeFolder(folder + "/sub");
        makeFile(folder + "/a.mid");
        ::symlink("a.mid", (folder + "/link.mid").c_str()); // read with a stat() too
        // Counting /proc/self/fd opens a descriptor of its own. It is there in both counts, so it
        // cancels out in the comparison.
        const auto entries = [](const char* place) {
            return std::distance(std::filesystem::directory_iterator(place), std::filesystem::directory_iterator());
        };
        // True only when the process has no child at all, running or ended: waitid() then fails
        // with ECHILD. WNOWAIT leaves an ended child uncollected, so the check cannot tidy up what
        // the readings should have collected themselves.
        const auto noChild = [] {
            siginfo_t info{};
            return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
        };
        const auto read = [&](bool watch) {
            auto reading = FolderReading::start(folder, {.watch = watch});
            QCOMPARE(reading->waitFor(ReadStage::Done, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
                     ReadStage::Done);
            // The two files are a.mid and the link to it.
            QCOMPARE(reading->listing()->midiFiles.size(), std::size_t(2));
            QCOMPARE(reading->listing()->subFolders.size(), std::size_t(1));
            QCOMPARE(reading->takeWatch().inotify >= 0, watch);
        };
        // One reading is made before counting, so that a thread or descriptor kept for all
        // readings is part of the baseline and is not mistaken for something left behind.
        read(false); // the reading thread is there from now on
        QTRY_VERIFY(noChild());
        const auto descriptors = entries("/proc/self/fd");
        const auto threads = entries("/proc/self/task");
        constexpr int Readings = 40;
        for (int i = 0; i < Readings; ++i) {
            FolderWatch watch;
            {
                // Even numbers ask for a watch, so 20 of the 40 readings do. A single leaked
                // descriptor per reading of either kind would show in the count.
                auto reading = FolderReading::start(folder, {.watch = i % 2 == 0});
                reading->waitFor(ReadStage::Done, std::chrono::steady_clock::now() + std::chrono::seconds(10));
                // The watch is taken out so that it outlives the reading, which ends with this
                // block. From then on its descriptor belongs to the taker, who has to close it.
                watch = reading->takeWatch();
            }
            if (watch.inotify >= 0)
                ::close(watch.inotify);
        }
        // The children are waited for first, as a reader may be collected a little after its
        // reading reports Done. Descriptors and threads are compared at once after that.
        QTRY_VERIFY(noChild());
        QCOMPARE(entries("/proc/self/fd"), descriptors);
        QCOMPARE(entries("/proc/self/task"), threads);
    }
};

// Supplies main() with a QApplication, which widgets need, and runs the private slots in the order
// declared; a slot ending in _data feeds its rows to the test of the same name. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ListsTest)
#include "test_lists.moc"
