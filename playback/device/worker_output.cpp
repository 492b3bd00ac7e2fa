// SPDX-License-Identifier: MIT
// The output's life: opened at Play, watched while it plays, let go once
// the piece has been heard to its end or the output is no longer served.

#include "playback/device/device_worker.h"
#include "playback/device/printable.h"

#include <algorithm>

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// Our own output on the PulseAudio protocol is tried first (PipeWire
// desktops serve PulseAudio clients too), then FluidSynth's outputs in
// order of preference; the first that opens wins.
constexpr const char* kPulseOutput = "pulseaudio";
constexpr const char* kFluidOutputs[] = {"alsa", "jack", "sdl2"};

// A sound server that has not answered in this long is taken for absent.
constexpr auto kConnectLimit = 3s;

// Outputs are not probed again sooner than this after none would open:
// with repeat on, the player asks ten times a second.
constexpr auto kProbeInterval = 1s;

// One of FluidSynth's outputs whose callback has not run for this long,
// while a piece plays, is no longer served (the device was taken away, or
// its server hangs). Long enough for what only pauses an output: a sink
// suspended, a stream moved to other speakers, a server busy for a moment.
// Our own output needs no such guess: the server tells it when its stream
// has failed or the server has gone.
constexpr auto kOutputSilenceLimit = 6s;

// A new stream asks for its first blocks at once, then may wait most of a
// second before the server starts taking them: until it has taken one, it
// is given this long.
constexpr auto kOutputStartLimit = 3s;
constexpr std::uint64_t kCallbacksOfAStart = 2;

// Our own output queues a buffer's worth ahead of the sink: once a piece has
// ended, what is queued is heard within that time and this margin.
constexpr auto kEndHeardMargin = 100ms;

} // namespace

bool FluidSynthDevice::Worker::openOutput(std::string& why)
{
    const auto now = Clock::now();
    if (probeFailed && now - lastProbe < kProbeInterval) {
        why = lastOutputFailure;
        return false;
    }
    lastProbe = now;
    const auto opened = [this](const char* name) {
        probeFailed = false;
        unplayable = false;
        callbacksAtOpen = callbacksSeen = callbacks.load();
        lastHeard = Clock::now();
        endHeardBy.reset();
        std::lock_guard lock(engineLock);
        outputName = name;
        return true;
    };
    std::string pulseWhy;
    pulseOutput = PulseOutput::open(rate.load(), &Worker::renderForOutput, this, kConnectLimit, printable(title), pulseWhy);
    if (pulseOutput) {
        pulseOutput->watchVolume(&Worker::volumeHeard, this);
        applyVolume();
        return opened(kPulseOutput);
    }
    fluid::takeLastError();
    for (const char* name : kFluidOutputs) {
        if (fluid::api().fluid_settings_setstr(synth->settings(), "audio.driver", name) != FLUID_OK)
            continue;
        driver.reset(fluid::api().new_fluid_audio_driver2(synth->settings(), &Worker::audioCallback, this));
        if (driver)
            return opened(name);
    }
    // The sound server's answer says most: the other outputs are only
    // tried where none runs.
    const std::string fluidWhy = fluid::takeLastError();
    lastOutputFailure = why = !pulseWhy.empty() ? pulseWhy : fluidWhy;
    probeFailed = true;
    std::lock_guard lock(engineLock);
    outputName.clear();
    return false;
}

void FluidSynthDevice::Worker::closeOutput()
{
    pulseOutput.reset();
    driver.reset();
}

// The output goes once the piece is over and its end heard, and when it is
// no longer served.
void FluidSynthDevice::Worker::watchOutput()
{
    std::unique_lock lock(engineLock);
    if (engine->over()) {
        lock.unlock();
        const auto now = Clock::now();
        if (!endHeardBy)
            endHeardBy = now + std::chrono::milliseconds(1000 * PulseOutput::kBufferFrames / std::max(1, rate.load())) +
                         kEndHeardMargin;
        if (pulseOutput && !pulseOutput->failed() && now < *endHeardBy)
            return;
        closeOutput();
        return;
    }
    if (engine->mode() != ModePlaying)
        return;
    const auto now = Clock::now();
    if (pulseOutput) {
        // The server says when the stream has failed; until then, callbacks
        // that pause (a sink suspended, a stream moving, a server that is
        // busy or stopped for a while) only pause the music.
        if (!pulseOutput->failed())
            return;
        engine->outputLost();
        lock.unlock();
        report(Trouble::OutputLost, pulseOutput->failure());
        closeOutput();
        return;
    }
    if (const auto seen = callbacks.load(); seen != callbacksSeen) {
        callbacksSeen = seen;
        lastHeard = now;
        return;
    }
    const bool started = callbacksSeen - callbacksAtOpen > kCallbacksOfAStart;
    if (now - lastHeard < (started ? kOutputSilenceLimit : kOutputStartLimit))
        return;
    engine->outputLost();
    lock.unlock();
    report(Trouble::OutputLost, "the " + outputName + " output stopped taking sound");
    closeOutput();
}

// A volume asked for while no stream of ours was open waits for the next.
void FluidSynthDevice::Worker::applyVolume()
{
    if (!pulseOutput)
        return;
    double wanted = 0;
    {
        std::lock_guard lock(queueLock);
        if (!volumeWanted.exchange(false))
            return;
        wanted = wantedVolume;
    }
    pulseOutput->setVolume(wanted);
}

} // namespace quaverly
