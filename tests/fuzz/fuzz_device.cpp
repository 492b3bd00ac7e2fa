// SPDX-License-Identifier: MIT
// libFuzzer target: the input as a file opened by the FluidSynth device,
// played without an audio output for a bounded number of blocks, stopped
// and closed. One device serves every input, as in a long-running player.
#include "tests/fuzz/song_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

// About 0.75 s of music at 44.1 kHz: enough to dispatch the start of any
// piece without making each input slow.
constexpr int kBlocks = 64;

quaverly::FluidSynthDevice* device = nullptr;
std::string inputPath;

void removeInput()
{
    ::unlink(inputPath.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One device for the whole run, closed down when the fuzzer exits.
    static auto owned = std::make_unique<quaverly::FluidSynthDevice>(quaverly::fuzzing::offlineOptions());
    device = owned.get();
    if (!device->waitUntilIdle(std::chrono::seconds(60)) || device->soundFont().empty()) {
        std::fputs("fuzz_device: no SoundFont could be loaded\n", stderr);
        std::exit(1);
    }
    // In memory: the device reads files by path, and this is written for
    // every input.
    inputPath = "/dev/shm/quaverly-fuzz-" + std::to_string(::getpid()) + ".mid";
    std::atexit(removeInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(inputPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            std::fputs("fuzz_device: cannot write the input file\n", stderr);
            std::exit(1);
        }
    }
    const std::string problem = quaverly::fuzzing::playBounded(*device, inputPath, kBlocks);
    if (!problem.empty()) {
        std::fprintf(stderr, "device: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
