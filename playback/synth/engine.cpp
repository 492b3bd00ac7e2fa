// SPDX-License-Identifier: MIT
#include "playback/synth/engine.h"

#include "playback/midi/midi_messages.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace quaverly {
namespace {

// Aimed a little under the ceiling: the 4x interpolation finds the peaks
// between samples to within a few tenths of a dB, and the gain moves a
// little between a peak's neighbours.
constexpr double kMarginDb = 0.3;

float dbToFactor(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

double sinc(double x)
{
    return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

std::size_t roundUp(std::size_t frames, std::size_t block)
{
    return (frames + block - 1) / block * block;
}

} // namespace

Engine::Engine(Synthesizer& synth, int sampleRate, const std::atomic<std::uint64_t>& interrupts)
    : synth_(synth), rate_(std::max(sampleRate, 1)), block_(static_cast<std::size_t>(std::max(synth.blockFrames(), 1))),
      aheadFrames_(roundUp(static_cast<std::size_t>(kLookAheadMs * rate_ / 1000 + kTaps), block_)),
      maxRender_(std::max(block_, kMaxRenderFrames / block_ * block_)), ringFrames_(aheadFrames_ + maxRender_ + block_),
      glidePerBlock_(kGlideDbPerSecond * static_cast<double>(block_) / rate_), gain_(dbToFactor(kOutputGainDb)), ahead_(2 * ringFrames_), peaks_(ringFrames_ + kTaps),
      attackPerFrame_(kAttackDbPerMs * 1000.0 / rate_), releasePerFrame_(kReleaseDbPerMs * 1000.0 / rate_),
      ceiling_(dbToFactor(kCeilingDbtp - kMarginDb)), scratch_(2 * block_), interrupts_(interrupts)
{
    // 4x interpolation: the three points between two samples from the six
    // samples either side, a windowed sinc, each phase summing to one.
    for (int p = 1; p <= 3; ++p) {
        auto& taps = phaseTaps_[p - 1];
        double sum = 0;
        for (int i = 0; i < kTaps; ++i) {
            const double t = p / 4.0 - (i - (kTaps / 2 - 1)); // sample i lies at i - 5
            const double window = std::cos(std::numbers::pi * t / (kTaps + 1));
            taps[i] = static_cast<float>(sinc(t) * window * window);
            sum += taps[i];
        }
        double gain = 0;
        for (auto& tap : taps) {
            tap = static_cast<float>(tap / sum);
            gain += std::fabs(tap);
        }
        interpolationGain_ = std::max(interpolationGain_, static_cast<float>(gain));
    }
}

std::unique_ptr<const midi::Song> Engine::open(std::unique_ptr<const midi::Song> song)
{
    synth_.reset();
    silenceNow();
    events_.reset(); // reads the piece before
    auto old = std::exchange(song_, std::move(song));
    if (song_)
        events_ = std::make_unique<midi::EventReader>(*song_);
    pending_ = events_ && events_->next(next_);
    synthFrame_ = 0;
    frame_ = 0;
    phase_ = Phase::Idle;
    gainDb_ = targetDb_ = kOutputGainDb;
    gain_ = dbToFactor(gainDb_);
    mode_.store(ModeStopped, std::memory_order_release);
    return old;
}

void Engine::glideToLevelDb(double gainDb)
{
    targetDb_ = gainDb;
}

void Engine::setLevelDb(double gainDb)
{
    targetDb_ = gainDb;
    gainDb_ = gainDb;
    gain_ = dbToFactor(gainDb);
}

std::unique_ptr<const midi::Song> Engine::close()
{
    silenceNow();
    phase_ = Phase::Idle;
    mode_.store(ModeStopped, std::memory_order_release);
    events_.reset();
    pending_ = false;
    return std::move(song_);
}

void Engine::play(std::uint64_t ticket)
{
    if (ticket != interrupts_.load(std::memory_order_acquire))
        return; // a Stop, Close or Open came after it
    if (!song_ || phase_ != Phase::Idle) {
        // Nothing to play, or the piece is over: at rest. Playing on is
        // playing still.
        if (phase_ == Phase::Ended || !song_)
            mode_.store(ModeStopped, std::memory_order_release);
        return;
    }
    playTicket_ = ticket;
    phase_ = Phase::Playing;
    mode_.store(ModePlaying, std::memory_order_release);
}

void Engine::stop()
{
    silenceNow();
    if (phase_ == Phase::Playing)
        phase_ = Phase::Idle;
    else if (phase_ == Phase::Releasing)
        phase_ = Phase::Ended;
    mode_.store(ModeStopped, std::memory_order_release);
}

void Engine::outputLost()
{
    if (phase_ == Phase::Idle)
        return;
    silenceNow();
    phase_ = Phase::Ended;
    mode_.store(ModeStopped, std::memory_order_release);
}

// Silence now: what was rendered ahead goes too, and the limiter starts
// afresh.
void Engine::silenceNow()
{
    synth_.silence();
    flush();
    aheadFirst_ = aheadCount_ = 0;
    history_.fill(0.0f);
    historyAt_ = 0;
    detected_ = 0;
    peaksFirst_ = peaksCount_ = 0;
    reduction_ = 0;
}

// The synthesiser carries out kills and resets when it next renders; one
// discarded block makes them take effect now, not at the next Play.
void Engine::flush()
{
    synth_.render(scratch_.data(), scratch_.data() + block_, static_cast<int>(block_));
}

std::uint64_t Engine::frameOf(std::uint64_t timeUs) const
{
    return timeUs * static_cast<std::uint64_t>(rate_) / 1000000u;
}

void Engine::dispatch(const midi::Event& e)
{
    if (e.status != midi::kSysEx) {
        synth_.send(e.status, e.data1, e.data2);
        return;
    }
    synth_.sysex(e.sysex);
}

// The end of the piece: pedals up and every held note released, so that
// nothing is held for ever; then the voices ring out. Drums are left alone:
// a hit the file never releases (as is usual on a rhythm part) rings out as
// struck, where a release would cut a cymbal short.
void Engine::releaseAll()
{
    for (int channel = 0; channel < midi::kChannels; ++channel) {
        const auto status = static_cast<std::uint8_t>(midi::kControlChange | channel);
        synth_.send(status, midi::kSustainPedal, 0);
        synth_.send(status, midi::kSostenutoPedal, 0);
        if (!synth_.rhythmPart(channel))
            synth_.send(status, midi::kAllNotesOff, 0);
    }
    phase_ = Phase::Releasing;
    releaseStart_ = synthFrame_;
    quietFrames_ = 0;
}

// Renders the next stretch into the ring ahead of the output, in one call
// of the synthesiser: whole blocks, enough for `room` frames, up to the
// block on which the next event falls due (dispatched before it, as at the
// start of that block), at most maxRender_ and never past the ring's end.
// Each block is raised to the piece's gain and its peaks found. Working in
// whole blocks keeps the synthesiser's buffer aligned with ours, so that no
// stale frames survive a Stop or an Open, and events sound on the same
// block whatever the output asks for. False once the piece is over.
bool Engine::renderAhead(std::size_t room)
{
    const std::size_t at = (aheadFirst_ + aheadCount_) % ringFrames_;
    std::size_t frames = std::min({roundUp(std::max(room, block_), block_), maxRender_, ringFrames_ - at});
    if (phase_ == Phase::Playing) {
        for (std::size_t count = 0; pending_ && count < kMaxEventsPerBlock && frameOf(next_.timeUs) <= synthFrame_; ++count) {
            dispatch(next_);
            pending_ = events_->next(next_);
        }
        // Up to the block on which the next event, or the end, falls due;
        // events left over from a storm go with the next block.
        const std::uint64_t due = pending_ ? frameOf(next_.timeUs) : frameOf(song_->lengthUs);
        if (due <= synthFrame_ && pending_)
            frames = block_;
        else if (due > synthFrame_)
            frames = std::min(frames, roundUp(static_cast<std::size_t>(due - synthFrame_), block_));
        else
            releaseAll();
    }
    const auto limit = static_cast<std::uint64_t>(kMaxReleaseSeconds) * static_cast<std::uint64_t>(rate_);
    const auto quietEnough = static_cast<std::uint64_t>(rate_) * kSilentMsToEnd / 1000;
    const auto overAt = [&](std::uint64_t frame) {
        return phase_ == Phase::Releasing && (quietFrames_ >= quietEnough || frame - releaseStart_ >= limit);
    };
    if (overAt(synthFrame_)) {
        // What is still ahead of the output is all under the silent level,
        // or past the limit: it goes unheard.
        silenceNow();
        phase_ = Phase::Ended;
        mode_.store(ModeStopped, std::memory_order_release);
        return false;
    }
    float* left = ahead_.data() + at;
    float* right = ahead_.data() + ringFrames_ + at;
    synth_.render(left, right, static_cast<int>(frames));
    for (std::size_t done = 0; done < frames; done += block_) {
        // The end is found block by block, as if each were rendered alone:
        // the blocks past it are dropped with what is ahead.
        if (done > 0 && overAt(synthFrame_)) {
            silenceNow();
            phase_ = Phase::Ended;
            mode_.store(ModeStopped, std::memory_order_release);
            return false;
        }
        if (gainDb_ != targetDb_) {
            gainDb_ = gainDb_ < targetDb_ ? std::min(targetDb_, gainDb_ + glidePerBlock_)
                                          : std::max(targetDb_, gainDb_ - glidePerBlock_);
            gain_ = dbToFactor(gainDb_);
        }
        bool quiet = true;
        for (std::size_t i = done; i < done + block_; ++i) {
            left[i] *= gain_;
            right[i] *= gain_;
            quiet = quiet && std::fabs(left[i]) <= kSilentLevel && std::fabs(right[i]) <= kSilentLevel;
        }
        if (phase_ == Phase::Releasing)
            quietFrames_ = quiet ? quietFrames_ + block_ : 0;
        detectPeaks(left + done, right + done);
        synthFrame_ += block_;
        aheadCount_ += block_;
    }
    return true;
}

// True-peak detection, 4x oversampled: for each sample, the loudest of it
// and the three points interpolated after it, on either channel. A sample
// whose peak passes the ceiling enters the queue of peaks ahead with the
// reduction it needs.
void Engine::detectPeaks(const float* left, const float* right)
{
    constexpr int kCentre = kTaps / 2 - 1; // the sample the phases follow, 6 behind the newest
    // No point between samples can pass the loudest sample near it by more
    // than the interpolation's gain: a block whose samples leave that much
    // room under the ceiling (nearly every block) needs no interpolation.
    float loudest = 0;
    for (std::size_t i = 0; i < block_; ++i)
        loudest = std::max({loudest, std::fabs(left[i]), std::fabs(right[i])});
    for (float h : history_)
        loudest = std::max(loudest, std::fabs(h));
    const bool quiet = loudest * interpolationGain_ <= ceiling_;
    for (std::size_t i = 0; i < block_; ++i) {
        // Each sample goes in twice, kTaps apart, so that the last kTaps
        // always lie in a row.
        history_[historyAt_] = history_[historyAt_ + kTaps] = left[i];
        history_[2 * kTaps + historyAt_] = history_[3 * kTaps + historyAt_] = right[i];
        historyAt_ = (historyAt_ + 1) % kTaps;
        ++detected_;
        if (quiet || detected_ < kTaps)
            continue;
        float peak = 0;
        for (int channel = 0; channel < 2; ++channel) {
            const float* h = history_.data() + 2 * kTaps * channel + historyAt_; // oldest first
            peak = std::max(peak, std::fabs(h[kCentre]));
            for (const auto& taps : phaseTaps_) {
                float sum = 0;
                for (int k = 0; k < kTaps; ++k)
                    sum += taps[k] * h[k];
                peak = std::max(peak, std::fabs(sum));
            }
        }
        if (peak <= ceiling_)
            continue;
        const std::uint64_t at = detected_ - kTaps + kCentre;
        const double reach = 20.0 * std::log10(peak / ceiling_) - static_cast<double>(at) * attackPerFrame_;
        while (peaksCount_ > 0 && peaks_[(peaksFirst_ + peaksCount_ - 1) % peaks_.size()].reach <= reach)
            --peaksCount_;
        if (peaksCount_ < peaks_.size()) {
            peaks_[(peaksFirst_ + peaksCount_) % peaks_.size()] = {at, reach};
            ++peaksCount_;
        }
    }
}

// The limiter, on the oldest frames ahead: each sample's reduction is the
// steepest ramp (kAttackDbPerMs) that meets every peak ahead, or the last
// sample's let go by kReleaseDbPerMs, whichever is more. Its gain thus
// moves smoothly, never in steps, and is down in full by each peak.
void Engine::limit(float* left, float* right, std::size_t count)
{
    const std::uint64_t first = detected_ - aheadCount_; // stream index of left[0]
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t n = first + i;
        while (peaksCount_ > 0 && peaks_[peaksFirst_].at < n) {
            peaksFirst_ = (peaksFirst_ + 1) % peaks_.size();
            --peaksCount_;
        }
        const double cone = peaksCount_ > 0 ? peaks_[peaksFirst_].reach + static_cast<double>(n) * attackPerFrame_ : 0.0;
        reduction_ = std::max({cone, reduction_ - releasePerFrame_, 0.0});
        if (reduction_ > 0) {
            const float g = dbToFactor(-reduction_);
            left[i] *= g;
            right[i] *= g;
        }
    }
}

// Once fewer than `needed` frames are rendered ahead of the output, renders
// up to `wanted` (at most what the ring holds less a block), in as few
// calls as the events allow. False once the piece is over.
bool Engine::fill(std::size_t needed, std::size_t wanted)
{
    if (aheadCount_ >= needed)
        return true;
    wanted = std::min(wanted, ringFrames_ - block_);
    while (aheadCount_ < wanted)
        if (!renderAhead(wanted - aheadCount_))
            return false;
    return true;
}

bool Engine::interrupted() const
{
    return (phase_ == Phase::Playing || phase_ == Phase::Releasing) &&
           playTicket_ != interrupts_.load(std::memory_order_acquire);
}

void Engine::render(float* left, float* right, int frames)
{
    int done = 0;
    while (done < frames) {
        // Looked at every block: a Stop given during a long request is
        // heard at the next block, not at the end of the request.
        if (interrupted())
            stop();
        if (!song_ || phase_ == Phase::Idle || phase_ == Phase::Ended)
            break;
        // The frames handed out next have the limiter's look-ahead rendered
        // beyond them; when they do not, the rest of the request is
        // rendered at once (up to maxRender_), not a block at a time.
        const auto rest = static_cast<std::size_t>(frames - done);
        const std::size_t count = std::min({rest, block_, ringFrames_ - aheadFirst_});
        if (!fill(aheadFrames_ + count, aheadFrames_ + std::min(rest, maxRender_)))
            break;
        // Handed out a block at most at a time, limited on the way.
        float* fromLeft = ahead_.data() + aheadFirst_;
        float* fromRight = ahead_.data() + ringFrames_ + aheadFirst_;
        limit(fromLeft, fromRight, count);
        std::copy_n(fromLeft, count, left + done);
        std::copy_n(fromRight, count, right + done);
        aheadFirst_ = (aheadFirst_ + count) % ringFrames_;
        aheadCount_ -= count;
        frame_ += count;
        done += static_cast<int>(count);
    }
    std::fill(left + done, left + frames, 0.0f);
    std::fill(right + done, right + frames, 0.0f);
}

} // namespace quaverly
