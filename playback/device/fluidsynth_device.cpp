// SPDX-License-Identifier: MIT
#include "playback/device/fluidsynth_device.h"

#include "playback/device/device_worker.h"

#include <algorithm>
#include <filesystem>

namespace quaverly {
namespace {

using Command = CommandQueue::Command;

// How long the device's destructor waits for its worker to close down.
constexpr std::chrono::milliseconds kQuitWait{700};

} // namespace

FluidSynthDevice::FluidSynthDevice(FluidSynthOptions options) : impl_(std::make_shared<Impl>(std::move(options)))
{
    impl_->loadWanted = !impl_->options.deferLoad;
    impl_->worker = std::thread([impl = impl_] { impl->run(); });
}

FluidSynthDevice::~FluidSynthDevice()
{
    {
        std::lock_guard lock(impl_->queueLock);
        impl_->quitting = true;
    }
    impl_->queueChanged.notify_one();
    // The worker closes the output on its way out. That is quick, except
    // that a sound server may hold a stream's last write (seconds, just
    // after it opened) and a SoundFont load cannot be interrupted: the
    // program's Quit does not wait for those. A worker that is not done in
    // time is left to finish alone; it shares the device's state, which
    // lives until it is.
    bool done = false;
    {
        std::unique_lock lock(impl_->queueLock);
        done = impl_->idle.wait_for(lock, kQuitWait, [this] { return impl_->finished; });
    }
    if (done)
        impl_->worker.join();
    else
        impl_->worker.detach();
}

void FluidSynthDevice::load()
{
    {
        std::lock_guard lock(impl_->queueLock);
        impl_->loadWanted = true;
    }
    impl_->queueChanged.notify_one();
}

void FluidSynthDevice::prepare(const std::string& path)
{
    {
        std::lock_guard lock(impl_->queueLock);
        impl_->toPrepare = path;
    }
    impl_->queueChanged.notify_one();
}

void FluidSynthDevice::open(const std::string& path)
{
    // Not ready, rather than stopped, until the file is in.
    impl_->give(Command::Open, path, ModeNotReady);
}

void FluidSynthDevice::play()
{
    impl_->give(Command::Play, {}, ModePlaying);
}

void FluidSynthDevice::stop()
{
    impl_->give(Command::Stop, {}, ModeStopped);
}

void FluidSynthDevice::close()
{
    impl_->give(Command::Close, {}, ModeStopped);
}

int FluidSynthDevice::mode() const
{
    return impl_->mode();
}

std::optional<std::chrono::microseconds> FluidSynthDevice::length() const
{
    const auto us = impl_->lengthUs.load();
    if (us < 0)
        return std::nullopt;
    return std::chrono::microseconds(us);
}

bool FluidSynthDevice::settled() const
{
    return !impl_->pending.load();
}

bool FluidSynthDevice::canPlay() const
{
    return !impl_->unplayable.load();
}

std::optional<double> FluidSynthDevice::volume() const
{
    const double volume = impl_->volume.load();
    if (volume < 0)
        return std::nullopt;
    return volume;
}

void FluidSynthDevice::setVolume(double volume)
{
    {
        std::lock_guard lock(impl_->queueLock);
        impl_->wantedVolume = std::max(0.0, volume);
        impl_->volumeWanted = true;
    }
    impl_->queueChanged.notify_one();
}

void FluidSynthDevice::setVolumeListener(VolumeListener listener)
{
    std::lock_guard lock(impl_->volumeListenerLock);
    impl_->volumeListener = std::move(listener);
}

void FluidSynthDevice::renderInto(float* left, float* right, int frames)
{
    if (frames > 0)
        impl_->render(left, right, frames);
}

bool FluidSynthDevice::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->queueLock);
    return impl_->idle.wait_for(lock, timeout, [this] { return !impl_->pending.load(); });
}

int FluidSynthDevice::sampleRate() const
{
    return impl_->rate.load();
}

std::string FluidSynthDevice::soundFont() const
{
    std::lock_guard lock(impl_->engineLock);
    return impl_->soundFontPath;
}

std::string FluidSynthDevice::outputName() const
{
    std::lock_guard lock(impl_->engineLock);
    return impl_->outputName;
}

std::uint64_t FluidSynthDevice::framesRendered() const
{
    return impl_->framesOut.load(std::memory_order_relaxed);
}

double FluidSynthDevice::levelDb() const
{
    std::lock_guard lock(impl_->engineLock);
    return impl_->engine ? impl_->engine->levelDb() : Engine::kOutputGainDb;
}

std::optional<double> FluidSynthDevice::measuredLevelDb(const std::string& path) const
{
    std::error_code failed;
    const auto bytes = std::filesystem::file_size(path, failed);
    if (failed)
        return std::nullopt;
    return impl_->levels.gainDb(path, bytes);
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
