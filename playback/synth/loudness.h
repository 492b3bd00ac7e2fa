// SPDX-License-Identifier: MIT
#pragma once

// How loud a piece is, as ITU-R BS.1770 measures it (K-weighted, gated
// integrated loudness), its loudness range (EBU Tech 3342) and its true
// peak (4x oversampled), and the gain that plays it at a common level, in
// the spirit of ReplayGain's track gain.

#include "playback/midi/midi_file.h"
#include "playback/synth/synthesizer.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quaverly {

class LoudnessMeter {
public:
    explicit LoudnessMeter(int sampleRate);
    void add(const float* left, const float* right, std::size_t frames);
    // -inf for a piece with nothing above the absolute gate (-70 LUFS).
    double integratedLufs() const;
    // Loudness range in LU: the 10th to 95th percentile of the short-term
    // (3 s) loudness, gated at -70 LUFS and 20 LU under the integrated.
    double rangeLu() const;
    double truePeakDbtp() const;

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
        double z1[2] = {}, z2[2] = {};
        double run(int channel, double x);
    };
    Biquad shelf_, highPass_;
    std::size_t step_;           // 100 ms in frames
    std::size_t inStep_ = 0;
    double stepSum_ = 0;
    std::vector<double> steps_;  // mean square of each 100 ms step
    float peak_ = 0;
    float history_[2][12] = {};
    std::size_t historyAt_ = 0;
    float taps_[3][12] = {};
};

// The output gain (dB, against FluidSynth's default level) that brings a
// piece of this loudness to kTargetLufs, lowered where its true peak
// would then pass the limiter's ceiling by more than kPeakAllowanceDb: the
// limiter only catches the rarest transients, and never presses on a piece.
inline constexpr double kTargetLufs = -18.0;
inline constexpr double kPeakAllowanceDb = 2.0;
double pieceGainDb(double integratedLufs, double truePeakDbtp);

struct PieceLoudness {
    double integratedLufs = 0, rangeLu = 0, truePeakDbtp = 0;
    bool complete = false; // false if abandoned, or it found nothing to measure
};

// Renders the whole piece offline through an engine on `synth` (one the
// audio thread does not use), at FluidSynth's default level, and measures
// it. `abandoned` is asked between blocks: the measure stops as soon as it
// says so.
PieceLoudness measurePiece(Synthesizer& synth, int sampleRate, const midi::Song& piece,
                           const std::function<bool()>& abandoned = {});

} // namespace quaverly
