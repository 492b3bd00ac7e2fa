// SPDX-License-Identifier: MIT
// The device's sound against FluidSynth's own, offline, piece by piece:
//   render_bench [--soundfont FILE] [--raw DIR] [--json FILE] FILE|FOLDER...
// Each MIDI file is measured as the player measures it (measurePiece, on a
// synthesiser of its own; also on a cheaper one, 22.05 kHz without effects,
// to give its error), then rendered twice on the same SoundFont at the same
// rate: through our reader, engine and synthesiser at the piece's gain, as
// the audio thread runs them, and through FluidSynth's own file player. For
// each piece it prints the level difference over their common length (less
// the piece's gain), the difference in where the sound starts, the
// integrated loudness (ITU-R BS.1770), loudness range (EBU Tech 3342) and
// true peak of ours and FluidSynth's, how long the limiter held the gain
// more than 1 dB down, and where the tail ends against FluidSynth's at the
// same level.
// Each piece is also played as the player plays it: selected on a device
// and played at once, the level it starts at and the level 10 s in (played
// in real time while the device measures it) set against the level it
// settles at, which is checked against the above with the loudness of the
// device's render; and selected alone on a second device, for the
// processor time a piece costs that is passed over. The sample peak of
// our render once resampled to 48 kHz (as a sound server does for a sink at
// that rate) and the error of the default gain are given as well.
// Format 2 pieces are left out of the comparison: FluidSynth's player plays
// their tracks at once, the device one after another. --raw writes the
// device's renders as interleaved 32-bit float stereo, to check with other
// tools; --json the summary, for bench/run.py.

#include "playback/device/fluidsynth_device.h"
#include "playback/synth/engine.h"
#include "playback/synth/fluid_library.h"
#include "playback/synth/fluid_synthesizer.h"
#include "playback/synth/loudness.h"
#include "playback/midi/midi_file.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace quaverly;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxSeconds = 420;
// Where sound starts: the first sample above -60 dBFS.
constexpr float kAudible = 0.001f;
// FluidSynth's player takes its first events a block (64 frames) after it
// is started; the starts are compared with that taken off.
constexpr long kReferenceDelay = 64;

struct Stereo {
    std::vector<float> left, right;
    std::size_t frames() const { return left.size(); }
};

// Our render: the reader's piece on our engine and synthesiser, its
// presets pinned as at Open, at `gainDb`; the fraction of blocks the
// limiter held more than 1 dB down, and the deepest, in `limited`/`deepest`.
Stereo renderOurs(FluidSynthesizer& synth, const midi::Song& piece, double gainDb, double& limited, double& deepest)
{
    Stereo out;
    synth.pinPresets(FluidSynthesizer::presetsOf(piece));
    const std::atomic<std::uint64_t> interrupts{0};
    Engine engine(synth, synth.sampleRate(), interrupts);
    engine.open(std::make_unique<const midi::Song>(piece));
    engine.setLevelDb(gainDb);
    engine.play(0);
    constexpr int kFrames = 64;
    const std::size_t limit = std::size_t(synth.sampleRate()) * kMaxSeconds;
    std::size_t blocks = 0, held = 0;
    deepest = 0;
    while (engine.mode() == ModePlaying && out.frames() < limit) {
        out.left.resize(out.frames() + kFrames);
        out.right.resize(out.left.size());
        engine.render(out.left.data() + out.frames() - kFrames, out.right.data() + out.frames() - kFrames, kFrames);
        ++blocks;
        held += engine.reductionDb() > 1.0;
        deepest = std::max(deepest, engine.reductionDb());
    }
    limited = blocks ? double(held) / double(blocks) : 0;
    return out;
}

struct Deleters {
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_player_t* p) const { delete_fluid_player(p); }
};

// FluidSynth's own player, run by its synthesiser's clock, then its tail
// until it has stayed under -60 dBFS less `gainDb` (so -60 dBFS at our
// level) for 3 s, or 10 s have passed.
Stereo renderReference(const std::string& soundFont, const std::string& path, double gainDb, std::size_t& playerEnd)
{
    Stereo out;
    std::unique_ptr<fluid_settings_t, Deleters> settings(new_fluid_settings());
    std::unique_ptr<fluid_synth_t, Deleters> synth(new_fluid_synth(settings.get()));
    if (fluid_synth_sfload(synth.get(), soundFont.c_str(), 1) == FLUID_FAILED)
        return out;
    std::unique_ptr<fluid_player_t, Deleters> player(new_fluid_player(synth.get()));
    if (fluid_player_add(player.get(), path.c_str()) != FLUID_OK || fluid_player_play(player.get()) != FLUID_OK)
        return out;
    double rate = 44100;
    fluid_settings_getnum(settings.get(), "synth.sample-rate", &rate);
    constexpr int kFrames = 64;
    const auto limit = std::size_t(rate) * kMaxSeconds;
    const auto block = [&] {
        out.left.resize(out.frames() + kFrames);
        out.right.resize(out.left.size());
        fluid_synth_write_float(synth.get(), kFrames, out.left.data() + out.frames() - kFrames, 0, 1,
                                out.right.data() + out.frames() - kFrames, 0, 1);
    };
    while (fluid_player_get_status(player.get()) == FLUID_PLAYER_PLAYING && out.frames() < limit)
        block();
    playerEnd = out.frames();
    const float audible = kAudible / float(std::pow(10.0, gainDb / 20));
    std::size_t quiet = 0;
    const std::size_t tailEnd = out.frames() + std::size_t(rate) * 10;
    while (quiet < std::size_t(rate) * 3 && out.frames() < tailEnd) {
        block();
        bool loud = false;
        for (std::size_t i = out.frames() - kFrames; i < out.frames(); ++i)
            loud = loud || std::fabs(out.left[i]) > audible || std::fabs(out.right[i]) > audible;
        quiet = loud ? 0 : quiet + kFrames;
    }
    return out;
}

double meanSquare(const Stereo& s, std::size_t frames, float scale)
{
    double sum = 0;
    for (std::size_t i = 0; i < frames; ++i)
        sum += double(s.left[i]) * s.left[i] + double(s.right[i]) * s.right[i];
    return frames ? sum / double(2 * frames) * double(scale) * double(scale) : 0;
}

long lastAudible(const Stereo& s, float threshold)
{
    for (std::size_t i = s.frames(); i-- > 0;)
        if (std::fabs(s.left[i]) > threshold || std::fabs(s.right[i]) > threshold)
            return long(i);
    return -1;
}

// Where the sound last passes the threshold, in seconds, as the RMS of
// 50 ms windows (every 25 ms) measures it.
double lastAudibleSmoothed(const Stereo& s, float threshold, double rate)
{
    const auto window = std::size_t(rate / 20), hop = window / 2;
    double last = -1;
    for (std::size_t at = 0; at + window <= s.frames(); at += hop) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i)
            sum += double(s.left[i]) * s.left[i] + double(s.right[i]) * s.right[i];
        if (std::sqrt(sum / double(2 * window)) > threshold)
            last = double(at) / rate;
    }
    return last;
}

// The longest run under the threshold from `from` on that sound follows:
// what an end found after a shorter silence would cut.
double longestDipMs(const Stereo& s, std::size_t from, float threshold, double rate)
{
    std::size_t run = 0, longest = 0;
    for (std::size_t i = from; i < s.frames(); ++i) {
        if (std::fabs(s.left[i]) > threshold || std::fabs(s.right[i]) > threshold) {
            longest = std::max(longest, run);
            run = 0;
        } else {
            ++run;
        }
    }
    return double(longest) * 1000 / rate;
}

double seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long firstAudible(const Stereo& s, float threshold)
{
    for (std::size_t i = 0; i < s.frames(); ++i)
        if (std::fabs(s.left[i]) > threshold || std::fabs(s.right[i]) > threshold)
            return long(i);
    return -1;
}

LoudnessMeter measure(const Stereo& s, double rate)
{
    LoudnessMeter meter{static_cast<int>(rate)};
    meter.add(s.left.data(), s.right.data(), s.frames());
    return meter;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::size_t(std::lround(p * double(v.size() - 1)))];
}

// The modified Bessel function of the first kind, order 0, for the window.
double besselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// The highest sample once resampled to 48 kHz by a windowed sinc (Kaiser,
// beta 9, 48 taps a phase): the peaks between our samples that a sink at
// 48 kHz gets, as the sound server's resampler would give them.
double samplePeakAt48kDbfs(const Stereo& s, int rate)
{
    constexpr int kOut = 48000, kHalf = 24;
    constexpr double kBeta = 9;
    const int common = std::gcd(rate, kOut), up = kOut / common, down = rate / common;
    const double cutoff = std::min(1.0, double(kOut) / rate);
    std::vector<double> table(std::size_t(up) * 2 * kHalf);
    for (int phase = 0; phase < up; ++phase)
        for (int j = 0; j < 2 * kHalf; ++j) {
            const double t = (j - kHalf + 1) - double(phase) / up;
            const double x = t / kHalf;
            const double window = std::fabs(x) >= 1 ? 0 : besselI0(kBeta * std::sqrt(1 - x * x)) / besselI0(kBeta);
            const double sinc = t == 0 ? 1 : std::sin(M_PI * cutoff * t) / (M_PI * cutoff * t);
            table[std::size_t(phase) * 2 * kHalf + j] = cutoff * sinc * window;
        }
    double peak = 0;
    const long frames = long(s.frames());
    for (long n = 0;; ++n) {
        const long position = n * down, at = position / up;
        if (at >= frames)
            break;
        const double* taps = &table[std::size_t(position % up) * 2 * kHalf];
        double left = 0, right = 0;
        for (int j = 0; j < 2 * kHalf; ++j) {
            const long i = at + j - kHalf + 1;
            if (i < 0 || i >= frames)
                continue;
            left += taps[j] * s.left[std::size_t(i)];
            right += taps[j] * s.right[std::size_t(i)];
        }
        peak = std::max({peak, std::fabs(left), std::fabs(right)});
    }
    return 20 * std::log10(std::max(peak, 1e-9));
}

struct DevicePlay {
    double atOnceDb = 0;         // the level the piece started at, played as soon as it was selected
    double atTenDb = 0;          // its level 10 s into playing, in real time
    double settledDb = 0;        // once its measure was over
    double secondsToSettled = -1; // from the selection; -1: never
    double lufs = -INFINITY;     // of the device's render
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The piece selected on the device and played at once, as a user who
// clicks a file and then Play: its first ten seconds rendered in real time
// (the measure runs meanwhile, as it would), the rest as fast as it goes,
// as the audio thread renders it.
DevicePlay playOnDevice(FluidSynthDevice& device, const std::string& path, const std::string& warmUp)
{
    using namespace std::chrono;
    DevicePlay result;
    device.close();
    device.waitUntilIdle(std::chrono::seconds(10));
    // The user looked at another piece a moment before, as one does (the
    // measuring synthesiser is then ready, as it is once the player has
    // started and while a piece plays).
    device.prepare(warmUp);
    device.waitUntilIdle(std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto selected = steady_clock::now();
    device.prepare(path);
    device.open(path);
    device.play();
    device.waitUntilIdle(std::chrono::seconds(10));
    result.atOnceDb = device.levelDb();
    const int rate = device.sampleRate();
    LoudnessMeter meter(rate);
    std::vector<float> left(512), right(512);
    std::size_t frames = 0;
    for (; device.mode() == ModePlaying && frames < std::size_t(rate) * kMaxSeconds; frames += 512) {
        if (result.secondsToSettled < 0 && device.measuredLevelDb(path))
            result.secondsToSettled = duration<double>(steady_clock::now() - selected).count();
        if (frames < std::size_t(rate) * 10)
            std::this_thread::sleep_until(selected + microseconds(frames * 1000000 / std::size_t(rate)));
        else if (frames < std::size_t(rate) * 10 + 512)
            result.atTenDb = device.levelDb();
        device.renderInto(left.data(), right.data(), 512);
        meter.add(left.data(), right.data(), 512);
    }
    if (frames < std::size_t(rate) * 10 + 512)
        result.atTenDb = device.levelDb(); // shorter than ten seconds
    result.lufs = meter.integratedLufs();
    while (!device.measuredLevelDb(path) && steady_clock::now() - selected < std::chrono::seconds(300))
        std::this_thread::sleep_for(milliseconds(2));
    if (const auto settled = device.measuredLevelDb(path)) {
        result.settledDb = *settled;
        if (result.secondsToSettled < 0)
            result.secondsToSettled = duration<double>(steady_clock::now() - selected).count();
    }
    device.close();
    return result;
}

// The processor time a piece costs when it is only selected (read, checked
// and measured), in seconds; -1 if its measure never ended.
double selectedOnly(FluidSynthDevice& device, const std::string& path)
{
    using namespace std::chrono;
    const double before = processCpuSeconds();
    const auto selected = steady_clock::now();
    device.prepare(path);
    while (!device.measuredLevelDb(path) && steady_clock::now() - selected < std::chrono::seconds(300))
        std::this_thread::sleep_for(milliseconds(5));
    return device.measuredLevelDb(path) ? processCpuSeconds() - before : -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    std::string rawFolder, jsonPath;
    // Whole paths: the device's reader does not run in this folder.
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--soundfont") && i + 1 < argc) {
            soundFont = argv[++i];
        } else if (!std::strcmp(argv[i], "--json") && i + 1 < argc) {
            jsonPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--raw") && i + 1 < argc) {
            rawFolder = argv[++i];
        } else if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
                const auto ext = entry.path().extension().string();
                if (entry.is_regular_file() && (ext == ".mid" || ext == ".midi" || ext == ".rmi" || ext == ".kar"))
                    files.push_back(fs::absolute(entry.path()).string());
            }
        } else {
            files.push_back(fs::absolute(argv[i]).string());
        }
    }
    std::sort(files.begin(), files.end());
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_ERR, nullptr, nullptr);
    if (!fluid::open(nullptr)) {
        std::fprintf(stderr, "render_bench: FluidSynth will not open\n");
        return 1;
    }
    // The player's synthesiser, one to measure pieces on as the player
    // would, and a cheaper one.
    auto player = FluidSynthesizer::make(true), measurer = FluidSynthesizer::make(true),
         cheap = FluidSynthesizer::make(true, 22050, false);
    if (!player || !player->loadSoundFont(soundFont) || !measurer->loadSoundFont(soundFont) ||
        !cheap->loadSoundFont(soundFont)) {
        std::fprintf(stderr, "render_bench: %s did not load\n", soundFont.c_str());
        return 1;
    }
    const double rate = player->sampleRate();
    FluidSynthOptions options;
    options.audioOutput = false;
    options.dynamicSampleLoading = true;
    options.soundFonts = {soundFont};
    FluidSynthDevice device(options), browsing(options);
    // A piece of one note, looked at before each piece is played at once.
    const std::string warmUp = (fs::temp_directory_path() / "render_bench_warm_up.mid").string();
    {
        static constexpr unsigned char kOneNote[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0,
                                                     'M', 'T', 'r', 'k', 0, 0, 0, 12, 0, 0x90, 60, 100,
                                                     0x83, 0x60, 0x80, 60, 0, 0, 0xFF, 0x2F, 0};
        std::ofstream out(warmUp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(kOneNote), sizeof kOneNote);
    }
    device.waitUntilIdle(std::chrono::seconds(60));
    browsing.waitUntilIdle(std::chrono::seconds(60));

    std::printf("%-34s %6s %7s %6s %6s %6s %5s %5s %6s %6s %6s %6s %6s %6s\n", "piece", "secs", "level", "start", "gain",
                "LUFS", "LRA", "FS", "dBTP", "held%", "tail/ring", "dip", "cost", "cheap");
    std::vector<double> levels, loudnesses, referenceLoudnesses, starts, rangeDiffs, peaks, held, tails, dips,
        costs, cheapErrors, cheapCosts, musicSeconds, defaultErrors, toGain, deviceLufsDiffs, peaks48k, atOnceDiffs,
        atTenDiffs, selectedCosts, selectedSeconds;
    std::size_t atOnceOk = 0, atTenOk = 0;
    std::vector<double> rings, appliedDiffs;
    std::size_t applied = 0, played = 0, ringOk = 0;
    std::size_t inWindow = 0, tooLoud = 0, rangeOk = 0, heldOk = 0, tailOk = 0, tailCompared = 0;
    double referenceWorstPeak = 0, worstPeak = -200;
    for (const auto& path : files) {
        const std::string name = fs::path(path).filename().string();
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto parsed = midi::parse(bytes);
        if (!parsed.ok) {
            std::printf("%-34.34s (not played: %s)\n", name.c_str(), parsed.error.c_str());
            continue;
        }
        const bool formatTwo = parsed.song.format == 2;
        measurer->pinPresets(FluidSynthesizer::presetsOf(parsed.song));
        double t0 = seconds();
        const auto measured = measurePiece(*measurer, measurer->sampleRate(), parsed.song);
        const double cost = seconds() - t0;
        cheap->pinPresets(FluidSynthesizer::presetsOf(parsed.song));
        t0 = seconds();
        const auto estimate = measurePiece(*cheap, cheap->sampleRate(), parsed.song);
        const double cheapCost = seconds() - t0;
        const double gainDb = pieceGainDb(measured.integratedLufs, measured.truePeakDbtp);
        const double selectedCost = selectedOnly(browsing, path);
        const DevicePlay onDevice = playOnDevice(device, path, warmUp);
        double limitedShare = 0, deepest = 0;
        const Stereo ours = renderOurs(*player, parsed.song, gainDb, limitedShare, deepest);
        std::size_t playerEnd = 0;
        const Stereo reference = renderReference(soundFont, path, gainDb, playerEnd);
        if (ours.frames() == 0 || reference.frames() == 0) {
            std::printf("%-34.34s %6s   (%s)\n", name.c_str(), "-", ours.frames() ? "reference did not play" : "not played");
            continue;
        }
        const float gain = float(std::pow(10.0, gainDb / 20));
        const std::size_t common = std::min(ours.frames(), reference.frames());
        const double oursLevel = meanSquare(ours, common, 1.0f / gain), referenceLevel = meanSquare(reference, common, 1.0f);
        const long oursStart = firstAudible(ours, kAudible), referenceStart = firstAudible(reference, kAudible / gain);
        // FluidSynth's over the same span as ours: its render runs on through
        // seconds of silence.
        Stereo span = reference;
        span.left.resize(std::min(reference.frames(), ours.frames()));
        span.right.resize(span.left.size());
        const auto ourMeter = measure(ours, rate), theirMeter = measure(span, rate);
        const double lufs = ourMeter.integratedLufs(), theirs = theirMeter.integratedLufs();
        const double truePeak = ourMeter.truePeakDbtp();
        float referencePeak = 0;
        for (std::size_t i = 0; i < reference.frames(); ++i)
            referencePeak = std::max({referencePeak, std::fabs(reference.left[i]), std::fabs(reference.right[i])});
        const bool audible = oursLevel > 0 && referenceLevel > 0 && oursStart >= 0 && referenceStart >= 0;
        char level[32] = "-", start[32] = "-", tail[32] = "-";
        if (audible && !formatTwo) {
            const double difference = 10 * std::log10(oursLevel / referenceLevel);
            std::snprintf(level, sizeof level, "%+.2f", difference);
            std::snprintf(start, sizeof start, "%+ld", oursStart - referenceStart);
            if (deepest < 0.01)
                levels.push_back(difference);
            starts.push_back(double(oursStart - referenceStart + kReferenceDelay));
            // Tails: the last sound of ours against FluidSynth's at our level.
            const double tailDiff = double(lastAudible(ours, kAudible) - lastAudible(reference, kAudible / gain)) / rate;
            std::snprintf(tail, sizeof tail, "%+.2f", tailDiff);
            tails.push_back(tailDiff);
            ++tailCompared;
            tailOk += std::fabs(tailDiff) <= 0.2;
            // The same on the loudness over 50 ms: a tail that hovers at
            // the threshold crosses it sample by sample for a while, at
            // moments the reverb's phase decides.
            const double ringDiff = (lastAudibleSmoothed(ours, kAudible, rate) -
                                     lastAudibleSmoothed(reference, kAudible / gain, rate));
            rings.push_back(ringDiff);
            ringOk += std::fabs(ringDiff) <= 0.2;
            std::snprintf(tail, sizeof tail, "%+.2f/%+.2f", tailDiff, ringDiff);
        }
        const double dip = longestDipMs(reference, std::min(playerEnd, reference.frames()), kAudible / gain, rate);
        if (std::isfinite(lufs)) {
            loudnesses.push_back(lufs);
            inWindow += lufs >= -23 && lufs <= -14;
            tooLoud += lufs > -12;
            if (std::isfinite(theirs) && !formatTwo) {
                const double rangeDiff = ourMeter.rangeLu() - theirMeter.rangeLu();
                referenceLoudnesses.push_back(theirs);
                rangeDiffs.push_back(rangeDiff);
                rangeOk += std::fabs(rangeDiff) <= 1.5;
            }
            peaks.push_back(truePeak);
            worstPeak = std::max(worstPeak, truePeak);
            referenceWorstPeak = std::max(referenceWorstPeak, double(referencePeak));
            held.push_back(limitedShare * 100);
            heldOk += limitedShare <= 0.01;
            dips.push_back(dip);
            costs.push_back(cost);
            cheapCosts.push_back(cheapCost);
            cheapErrors.push_back(estimate.integratedLufs - measured.integratedLufs);
            musicSeconds.push_back(double(ours.frames()) / rate);
            defaultErrors.push_back(Engine::kOutputGainDb - gainDb);
            peaks48k.push_back(samplePeakAt48kDbfs(ours, int(rate)));
            ++played;
            if (onDevice.secondsToSettled >= 0) {
                toGain.push_back(onDevice.secondsToSettled);
                // The device measures windows of the piece at 22.05 kHz
                // without effects; ours renders the whole at full settings.
                applied += std::fabs(onDevice.settledDb - gainDb) <= 0.5;
                appliedDiffs.push_back(onDevice.settledDb - gainDb);
                deviceLufsDiffs.push_back(onDevice.lufs - lufs);
                atOnceDiffs.push_back(onDevice.atOnceDb - onDevice.settledDb);
                atTenDiffs.push_back(onDevice.atTenDb - onDevice.settledDb);
                atOnceOk += std::fabs(atOnceDiffs.back()) <= 1.0;
                atTenOk += std::fabs(atTenDiffs.back()) <= 1.0;
            }
            if (selectedCost >= 0) {
                selectedCosts.push_back(selectedCost);
                selectedSeconds.push_back(double(parsed.song.lengthUs) / 1e6);
            }
        }
        if (onDevice.secondsToSettled >= 0)
            std::printf("%-34.34s   played at once: %+.2f dB at the start, %+.2f 10 s in, %+.2f settled after %.2f s; "
                        "selected only: %.3f s of processor time\n",
                        "", onDevice.atOnceDb, onDevice.atTenDb, onDevice.settledDb, onDevice.secondsToSettled,
                        selectedCost);
        std::printf("%-34.34s %6.1f %7s %6s %+6.1f %6.1f %5.1f %5.1f %6.2f %6.2f %6s %6.1f %6.3f %+6.2f%s\n", name.c_str(),
                    double(ours.frames()) / rate, level, start, gainDb, lufs, ourMeter.rangeLu(), theirMeter.rangeLu(),
                    truePeak, limitedShare * 100, tail, dip, cost, estimate.integratedLufs - measured.integratedLufs,
                    formatTwo ? "  (format 2: FluidSynth plays the tracks at once)" : "");
        if (!rawFolder.empty()) {
            std::ofstream raw(fs::path(rawFolder) / (name + ".f32"), std::ios::binary);
            for (std::size_t i = 0; i < ours.frames(); ++i) {
                raw.write(reinterpret_cast<const char*>(&ours.left[i]), sizeof(float));
                raw.write(reinterpret_cast<const char*>(&ours.right[i]), sizeof(float));
            }
        }
    }
    const auto widest = [](const std::vector<double>& v) {
        double w = 0;
        for (double x : v)
            w = std::max(w, std::fabs(x));
        return w;
    };
    const auto sum = [](const std::vector<double>& v) {
        double t = 0;
        for (double x : v)
            t += x;
        return t;
    };
    const std::size_t n = loudnesses.size();
    std::printf("\npieces that sound: %zu\n", n);
    std::printf("integrated loudness: median %.1f LUFS (%.1f to %.1f); within -23..-14: %zu of %zu; above -12: %zu\n",
                median(loudnesses), percentile(loudnesses, 0), percentile(loudnesses, 1), inWindow, n, tooLoud);
    std::printf("FluidSynth alone: median %.1f LUFS (%.1f to %.1f), loudest sample %.2f dBFS\n", median(referenceLoudnesses),
                percentile(referenceLoudnesses, 0), percentile(referenceLoudnesses, 1),
                20 * std::log10(std::max(referenceWorstPeak, 1e-9)));
    std::printf("loudness range against FluidSynth's: within 1.5 LU on %zu of %zu that FluidSynth plays (widest %.2f LU)\n",
                rangeOk, rangeDiffs.size(), widest(rangeDiffs));
    std::printf("true peak: highest %.2f dBTP\n", worstPeak);
    std::printf("limiter more than 1 dB down for at most 1%% of the piece: %zu of %zu (most %.2f%%)\n", heldOk, n,
                percentile(held, 1));
    std::printf("tail end against FluidSynth's at the same level: within 0.2 s on %zu of %zu (widest %.2f s)\n", tailOk,
                tailCompared, widest(tails));
    std::printf("longest dip under -60 dBFS in a tail before its last sound: %.1f ms (95th percentile %.1f ms)\n",
                percentile(dips, 1), percentile(dips, 0.95));
    std::printf("level against FluidSynth's render, the piece's gain removed, limiter at rest: widest %.2f dB (%zu pieces)\n",
                widest(levels), levels.size());
    std::printf("start against FluidSynth's render, less its one-block delay: widest %.0f frames\n", widest(starts));
    std::printf("measuring a piece (full render, CPU): %.3f s per minute of music (%.2f s in all for %.0f s of music); "
                "at 22.05 kHz without effects %.3f s per minute, error %.2f LU widest\n",
                sum(costs) / sum(musicSeconds) * 60, sum(costs), sum(musicSeconds), sum(cheapCosts) / sum(musicSeconds) * 60,
                widest(cheapErrors));
    std::printf("tail end against FluidSynth's, on the RMS over 50 ms: within 0.2 s on %zu of %zu (widest %.2f s)\n",
                ringOk, rings.size(), widest(rings));
    std::printf("sample peak after resampling to 48 kHz: highest %.2f dBFS\n", percentile(peaks48k, 1));
    std::printf("the default gain (%+.0f dB) against the measured: median %.1f dB off, widest %.1f dB\n",
                Engine::kOutputGainDb, median(defaultErrors), widest(defaultErrors));
    std::printf("on the device: its settled gain within 0.5 dB of ours on %zu of %zu (widest %.2f dB); loudness "
                "of its render (played at once) against ours widest %.2f LU; selection to settled median %.2f s, "
                "longest %.2f s\n",
                applied, played, widest(appliedDiffs), widest(deviceLufsDiffs), median(toGain), percentile(toGain, 1));
    std::printf("played as soon as selected: level at the start within 1 dB of the settled on %zu of %zu (widest %.2f dB), "
                "10 s in on %zu (widest %.2f dB)\n",
                atOnceOk, atOnceDiffs.size(), widest(atOnceDiffs), atTenOk, widest(atTenDiffs));
    std::printf("selected and not played: %.3f s of processor time per minute of music (%.2f s in all, most %.3f s for "
                "one piece)\n",
                sum(selectedCosts) / std::max(sum(selectedSeconds), 1e-9) * 60, sum(selectedCosts),
                percentile(selectedCosts, 1));
    if (!jsonPath.empty()) {
        std::ofstream json(jsonPath);
        json << "{\"pieces\": " << n << ", \"compared\": " << levels.size() << ", \"level_widest_db\": " << widest(levels)
             << ", \"start_widest_frames\": " << widest(starts) << ", \"lufs_median\": " << median(loudnesses)
             << ", \"lufs_min\": " << percentile(loudnesses, 0) << ", \"lufs_max\": " << percentile(loudnesses, 1)
             << ", \"in_window\": " << inWindow << ", \"too_loud\": " << tooLoud
             << ", \"reference_lufs_median\": " << median(referenceLoudnesses)
             << ", \"reference_lufs_min\": " << percentile(referenceLoudnesses, 0)
             << ", \"reference_lufs_max\": " << percentile(referenceLoudnesses, 1) << ", \"range_ok\": " << rangeOk
             << ", \"range_compared\": " << rangeDiffs.size()
             << ", \"range_widest_lu\": " << widest(rangeDiffs) << ", \"true_peak_dbtp\": " << worstPeak
             << ", \"reference_peak_dbfs\": " << 20 * std::log10(std::max(referenceWorstPeak, 1e-9))
             << ", \"held_ok\": " << heldOk << ", \"held_most_percent\": " << percentile(held, 1)
             << ", \"tail_ok\": " << tailOk << ", \"tail_compared\": " << tailCompared
             << ", \"tail_widest_s\": " << widest(tails) << ", \"dip_longest_ms\": " << percentile(dips, 1)
             << ", \"measure_s_per_min\": " << sum(costs) / sum(musicSeconds) * 60
             << ", \"cheap_s_per_min\": " << sum(cheapCosts) / sum(musicSeconds) * 60
             << ", \"cheap_error_lu\": " << widest(cheapErrors) << ", \"peak_48k_dbfs\": " << percentile(peaks48k, 1)
             << ", \"default_error_median_db\": " << median(defaultErrors)
             << ", \"default_error_widest_db\": " << widest(defaultErrors) << ", \"device_applied\": " << applied
             << ", \"device_applied_widest_db\": " << widest(appliedDiffs)
             << ", \"device_played\": " << played << ", \"device_lufs_widest_lu\": " << widest(deviceLufsDiffs)
             << ", \"ring_ok\": " << ringOk << ", \"ring_widest_s\": " << widest(rings)
             << ", \"to_gain_median_s\": " << median(toGain) << ", \"to_gain_longest_s\": " << percentile(toGain, 1)
             << ", \"at_once_ok\": " << atOnceOk << ", \"at_once_widest_db\": " << widest(atOnceDiffs)
             << ", \"at_ten_ok\": " << atTenOk << ", \"at_ten_widest_db\": " << widest(atTenDiffs)
             << ", \"selected_s_per_min\": " << sum(selectedCosts) / std::max(sum(selectedSeconds), 1e-9) * 60
             << "}\n";
    }
    return 0;
}
