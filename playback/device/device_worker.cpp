// SPDX-License-Identifier: MIT
// The worker's loop, and the commands it carries out in the order given.

#include "playback/device/device_worker.h"

#include <utility>

namespace quaverly {
namespace {

using namespace std::chrono_literals;

using Command = CommandQueue::Command;

// While an output is open the worker looks this often for the end of the
// piece and for the output's health. Nothing the window sees waits on it:
// the piece's mode comes from the engine itself, and commands wake the
// worker at once. It only bounds how soon a lost output is let go and
// reported, and how long an ended piece keeps its output.
constexpr auto kWatchInterval = 200ms;

} // namespace

void FluidSynthDevice::Worker::enqueue(Command command, std::string path, int expected)
{
    {
        std::lock_guard lock(queueLock);
        loadWanted = true;
        if (command == Command::Open || command == Command::Close)
            lengthUs = -1;
        queue.give(command, std::move(path));
        expectedMode.store(expected);
        updatePendingLocked();
    }
    queueChanged.notify_one();
}

void FluidSynthDevice::Worker::updatePendingLocked()
{
    commandsPending.store(carryingOut || !queue.empty());
    if (!commandsPending.load())
        idle.notify_all();
}

int FluidSynthDevice::Worker::mode() const
{
    if (commandsPending.load())
        return expectedMode.load();
    const Engine* e = readyEngine.load(std::memory_order_acquire);
    return e ? e->mode() : int(ModeStopped);
}

void FluidSynthDevice::Worker::run()
{
    {
        std::unique_lock lock(queueLock);
        queueChanged.wait(lock, [this] { return loadWanted || quitting.load(); });
    }
    if (!quitting)
        load();
    for (;;) {
        std::unique_lock lock(queueLock);
        carryingOut = false;
        updatePendingLocked();
        // A piece is prepared only while no output is open: loading samples
        // holds the engine's lock for a while, which must never keep the
        // audio thread waiting.
        const auto preparing = [this] { return !toPrepare.empty() && !outputOpen() && readyEngine.load(); };
        const auto volumeToApply = [this] { return volumeWanted && pulseOutput && pulseOutput->started(); };
        const auto wake = [&] {
            return quitting.load() || !queue.empty() || preparing() || levelChanged || volumeToApply();
        };
        // With an output open the worker watches it, and the piece's end.
        if (outputOpen())
            queueChanged.wait_for(lock, kWatchInterval, wake);
        else
            queueChanged.wait(lock, wake);
        if (quitting) {
            lock.unlock();
            prepared.abandonMeasure();
            prepared.setLevelListener(nullptr);
            closeOutput();
            lock.lock();
            finished = true;
            idle.notify_all();
            return;
        }
        levelChanged = false;
        auto request = queue.take();
        std::string prepare;
        if (!request && preparing())
            prepare = std::exchange(toPrepare, {});
        carryingOut = request.has_value() || !prepare.empty();
        lock.unlock();
        if (request)
            carryOut(*request);
        else if (!prepare.empty())
            prepareFile(prepare);
        if (outputOpen())
            watchOutput();
        followLevel();
        applyVolume();
    }
}

void FluidSynthDevice::Worker::carryOut(const CommandQueue::Request& request)
{
    switch (request.command) {
    case Command::Open:
        openFile(request);
        break;
    case Command::Play:
        playFile(request.ticket);
        break;
    case Command::Stop:
        stopFile();
        break;
    case Command::Close:
        closeFile();
        break;
    }
}

void FluidSynthDevice::Worker::playFile(std::uint64_t ticket)
{
    followLevel();
    prepared.setPlaying(true);
    {
        std::lock_guard lock(engineLock);
        if (!engine)
            return;
        engine->play(ticket);
        if (engine->mode() != ModePlaying)
            return;
    }
    std::string why;
    if (options.audioOutput && !outputOpen() && !openOutput(why)) {
        report(Trouble::NoOutput, why);
        std::lock_guard lock(engineLock);
        engine->stop();
    }
}

void FluidSynthDevice::Worker::stopFile()
{
    prepared.setPlaying(false);
    bool ended = false;
    if (engine) {
        std::lock_guard lock(engineLock);
        ended = engine->over();
        engine->stop();
    }
    // The Stop that follows a piece's end leaves its last moments, still
    // queued, to be heard; the output goes once they have been.
    if (!ended || !pulseOutput || pulseOutput->failed())
        closeOutput();
}

void FluidSynthDevice::Worker::closeFile()
{
    std::unique_ptr<const midi::Song> old;
    if (engine) {
        std::lock_guard lock(engineLock);
        old = engine->close();
    }
    enginePiece.reset();
    prepared.setPlaying(false);
    closeOutput();
    // old goes here, on the worker, never on the audio thread.
}

// The open piece's level as its measure refines it: set outright while
// nothing of the piece has been heard, else approached too slowly to hear.
void FluidSynthDevice::Worker::followLevel()
{
    if (!enginePiece)
        return;
    const auto level = prepared.levels().level(enginePiece->path, enginePiece->stamp);
    if (!level)
        return;
    const double gainDb = level->playingGainDb(Engine::kOutputGainDb);
    std::lock_guard lock(engineLock);
    if (!engine || engine->targetLevelDb() == gainDb)
        return;
    if (engine->frame() == 0)
        engine->setLevelDb(gainDb);
    else
        engine->glideToLevelDb(gainDb);
}

} // namespace quaverly
