// SPDX-License-Identifier: MIT
#pragma once

#include "playback/midi/midi_file.h"
#include "playback/synth/loudness.h"
#include "playback/synth/synthesizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quaverly {

// Measures a piece's loudness from short windows spread over the whole of
// it: a few windows across the piece first, then ever more between them,
// so that an estimate of the whole is there early and grows finer for as
// long as the caller lets it run. Between windows the piece's events are
// sent without rendering (its programs, controllers and pitch bends stay
// as they would be), and the notes held when a window starts are struck
// again a moment before it, so that each window sounds much as it does in
// the piece. Rendering only the windows costs a fraction of a whole render.
//
// Renders on `synth` (one no output uses) at its default level; the piece
// must outlive the survey.
class LoudnessSurvey {
public:
    // Measured and warm-up lengths of a window.
    static constexpr std::uint64_t kWindowUs = 1'000'000;
    static constexpr std::uint64_t kWarmUpUs = 500'000;
    // The first round's windows, spread over the piece; each later round
    // doubles them.
    static constexpr std::size_t kFirstRound = 8;

    LoudnessSurvey(Synthesizer& synth, int sampleRate, const midi::Song& piece);
    ~LoudnessSurvey();
    LoudnessSurvey(const LoudnessSurvey&) = delete;
    LoudnessSurvey& operator=(const LoudnessSurvey&) = delete;

    // Measures the next window; false (and nothing done) once every window
    // has been. Stops early, leaving the window unmeasured, if `abandoned`
    // says so (asked between render calls).
    bool step(const std::function<bool()>& abandoned = {});
    // Windows measured so far, and in all.
    std::size_t measured() const { return measured_; }
    std::size_t windows() const { return order_.size(); }
    // True once the first round, spread over the whole piece, is measured.
    bool spread() const { return measured_ >= std::min(kFirstRound, order_.size()); }
    // The loudness of what has been measured: integrated loudness and true
    // peak; complete when there was something to measure.
    PieceLoudness estimate() const;

private:
    struct Round;
    void startRound();
    void measureWindow(std::size_t slot, const std::function<bool()>& abandoned);
    void skipTo(std::uint64_t timeUs);
    bool renderTo(std::uint64_t timeUs, bool metered, const std::function<bool()>& abandoned);
    void track(const midi::Event& e);
    void send(const midi::Event& e);
    std::uint64_t frameOf(std::uint64_t timeUs) const;

    Synthesizer& synth_;
    const int rate_;
    const midi::Song& piece_;
    std::vector<std::size_t> order_; // the windows, coarse to fine
    std::size_t measured_ = 0;
    std::size_t roundEnd_ = 0;       // order_ index where the round under way ends
    std::vector<std::size_t> round_; // its windows not yet measured, in time order
    std::unique_ptr<midi::EventReader> events_;
    midi::Event next_;
    bool pending_ = false;
    std::uint64_t frame_ = 0;        // where the synthesiser stands in the piece
    bool sounding_ = false;          // it rendered up to frame_ without a gap
    struct Held {
        std::uint8_t velocity = 0;   // 0: not held
        std::uint64_t sinceUs = 0;
    };
    std::vector<Held> held_;         // channel * 128 + key
    LoudnessMeter meter_;
    std::vector<float> left_, right_;
};

} // namespace quaverly
