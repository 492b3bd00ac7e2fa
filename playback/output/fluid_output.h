// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quaverly {

// One of FluidSynth's own outputs (ALSA, JACK, SDL), for a desktop where no
// server answers on the PulseAudio protocol.
//
// Opened on a thread of its own, which the caller waits on only so long:
// opening a device may wait without a bound (ALSA's default device is often
// the pulse plug-in, which waits on a server that does not answer). An
// output that opens after the caller has given up is closed again at once
// on that thread, and its callbacks never reach the caller.
class FluidOutput {
public:
    // Fills `frames` frames of each channel; runs on the output's thread.
    using Render = void (*)(void* context, float* left, float* right, int frames);

    struct Opened;

    // Opens FluidSynth's output `name` ("alsa", "jack", "sdl2") at `rate`,
    // waiting at most `limit`. No output when it would not open, or did
    // not in time; then why says so, in FluidSynth's words where it gave
    // any. FluidSynth must be loaded.
    static Opened open(const std::string& name, int rate, Render render, void* context,
                       std::chrono::milliseconds limit);

    // Stops the output; its callbacks have ended when this returns.
    ~FluidOutput();
    FluidOutput(const FluidOutput&) = delete;
    FluidOutput& operator=(const FluidOutput&) = delete;

    struct Opening;

private:
    explicit FluidOutput(std::shared_ptr<Opening> opening);

    std::shared_ptr<Opening> opening_;
};

struct FluidOutput::Opened {
    std::unique_ptr<FluidOutput> output;
    std::string why;
};

} // namespace quaverly
