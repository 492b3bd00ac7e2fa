// SPDX-License-Identifier: MIT
#include "playback/device/engine.h"

#include "playback/device/midi_messages.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quaverly {
namespace {

// How fast the limiter lets go once the peaks are past.
constexpr double kLimiterReleaseSeconds = 0.15;

} // namespace

Engine::Engine(Synthesizer& synth, int sampleRate, const std::atomic<std::uint64_t>& interrupts)
    : synth_(synth), rate_(std::max(sampleRate, 1)),
      gain_(static_cast<float>(std::pow(10.0, kOutputGainDb / 20.0))),
      letGo_(static_cast<float>(std::exp(-std::max(synth.blockFrames(), 1) / (rate_ * kLimiterReleaseSeconds)))),
      left_(static_cast<std::size_t>(std::max(synth.blockFrames(), 1))),
      right_(left_.size()), handedOut_(left_.size()), interrupts_(interrupts)
{
}

std::unique_ptr<const midi::Song> Engine::open(std::unique_ptr<const midi::Song> song)
{
    synth_.reset();
    flush();
    auto old = std::exchange(song_, std::move(song));
    next_ = 0;
    frame_ = 0;
    phase_ = Phase::Idle;
    limit_ = 1.0f;
    mode_.store(ModeStopped, std::memory_order_release);
    return old;
}

std::unique_ptr<const midi::Song> Engine::close()
{
    silenceNow();
    phase_ = Phase::Idle;
    mode_.store(ModeStopped, std::memory_order_release);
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

void Engine::silenceNow()
{
    synth_.silence();
    flush();
}

// The synthesiser carries out kills and resets when it next renders; one
// discarded block makes them take effect now, not at the next Play.
void Engine::flush()
{
    synth_.render(left_.data(), right_.data());
    handedOut_ = left_.size();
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
    if (e.sysex < song_->sysexRanges.size()) {
        const auto range = song_->sysexRanges[e.sysex];
        synth_.sysex(std::span(song_->sysexBytes).subspan(range.offset, range.length));
    }
}

// The end of the piece: pedals up and every note released, so that nothing
// is held for ever; then the voices ring out.
void Engine::releaseAll()
{
    for (int channel = 0; channel < midi::kChannels; ++channel) {
        const auto status = static_cast<std::uint8_t>(midi::kControlChange | channel);
        synth_.send(status, midi::kSustainPedal, 0);
        synth_.send(status, midi::kSostenutoPedal, 0);
        synth_.send(status, midi::kAllNotesOff, 0);
    }
    phase_ = Phase::Releasing;
    releaseStart_ = frame_;
    quietFrames_ = 0;
}

// Renders one of the synthesiser's own blocks, after dispatching the events
// due by its start. Working in whole blocks keeps the synthesiser's buffer
// aligned with ours, so that no stale frames survive a Stop or an Open.
// False at rest.
bool Engine::nextBlock()
{
    if (!song_ || phase_ == Phase::Idle || phase_ == Phase::Ended)
        return false;
    const auto blockFrames = static_cast<std::uint64_t>(left_.size());
    if (phase_ == Phase::Playing) {
        const auto& events = song_->events;
        const std::size_t last = std::min(events.size(), next_ + kMaxEventsPerBlock);
        while (next_ < last && frameOf(events[next_].timeUs) <= frame_)
            dispatch(events[next_++]);
        if (next_ == events.size() && frame_ >= frameOf(song_->lengthUs))
            releaseAll();
    }
    if (phase_ == Phase::Releasing) {
        const auto limit = static_cast<std::uint64_t>(kMaxReleaseSeconds) * static_cast<std::uint64_t>(rate_);
        const auto quietEnough = static_cast<std::uint64_t>(rate_) * kSilentMsToEnd / 1000;
        if (quietFrames_ >= quietEnough || frame_ - releaseStart_ >= limit) {
            synth_.silence();
            phase_ = Phase::Ended;
            mode_.store(ModeStopped, std::memory_order_release);
            return false;
        }
    }
    synth_.render(left_.data(), right_.data());
    applyOutputLevel();
    if (phase_ == Phase::Releasing) {
        const auto loud = [](float v) { return v > kSilentLevel || v < -kSilentLevel; };
        const bool quiet = std::none_of(left_.begin(), left_.end(), loud) && std::none_of(right_.begin(), right_.end(), loud);
        quietFrames_ = quiet ? quietFrames_ + blockFrames : 0;
    }
    frame_ += blockFrames;
    handedOut_ = 0;
    return true;
}

// Raises the block to the output level. Where that would carry a sample
// past the ceiling the limiter lowers the whole block at once (the block is
// known before any of it is heard, so nothing overshoots), then lets go
// smoothly over the following blocks.
void Engine::applyOutputLevel()
{
    float peak = 0.0f;
    for (std::size_t i = 0; i < left_.size(); ++i)
        peak = std::max({peak, std::fabs(left_[i]), std::fabs(right_[i])});
    const float loudest = peak * gain_;
    const float needed = loudest > kCeiling ? kCeiling / loudest : 1.0f;
    const auto scale = [&](float from, float to) {
        const float step = (to - from) / static_cast<float>(left_.size());
        for (std::size_t i = 0; i < left_.size(); ++i) {
            const float g = gain_ * (from + step * static_cast<float>(i));
            left_[i] *= g;
            right_[i] *= g;
        }
    };
    if (needed < limit_) {
        limit_ = needed;
        scale(limit_, limit_);
        return;
    }
    const float target = std::min(needed, 1.0f - (1.0f - limit_) * letGo_);
    scale(limit_, target);
    limit_ = target;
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
        if (handedOut_ == left_.size() && !nextBlock())
            break;
        const auto count = std::min(static_cast<std::size_t>(frames - done), left_.size() - handedOut_);
        std::copy_n(left_.begin() + static_cast<std::ptrdiff_t>(handedOut_), count, left + done);
        std::copy_n(right_.begin() + static_cast<std::ptrdiff_t>(handedOut_), count, right + done);
        handedOut_ += count;
        done += static_cast<int>(count);
    }
    std::fill(left + done, left + frames, 0.0f);
    std::fill(right + done, right + frames, 0.0f);
}

} // namespace quaverly
