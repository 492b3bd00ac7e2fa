// SPDX-License-Identifier: MIT
// A folder of very many MIDI files (1,000,000 unless told) opened in the
// folder and file lists, linked as the player window links them: how long
// the window thread is held (setPath, and the longest gap between two
// turns of the event loop until the list is filled), how long until the
// file list is filled, the memory it takes while shown, and what is left
// of it once the lists leave the folder. Beside `ls -f` reading the same
// folder. Prints figures; asserts nothing.
// Run: QT_QPA_PLATFORM=offscreen ./browser_bench [count] [folder to make it in]
#include "browser/dir_list_box.h"
#include "browser/file_list_box.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double residentMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// CPU time of this process and its finished children (the helper that
// reads the folder), in milliseconds: on a busy machine, what the work
// itself costs.
double cpuMs()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    return total;
}

double msSince(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Turns the event loop until done() or the limit; returns the longest time
// between two turns, as a user waiting on the window would feel it.
template <class Done>
double longestGapUntil(Done done, int limitMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer gap;
    gap.start();
    double longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, msSince(gap));
        gap.restart();
    });
    tick.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    longest = std::max(longest, msSince(gap));
    return longest;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const std::string folder = base + "/quaverly-bench-" + std::to_string(count);
    const std::string elsewhere = base + "/quaverly-bench-elsewhere";
    std::filesystem::create_directories(elsewhere);
    if (!std::filesystem::exists(folder + "/.complete")) {
        std::filesystem::create_directories(folder);
        std::printf("making %d files in %s...\n", count, folder.c_str());
        for (int i = 0; i < count; ++i) {
            // A mix of cases and number widths, as a large collection has.
            const std::string name = folder + "/" + (i % 3 == 0 ? "Track " : "track") + std::to_string(i)
                + (i % 7 == 0 ? ".MID" : ".mid");
            const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        std::ofstream(folder + "/.complete") << count;
    }

    QElapsedTimer clock;
    clock.start();
    if (std::system(("ls -f '" + folder + "' > /dev/null").c_str()) != 0)
        std::fprintf(stderr, "ls failed\n");
    const double lsMs = msSince(clock);

    quaverly::DirListBox dirs;
    quaverly::FileListBox files;
    dirs.resize(121, 77);
    files.resize(121, 108);
    // As the window's folder-list handler does.
    QObject::connect(&dirs, &quaverly::DirListBox::changed, [&] { files.setPath(dirs.path()); });
    dirs.setPath(elsewhere);
    dirs.show();
    files.show();
    longestGapUntil([] { return false; }, 300);
    const double before = residentMb();

    const double cpuBefore = cpuMs();
    clock.restart();
    dirs.setPath(folder);
    const double heldOpening = msSince(clock);
    const double gapFilling = longestGapUntil([&] { return files.model()->rowCount() >= count; });
    files.repaint();
    const double filledMs = msSince(clock);
    const double filledCpu = cpuMs() - cpuBefore;
    const int rows = files.model()->rowCount();
    longestGapUntil([] { return false; }, 300);
    const double shown = residentMb();

    clock.restart();
    dirs.setPath(elsewhere);
    const double heldLeaving = msSince(clock);
    longestGapUntil([] { return false; }, 1000);
    const double after = residentMb();

    std::printf("folder of %d MIDI files (%d listed)\n", count, rows);
    std::printf("ls -f:                                      %8.1f ms\n", lsMs);
    std::printf("opening: window thread held by setPath      %8.1f ms\n", heldOpening);
    std::printf("opening: longest event-loop gap until filled%8.1f ms\n", gapFilling);
    std::printf("opening: file list filled and painted after %8.1f ms (%.1f ms of CPU, helper included)\n",
                filledMs, filledCpu);
    std::printf("leaving: window thread held by setPath      %8.1f ms\n", heldLeaving);
    std::printf("memory: before %.1f MB, shown %.1f MB (+%.1f), after leaving %.1f MB (+%.1f)\n", before, shown,
                shown - before, after, after - before);
    return 0;
}
