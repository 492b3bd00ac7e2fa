// SPDX-License-Identifier: MIT
// The three lists linked in the player window: drive changes that work and
// that fail, the message box and how the handlers nest, a long random walk
// over a temporary tree, and files with awkward names handed to the device.
#include "app/midi_window.h"
#include "tests/browser/tree.h"
#include "tests/support/fixed_volumes.h"
#include "tests/support/scripted_device.h"

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <map>
#include <random>

#include <unistd.h>

using namespace quaverly;
using testing::makeFile;
using testing::makeFolder;
using testing::shownRows;

namespace {

// Answers every message box that opens with OK, noting its title and text.
class BoxAnswerer {
public:
    BoxAnswerer()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == answered_)
                return;
            answered_ = box;
            boxes << box->windowTitle() + ": " + box->text();
            buttons << box->buttons().size();
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start();
    }
    QStringList boxes;
    QList<qsizetype> buttons;

private:
    QTimer timer_;
    QPointer<QMessageBox> answered_;
};

const QString driveError = QStringLiteral("Drive Error: The drive is not accessible");

bool isMidiName(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !name.starts_with('.') && (lower.ends_with(".mid") || lower.ends_with(".midi"));
}

// What the file list should show for folder, worked out independently.
QStringList midiFilesOf(const std::string& folder)
{
    QStringList names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (isMidiName(name) && entry.is_regular_file())
            names << QFile::decodeName(QByteArray::fromStdString(name));
    }
    names.sort();
    return names;
}

bool holds(const std::string& mountPoint, const std::string& path)
{
    return path == mountPoint || path.starts_with(mountPoint + "/");
}

} // namespace

class BrowserWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    std::string base;
    std::string startFolder;
    std::shared_ptr<testing::FixedVolumes> volumes;
    std::shared_ptr<testing::DeviceScript> script;
    std::unique_ptr<MIDI> window;

    // Opens the window with the process in folder, as if started there.
    void openWindowIn(const std::string& folder)
    {
        const std::string before = std::filesystem::current_path().string();
        QVERIFY(::chdir(folder.c_str()) == 0);
        script = std::make_shared<testing::DeviceScript>();
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), volumes);
        QVERIFY(::chdir(before.c_str()) == 0);
        window->showForm();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    // The user picks the drive mounted at mountPoint from the drop-down list.
    void chooseDrive(const std::string& mountPoint)
    {
        const int index = window->DriveBox->findData(QByteArray::fromStdString(mountPoint));
        QVERIFY(index >= 0);
        window->DriveBox->setCurrentIndex(index);
    }

private slots:
    void init()
    {
        base = std::filesystem::path(temp.path().toStdString()) / QTest::currentTestFunction();
        if (QTest::currentDataTag())
            base += std::string("-") + QTest::currentDataTag();
        std::replace(base.begin(), base.end(), ' ', '_');
    }
    void cleanup() { window.reset(); }
    // QTemporaryDir cannot remove names that are not UTF-8.
    void cleanupTestCase() { std::filesystem::remove_all(temp.path().toStdString()); }

    // The three ways a drive change runs, as the handlers nest.
    void driveChange_data()
    {
        QTest::addColumn<QString>("chosen");       // volume the user picks
        QTest::addColumn<bool>("currentGone");      // the current drive's folder vanished first
        QTest::addColumn<int>("boxes");
        QTest::addColumn<int>("driveChanges");      // runs of the drive list's handler
        QTest::addColumn<int>("dirChanges");        // runs of the folder list's handler
        QTest::addColumn<QString>("drive");         // drive list afterwards
        QTest::addColumn<QString>("folder");        // folder list afterwards
        QTest::newRow("readable drive") << "C" << false << 0 << 1 << 1 << "C" << "C";
        // The inner run moves the folder list to the restored drive's top.
        QTest::newRow("unreadable drive") << "B" << false << 1 << 2 << 1 << "A" << "A";
        // The inner run fails too: a second box, then nothing more.
        QTest::newRow("restored drive unreadable too") << "B" << true << 2 << 2 << 0 << "A" << "A/sub";
    }
    void driveChange()
    {
        QFETCH(QString, chosen);
        QFETCH(bool, currentGone);
        QFETCH(int, boxes);
        QFETCH(int, driveChanges);
        QFETCH(int, dirChanges);
        QFETCH(QString, drive);
        QFETCH(QString, folder);
        const auto at = [&](const QString& rel) { return base + "/" + rel.toStdString(); };
        makeFolder(at("A/sub"));
        makeFile(at("A/top.mid"));
        makeFile(at("A/sub/inner.mid"));
        makeFolder(at("C"));
        makeFile(at("C/c.MID"));
        volumes = std::make_shared<testing::FixedVolumes>(
            std::vector<Volume>{{"/", "root"}, {at("A"), "A"}, {at("B"), "B (no medium)"}, {at("C"), "C"}});
        openWindowIn(at("A/sub"));
        QCOMPARE(window->DriveBox->drive(), at("A"));

        if (currentGone)
            std::filesystem::remove_all(at("A"));
        BoxAnswerer answerer;
        QSignalSpy driveSpy(window->DriveBox, &DriveListBox::changed);
        QSignalSpy dirSpy(window->DirBox, &DirListBox::changed);
        chooseDrive(at(chosen));

        QCOMPARE(answerer.boxes, QStringList(QList<QString>(boxes, driveError)));
        QCOMPARE(answerer.buttons, QList<qsizetype>(boxes, 1));
        QCOMPARE(driveSpy.count(), driveChanges);
        QCOMPARE(dirSpy.count(), dirChanges);
        QCOMPARE(window->DriveBox->drive(), at(drive));
        QCOMPARE(window->DirBox->path(), at(folder));
        QCOMPARE(window->FileBox->path(), at(folder));
        if (!currentGone)
            QCOMPARE(shownRows(window->FileBox->model()), midiFilesOf(at(folder)));
    }

    void choosingTheSelectedDriveRunsNoHandler()
    {
        makeFolder(base + "/A/sub");
        makeFile(base + "/A/sub/x.mid");
        volumes = std::make_shared<testing::FixedVolumes>(std::vector<Volume>{{base + "/A", "A"}, {"/", "root"}});
        openWindowIn(base + "/A/sub");
        QSignalSpy driveSpy(window->DriveBox, &DriveListBox::changed);
        QSignalSpy dirSpy(window->DirBox, &DirListBox::changed);
        chooseDrive(base + "/A");
        // Opening the list and closing it on the same drive.
        window->DriveBox->showPopup();
        window->DriveBox->hidePopup();
        QCOMPARE(driveSpy.count(), 0);
        QCOMPARE(dirSpy.count(), 0);
        QCOMPARE(window->DirBox->path(), base + "/A/sub");
    }

    // Random drive choices and folder openings keep the three lists in step.
    void randomWalkKeepsTheListsInStep()
    {
        std::mt19937 random(20240611);
        const auto pick = [&](std::size_t count) {
            return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
        };
        const std::vector<std::string> fileNames{"song.mid", "Song.MID", "piece2.midi", "piece10.Midi",
                                                 "notes.txt", ".hidden.mid", "mid", "tune.mid.bak"};
        // Folders up to three deep under each volume, with a few files each.
        std::function<void(const std::string&, int)> grow = [&](const std::string& folder, int depth) {
            makeFolder(folder);
            for (std::size_t i = pick(5); i > 0; --i)
                makeFile(folder + "/" + std::to_string(i) + fileNames[pick(fileNames.size())]);
            if (depth < 3) {
                for (std::size_t i = pick(4); i > 0; --i)
                    grow(folder + "/dir" + std::to_string(i * 7), depth + 1);
            }
        };
        std::vector<Volume> list;
        for (const char* name : {"v0", "v1", "v2"}) {
            grow(base + "/" + name, 0);
            list.push_back({base + "/" + name, name});
        }
        grow(base + "/v0/nested", 1); // a volume mounted inside another
        list.push_back({base + "/v0/nested", "nested"});
        list.push_back({base + "/gone", "gone"}); // never readable
        volumes = std::make_shared<testing::FixedVolumes>(list);
        openWindowIn(base + "/v1");
        BoxAnswerer answerer;

        const auto volumeOf = [&](const std::string& path) {
            std::string best;
            for (const Volume& volume : list) {
                if (holds(volume.mountPoint, path) && volume.mountPoint.size() > best.size())
                    best = volume.mountPoint;
            }
            return best;
        };
        int opened = 0;
        int failed = 0;
        for (int step = 0; step < 300; ++step) {
            const std::string drive = window->DriveBox->drive();
            if (pick(3) == 0) {
                const Volume& target = list[pick(list.size())];
                const qsizetype boxesBefore = answerer.boxes.size();
                chooseDrive(target.mountPoint);
                const bool gone = target.mountPoint.ends_with("/gone") && target.mountPoint != drive;
                QCOMPARE(answerer.boxes.size() - boxesBefore, gone ? 1 : 0);
                failed += gone ? 1 : 0;
            } else {
                // Open a row of the folder list within the current volume: a
                // real volume's tree ends at its mount point, ours are folders.
                std::vector<int> rows;
                for (int row = 0; row < window->DirBox->model()->rowCount(); ++row) {
                    const QString text = window->DirBox->model()->index(row, 0).data(Qt::ToolTipRole).toString();
                    if (volumeOf(QFile::encodeName(text).toStdString()) == drive)
                        rows.push_back(row);
                }
                QVERIFY(!rows.empty());
                window->DirBox->setCurrentIndex(window->DirBox->model()->index(rows[pick(rows.size())], 0));
                QTest::keyClick(window->DirBox, Qt::Key_Return);
                ++opened;
            }
            const std::string folder = window->DirBox->path();
            QCOMPARE(window->FileBox->path(), folder);
            QStringList shown = shownRows(window->FileBox->model());
            shown.sort();
            QCOMPARE(shown, midiFilesOf(folder));
            QCOMPARE(window->DriveBox->drive(), volumeOf(folder));
        }
        QVERIFY(opened > 100);
        QVERIFY(failed > 0);
    }

    // Folders of other file systems are reached like any other, and the
    // drive list shows the volume that holds the open folder, also one of
    // a kind it does not offer by itself. /dev/shm is a memory file system
    // on the systems this runs on.
    void foldersOnOtherVolumes_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("link to a folder on another file system") << "link";
        QTest::newRow("sub-folder on a memory file system") << "sub-folder";
        QTest::newRow("started on a memory file system") << "start";
    }
    void foldersOnOtherVolumes()
    {
        QFETCH(QString, how);
        if (mountPointOf("/dev/shm") != "/dev/shm" || mountPointOf(base) == "/dev/shm")
            QSKIP("/dev/shm is not a file system of its own here");
        QTemporaryDir shm(QStringLiteral("/dev/shm/quaverly-test-XXXXXX"));
        QVERIFY(shm.isValid());
        const std::string music = shm.path().toStdString() + "/music";
        makeFolder(music + "/inner");
        makeFile(music + "/on shm.mid");
        makeFolder(base);
        ::symlink(music.c_str(), (base + "/linked").c_str());
        volumes = nullptr;
        const auto system = std::const_pointer_cast<VolumeSource>(systemVolumes());
        const std::string start = how == "link" ? base : how == "sub-folder" ? "/dev" : music;
        const std::string before = std::filesystem::current_path().string();
        QVERIFY(::chdir(start.c_str()) == 0);
        script = std::make_shared<testing::DeviceScript>();
        window = std::make_unique<MIDI>(std::make_unique<testing::ScriptedDevice>(script), system);
        QVERIFY(::chdir(before.c_str()) == 0);
        window->showForm();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QSignalSpy driveSpy(window->DriveBox, &DriveListBox::changed);

        const auto open = [&](const QString& name) {
            const QStringList rows = shownRows(window->DirBox->model());
            const auto row = rows.lastIndexOf(name);
            QVERIFY2(row >= 0, qPrintable(name + " is listed in " + rows.join(", ")));
            window->DirBox->setCurrentIndex(window->DirBox->model()->index(static_cast<int>(row), 0));
            QTest::keyClick(window->DirBox, Qt::Key_Return);
        };
        if (how == "link") {
            open("linked");
        } else if (how == "sub-folder") {
            open("shm");
            open(shm.path().section(u'/', -1));
            open("music");
        }
        QCOMPARE(window->DirBox->path(), music);
        QCOMPARE(window->FileBox->path(), music);
        QCOMPARE(shownRows(window->FileBox->model()), QStringList({"on shm.mid"}));
        QCOMPARE(shownRows(window->DirBox->model()).first(), QStringLiteral("/dev/shm"));
        QCOMPARE(window->DriveBox->drive(), std::string("/dev/shm"));
        QCOMPARE(window->DriveBox->currentData().toByteArray(), QByteArray("/dev/shm"));
        QCOMPARE(driveSpy.count(), 0);

        // The root is always offered, and choosing it moves there.
        chooseDrive("/");
        QCOMPARE(window->DirBox->path(), std::string("/"));
        QCOMPARE(window->DriveBox->drive(), std::string("/"));
        window.reset();
    }

    // Play hands the device a path that opens the very file selected.
    void oddNamesPlayTheirOwnFile_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("upper-case extension") << QByteArray("LOUD.MID");
        QTest::newRow(".midi") << QByteArray("long.midi");
        QTest::newRow("not UTF-8") << QByteArray("caf\xe9 \xff\xfe.mid");
        QTest::newRow("spaces") << QByteArray("  two  spaces .mid");
        QTest::newRow("backslash") << QByteArray("back\\slash.mid");
        QTest::newRow("leading dash") << QByteArray("-rf.mid");
        QTest::newRow("newline") << QByteArray("line\nbreak.mid");
        QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae" "diordna" "\xe2\x80\xac" ".mid");
    }
    void oddNamesPlayTheirOwnFile()
    {
        QFETCH(QByteArray, name);
        const std::string folder = base + "/odd";
        makeFolder(folder);
        // Every file differs, and a name that is its neighbour's without the
        // odd part lies beside it, so a mangled path opens the wrong file.
        int key = 40;
        std::map<std::string, std::string> written;
        const std::vector<std::string> all{"LOUD.MID", "loud.mid", "long.midi", "long.mid", "caf\xe9 \xff\xfe.mid",
                                           "caf .mid", "  two  spaces .mid", "two spaces .mid", "back\\slash.mid",
                                           "back/slash.mid", "-rf.mid", "rf.mid", "line\nbreak.mid", "line break.mid",
                                           "\xe2\x80\xae" "diordna" "\xe2\x80\xac" ".mid", "diordna.mid"};
        for (const std::string& each : all) {
            if (each.find('/') != std::string::npos)
                makeFolder(folder + "/" + each.substr(0, each.find('/')));
            const auto bytes = testing::singleNote(key++);
            written[each] = std::string(bytes.begin(), bytes.end());
            makeFile(folder + "/" + each, written[each]);
        }
        volumes = testing::rootOnly();
        openWindowIn(folder);

        const std::string wanted = name.toStdString();
        bool found = false;
        for (int row = 0; row < window->FileBox->model()->rowCount() && !found; ++row) {
            window->FileBox->setCurrentIndex(window->FileBox->model()->index(row, 0));
            found = window->FileBox->fileName() == wanted;
        }
        QVERIFY2(found, "the name is listed");
        QTest::mouseClick(window->cmbPlay, Qt::LeftButton);

        QVERIFY(script->commands.size() >= 3);
        const std::string open = script->commands[1];
        QVERIFY(open.starts_with("Open "));
        const std::string path = open.substr(5);
        QCOMPARE(path, folder + "/" + wanted);
        QCOMPARE(testing::readAll(path), written.at(wanted));
    }
};

QTEST_MAIN(BrowserWindowTest)
#include "test_browser_window.moc"
