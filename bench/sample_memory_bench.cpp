// SPDX-License-Identifier: MIT
// The memory a SoundFont's samples cost the device, measured by hand:
//   sample_memory_bench SOUNDFONT piece.mid
// - resident memory at rest, once the synthesiser and SoundFont are loaded;
// - a piece selected and played at once: the time from the selection to its
//   first audible block;
// - resident memory while it plays to its end (rendered offline, as fast as
//   it goes), and the process's peak.
// Built from the device's public interface alone, so that the same file
// measures an older tree as well.

#include "playback/device/fluidsynth_device.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace quaverly;
using Clock = std::chrono::steady_clock;

namespace {

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOUNDFONT piece.mid\n", argv[0]);
        return 2;
    }
    FluidSynthOptions options;
    options.audioOutput = false;
    options.dynamicSampleLoading = true;
    options.chosenSoundFont = argv[1];
    const std::string piece = argv[2];
    FluidSynthDevice device(options);
    device.waitUntilIdle(std::chrono::seconds(120));
    std::printf("soundfont             %s\n", device.soundFont().c_str());
    std::printf("at rest               %ld MiB\n", statusKiB("VmRSS:") / 1024);

    // Selected and played at once, as a click on the row and then Play.
    constexpr int kFrames = 64;
    std::vector<float> left(kFrames), right(kFrames);
    const auto selected = Clock::now();
    device.prepare(piece);
    device.close();
    device.open(piece);
    device.play();
    double firstSoundMs = -1;
    long maxRss = 0;
    while (msSince(selected) < 30000) {
        device.renderInto(left.data(), right.data(), kFrames);
        bool audible = false;
        for (int i = 0; i < kFrames; ++i)
            audible = audible || std::fabs(left[i]) > 33.0f / 32768 || std::fabs(right[i]) > 33.0f / 32768;
        if (audible) {
            firstSoundMs = msSince(selected);
            break;
        }
    }
    std::printf("select and play: sound after %.0f ms\n", firstSoundMs);
    // The rest of the piece, block by block, as the output would take it.
    long blocks = 0;
    while (device.mode() == ModePlaying && blocks < 48000L * 600 / kFrames) {
        device.renderInto(left.data(), right.data(), kFrames);
        if (++blocks % 4096 == 0)
            maxRss = std::max(maxRss, statusKiB("VmRSS:"));
    }
    maxRss = std::max(maxRss, statusKiB("VmRSS:"));
    std::printf("playing: most resident %ld MiB, process peak %ld MiB, %.1f s rendered\n", maxRss / 1024,
                statusKiB("VmHWM:") / 1024, double(blocks) * kFrames / device.sampleRate());
    return 0;
}
