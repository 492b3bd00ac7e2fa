// SPDX-License-Identifier: MIT
#include "playback/device/piece_level.h"

#include "playback/synth/fluid_synthesizer.h"
#include "playback/synth/loudness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace quaverly {
namespace {

// How long the destructor waits for the measuring thread to stop.
constexpr std::chrono::milliseconds kQuitWait{300};
// The measuring thread yields the processor to every other (the audio
// thread, the window, the device's Open): what it finds is only needed at
// a later Open. Not an idle-only thread: one that held the state's lock
// when pre-empted could then keep an Open waiting on a busy machine.
constexpr int kMeasuringNiceness = 19;

// Loads the samples a piece sounds; false if the measure was abandoned
// before or meanwhile.
bool pinUnlessAbandoned(FluidSynthesizer& synth, const FluidSynthesizer::Sounds& wanted,
                        const std::function<bool()>& abandoned)
{
    if (abandoned())
        return false;
    synth.pinPresets(wanted);
    return !abandoned();
}

} // namespace

struct PieceLevels::State {
    struct Known {
        std::uint64_t bytes;
        double gainDb;
    };
    struct Job {
        std::string path;
        std::uint64_t bytes = 0;
        std::unique_ptr<const midi::Song> piece;
        std::uint64_t generation = 0;
    };

    mutable std::mutex lock;
    std::condition_variable wake, stopped;
    std::string soundFont;
    std::optional<Job> next;
    std::string measuring;
    std::unordered_map<std::string, Known> known;
    bool quitting = false;
    bool finished = false;
    // Moved on by every abandon: a measure started under an older one stops.
    std::atomic<std::uint64_t> generation{0};
};

PieceLevels::PieceLevels() : state_(std::make_shared<State>()) {}

PieceLevels::~PieceLevels()
{
    {
        std::lock_guard lock(state_->lock);
        state_->quitting = true;
        state_->next.reset();
    }
    state_->generation.fetch_add(1);
    state_->wake.notify_one();
    if (!thread_.joinable())
        return;
    bool done = false;
    {
        std::unique_lock lock(state_->lock);
        done = state_->stopped.wait_for(lock, kQuitWait, [this] { return state_->finished; });
    }
    // A thread still loading goes on alone; it holds the state it uses.
    if (done)
        thread_.join();
    else
        thread_.detach();
}

void PieceLevels::setSoundFont(const std::string& path)
{
    std::lock_guard lock(state_->lock);
    state_->soundFont = path;
}

void PieceLevels::measure(const std::string& path, std::uint64_t bytes, midi::Song piece)
{
    {
        std::lock_guard lock(state_->lock);
        if (const auto it = state_->known.find(path); it != state_->known.end() && it->second.bytes == bytes)
            return;
        const auto generation = state_->generation.fetch_add(1) + 1;
        state_->next = State::Job{path, bytes, std::make_unique<const midi::Song>(std::move(piece)), generation};
    }
    if (!thread_.joinable())
        thread_ = std::thread([state = state_] { run(state); });
    state_->wake.notify_one();
}

void PieceLevels::abandon()
{
    state_->generation.fetch_add(1);
}

std::optional<double> PieceLevels::gainDb(const std::string& path, std::uint64_t bytes) const
{
    std::lock_guard lock(state_->lock);
    const auto it = state_->known.find(path);
    if (it == state_->known.end() || it->second.bytes != bytes)
        return std::nullopt;
    return it->second.gainDb;
}

std::string PieceLevels::measuring() const
{
    std::lock_guard lock(state_->lock);
    return state_->measuring;
}

void PieceLevels::run(const std::shared_ptr<State>& state)
{
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kMeasuringNiceness);
    // Made for a run of measures and let go once none waits: its SoundFont's
    // tables and a piece's samples are not kept while the music plays.
    std::unique_ptr<FluidSynthesizer> synth;
    bool unusable = false;
    for (;;) {
        State::Job job;
        {
            std::unique_lock lock(state->lock);
            state->measuring.clear();
            if (!state->next && !state->quitting && synth) {
                lock.unlock();
                synth.reset();
                lock.lock();
            }
            state->wake.wait(lock, [&] { return state->quitting || state->next; });
            if (state->quitting) {
                state->finished = true;
                state->stopped.notify_all();
                return;
            }
            job = std::move(*state->next);
            state->next.reset();
            if (state->generation.load() != job.generation)
                continue;
            state->measuring = job.path;
        }
        const std::function<bool()> abandoned = [&] { return state->generation.load() != job.generation; };
        if (!synth && !unusable) {
            std::string soundFont;
            {
                std::lock_guard lock(state->lock);
                soundFont = state->soundFont;
            }
            synth = FluidSynthesizer::make(true);
            if (synth && !synth->loadSoundFont(soundFont))
                synth.reset();
            unusable = !synth;
        }
        if (!synth || abandoned())
            continue;
        const bool pinned = pinUnlessAbandoned(*synth, FluidSynthesizer::presetsOf(*job.piece), abandoned);
        const auto measured = pinned ? measurePiece(*synth, synth->sampleRate(), *job.piece, abandoned) : PieceLoudness{};
        // Back to a piano on every channel, and no samples held for the piece.
        synth->reset();
        synth->pinPresets({});
        job.piece.reset();
        // A piece with nothing to measure (silent throughout) keeps the
        // default gain, which pieceGainDb gives it.
        std::lock_guard lock(state->lock);
        if (!abandoned())
            state->known[job.path] = {job.bytes, pieceGainDb(measured.integratedLufs, measured.truePeakDbtp)};
    }
}

} // namespace quaverly
