// SPDX-License-Identifier: MIT
#pragma once

// A FUSE mount of the tests' own (stall_fs.py) that mirrors a folder and
// stalls the operations a test names, until the test lets them go.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace quaverly::testing {

// Why a FUSE mount cannot be made here; empty when it can.
inline std::string fuseMissing()
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is missing or not usable";
    if (::access("/usr/bin/fusermount", X_OK) != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0)
        return "fusermount is missing (package fuse3)";
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/fusepy.py"))
        return "the fusepy module is missing (package python3-fusepy)";
    return {};
}

class StallMount {
public:
    // Mirrors backing at mountPoint; both folders must exist.
    StallMount(const std::string& backing, const std::string& mountPoint, const std::string& control)
        : mountPoint_(mountPoint), control_(control)
    {
        std::ofstream(control_, std::ios::trunc).flush();
        const QString python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(python, {QStringLiteral(QUAVERLY_SOURCE_DIR "/tests/browser/stall_fs.py"),
                                QString::fromStdString(backing), QString::fromStdString(mountPoint),
                                QString::fromStdString(control)});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mounted() && std::chrono::steady_clock::now() < deadline && process_.state() != QProcess::NotRunning)
            QThread::msleep(50);
    }
    ~StallMount()
    {
        release();
        process_.terminate(); // the file system unmounts itself
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
        if (mounted()) {
            const char* tool = ::access("/usr/bin/fusermount", X_OK) == 0 ? "fusermount" : "fusermount3";
            QProcess::execute(tool, {"-u", "-z", QString::fromStdString(mountPoint_)});
        }
    }

    bool mounted() const
    {
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            if (line.find(" " + mountPoint_ + " ") != std::string::npos && line.find("stallfs") != std::string::npos)
                return true;
        }
        return false;
    }

    // operation ("readdir", "getattr"...) on path ("/" the mount's root)
    // waits until release().
    void stall(const std::string& operation, const std::string& path)
    {
        std::ofstream(control_, std::ios::app) << operation << ' ' << path << '\n';
    }
    // operation on path answers only after seconds, each time.
    void delay(const std::string& operation, const std::string& path, double seconds)
    {
        std::ofstream(control_, std::ios::app) << operation << ' ' << path << ' ' << seconds << '\n';
    }
    // Every call made by the thread tid waits seconds; seen() lists them.
    void stallCaller(long tid, double seconds)
    {
        std::ofstream(control_, std::ios::app) << "caller " << tid << ' ' << seconds << '\n';
    }
    std::string seen() const
    {
        std::ifstream in(control_ + ".seen");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void release() { std::ofstream(control_, std::ios::trunc).flush(); }

private:
    std::string mountPoint_;
    std::string control_;
    QProcess process_;
};

} // namespace quaverly::testing
