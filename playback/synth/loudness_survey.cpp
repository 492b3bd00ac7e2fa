// SPDX-License-Identifier: MIT
#include "playback/synth/loudness_survey.h"

#include "playback/midi/midi_messages.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quaverly {
namespace {

// Notes struck this long before a window and still held are struck again
// for it; older ones have mostly faded, or are pads that the window's own
// notes outweigh.
constexpr std::uint64_t kRestrikeUs = 4'000'000;
constexpr std::size_t kMaxRenderFrames = 4096;

// 0..count-1, each stretch of the order spread as evenly over the range as
// the ones before it allow: bit-reversed counting.
std::vector<std::size_t> coarseToFine(std::size_t count)
{
    std::vector<std::size_t> order;
    order.reserve(count);
    const unsigned bits = count > 1 ? static_cast<unsigned>(std::bit_width(count - 1)) : 0;
    const std::size_t span = std::size_t(1) << bits;
    for (std::size_t k = 0; k < span; ++k) {
        std::size_t reversed = 0;
        for (unsigned b = 0; b < bits; ++b)
            reversed |= ((k >> b) & 1) << (bits - 1 - b);
        if (reversed < count)
            order.push_back(reversed);
    }
    return order;
}

} // namespace

LoudnessSurvey::LoudnessSurvey(Synthesizer& synth, int sampleRate, const midi::Song& piece)
    : synth_(synth), rate_(std::max(sampleRate, 1)), piece_(piece), held_(midi::kChannels * 128), meter_(rate_),
      left_(kMaxRenderFrames), right_(kMaxRenderFrames)
{
    const std::uint64_t windows = std::max<std::uint64_t>(1, (piece.lengthUs + kWindowUs - 1) / kWindowUs);
    order_ = coarseToFine(static_cast<std::size_t>(windows));
}

LoudnessSurvey::~LoudnessSurvey() = default;

std::uint64_t LoudnessSurvey::frameOf(std::uint64_t timeUs) const
{
    return static_cast<std::uint64_t>(static_cast<double>(timeUs) * rate_ / 1e6);
}

// A round goes through the piece once, from its start, measuring its
// windows in time order.
void LoudnessSurvey::startRound()
{
    const std::size_t size = roundEnd_ == 0 ? kFirstRound : roundEnd_;
    const std::size_t end = std::min(order_.size(), roundEnd_ + size);
    round_.assign(order_.begin() + static_cast<std::ptrdiff_t>(roundEnd_), order_.begin() + static_cast<std::ptrdiff_t>(end));
    std::sort(round_.begin(), round_.end(), std::greater<>()); // taken from the back
    roundEnd_ = end;
    synth_.reset();
    events_ = std::make_unique<midi::EventReader>(piece_);
    pending_ = events_->next(next_);
    frame_ = 0;
    sounding_ = true; // at the start, nothing is missing
    std::fill(held_.begin(), held_.end(), Held{});
}

bool LoudnessSurvey::step(const std::function<bool()>& abandoned)
{
    if (measured_ >= order_.size())
        return false;
    if (round_.empty())
        startRound();
    const std::size_t slot = round_.back();
    measureWindow(slot, abandoned);
    if (abandoned && abandoned())
        return true;
    round_.pop_back();
    ++measured_;
    return true;
}

void LoudnessSurvey::measureWindow(std::size_t slot, const std::function<bool()>& abandoned)
{
    const std::uint64_t start = slot * kWindowUs;
    const std::uint64_t end = std::min(start + kWindowUs, std::max<std::uint64_t>(piece_.lengthUs, 1));
    const std::uint64_t warmUp = start > kWarmUpUs ? start - kWarmUpUs : 0;
    if (frameOf(warmUp) > frame_ || !sounding_) {
        // A gap: what sounds now is cut, the events up to the warm-up are
        // sent unheard, and the notes held there struck again.
        if (sounding_)
            synth_.silence();
        sounding_ = false;
        skipTo(warmUp);
        for (std::size_t i = 0; i < held_.size(); ++i) {
            const Held& note = held_[i];
            if (note.velocity > 0 && note.sinceUs + kRestrikeUs >= warmUp)
                synth_.send(static_cast<std::uint8_t>(midi::kNoteOn | (i / 128)), static_cast<std::uint8_t>(i % 128),
                            note.velocity);
        }
        sounding_ = true;
    }
    if (!renderTo(start, false, abandoned))
        return;
    renderTo(end, true, abandoned);
}

void LoudnessSurvey::track(const midi::Event& e)
{
    const int channel = midi::channelOf(e.status);
    const auto type = midi::messageType(e.status);
    if (type == midi::kNoteOn || type == midi::kNoteOff) {
        Held& note = held_[static_cast<std::size_t>(channel) * 128 + (e.data1 & 0x7F)];
        if (type == midi::kNoteOn && e.data2 > 0)
            note = {e.data2, e.timeUs};
        else
            note.velocity = 0;
    } else if (type == midi::kControlChange && (e.data1 == midi::kAllNotesOff || e.data1 == midi::kAllSoundOff)) {
        for (int key = 0; key < 128; ++key)
            held_[static_cast<std::size_t>(channel) * 128 + static_cast<std::size_t>(key)].velocity = 0;
    }
}

void LoudnessSurvey::send(const midi::Event& e)
{
    if (e.status == midi::kSysEx)
        synth_.sysex(e.sysex);
    else
        synth_.send(e.status, e.data1, e.data2);
}

void LoudnessSurvey::skipTo(std::uint64_t timeUs)
{
    for (; pending_ && next_.timeUs < timeUs; pending_ = events_->next(next_)) {
        track(next_);
        const auto type = midi::messageType(next_.status);
        if (type != midi::kNoteOn && type != midi::kNoteOff && type != midi::kKeyPressure)
            send(next_);
    }
    const auto block = static_cast<std::uint64_t>(std::max(synth_.blockFrames(), 1));
    frame_ = std::max(frame_, frameOf(timeUs) / block * block);
}

// Renders up to timeUs, the events dispatched at the start of the block
// they fall in, as the engine does. False if abandoned on the way.
bool LoudnessSurvey::renderTo(std::uint64_t timeUs, bool metered, const std::function<bool()>& abandoned)
{
    const auto block = static_cast<std::uint64_t>(std::max(synth_.blockFrames(), 1));
    const std::uint64_t endFrame = frameOf(timeUs);
    const std::uint64_t most = std::max<std::uint64_t>(block, kMaxRenderFrames / block * block);
    while (frame_ < endFrame) {
        if (abandoned && abandoned())
            return false;
        for (; pending_ && frameOf(next_.timeUs) <= frame_; pending_ = events_->next(next_)) {
            track(next_);
            send(next_);
        }
        const std::uint64_t due = pending_ ? std::min(endFrame, frameOf(next_.timeUs)) : endFrame;
        const std::uint64_t wanted = std::max<std::uint64_t>(due - std::min(due, frame_), 1);
        const std::uint64_t frames = std::min(most, (wanted + block - 1) / block * block);
        synth_.render(left_.data(), right_.data(), static_cast<int>(frames));
        if (metered)
            meter_.add(left_.data(), right_.data(), static_cast<std::size_t>(frames));
        frame_ += frames;
    }
    return true;
}

PieceLoudness LoudnessSurvey::estimate() const
{
    PieceLoudness result;
    result.integratedLufs = meter_.integratedLufs();
    result.truePeakDbtp = meter_.truePeakDbtp();
    result.complete = std::isfinite(result.integratedLufs);
    return result;
}

} // namespace quaverly
