// SPDX-License-Identifier: MIT
#pragma once

// Stands in for the sound server's audio thread for a device without an
// audio output: renders one block each time one would be due, in real
// time, and keeps the loudest sample it has rendered since the last reset.

#include "playback/device/fluidsynth_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace quaverly::testing {

class AudioThread {
public:
    explicit AudioThread(FluidSynthDevice& device)
        : thread_([this, &device, rate = device.sampleRate()] { run(device, rate); })
    {
    }
    ~AudioThread()
    {
        stop_ = true;
        thread_.join();
    }
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    // The loudest sample since the last reset, in full scale.
    float peak() const { return peak_.load(); }
    // Takes effect from the next block begun after the call.
    void resetPeak() { resetPending_ = true; }

private:
    void run(FluidSynthDevice& device, int rate)
    {
        constexpr int kFrames = 512;
        std::vector<float> left(kFrames), right(kFrames);
        const auto period = std::chrono::microseconds(std::int64_t(kFrames) * 1000000 / std::max(rate, 1));
        auto due = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            // A reset asked for while a block renders counts from the next
            // block: the one in flight may have begun before what the reset
            // follows (a Stop, say).
            const bool fresh = resetPending_.exchange(false);
            device.renderInto(left.data(), right.data(), kFrames);
            float loudest = fresh ? 0.0f : peak_.load();
            for (int i = 0; i < kFrames; ++i)
                loudest = std::max({loudest, std::fabs(left[i]), std::fabs(right[i])});
            peak_ = loudest;
            due += period;
            std::this_thread::sleep_until(due);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<float> peak_{0.0f};
    std::atomic<bool> resetPending_{false};
    std::thread thread_; // last: starts once the rest is ready
};

} // namespace quaverly::testing
