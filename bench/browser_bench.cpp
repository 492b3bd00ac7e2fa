// SPDX-License-Identifier: MIT
// How long the file list takes to show a folder of 100,000 MIDI files,
// against `ls -f` reading the same folder. Prints milliseconds; asserts
// nothing. Run: QT_QPA_PLATFORM=offscreen ./browser_bench [count]
#include "browser/dir_list_box.h"
#include "browser/file_list_box.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double timeMs(const std::function<void()>& work, int runs = 5)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;

    QTemporaryDir temp;
    const std::string folder = temp.path().toStdString() + "/many";
    std::filesystem::create_directory(folder);
    for (int i = 0; i < count; ++i) {
        // A mix of cases and number widths, as a large collection has.
        const std::string name = (i % 3 == 0 ? "Track " : "track") + std::to_string(i) + (i % 7 == 0 ? ".MID" : ".mid");
        std::ofstream(folder + "/" + name) << 'x';
    }
    for (int i = 0; i < count / 10; ++i)
        std::ofstream(folder + "/notes" + std::to_string(i) + ".txt") << 'x';

    const std::string ls = "ls -f '" + folder + "' > /dev/null";
    const double lsMs = timeMs([&] {
        if (std::system(ls.c_str()) != 0)
            std::fprintf(stderr, "ls failed\n");
    });

    quaverly::FileListBox files;
    files.resize(121, 108);
    files.show();
    const std::string empty = temp.path().toStdString();
    const double listMs = timeMs([&] {
        files.setPath(empty);
        files.setPath(folder);
        files.repaint(); // the rows on screen drawn
    });
    const int rows = files.model()->rowCount();

    quaverly::DirListBox dirs;
    dirs.resize(121, 77);
    dirs.show();
    const double dirMs = timeMs([&] {
        dirs.setPath(empty);
        dirs.setPath(folder);
        dirs.repaint();
    });

    std::printf("files in folder: %d MIDI + %d other\n", count, count / 10);
    std::printf("ls -f:                          %8.1f ms\n", lsMs);
    std::printf("file list setPath + paint:      %8.1f ms (%d rows)\n", listMs, rows);
    std::printf("folder list setPath + paint:    %8.1f ms\n", dirMs);
    return 0;
}
