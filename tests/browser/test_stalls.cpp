// SPDX-License-Identifier: MIT
// The lists over a FUSE mount whose operations stall on demand: whatever
// stalls, each step returns within the wait bound and ends as the Part's
// recovery does (a refused folder, "Drive Error"), never waiting on the
// stall itself (each stall here lasts until the test ends). How long the
// real window stops answering is measured from outside by the end-to-end
// cases; here it is the results.
#include "app/midi_window.h"
#include "app/piece_preparation.h"
#include "browser/reading/shown_folders.h"
#include "tests/browser/stall_mount.h"
#include "tests/browser/tree.h"
#include "playback/device/fluidsynth_device.h"
#include "playback/midi/piece_reader.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/midi_writer.h"
#include "tests/support/scripted_device.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace quaverly;
using testing::makeFile;
using testing::makeFolder;
using testing::shownRows;

namespace {

// Far above the bound, far below a stall: a step that waited on the stall
// would never return, one that waits the bound returns well within this.
constexpr qint64 WellWithinMs = 1500;

// The folder readers this program runs now.
int readers()
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        long pid = 0;
        while (children >> pid) {
            std::error_code error;
            const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
            count += program.filename() == "quaverly-folder-reader" ? 1 : 0;
        }
    }
    return count;
}

int threads()
{
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator()));
}

} // namespace

class StallsTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    std::string backing;
    std::string mount;
    std::string control;
    std::unique_ptr<testing::StallMount> fs;
    std::shared_ptr<testing::DeviceScript> script;
    std::unique_ptr<MIDI> window;

    void openWindowIn(const std::string& folder, std::shared_ptr<VolumeSource> volumes)
    {
        const std::string before = std::filesystem::current_path().string();
        QVERIFY(::chdir(folder.c_str()) == 0);
        script = std::make_shared<testing::DeviceScript>();
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), std::move(volumes));
        QVERIFY(::chdir(before.c_str()) == 0);
        window->showForm();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    bool dirOpens(const std::string& folder)
    {
        try {
            window->DirBox->setPath(folder);
            return true;
        } catch (const DirectoryError&) {
            return false;
        }
    }

    int dirRow(const QString& name) const
    {
        return static_cast<int>(shownRows(window->DirBox->model()).lastIndexOf(name));
    }

private slots:
    void initTestCase()
    {
        backing = temp.path().toStdString() + "/backing";
        mount = temp.path().toStdString() + "/mount";
        for (const char* folder : {"music/sub1", "music/sub2", "music/sub3", "music/slow", "other"})
            makeFolder(backing + "/" + folder);
        makeFile(backing + "/music/a.mid");
        makeFile(backing + "/music/b.mid");
        makeFile(backing + "/music/slow/c.mid");
        makeFolder(mount);
        control = temp.path().toStdString() + "/control";
        fs = std::make_unique<testing::StallMount>(backing, mount, control);
        QVERIFY2(fs->mounted(), "the test file system mounts");
    }
    void cleanup()
    {
        window.reset();
        fs->release();
    }
    void cleanupTestCase() { fs.reset(); }

    // A piece is loaded ahead of Play only from a volume whose reads end:
    // never from one that could keep the device waiting on it, and even
    // while that volume stalls, choosing its file holds nothing up.
    void onlyPiecesOnLocalDisksArePrepared()
    {
        // Links are followed, but never into the share: it stalls
        // meanwhile, and a look at it would hold the test up.
        const std::string links = temp.path().toStdString() + "/links";
        makeFolder(links);
        std::filesystem::create_symlink(mount + "/music/a.mid", links + "/into share.mid");
        std::filesystem::create_symlink("../mount/music", links + "/share folder");
        std::filesystem::create_symlink(backing + "/music/b.mid", links + "/local.mid");
        fs->stall("getattr", "*");
        fs->stall("open", "*");
        QVERIFY(onLocalDisk(backing + "/music/a.mid"));
        QVERIFY(onLocalDisk(links + "/local.mid"));
        QVERIFY(!onLocalDisk(mount + "/music/a.mid"));
        QVERIFY(!onLocalDisk(links + "/into share.mid"));
        QVERIFY(!onLocalDisk(links + "/share folder/a.mid"));
        QVERIFY(!onLocalDisk(links + "/local.mid/../../../links/share folder/a.mid"));
        fs->release();
        openWindowIn(backing + "/music", std::const_pointer_cast<VolumeSource>(systemVolumes()));
        QStringList prepared;
        prepareOnSelection(*window, [&](const std::string& path) { prepared << QString::fromStdString(path); });
        const auto choose = [&](const char* name) {
            const auto rows = shownRows(window->FileBox->model());
            window->FileBox->setCurrentIndex(window->FileBox->model()->index(int(rows.indexOf(name)), 0));
        };
        choose("b.mid");
        QTRY_COMPARE(prepared, QStringList{QString::fromStdString(backing + "/music/b.mid")});

        window->DirBox->setPath(mount + "/music");
        QCOMPARE(window->FileBox->path(), mount + "/music");
        fs->stall("open", "*");
        fs->stall("read", "*");
        choose("a.mid");
        QCOMPARE(window->FileBox->fileName(), std::string("a.mid"));
        QTest::qWait(500);
        QCOMPARE(prepared.size(), 1);
    }

    // A piece on a share that does not answer holds up no other command:
    // another piece plays at once, asking for the stalled one again and
    // again piles up no threads, and the device goes at once.
    void stalledPieceHoldsUpNothing()
    {
        // Beside the mirrored folder, which the other cases list.
        const std::string local = temp.path().toStdString() + "/tune.mid";
        testing::writeFile(local, testing::singleNote(60, 3000));
        testing::writeFile(backing + "/tune.mid", testing::singleNote(60, 3000));
        FluidSynthOptions options;
        options.audioOutput = false;
        auto device = std::make_unique<FluidSynthDevice>(options);
        QVERIFY(device->waitUntilIdle(std::chrono::seconds(60)));
        if (device->soundFont().empty())
            QSKIP("no General MIDI SoundFont installed");
        const auto threads = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
        };
        const auto before = threads();
        fs->stall("open", "*");
        const std::string stalled = mount + "/tune.mid";
        for (int i = 0; i < 20; ++i) { // as repeat does, ten times a second
            device->close();
            device->open(stalled);
            device->play();
            QTest::qWait(100);
        }
        device->close();
        device->open(local);
        device->play();
        QVERIFY2(device->waitUntilIdle(std::chrono::seconds(1)), "a local piece waited for the stalled one");
        QCOMPARE(device->mode(), int(ModePlaying));
        const auto during = threads();
        QVERIFY2(during - before <= 4, qPrintable(QStringLiteral("%1 more threads").arg(during - before)));

        QElapsedTimer clock;
        clock.start();
        device.reset();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("the device took %1 ms to go").arg(clock.elapsed())));
        fs->release();
        std::filesystem::remove(backing + "/tune.mid");
    }

    // Reads left stuck are counted on the volume they wait on, a link
    // into the share counting there: once a share holds as many as are
    // left behind, its next piece is refused at once, and a local piece
    // still plays at once. A piece of the share that is only slow plays,
    // and leaves nothing behind.
    void stuckPieceReadsAreCountedPerVolume()
    {
        const std::string local = temp.path().toStdString() + "/local tune.mid";
        testing::writeFile(local, testing::singleNote(60, 3000));
        std::vector<std::string> shared;
        for (std::size_t i = 0; i <= PieceReader::kMaxLeftBehind; ++i) {
            const std::string name = "/stuck" + std::to_string(i) + ".mid";
            testing::writeFile(backing + name, testing::singleNote(60, 3000));
            shared.push_back(mount + name);
        }
        // The first through a link in a local folder.
        const std::string link = temp.path().toStdString() + "/link to the share.mid";
        std::filesystem::create_symlink(shared.front(), link);
        shared.front() = link;
        FluidSynthOptions options;
        options.audioOutput = false;
        auto device = std::make_unique<FluidSynthDevice>(options);
        QVERIFY(device->waitUntilIdle(std::chrono::seconds(60)));
        if (device->soundFont().empty())
            QSKIP("no General MIDI SoundFont installed");
        testing::writeFile(backing + "/slow tune.mid", testing::singleNote(60, 3000));
        fs->delay("open", "/slow tune.mid", 1.0);
        device->close();
        device->open(mount + "/slow tune.mid");
        device->play();
        QVERIFY(device->waitUntilIdle(std::chrono::seconds(3)));
        QCOMPARE(device->mode(), int(ModePlaying));
        fs->release();
        std::filesystem::remove(backing + "/slow tune.mid");

        fs->stall("open", "*");
        // Each given up for the next, as a user trying one after another.
        for (std::size_t i = 0; i < PieceReader::kMaxLeftBehind; ++i) {
            device->close();
            device->open(shared[i]);
            device->play();
            QTest::qWait(300);
        }
        // The share's next is refused without waiting for it.
        device->close();
        device->open(shared.back());
        device->play();
        QVERIFY2(device->waitUntilIdle(std::chrono::milliseconds(500)), "a piece on the stuck share was waited for");
        QCOMPARE(device->mode(), int(ModeStopped));
        QElapsedTimer clock;
        clock.start();
        device->close();
        device->open(local);
        device->play();
        QVERIFY2(device->waitUntilIdle(std::chrono::milliseconds(500)), "a local piece waited for the share");
        QCOMPARE(device->mode(), int(ModePlaying));
        qInfo("a local piece played %lld ms after Play, with %zu reads stuck on the share", clock.elapsed(),
              PieceReader::kMaxLeftBehind);
        device.reset();
        fs->release();
        for (std::size_t i = 0; i <= PieceReader::kMaxLeftBehind; ++i)
            std::filesystem::remove(backing + "/stuck" + std::to_string(i) + ".mid");
    }

    // The drive list reads the mount table alone: a volume that does not
    // answer holds up neither the start nor the opening of the list.
    void volumeListTouchesNoVolume()
    {
        fs->stall("statfs", "*");
        fs->stall("getattr", "/");
        QElapsedTimer clock;
        clock.start();
        bool listed = false;
        for (const Volume& volume : systemVolumes()->volumes())
            listed = listed || volume.mountPoint == mount;
        QVERIFY2(listed, "a FUSE volume is offered");
        openWindowIn(temp.path().toStdString(), std::const_pointer_cast<VolumeSource>(systemVolumes()));
        window->DriveBox->showPopup();
        window->DriveBox->hidePopup();
        QVERIFY(window->DriveBox->findData(QByteArray::fromStdString(mount)) >= 0);
        QCOMPARE_LT(clock.elapsed(), WellWithinMs);
    }

    // A drive that does not answer is a drive that cannot be read: one
    // "Drive Error", the drive list back on the open folder's drive.
    void driveThatDoesNotAnswer()
    {
        auto volumes = std::make_shared<testing::FixedVolumes>(
            std::vector<Volume>{{"/", "root"}, {mount, "stalled"}});
        const std::string start = temp.path().toStdString();
        openWindowIn(start, volumes);
        fs->stall("readdir", "/");
        QStringList boxes;
        QTimer answerer;
        QPointer<QMessageBox> answered;
        connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == answered)
                return;
            answered = box;
            boxes << box->windowTitle() + ": " + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        answerer.start(5);
        QElapsedTimer clock;
        clock.start();
        window->DriveBox->setCurrentIndex(window->DriveBox->findData(QByteArray::fromStdString(mount)));
        QCOMPARE_LT(clock.elapsed(), WellWithinMs);
        QCOMPARE(boxes, QStringList{"Drive Error: The drive is not accessible"});
        QCOMPARE(window->DriveBox->drive(), std::string("/"));
        // The inner run of the recovery opened the restored drive.
        QCOMPARE(window->DirBox->path(), std::string("/"));
        QCOMPARE(window->FileBox->path(), window->DirBox->path());
    }

    // A folder that does not answer is refused like an unreadable one.
    void foldersThatDoNotAnswer_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("folder listing") << "readdir";
        QTest::newRow("folder opening") << "opendir";
    }
    void foldersThatDoNotAnswer()
    {
        QFETCH(QString, operation);
        openWindowIn(mount + "/music", testing::rootOnly());
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "b.mid"}));
        fs->stall(operation.toStdString(), "/music/slow");
        const int row = dirRow("slow");
        QVERIFY(row >= 0);
        window->DirBox->setCurrentIndex(window->DirBox->model()->index(row, 0));
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(window->DirBox, Qt::Key_Return);
        QCOMPARE_LT(clock.elapsed(), WellWithinMs);
        QCOMPARE(window->DirBox->path(), mount + "/music");
        QCOMPARE(window->FileBox->path(), window->DirBox->path());
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "b.mid"}));
        // Asked again while the first asking still hangs: refused at once.
        clock.restart();
        QTest::keyClick(window->DirBox, Qt::Key_Return);
        QCOMPARE_LT(clock.elapsed(), qint64(ShownFolders::AnswerBound.count()));
        QCOMPARE(window->DirBox->path(), mount + "/music");
        // Once it answers, it opens.
        fs->release();
        QTRY_VERIFY_WITH_TIMEOUT((QTest::keyClick(window->DirBox, Qt::Key_Return),
                                  window->DirBox->path() == mount + "/music/slow"), 10000);
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"c.mid"}));
    }

    // The program reads its first folder ahead: a folder that does not
    // answer holds the window no longer for that.
    void startingInAFolderThatDoesNotAnswer()
    {
        fs->stall("opendir", "/music");
        QElapsedTimer clock;
        clock.start();
        ShownFolders::readAhead(mount + "/music");
        openWindowIn(mount + "/music", testing::rootOnly());
        QCOMPARE_LT(clock.elapsed(), WellWithinMs);
        QCOMPARE(window->DirBox->path(), mount + "/music");
        QCOMPARE(shownRows(window->FileBox->model()), QStringList());
        // Once it answers, it opens.
        fs->release();
        QTRY_VERIFY_WITH_TIMEOUT(dirOpens(mount + "/music"), 10000);
        QVERIFY(dirRow("sub1") >= 0);
    }

    void subFolderWhoseStatDoesNotAnswer()
    {
        fs->stall("getattr", "/music/sub2");
        QElapsedTimer clock;
        clock.start();
        openWindowIn(temp.path().toStdString(), testing::rootOnly());
        window->DirBox->setPath(mount + "/music");
        QCOMPARE_LT(clock.elapsed(), WellWithinMs);
        QCOMPARE(window->DirBox->path(), mount + "/music");
        QTRY_VERIFY(dirRow("sub1") >= 0 && dirRow("sub3") >= 0 && dirRow("slow") >= 0);
        QCOMPARE(dirRow("sub2"), -1);
        QTRY_COMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "b.mid"}));
    }
    // However long the window thread's own calls to the mount would take,
    // it makes none: opening, reading again, watching and selecting all
    // happen without it.
    void theWindowThreadTouchesNoMount()
    {
        openWindowIn(mount + "/music", testing::rootOnly());
        std::filesystem::remove(control + ".seen");
        fs->stallCaller(::gettid(), 8);
        QElapsedTimer clock;
        const auto opens = [&](const std::string& folder) {
            clock.restart();
            const bool opened = dirOpens(folder);
            qInfo("%s opened in %lld ms", folder.c_str() + mount.size(), clock.elapsed());
            return opened && clock.elapsed() < WellWithinMs;
        };
        QVERIFY(opens(mount + "/music/sub1"));
        QVERIFY(opens(mount + "/music"));
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "b.mid"}));
        QVERIFY(opens(mount + "/music")); // the same again: read again
        QVERIFY(opens(mount + "/music/slow"));
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"c.mid"}));
        window->FileBox->setCurrentIndex(window->FileBox->model()->index(0, 0));
        QVERIFY(opens(mount));
        window->DriveBox->showPopup();
        window->DriveBox->hidePopup();
        QTest::qWait(300);
        QCOMPARE(fs->seen(), std::string());
    }

    // A sub-folder whose stat() never answers hangs one reader: every later
    // reading passes it over, however often its folder is opened again.
    void folderOpenedAgainWhileASubFolderHangs()
    {
        openWindowIn(temp.path().toStdString(), testing::rootOnly());
        QVERIFY(dirOpens(mount)); // the reading thread runs from here on
        QTRY_COMPARE(readers(), 0);
        const int threadsBefore = threads();
        fs->stall("getattr", "/music/sub2");
        int most = 0;
        for (int i = 0; i < 20; ++i) {
            // Every other time it is opened afresh rather than again.
            if (i % 2 == 1)
                QVERIFY(dirOpens(mount));
            QVERIFY(dirOpens(mount + "/music"));
            QTRY_VERIFY(dirRow("sub1") >= 0 && dirRow("sub3") >= 0 && dirRow("slow") >= 0);
            QCOMPARE(dirRow("sub2"), -1);
            most = std::max(most, readers());
        }
        qInfo("opened 20 times: at most %d readers at once, %d now; %d threads more", most, readers(),
              threads() - threadsBefore);
        QCOMPARE_LE(most, FolderReading::MostStuck);
        QCOMPARE_LE(threads() - threadsBefore, FolderReading::MostStuck);
        fs->release();
        QTRY_COMPARE(readers(), 0);
        // What hung shows once it answers.
        QTRY_VERIFY(dirRow("sub2") >= 0);
    }

    // Readers stuck on one volume are few: once MostStuck hang there, its
    // folders are refused at once, until they answer.
    void aVolumeWithReadersStuckIsRefusedAtOnce()
    {
        openWindowIn(temp.path().toStdString(), testing::rootOnly());
        const std::vector<std::string> stalled{"/music/sub1", "/music/sub2", "/music/sub3", "/music/slow", "/other"};
        for (const std::string& folder : stalled)
            fs->stall("opendir", folder);
        for (int i = 0; i < FolderReading::MostStuck; ++i)
            QVERIFY(!dirOpens(mount + stalled[static_cast<std::size_t>(i)]));
        QTRY_COMPARE(readers(), FolderReading::MostStuck);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!dirOpens(mount + "/other"));
        QVERIFY(!dirOpens(mount + "/music")); // one that would answer, too
        QCOMPARE_LT(clock.elapsed(), qint64(FolderReading::AnswerBound.count()));
        QCOMPARE(readers(), FolderReading::MostStuck);
        QVERIFY(dirOpens(temp.path().toStdString())); // another volume
        fs->release();
        QTRY_COMPARE(readers(), 0);
        QVERIFY(dirOpens(mount + "/other"));
    }

    // What looks like a hang and is not: a folder that answers in 0.3 s,
    // with an entry whose every call takes as long, is read in full; a
    // folder opened again and again on a volume that answers leaves nothing
    // behind and is never refused.
    void slowIsNotStuck()
    {
        fs->delay("opendir", "/music/slow", 0.3);
        fs->delay("getattr", "/music/slow/c.mid", 0.3);
        openWindowIn(temp.path().toStdString(), testing::rootOnly());
        QVERIFY(dirOpens(mount + "/music/slow"));
        QTRY_COMPARE(shownRows(window->FileBox->model()), QStringList({"c.mid"}));
        fs->release();
        QTRY_COMPARE(readers(), 0);
        const int threadsBefore = threads();
        for (int i = 0; i < 100; ++i) {
            QVERIFY(dirOpens(mount + (i % 2 == 0 ? "/music" : "/music/slow")));
            QVERIFY(dirOpens(window->DirBox->path())); // again: read again
        }
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"c.mid"}));
        QTRY_COMPARE(readers(), 0);
        // No more than before: threads of the libraries may have ended meanwhile.
        QVERIFY2(threads() <= threadsBefore, qPrintable(QStringLiteral("%1 threads, %2 before").arg(threads()).arg(threadsBefore)));
        QVERIFY(!FolderReading::refusedAtOnce(mount + "/music"));
    }

    // A share changes where inotify cannot see: what it holds shows when
    // its folder is opened again, or the window is shown again; the open
    // folder renamed there takes the lists to its parent.
    void sharesAreReadAgainWhenOpenedAgain()
    {
        const auto restore = qScopeGuard([&] {
            std::filesystem::remove(backing + "/music/added.mid");
            std::filesystem::remove(backing + "/music/shown.mid");
            if (std::filesystem::exists(backing + "/music/sub3-renamed"))
                std::filesystem::rename(backing + "/music/sub3-renamed", backing + "/music/sub3");
        });
        openWindowIn(mount + "/music", testing::rootOnly());
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "b.mid"}));
        makeFile(backing + "/music/added.mid");
        QVERIFY(dirOpens(mount + "/music"));
        QTRY_COMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "added.mid", "b.mid"}));

        makeFile(backing + "/music/shown.mid");
        QVERIFY(window->DirBox->isActiveWindow());
        QEvent shownAgain(QEvent::ActivationChange);
        QCoreApplication::sendEvent(window->DirBox, &shownAgain);
        QTRY_COMPARE(shownRows(window->FileBox->model()), QStringList({"a.mid", "added.mid", "b.mid", "shown.mid"}));

        QVERIFY(dirOpens(mount + "/music/sub3"));
        std::filesystem::rename(backing + "/music/sub3", backing + "/music/sub3-renamed");
        QVERIFY(dirOpens(mount + "/music/sub3"));
        QTRY_COMPARE(window->DirBox->path(), mount + "/music");
        QCOMPARE(window->FileBox->path(), window->DirBox->path());
        QVERIFY(dirRow("sub3-renamed") >= 0);
    }
};

int main(int argc, char** argv)
{
    const std::string missing = testing::fuseMissing();
    if (!missing.empty()) {
        std::printf("SKIPPED: no FUSE here: %s\n", missing.c_str());
        return 77;
    }
    QApplication app(argc, argv);
    StallsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_stalls.moc"
