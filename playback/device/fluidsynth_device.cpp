// SPDX-License-Identifier: MIT
#include "playback/device/fluidsynth_device.h"

#include "playback/device/device_worker.h"

#include <algorithm>

namespace quaverly {
namespace {

using Command = CommandQueue::Command;

// How long the device's destructor waits for its worker to close down.
constexpr std::chrono::milliseconds kQuitWait{700};

} // namespace

FluidSynthDevice::FluidSynthDevice(FluidSynthOptions options) : worker_(std::make_shared<Worker>(std::move(options)))
{
    worker_->loadWanted = !worker_->options.deferLoad;
    // A refined level reaches the open piece at once, output or not. The
    // worker lets go of the listener on its way out.
    worker_->prepared.setLevelListener([worker = worker_.get()] {
        {
            std::lock_guard lock(worker->queueLock);
            worker->levelChanged = true;
        }
        worker->queueChanged.notify_one();
    });
    worker_->thread = std::thread([worker = worker_] { worker->run(); });
}

FluidSynthDevice::~FluidSynthDevice()
{
    {
        std::lock_guard lock(worker_->queueLock);
        worker_->quitting = true;
    }
    worker_->queueChanged.notify_one();
    // The worker closes the output on its way out. That is quick, except
    // that a sound server may hold a stream's last write (seconds, just
    // after it opened) and a SoundFont load cannot be interrupted: the
    // program's Quit does not wait for those. A worker that is not done in
    // time is left to finish alone; it shares the device's state, which
    // lives until it is.
    bool done = false;
    {
        std::unique_lock lock(worker_->queueLock);
        done = worker_->idle.wait_for(lock, kQuitWait, [this] { return worker_->finished; });
    }
    if (done)
        worker_->thread.join();
    else
        worker_->thread.detach();
}

void FluidSynthDevice::load()
{
    {
        std::lock_guard lock(worker_->queueLock);
        worker_->loadWanted = true;
    }
    worker_->queueChanged.notify_one();
}

void FluidSynthDevice::prepare(const std::string& path)
{
    {
        std::lock_guard lock(worker_->queueLock);
        worker_->toPrepare = path;
    }
    worker_->queueChanged.notify_one();
}

void FluidSynthDevice::open(const std::string& path)
{
    // Not ready, rather than stopped, until the file is in.
    worker_->enqueue(Command::Open, path, ModeNotReady);
}

void FluidSynthDevice::play()
{
    worker_->enqueue(Command::Play, {}, ModePlaying);
}

void FluidSynthDevice::stop()
{
    worker_->enqueue(Command::Stop, {}, ModeStopped);
}

void FluidSynthDevice::close()
{
    worker_->enqueue(Command::Close, {}, ModeStopped);
}

int FluidSynthDevice::mode() const
{
    return worker_->mode();
}

std::optional<std::chrono::microseconds> FluidSynthDevice::length() const
{
    const auto us = worker_->lengthUs.load();
    if (us < 0)
        return std::nullopt;
    return std::chrono::microseconds(us);
}

bool FluidSynthDevice::settled() const
{
    return !worker_->commandsPending.load();
}

bool FluidSynthDevice::canPlay() const
{
    return !worker_->unplayable.load();
}

std::optional<double> FluidSynthDevice::volume() const
{
    const double volume = worker_->volume.load();
    if (volume < 0)
        return std::nullopt;
    return volume;
}

void FluidSynthDevice::setVolume(double volume)
{
    {
        std::lock_guard lock(worker_->queueLock);
        worker_->wantedVolume = std::max(0.0, volume);
        worker_->volumeWanted = true;
    }
    worker_->queueChanged.notify_one();
}

void FluidSynthDevice::setVolumeListener(VolumeListener listener)
{
    std::lock_guard lock(worker_->volumeListenerLock);
    worker_->volumeListener = std::move(listener);
}

void FluidSynthDevice::renderInto(float* left, float* right, int frames)
{
    if (frames > 0)
        worker_->render(left, right, frames);
}

bool FluidSynthDevice::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(worker_->queueLock);
    return worker_->idle.wait_for(lock, timeout, [this] { return !worker_->commandsPending.load(); });
}

int FluidSynthDevice::sampleRate() const
{
    return worker_->rate.load();
}

std::string FluidSynthDevice::soundFont() const
{
    std::lock_guard lock(worker_->engineLock);
    return worker_->soundFontPath;
}

std::string FluidSynthDevice::outputName() const
{
    std::lock_guard lock(worker_->engineLock);
    return worker_->outputName;
}

std::uint64_t FluidSynthDevice::framesRendered() const
{
    return worker_->framesOut.load(std::memory_order_relaxed);
}

double FluidSynthDevice::levelDb() const
{
    std::lock_guard lock(worker_->engineLock);
    return worker_->engine ? worker_->engine->levelDb() : Engine::kOutputGainDb;
}

std::optional<double> FluidSynthDevice::measuredLevelDb(const std::string& path) const
{
    const auto level = worker_->prepared.levels().levelOf(path);
    if (!level || !level->settled)
        return std::nullopt;
    return level->gainDb;
}

std::unique_ptr<FluidSynthDevice> makeFluidSynthDevice(std::string chosenSoundFont, std::shared_ptr<Notices> notices)
{
    FluidSynthOptions options;
    options.deferLoad = true;
    // A General MIDI SoundFont is large (148 MB for FluidR3_GM) and a piece
    // uses a few of its instruments: load only those.
    options.dynamicSampleLoading = true;
    options.chosenSoundFont = std::move(chosenSoundFont);
    options.notices = std::move(notices);
    return std::make_unique<FluidSynthDevice>(std::move(options));
}

} // namespace quaverly
