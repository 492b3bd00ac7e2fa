// SPDX-License-Identifier: MIT
#include "playback/synth/loudness.h"

#include "playback/synth/engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace quaverly {
namespace {

// Measures rendered audio and turns the result into a playback gain. Samples pass through two
// filters into 100 ms steps of mean square, while the unfiltered samples feed a peak search; the
// loudness figures are computed from the stored steps only when asked for, so they can be read
// after the last add. measurePiece drives an engine through a whole piece into one meter.
// loudnessOf needs a mean square above zero, so its callers test for that first.
double loudnessOf(double meanSquare)
{
    return -0.691 + 10 * std::log10(meanSquare);
}

// Measured at FluidSynth's own level: its loudest pieces stay some 7 dB
// under the limiter's ceiling, and the quietest well above the -70 LUFS
// gate.
constexpr double kMeasureGainDb = 0.0;

} // namespace

// A transposed direct form II section with a0 already divided out. The order matters: z1 takes the
// old z2, so it is updated before z2 is overwritten. Each channel has its own state.
double LoudnessMeter::Biquad::run(int channel, double x)
{
    const double y = b0 * x + z1[channel];
    z1[channel] = b1 * x - a1 * y + z2[channel];
    z2[channel] = b2 * x - a2 * y;
    return y;
}

// The K-weighting of BS.1770: a high shelf of +4 dB above about 1.7 kHz,
// then a high pass at about 38 Hz, for any sample rate.
LoudnessMeter::LoudnessMeter(int sampleRate)
{
    // Keeps the divisions below defined for a rate of zero or less.
    const double rate = std::max(sampleRate, 1);
    double k = std::tan(std::numbers::pi * 1681.974450955533 / rate);
    const double q = 0.7071752369554196, vh = std::pow(10.0, 3.999843853973347 / 20), vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1 + k / q + k * k;
    shelf_ = {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0, 2 * (k * k - 1) / a0,
              (1 - k / q + k * k) / a0};
    k = std::tan(std::numbers::pi * 38.13547087602444 / rate);
    const double q2 = 0.5003270373238773;
    a0 = 1 + k / q2 + k * k;
    highPass_ = {1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q2 + k * k) / a0};
    // 44100 Hz gives 4410 frames; the floor of 1 keeps add's division by the step valid at tiny
    // rates.
    step_ = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 10));
    // Windowed-sinc interpolators for the points 1/4, 1/2 and 3/4 of the way between history
    // samples 5 and 6, counted from the oldest.
    for (int p = 1; p <= 3; ++p) {
        double sum = 0;
        for (int i = 0; i < 12; ++i) {
            const double t = p / 4.0 - (i - 5);
            const double x = std::numbers::pi * t;
            const double window = std::cos(std::numbers::pi * t / 13);
            taps_[p - 1][i] = static_cast<float>((t == 0 ? 1.0 : std::sin(x) / x) * window * window);
            sum += taps_[p - 1][i];
        }
        // Scaled so the taps sum to 1: a constant signal then keeps its level at each interpolated
        // point.
        for (auto& tap : taps_[p - 1])
            tap = static_cast<float>(tap / sum);
    }
}

// May be called with chunks of any size, since filter state, history and the partial step carry
// over. A last step that never fills is not counted.
void LoudnessMeter::add(const float* left, const float* right, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i) {
        const float in[2] = {left[i], right[i]};
        for (int c = 0; c < 2; ++c) {
            const double y = highPass_.run(c, shelf_.run(c, in[c]));
            // Both channels add to one sum with equal weight.
            stepSum_ += y * y;
            history_[c][historyAt_] = in[c];
        }
        // After the advance, historyAt_ points at the oldest of the 12 samples, where the taps
        // start.
        historyAt_ = (historyAt_ + 1) % 12;
        for (int c = 0; c < 2; ++c) {
            peak_ = std::max(peak_, std::fabs(in[c]));
            for (const auto& taps : taps_) {
                float sum = 0;
                for (int k = 0; k < 12; ++k)
                    sum += taps[k] * history_[c][(historyAt_ + static_cast<std::size_t>(k)) % 12];
                peak_ = std::max(peak_, std::fabs(sum));
            }
        }
        if (++inStep_ == step_) {
            steps_.push_back(stepSum_ / static_cast<double>(step_));
            stepSum_ = 0;
            inStep_ = 0;
        }
    }
}

// Blocks of `length` steps every step, each its mean square.
static std::vector<double> blocksOf(const std::vector<double>& steps, std::size_t length)
{
    // A running sum: 10 steps with length 4 give 7 overlapping blocks, and fewer steps than length
    // give none. Rounding in the subtraction could leave a tiny negative sum, hence the clamp at
    // zero.
    std::vector<double> blocks;
    double sum = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        sum += steps[i];
        if (i >= length)
            sum -= steps[i - length];
        if (i + 1 >= length)
            blocks.push_back(std::max(sum, 0.0) / static_cast<double>(length));
    }
    return blocks;
}

double LoudnessMeter::integratedLufs() const
{
    // Four steps make 400 ms blocks, a new one every 100 ms.
    const auto blocks = blocksOf(steps_, 4);
    const auto gatedMean = [&](double gate) {
        double sum = 0;
        std::size_t count = 0;
        for (double z : blocks)
            if (z > 0 && loudnessOf(z) > gate) {
                sum += z;
                ++count;
            }
        return count ? sum / static_cast<double>(count) : 0.0;
    };
    const double absolute = gatedMean(-70);
    if (absolute <= 0)
        return -INFINITY;
    // The second gate sits 10 LU under the first mean: a first mean of -20 LUFS gates at -30.
    // Averages are taken on mean squares, not on decibels.
    const double relative = gatedMean(loudnessOf(absolute) - 10);
    return relative > 0 ? loudnessOf(relative) : -INFINITY;
}

double LoudnessMeter::rangeLu() const
{
    const auto blocks = blocksOf(steps_, 30);
    std::vector<double> loud;
    double sum = 0;
    for (double z : blocks)
        if (z > 0 && loudnessOf(z) > -70) {
            loud.push_back(loudnessOf(z));
            sum += z;
        }
    if (loud.empty())
        return 0;
    const double gate = loudnessOf(sum / static_cast<double>(loud.size())) - 20;
    std::erase_if(loud, [gate](double l) { return l <= gate; });
    if (loud.empty())
        return 0;
    std::sort(loud.begin(), loud.end());
    // Nearest rank, without interpolation: with 11 values, 0.95 picks index 10 and 0.10 picks
    // index 1.
    const auto at = [&](double p) { return loud[static_cast<std::size_t>(std::lround(p * static_cast<double>(loud.size() - 1)))]; };
    return at(0.95) - at(0.10);
}

double LoudnessMeter::truePeakDbtp() const
{
    // The floor makes digital silence read about -180 dB rather than minus infinity.
    return 20 * std::log10(std::max(peak_, 1e-9f));
}

double pieceGainDb(double integratedLufs, double truePeakDbtp)
{
    if (!std::isfinite(integratedLufs))
        return Engine::kOutputGainDb;
    // A piece at -30 LUFS asks for +12 dB, but gets only 5 if its peak leaves room for 5.
    const double toTarget = kTargetLufs - integratedLufs;
    const double peakRoom = Engine::kCeilingDbtp + kPeakAllowanceDb - truePeakDbtp;
    return std::clamp(std::min(toTarget, peakRoom), -20.0, 40.0);
}

PieceLoudness measurePiece(Synthesizer& synth, int sampleRate, const midi::Song& piece, const std::function<bool()>& abandoned)
{
    PieceLoudness result;
    const std::atomic<std::uint64_t> interrupts{0};
    Engine engine(synth, sampleRate, interrupts);
    // The engine takes ownership of the song it opens, so the caller's piece is copied.
    auto copy = std::make_unique<midi::Song>(piece);
    engine.open(std::move(copy));
    engine.setLevelDb(kMeasureGainDb);
    engine.play(0);
    LoudnessMeter meter(sampleRate);
    std::vector<float> left(4096), right(4096);
    int blocks = 0;
    while (engine.mode() == ModePlaying) {
        // Asked once every 16 blocks, or 65536 frames; stopping here returns the result with
        // complete still false.
        if (abandoned && ++blocks % 16 == 0 && abandoned())
            return result;
        engine.render(left.data(), right.data(), static_cast<int>(left.size()));
        meter.add(left.data(), right.data(), left.size());
    }
    engine.close();
    const double back = -kMeasureGainDb;
    result.integratedLufs = meter.integratedLufs() + back;
    // Needs no gain correction: it is a difference of two levels, and a gain shifts both alike.
    result.rangeLu = meter.rangeLu();
    result.truePeakDbtp = meter.truePeakDbtp() + back;
    result.complete = std::isfinite(result.integratedLufs);
    return result;
}

} // namespace quaverly
