// SPDX-License-Identifier: MIT
#pragma once

#include "playback/device/midi_file.h"
#include "playback/device/synthesizer.h"
#include "playback/sequencer_device.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quaverly {

// Plays one piece on a synthesiser: dispatches the events that fall due,
// renders the synthesiser block by block, lets the last notes ring out and
// finds the end, and sets the level of what comes out.
//
// Single-threaded: the device calls it under one lock, from its worker (the
// commands) and from the audio thread (render); mode() alone may be read
// from any thread. A counter of interrupts, which the device moves on as
// it is given a Stop, Close or Open, silences what plays at the next block,
// before the worker has caught up with the commands queued ahead of it.
class Engine {
public:
    // Output level against FluidSynth's own render at its default gain:
    // raised so that pieces play at about the loudness of other music on a
    // desktop (a median of about -20 LUFS over real pieces, where FluidSynth
    // alone gives -33). Sample peaks that this would carry past kCeiling
    // (on dense pieces) are held down by a limiter.
    static constexpr double kOutputGainDb = 12.0;
    static constexpr float kCeiling = 0.891f; // -1 dBFS
    // The piece is over once its output has stayed under -60 dBFS for this
    // long: voices fading under that are not heard, a reverb tail above it
    // still is.
    static constexpr float kSilentLevel = 0.001f;
    static constexpr int kSilentMsToEnd = 10;
    // Voices that never fade (a looped sample held by a stuck controller)
    // are cut this long after the last event.
    static constexpr int kMaxReleaseSeconds = 10;
    // Events dispatched before one block at most; those left over from a
    // storm (thousands of notes at one instant) go with the blocks after,
    // in order. A block's work stays bounded, so that the audio thread, and
    // a Stop waiting for its lock, are never held for long.
    static constexpr std::size_t kMaxEventsPerBlock = 256;

    Engine(Synthesizer& synth, int sampleRate, const std::atomic<std::uint64_t>& interrupts);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Open: the synthesiser is reset and the piece positioned at its start,
    // not sounding. Returns the piece held before, to be freed by the caller
    // (never on the audio thread).
    std::unique_ptr<const midi::Song> open(std::unique_ptr<const midi::Song> song);
    // Close: silence, and the piece is let go (returned, as by open).
    std::unique_ptr<const midi::Song> close();
    // Play from where the piece stands, if it is open and not over. ticket:
    // the interrupts counted when the Play was given; if more have come
    // since, the Play is stale and does nothing.
    void play(std::uint64_t ticket);
    // Silence at once; the piece keeps its place (over, if it was ending).
    void stop();
    // The audio output stopped being served: the piece is over.
    void outputLost();

    // ModePlaying from Play until the end, Stop or loss; else ModeStopped.
    // Safe from any thread.
    int mode() const { return mode_.load(std::memory_order_acquire); }
    // True once the piece has played to its end (or lost its output) since
    // the last Play: the audio output can go.
    bool over() const { return phase_ == Phase::Ended; }

    // The next frames of the piece, or silence at rest. Any count.
    void render(float* left, float* right, int frames);

    // Frames rendered since the piece was opened.
    std::uint64_t frame() const { return frame_; }

private:
    // Idle: positioned, not sounding. Releasing: past the last event, held
    // notes dying away. Ended: over until opened again.
    enum class Phase { Idle, Playing, Releasing, Ended };

    bool nextBlock();
    bool interrupted() const;
    void dispatch(const midi::Event& e);
    void releaseAll();
    void silenceNow();
    void flush();
    void applyOutputLevel();
    std::uint64_t frameOf(std::uint64_t timeUs) const;

    Synthesizer& synth_;
    const int rate_;
    std::unique_ptr<const midi::Song> song_;
    std::size_t next_ = 0;       // first event not yet dispatched
    std::uint64_t frame_ = 0;    // frames rendered since the start of the piece
    std::uint64_t releaseStart_ = 0;
    std::uint64_t quietFrames_ = 0; // while releasing: frames in a row under kSilentLevel
    Phase phase_ = Phase::Idle;
    std::uint64_t playTicket_ = 0;
    const float gain_;    // kOutputGainDb as a factor
    const float letGo_;   // the limiter's recovery per block
    float limit_ = 1.0f;  // the limiter's gain, under 1 while it holds peaks down
    // One block of the synthesiser's output, handed out in pieces.
    std::vector<float> left_, right_;
    std::size_t handedOut_ = 0; // == size: nothing left
    const std::atomic<std::uint64_t>& interrupts_;
    std::atomic<int> mode_{ModeStopped};
};

} // namespace quaverly
