// SPDX-License-Identifier: MIT
// Reading a piece: at Open, and ahead of Play once it is selected.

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
    auto read = reader.read(path, std::numeric_limits<std::uint64_t>::max(), abandoned);
    if (read.outcome == PieceReader::Outcome::Abandoned)
        return;
    if (read.outcome == PieceReader::Outcome::Refused) {
        refuse(read.why);
        return;
    }
    title = titleOf(path);
    const auto fileBytes = read.bytes.size();
    // The presets the piece selects are found in the same pass that checks it.
    FluidSynthesizer::PresetFinder finder;
    const auto findPresets = [&finder](const midi::Event& e) { finder.add(e); };
    auto parsed = midi::parse(std::move(read.bytes), options.dynamicSampleLoading ? findPresets : std::function<void(const midi::Event&)>{});
    if (!parsed.ok) {
        refuse(parsed.error);
        return;
    }
    lastRefused.clear();
    if (abandoned() || !synth)
        return;
    auto song = std::make_unique<const midi::Song>(std::move(parsed.song));
    const auto presets = finder.presets();
    const auto length = static_cast<std::int64_t>(song->lengthUs);
    // Until a piece has been measured it plays at the engine's default.
    const auto gainDb = levels.gainDb(path, fileBytes);
    // The engine holds no piece here, so the audio thread makes no call
    // into the synthesiser while its samples load, and the engine's lock
    // is not held for that long. The samples of a piece opened again stay
    // loaded.
    if (options.dynamicSampleLoading)
        synth->pinPresets(presets);
    if (abandoned())
        return;
    std::unique_ptr<const midi::Song> old;
    {
        std::lock_guard lock(engineLock);
        old = engine->open(std::move(song));
        if (gainDb)
            engine->setLevelDb(*gainDb);
        framesOut = 0;
    }
    {
        // Under the queue's lock, so that a Close or Open given meanwhile
        // is not undone.
        std::lock_guard lock(queueLock);
        if (!queue.abandoned(request))
            lengthUs = length;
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
    auto read = reader.read(path, kMaxPreparedBytes, abandoned);
    if (read.outcome != PieceReader::Outcome::Read)
        return;
    const auto fileBytes = read.bytes.size();
    FluidSynthesizer::PresetFinder finder;
    auto parsed = midi::parse(std::move(read.bytes), [&finder](const midi::Event& e) { finder.add(e); });
    if (!parsed.ok || abandoned())
        return;
    const auto presets = finder.presets();
    // Measured on another thread, which a later command stops.
    levels.measure(path, fileBytes, std::move(parsed.song));
    if (abandoned())
        levels.abandon(); // a command given while it was being handed over
    if (!options.dynamicSampleLoading)
        return;
    {
        std::lock_guard lock(engineLock);
        if (engine->mode() == ModePlaying)
            return;
    }
    // Only this thread can start the piece, so while the samples load the
    // audio thread has nothing to play and makes no call into the
    // synthesiser; the engine's lock stays free for it and the window.
    synth->pinPresets(presets);
}

} // namespace quaverly
