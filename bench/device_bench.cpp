// SPDX-License-Identifier: MIT
// The sequencer device's costs, measured by hand:
//   device_bench [--dynamic] [--offline] [file.mid]
// - time to load the synthesiser and SoundFont, and memory after it;
// - time from Play to the first rendered block (with an audio output: to the
//   output's first callback; needs a sound server, e.g. PULSE_SERVER);
// - memory and CPU while playing (5 s), CPU at rest after Stop (5 s);
// - how long the device takes to go away while it plays, and while loading.

#include "playback/device/fluidsynth_device.h"
#include "tests/support/midi_writer.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace quaverly;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU used by the whole process over a wall-clock stretch, in percent of one core.
double cpuPercentOver(std::chrono::milliseconds stretch)
{
    const double before = cpuSeconds();
    std::this_thread::sleep_for(stretch);
    return (cpuSeconds() - before) * 1000.0 / double(stretch.count()) * 100.0;
}

} // namespace

int main(int argc, char** argv)
{
    FluidSynthOptions options;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dynamic"))
            options.dynamicSampleLoading = true;
        else if (!std::strcmp(argv[i], "--offline"))
            options.audioOutput = false;
        else
            path = argv[i];
    }
    if (path.empty()) {
        // Ten seconds of a chord on a few instruments, played over and over.
        testing::TrackWriter track;
        for (int channel = 0; channel < 4; ++channel)
            track.program(0, channel, channel * 20);
        for (int bar = 0; bar < 10; ++bar) {
            for (int channel = 0; channel < 4; ++channel)
                track.noteOn(0, channel, 48 + channel * 7 + bar % 3);
            for (int channel = 0; channel < 4; ++channel)
                track.noteOff(channel == 0 ? 960 : 0, channel, 48 + channel * 7 + bar % 3);
        }
        track.end();
        path = "/tmp/quaverly_device_bench.mid";
        testing::writeFile(path, testing::midiFile(0, 480, {track}));
    }

    const long rssStart = rssKiB();
    auto start = Clock::now();
    {
        FluidSynthDevice device(options);
        device.waitUntilIdle(std::chrono::seconds(60));
        std::printf("soundfont          %s (dynamic sample loading %s)\n", device.soundFont().c_str(),
                    options.dynamicSampleLoading ? "on" : "off");
        std::printf("load               %.0f ms, RSS %+ld MiB\n", msSince(start), (rssKiB() - rssStart) / 1024);
        std::printf("CPU idle (loaded)  %.2f %%\n", cpuPercentOver(std::chrono::seconds(3)));

        device.close();
        device.open(path);
        device.waitUntilIdle(std::chrono::seconds(60));
        start = Clock::now();
        device.play();
        if (options.audioOutput) {
            while (device.framesRendered() == 0 && msSince(start) < 5000)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::printf("play to 1st block  %.1f ms through %s\n", msSince(start), device.outputName().c_str());
            std::printf("CPU playing        %.2f %%\n", cpuPercentOver(std::chrono::seconds(5)));
        } else {
            std::vector<float> left(512), right(512);
            device.waitUntilIdle(std::chrono::seconds(5));
            device.renderInto(left.data(), right.data(), 512);
            std::printf("play to 1st block  %.2f ms (offline)\n", msSince(start));
            // Render 5 s of audio as fast as possible.
            const double before = cpuSeconds();
            for (int i = 0; i < device.sampleRate() * 5 / 512; ++i)
                device.renderInto(left.data(), right.data(), 512);
            std::printf("CPU playing        %.2f %% of one core (offline, 5 s rendered in %.0f ms)\n",
                        (cpuSeconds() - before) / 5 * 100, (cpuSeconds() - before) * 1000);
        }
        std::printf("RSS playing        %ld MiB\n", rssKiB() / 1024);
        device.stop();
        device.waitUntilIdle(std::chrono::seconds(5));
        std::printf("CPU idle (stopped) %.2f %%\n", cpuPercentOver(std::chrono::seconds(5)));
        device.play();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        start = Clock::now();
    }
    std::printf("delete, playing    %.1f ms\n", msSince(start));
    start = Clock::now();
    {
        FluidSynthDevice loading(options);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        start = Clock::now();
    }
    std::printf("delete, loading    %.1f ms\n", msSince(start));
    return 0;
}
