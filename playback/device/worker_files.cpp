// SPDX-License-Identifier: MIT
// Preparing a piece: ahead of Play once it is selected, and at its Open.

#include "playback/device/device_worker.h"
#include "playback/device/printable.h"

#include <cstdio>
#include <limits>
#include <utility>

namespace quaverly {
namespace {

// What the desktop shows for a piece: its file's name without the folder
// and the extension.
std::string titleOf(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// A piece is read ahead of Play only up to this size: the samples of the
// instruments of a larger one (rare, and slow to read) load at Play.
constexpr std::uint64_t kMaxPreparedBytes = 32ull << 20;


} // namespace

void FluidSynthDevice::Worker::openFile(const CommandQueue::Request& request)
{
    closeFile();
    const std::string& path = request.path;
    // A Close or Open given since makes this one pointless.
    const auto abandoned = [&] { return quitting.load() || queue.abandoned(request); };
    // Said once for a file refused again and again, as with repeat on.
    const auto refuse = [&](const std::string& why) {
        if (path != lastRefused)
            std::fprintf(stderr, "quaverly: cannot open %s: %s\n", printable(path).c_str(), why.c_str());
        lastRefused = path;
    };
    // Any size: the piece costs its file's size in memory, however many
    // events it holds.
    const auto ready = prepared.prepare(path, std::numeric_limits<std::uint64_t>::max(), abandoned);
    if (ready.outcome == PreparedPiece::Outcome::Abandoned)
        return;
    if (ready.outcome == PreparedPiece::Outcome::Refused) {
        refuse(ready.why);
        return;
    }
    lastRefused.clear();
    if (abandoned() || !synth)
        return;
    const auto& piece = *ready.piece;
    title = titleOf(path);
    // The engine holds no piece here, so the audio thread makes no call
    // into the synthesiser while its samples load, and the engine's lock
    // is not held for that long. The samples of a piece opened again stay
    // loaded.
    if (options.dynamicSampleLoading)
        synth->pinPresets(piece.sounds);
    // A piece played as soon as it is selected starts at its level too:
    // the first estimate, from windows over the whole piece, comes within
    // moments of the selection, or soon after its samples are in.
    const auto level = prepared.levels().awaitLevel(path, piece.stamp, options.levelWait, abandoned);
    if (abandoned())
        return;
    std::unique_ptr<const midi::Song> old;
    {
        std::lock_guard lock(engineLock);
        old = engine->open(std::make_unique<const midi::Song>(*piece.song));
        if (level)
            engine->setLevelDb(level->playingGainDb(Engine::kOutputGainDb));
        framesOut = 0;
    }
    enginePiece = ready.piece;
    {
        // Under the queue's lock, so that a Close or Open given meanwhile
        // is not undone.
        std::lock_guard lock(queueLock);
        if (!queue.abandoned(request))
            lengthUs = static_cast<std::int64_t>(piece.song->lengthUs);
    }
    // old goes here, on the worker, never on the audio thread.
}

void FluidSynthDevice::Worker::prepareFile(const std::string& path)
{
    if (!synth)
        return;
    // Any command given meanwhile comes first.
    const auto abandoned = [this] {
        std::lock_guard lock(queueLock);
        return quitting.load() || !queue.empty();
    };
    const auto ready = prepared.prepare(path, kMaxPreparedBytes, abandoned);
    if (ready.outcome != PreparedPiece::Outcome::Ready || !options.dynamicSampleLoading || abandoned())
        return;
    {
        std::lock_guard lock(engineLock);
        if (engine->mode() == ModePlaying)
            return;
    }
    // Only this thread can start the piece, so while the samples load the
    // audio thread has nothing to play and makes no call into the
    // synthesiser; the engine's lock stays free for it and the window.
    synth->pinPresets(ready.piece->sounds);
}

} // namespace quaverly
