// SPDX-License-Identifier: MIT
#include "playback/device/piece_level.h"

#include "playback/synth/loudness.h"
#include "playback/synth/loudness_survey.h"

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace quaverly {
namespace {

using namespace std::chrono_literals;

// How long the destructor waits for the measuring thread to stop.
constexpr std::chrono::milliseconds kQuitWait{300};
// The refinement of a level yields the processor to every other thread
// (the audio thread, the window, the device's Open). Not an idle-only
// thread: one that held the state's lock when pre-empted could then keep an
// Open waiting on a busy machine.
constexpr int kRefiningNiceness = 19;
// How long the measuring synthesiser outlives its last measure.
constexpr std::chrono::seconds kKeepIdle{20};
// How often a waiting caller asks whether it is still interested.
constexpr auto kPoll = 5ms;

double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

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
        FileStamp stamp;
        Level level;
    };
    struct Job {
        std::string path;
        FileStamp stamp;
        std::shared_ptr<const midi::Song> piece;
        FluidSynthesizer::Sounds sounds;
        std::uint64_t generation = 0;
        std::chrono::steady_clock::time_point started;
    };

    mutable std::mutex lock;
    std::condition_variable wake, stopped;
    mutable std::condition_variable levelChanged;
    std::string soundFont;
    // Called under a lock of its own, so that once it is cleared no call
    // is under way or to come.
    std::mutex listenerLock;
    std::function<void()> changed;
    std::optional<Job> next;
    std::string measuring;
    FileStamp measuringStamp;
    std::chrono::steady_clock::time_point measuringSince;
    std::unordered_map<std::string, Known> known;
    bool quitting = false;
    bool finished = false;
    bool synthWanted = false; // made ahead of the first measure
    bool keepSynth = false;   // a piece plays: the synthesiser stays
    // Moved on by every abandon: a measure started under an older one stops.
    std::atomic<std::uint64_t> generation{0};

    std::optional<Level> levelLocked(const std::string& path, const FileStamp& stamp) const
    {
        const auto it = known.find(path);
        if (it == known.end() || !(it->second.stamp == stamp))
            return std::nullopt;
        return it->second.level;
    }
};

PieceLevels::PieceLevels() : state_(std::make_shared<State>()) {}

PieceLevels::~PieceLevels()
{
    setListener(nullptr);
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
    {
        std::lock_guard lock(state_->lock);
        state_->soundFont = path;
        state_->synthWanted = true;
    }
    if (!thread_.joinable())
        thread_ = std::thread([state = state_] { run(state); });
    state_->wake.notify_one();
}

void PieceLevels::setListener(std::function<void()> changed)
{
    std::lock_guard lock(state_->listenerLock);
    state_->changed = std::move(changed);
}

void PieceLevels::measure(const std::string& path, const FileStamp& stamp, std::shared_ptr<const midi::Song> piece,
                          FluidSynthesizer::Sounds sounds)
{
    {
        std::lock_guard lock(state_->lock);
        if (const auto known = state_->levelLocked(path, stamp); known && known->settled) {
            // The user is going from piece to piece: the next one may be new.
            state_->synthWanted = true;
            state_->wake.notify_one();
            return;
        }
        const bool underWay = state_->measuring == path && state_->measuringStamp == stamp;
        const bool queued = state_->next && state_->next->path == path && state_->next->stamp == stamp;
        if (underWay || queued)
            return;
        const auto generation = state_->generation.fetch_add(1) + 1;
        state_->next = State::Job{path, stamp, std::move(piece), std::move(sounds), generation,
                                  std::chrono::steady_clock::now()};
    }
    if (!thread_.joinable())
        thread_ = std::thread([state = state_] { run(state); });
    state_->wake.notify_one();
}

void PieceLevels::keepReady(bool playing)
{
    std::lock_guard lock(state_->lock);
    state_->keepSynth = playing;
}

void PieceLevels::abandon()
{
    state_->generation.fetch_add(1);
}

std::optional<PieceLevels::Level> PieceLevels::level(const std::string& path, const FileStamp& stamp) const
{
    std::lock_guard lock(state_->lock);
    return state_->levelLocked(path, stamp);
}

std::optional<PieceLevels::Level> PieceLevels::awaitLevel(const std::string& path, const FileStamp& stamp,
                                                          std::chrono::milliseconds wait,
                                                          const std::function<bool()>& abandoned) const
{
    const auto called = std::chrono::steady_clock::now();
    std::unique_lock lock(state_->lock);
    for (;;) {
        const auto known = state_->levelLocked(path, stamp);
        if (known && known->spread)
            return known;
        std::optional<std::chrono::steady_clock::time_point> since;
        if (state_->next && state_->next->path == path && state_->next->stamp == stamp)
            since = state_->next->started;
        else if (state_->measuring == path && state_->measuringStamp == stamp)
            since = state_->measuringSince;
        // Until `wait` after the measure began; for its first window, which
        // a piece of many instruments is late to give, until `wait` after
        // the call.
        const auto until = known ? *since + wait : called + wait;
        if (!since || abandoned() || std::chrono::steady_clock::now() >= until)
            return known;
        state_->levelChanged.wait_for(lock, kPoll);
    }
}

std::optional<PieceLevels::Level> PieceLevels::levelOf(const std::string& path) const
{
    std::lock_guard lock(state_->lock);
    const auto it = state_->known.find(path);
    if (it == state_->known.end())
        return std::nullopt;
    return it->second.level;
}

std::string PieceLevels::measuring() const
{
    std::lock_guard lock(state_->lock);
    return state_->measuring;
}

void PieceLevels::run(const std::shared_ptr<State>& state)
{
    // Made for a run of measures and let go once none waits: its SoundFont's
    // tables and a piece's samples are not kept at rest.
    std::unique_ptr<FluidSynthesizer> synth;
    bool unusable = false;
    const auto makeSynth = [&] {
        if (synth || unusable)
            return;
        std::string soundFont;
        {
            std::lock_guard lock(state->lock);
            soundFont = state->soundFont;
        }
        synth = FluidSynthesizer::make(true, kMeasureRate, true);
        if (synth && !synth->loadSoundFont(soundFont))
            synth.reset();
        else if (synth)
            synth->releaseChannels(); // the load selected the piano and the kit
        unusable = !synth;
    };
    for (;;) {
        State::Job job;
        {
            std::unique_lock lock(state->lock);
            state->measuring.clear();
            state->levelChanged.notify_all();
            const auto wanted = [&] { return state->quitting || state->next || state->synthWanted; };
            // Kept while the user goes from piece to piece or listens, so
            // that the next one's estimate comes at once; let go once the
            // user has rested.
            bool idle = false;
            while (synth && !idle && !state->wake.wait_for(lock, kKeepIdle, wanted))
                idle = !state->keepSynth;
            if (idle) {
                lock.unlock();
                synth.reset();
                // What it held goes back to the system, not to the heap's
                // free lists, where it would count against the program at rest.
                ::malloc_trim(0);
                lock.lock();
            }
            state->wake.wait(lock, wanted);
            if (state->quitting) {
                state->finished = true;
                state->stopped.notify_all();
                return;
            }
            if (!state->next) {
                state->synthWanted = false;
                lock.unlock();
                makeSynth();
                continue;
            }
            job = std::move(*state->next);
            state->next.reset();
            if (state->generation.load() != job.generation)
                continue;
            state->measuring = job.path;
            state->measuringStamp = job.stamp;
            state->measuringSince = job.started;
        }
        const std::function<bool()> abandoned = [&] { return state->generation.load() != job.generation; };
        makeSynth();
        if (!synth || abandoned())
            continue;
        if (pinUnlessAbandoned(*synth, job.sounds, abandoned)) {
            const double budget = kCpuSecondsPerMinute * static_cast<double>(job.piece->lengthUs) / 60e6;
            double spent = 0;
            LoudnessSurvey survey(*synth, synth->sampleRate(), *job.piece);
            // One window measured and its estimate told; false once the
            // measure is over, spent or abandoned.
            const auto step = [&] {
                const double before = threadCpuSeconds();
                bool more = survey.step(abandoned);
                spent += threadCpuSeconds() - before;
                more = more && spent < budget;
                if (abandoned())
                    return false;
                // A piece with nothing to measure (silent throughout) keeps
                // the default gain, which pieceGainDb gives it.
                const auto measured = survey.estimate();
                {
                    std::lock_guard lock(state->lock);
                    state->known[job.path] = {job.stamp, {pieceGainDb(measured.integratedLufs, measured.truePeakDbtp),
                                                           survey.spread() || !more, !more}};
                    state->levelChanged.notify_all();
                }
                std::lock_guard lock(state->listenerLock);
                if (state->changed)
                    state->changed();
                return more;
            };
            // The first estimate, which an Open may be waiting for, at the
            // program's own priority; the refinement on a thread that yields
            // to every other.
            bool more = true;
            while (more && !survey.spread())
                more = step();
            if (more) {
                std::thread refine([&] {
                    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRefiningNiceness);
                    while (step()) {
                    }
                });
                refine.join();
            }
        }
        // No samples held for the piece, nor for any channel.
        synth->reset();
        synth->releaseChannels();
        synth->pinPresets({});
        job.piece.reset();
        ::malloc_trim(0);
    }
}

} // namespace quaverly
