// SPDX-License-Identifier: MIT
// What the output's threads call: the audio callbacks and the volume heard.

#include "playback/device/device_worker.h"

#include <algorithm>

namespace quaverly {

// Entry points that receive the worker as an untyped pointer: volumeHeard() notifies the listener
// only when the value differs from the last, and renderForOutput() counts the call before render()
// fills both channels under engineLock.
void FluidSynthDevice::Worker::volumeHeard(void* data, double volume)
{
    auto* self = static_cast<Worker*>(data);
    if (self->volume.exchange(volume) == volume)
        return;
    std::lock_guard lock(self->volumeListenerLock);
    if (self->volumeListener)
        self->volumeListener();
}

void FluidSynthDevice::Worker::renderForOutput(void* data, float* left, float* right, int frames)
{
    auto* self = static_cast<Worker*>(data);
    // Counted even when silence follows: watchOutput() compares this number to tell whether a
    // FluidSynth output is still served.
    self->callbacks.fetch_add(1, std::memory_order_relaxed);
    self->render(left, right, frames);
}

void FluidSynthDevice::Worker::render(float* left, float* right, int frames)
{
    std::lock_guard lock(engineLock);
    // Until load() has set the engine, the buffers are filled with silence.
    if (!engine || quitting.load(std::memory_order_relaxed)) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    engine->render(left, right, frames);
    framesOut.store(engine->frame(), std::memory_order_relaxed);
}

} // namespace quaverly
