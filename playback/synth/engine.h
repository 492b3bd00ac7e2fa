// SPDX-License-Identifier: MIT
#pragma once

#include "playback/midi/midi_file.h"
#include "playback/synth/synthesizer.h"
#include "playback/sequencer_device.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quaverly {

// Plays one piece on a synthesiser: dispatches the events that fall due,
// each at the start of the synthesiser's block it falls in, renders the
// synthesiser from one event to the next in one call, lets the last notes
// ring out and finds the end, and sets the level of what comes out.
//
// Single-threaded: the device calls it under one lock, from its worker (the
// commands) and from the audio thread (render); mode() alone may be read
// from any thread. A counter of interrupts, which the device moves on as
// it is given a Stop, Close or Open, silences what plays at the next block,
// before the worker has caught up with the commands queued ahead of it.
class Engine {
public:
    // Output level against FluidSynth's own render at its default gain,
    // until the piece's own level is set (setLevelDb): about the loudness
    // of other music on a desktop for a typical piece.
    static constexpr double kOutputGainDb = 12.0;
    // The limiter's ceiling, in true peak (dBTP): samples and the peaks
    // between them, 4x oversampled, stay under it.
    static constexpr double kCeilingDbtp = -1.0;
    // The limiter sees this far ahead of what it hands out, so that its
    // gain ramps down to a peak rather than stepping; the synthesiser runs
    // that much ahead of the output, rendered at once at Play, so nothing
    // sounds later than it would without it.
    // 25 ms at kAttackDbPerMs: peaks up to 20 dB over the ceiling are met
    // by a ramp, and only louder ones (which the piece's level leaves to
    // none) by a step.
    static constexpr int kLookAheadMs = 25;
    // The gain moves by at most this much (dB per ms) going down, and lets
    // go slower still.
    static constexpr double kAttackDbPerMs = 0.8;
    static constexpr double kReleaseDbPerMs = 0.02;
    // The piece is over once its output has stayed under -60 dBFS for this
    // long: voices fading under that are not heard, and a reverberant tail
    // that dips under it for a moment (under 1 ms in the tails measured)
    // still rings on. The window comes to rest about this long after the
    // last sound, less what the output holds.
    static constexpr float kSilentLevel = 0.001f;
    static constexpr int kSilentMsToEnd = 100;
    // How fast a corrected level is approached while the piece plays: a
    // fade of a few dB over ten seconds or more, which no one hears as one.
    static constexpr double kGlideDbPerSecond = 0.3;
    // Voices that never fade (a looped sample held by a stuck controller)
    // are cut this long after the last event.
    static constexpr int kMaxReleaseSeconds = 10;
    // Events dispatched before one block at most; those left over from a
    // storm (thousands of notes at one instant) go with the blocks after,
    // in order. A block's work stays bounded, so that the audio thread, and
    // a Stop waiting for its lock, are never held for long.
    static constexpr std::size_t kMaxEventsPerBlock = 256;
    // The synthesiser renders up to the next event due in one call, at most
    // this many frames (about 93 ms): each call has a cost of its own
    // (FluidSynth wakes its worker threads), so the fewer the better, and
    // this bounds what is rendered ahead of a long request.
    static constexpr std::size_t kMaxRenderFrames = 4096;

    Engine(Synthesizer& synth, int sampleRate, const std::atomic<std::uint64_t>& interrupts);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Open: the synthesiser is reset and the piece positioned at its start,
    // not sounding, at the default level. Returns the piece held before, to
    // be freed by the caller (never on the audio thread).
    std::unique_ptr<const midi::Song> open(std::unique_ptr<const midi::Song> song);
    // The piece's own output gain against FluidSynth's default, from a
    // measure of its loudness (pieceGainDb); takes effect at the next Play.
    void setLevelDb(double gainDb);
    // A better measure of the same: the gain moves there at
    // kGlideDbPerSecond while the piece plays, too slowly to be heard.
    void glideToLevelDb(double gainDb);
    double levelDb() const { return gainDb_; }
    double targetLevelDb() const { return targetDb_; }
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

    // Frames handed out since the piece was opened.
    std::uint64_t frame() const { return frame_; }
    // The limiter's gain reduction (dB, 0 or more) on the last frame handed out.
    double reductionDb() const { return reduction_; }

private:
    // Idle: positioned, not sounding. Releasing: past the last event, held
    // notes dying away. Ended: over until opened again.
    enum class Phase { Idle, Playing, Releasing, Ended };

    bool fill(std::size_t needed, std::size_t wanted);
    bool renderAhead(std::size_t room);
    bool interrupted() const;
    void dispatch(const midi::Event& e);
    void releaseAll();
    void silenceNow();
    void flush();
    void detectPeaks(const float* left, const float* right);
    void limit(float* left, float* right, std::size_t count);
    std::uint64_t frameOf(std::uint64_t timeUs) const;

    Synthesizer& synth_;
    const int rate_;
    const std::size_t block_;       // the synthesiser's block
    const std::size_t aheadFrames_; // frames rendered ahead of the output, whole blocks
    const std::size_t maxRender_;   // the most frames rendered in one call, whole blocks
    const std::size_t ringFrames_;  // frames the ring ahead holds, whole blocks
    std::unique_ptr<const midi::Song> song_;
    std::unique_ptr<midi::EventReader> events_; // the piece's events, read as they fall due
    midi::Event next_;              // the first not yet dispatched, if pending_
    bool pending_ = false;
    std::uint64_t synthFrame_ = 0;  // frames the synthesiser has rendered of the piece
    std::uint64_t frame_ = 0;       // frames handed out
    std::uint64_t releaseStart_ = 0;
    std::uint64_t quietFrames_ = 0; // while releasing: frames in a row under kSilentLevel
    Phase phase_ = Phase::Idle;
    std::uint64_t playTicket_ = 0;
    double gainDb_ = kOutputGainDb;
    double targetDb_ = kOutputGainDb; // where gainDb_ glides to
    const double glidePerBlock_;    // dB
    float gain_;                    // gainDb_ as a factor

    // Frames rendered ahead, oldest first, in a ring of ringFrames_ frames
    // for each channel, left then right. Frames are written in whole blocks
    // from the ring's start, so every write starts on a block.
    std::vector<float> ahead_;
    std::size_t aheadFirst_ = 0, aheadCount_ = 0;

    // True-peak detection: each channel's last kTaps samples, the 4x
    // interpolation's three in-between phases, and for every sample whose
    // peak passes the ceiling the reduction it needs, kept as a falling
    // front (a monotonic queue) so that the gain at any sample is the
    // steepest ramp down to the peaks ahead of it.
    static constexpr int kTaps = 12;
    std::array<std::array<float, kTaps>, 3> phaseTaps_{};
    float interpolationGain_ = 1; // the most a point between samples can pass its neighbours by
    std::array<float, 4 * kTaps> history_{}; // left then right, each a ring written twice over
    std::size_t historyAt_ = 0;
    std::uint64_t detected_ = 0;      // samples seen by the detector
    struct Peak {
        std::uint64_t at;
        double reach; // reduction needed (dB) - at * attack per sample
    };
    std::vector<Peak> peaks_;         // a ring used as a deque
    std::size_t peaksFirst_ = 0, peaksCount_ = 0;
    const double attackPerFrame_, releasePerFrame_;
    const float ceiling_;
    double reduction_ = 0;            // dB, on the last frame handed out

    std::vector<float> scratch_; // one discarded block, left then right
    const std::atomic<std::uint64_t>& interrupts_;
    std::atomic<int> mode_{ModeStopped};
};

} // namespace quaverly
