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
// desktops serve PulseAudio clients too); where no such server is there at
// all, FluidSynth's outputs in order of preference, the first that opens.
constexpr const char* kPulseOutput = "pulseaudio";
constexpr const char* kFluidOutputs[] = {"alsa", "jack", "sdl2"};

// How long Play waits for a sound server to take the connection or refuse
// it, and to start the stream. One that has taken it but not answered by
// then (restarting, busy) is waited for by the stream itself.
constexpr auto kSettleLimit = 300ms;

// A stream still waiting this long is told of once: on a server that has
// not answered, or on one that has but sends the stream nowhere.
constexpr auto kWaitToldAfter = 3s;

// How long one of FluidSynth's outputs may take to open.
constexpr auto kFluidOpenLimit = 2s;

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
    const auto none = [&](std::string reason) {
        lastOutputFailure = why = std::move(reason);
        probeFailed = true;
        std::lock_guard lock(engineLock);
        outputName.clear();
        return false;
    };
    auto pulse = PulseOutput::open(rate.load(), &Worker::renderForOutput, this, kSettleLimit, printable(title));
    if (pulse.output) {
        pulseOutput = std::move(pulse.output);
        pulseOutput->watchVolume(&Worker::volumeHeard, this);
        waitTold = false;
        applyVolume();
        return opened(kPulseOutput);
    }
    // A server that is there is waited for, or its refusal told: the other
    // outputs are only tried where none runs (ALSA's default device goes
    // to that same server, and would wait on it without a bound).
    if (!pulse.noServer)
        return none(pulse.why);
    std::string fluidWhy;
    for (const char* name : kFluidOutputs) {
        auto fluid = FluidOutput::open(name, rate.load(), &Worker::renderForOutput, this, kFluidOpenLimit);
        if (fluid.output) {
            fluidOutput = std::move(fluid.output);
            return opened(name);
        }
        if (fluidWhy.empty())
            fluidWhy = fluid.why;
    }
    // The sound server's answer says most.
    return none(!pulse.why.empty() ? pulse.why : fluidWhy);
}

void FluidSynthDevice::Worker::closeOutput()
{
    pulseOutput.reset();
    fluidOutput.reset();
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
        if (pulseOutput->failed()) {
            engine->outputLost();
            lock.unlock();
            report(pulseOutput->started() ? Trouble::OutputLost : Trouble::NoOutput, pulseOutput->failure());
            closeOutput();
            return;
        }
        lock.unlock();
        // A stream that has not started waits, the piece at its beginning:
        // for a server that has not answered yet, or for somewhere to go.
        if (pulseOutput->started() || waitTold || now - lastHeard < kWaitToldAfter)
            return;
        waitTold = true;
        const auto waited = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - lastHeard).count());
        if (pulseOutput->answered())
            tell(Trouble::GoesNowhere, "the sound server has not connected the stream to any output in " + waited + " s");
        else
            tell(Trouble::ServerSilent, "it took the connection but has not answered in " + waited + " s");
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
    if (!pulseOutput || !pulseOutput->started())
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
