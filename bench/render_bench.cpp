// SPDX-License-Identifier: MIT
// The device's sound against FluidSynth's own, offline, piece by piece:
//   render_bench [--soundfont FILE] [--raw DIR] [--json FILE] FILE|FOLDER...
// Each MIDI file is rendered twice on the same SoundFont at the same rate:
// through the device (our reader and engine, as the audio thread runs them)
// and through FluidSynth's own file player. For each piece it prints the
// level difference over their common length (less the device's documented
// output gain), the difference in where the sound starts, and the device's
// integrated loudness (ITU-R BS.1770) and sample peak, and FluidSynth's.
// Format 2 pieces are left out of the comparison: FluidSynth's player plays
// their tracks at once, the device one after another. --raw writes the
// device's renders as interleaved 32-bit float stereo, to check with other
// tools; --json the summary, for bench/run.py.

#include "playback/device/engine.h"
#include "playback/device/fluidsynth_device.h"
#include "playback/device/midi_file.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

Stereo renderDevice(FluidSynthDevice& device, const std::string& path)
{
    using namespace std::chrono_literals;
    Stereo out;
    device.close();
    device.open(path);
    device.play();
    device.waitUntilIdle(60s);
    if (device.mode() != ModePlaying)
        return out;
    constexpr int kFrames = 512;
    const std::size_t limit = std::size_t(device.sampleRate()) * kMaxSeconds;
    while (device.mode() == ModePlaying && out.frames() < limit) {
        out.left.resize(out.frames() + kFrames);
        out.right.resize(out.left.size());
        device.renderInto(out.left.data() + out.frames() - kFrames, out.right.data() + out.frames() - kFrames, kFrames);
    }
    return out;
}

struct Deleters {
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_player_t* p) const { delete_fluid_player(p); }
};

// FluidSynth's own player, run by its synthesiser's clock, then its tail
// until it is under -60 dBFS for 10 ms (or 10 s), as the device ends.
Stereo renderReference(const std::string& soundFont, const std::string& path)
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
    std::size_t quiet = 0;
    const std::size_t tailEnd = out.frames() + std::size_t(rate) * 10;
    while (quiet < std::size_t(rate) / 100 && out.frames() < tailEnd) {
        block();
        bool loud = false;
        for (std::size_t i = out.frames() - kFrames; i < out.frames(); ++i)
            loud = loud || std::fabs(out.left[i]) > kAudible || std::fabs(out.right[i]) > kAudible;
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

long firstAudible(const Stereo& s, float threshold)
{
    for (std::size_t i = 0; i < s.frames(); ++i)
        if (std::fabs(s.left[i]) > threshold || std::fabs(s.right[i]) > threshold)
            return long(i);
    return -1;
}

// ITU-R BS.1770-4 integrated loudness: K-weighting, 400 ms blocks every
// 100 ms, the absolute gate at -70 LUFS and the relative one 10 LU down.
struct Biquad {
    double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
    double run(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

double integratedLoudness(const Stereo& s, double rate)
{
    const auto kWeighted = [rate](const std::vector<float>& in) {
        double k = std::tan(M_PI * 1681.974450955533 / rate);
        const double q = 0.7071752369554196, vh = std::pow(10.0, 3.999843853973347 / 20), vb = std::pow(vh, 0.4996667741545416);
        double a0 = 1 + k / q + k * k;
        Biquad shelf{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                     2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
        k = std::tan(M_PI * 38.13547087602444 / rate);
        const double q2 = 0.5003270373238773;
        a0 = 1 + k / q2 + k * k;
        Biquad highPass{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q2 + k * k) / a0};
        std::vector<double> out(in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            out[i] = highPass.run(shelf.run(in[i]));
        return out;
    };
    const auto left = kWeighted(s.left), right = kWeighted(s.right);
    const auto blockLength = std::size_t(rate * 0.4), step = std::size_t(rate * 0.1);
    std::vector<double> blocks;
    for (std::size_t start = 0; start + blockLength <= left.size(); start += step) {
        double sum = 0;
        for (std::size_t i = start; i < start + blockLength; ++i)
            sum += left[i] * left[i] + right[i] * right[i];
        blocks.push_back(sum / double(blockLength));
    }
    const auto loudness = [](double z) { return -0.691 + 10 * std::log10(z); };
    const auto gatedMean = [&](double gate) {
        double sum = 0;
        int count = 0;
        for (double z : blocks)
            if (z > 0 && loudness(z) > gate) {
                sum += z;
                ++count;
            }
        return count ? sum / count : 0.0;
    };
    const double absolute = gatedMean(-70);
    if (absolute <= 0)
        return -INFINITY;
    const double relative = gatedMean(loudness(absolute) - 10);
    return relative > 0 ? loudness(relative) : -INFINITY;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    std::string rawFolder, jsonPath;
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
                    files.push_back(entry.path().string());
            }
        } else {
            files.push_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_ERR, nullptr, nullptr);

    FluidSynthOptions options;
    options.audioOutput = false;
    options.soundFonts = {soundFont};
    FluidSynthDevice device(options);
    device.waitUntilIdle(std::chrono::seconds(60));
    if (device.soundFont() != soundFont) {
        std::fprintf(stderr, "render_bench: %s did not load\n", soundFont.c_str());
        return 1;
    }
    const double rate = device.sampleRate();
    const float gain = float(std::pow(10.0, Engine::kOutputGainDb / 20.0));

    std::printf("%-40s %8s %9s %7s %7s %9s %9s\n", "piece", "seconds", "level dB", "start", "LUFS", "peak dBFS",
                "FS peak");
    std::vector<double> levels, limitedLevels, loudnesses, referenceLoudnesses, starts;
    double referenceWorstPeak = 0;
    double worstPeak = 0;
    for (const auto& path : files) {
        const Stereo ours = renderDevice(device, path);
        const Stereo reference = renderReference(soundFont, path);
        const std::string name = fs::path(path).filename().string();
        if (ours.frames() == 0 || reference.frames() == 0) {
            std::printf("%-40.40s %8s   (%s)\n", name.c_str(), "-", ours.frames() ? "reference did not play" : "not played");
            continue;
        }
        const std::size_t common = std::min(ours.frames(), reference.frames());
        const double oursLevel = meanSquare(ours, common, 1.0f / gain), referenceLevel = meanSquare(reference, common, 1.0f);
        const long oursStart = firstAudible(ours, kAudible * gain), referenceStart = firstAudible(reference, kAudible);
        float peak = 0, referencePeak = 0;
        for (std::size_t i = 0; i < ours.frames(); ++i)
            peak = std::max({peak, std::fabs(ours.left[i]), std::fabs(ours.right[i])});
        for (std::size_t i = 0; i < reference.frames(); ++i)
            referencePeak = std::max({referencePeak, std::fabs(reference.left[i]), std::fabs(reference.right[i])});
        const double lufs = integratedLoudness(ours, rate);
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const bool formatTwo = midi::parse(bytes).song.format == 2;
        const bool audible = oursLevel > 0 && referenceLevel > 0 && oursStart >= 0 && referenceStart >= 0;
        // The limiter held this piece's peaks down: its level is not FluidSynth's plus the gain.
        const bool limited = peak >= Engine::kCeiling * 0.999f;
        char level[32] = "-", start[32] = "-";
        if (audible) {
            const double difference = 10 * std::log10(oursLevel / referenceLevel);
            std::snprintf(level, sizeof level, "%+.2f", difference);
            std::snprintf(start, sizeof start, "%+ld", oursStart - referenceStart);
            if (!formatTwo) {
                (limited ? limitedLevels : levels).push_back(difference);
                starts.push_back(double(oursStart - referenceStart + kReferenceDelay));
            }
        }
        if (std::isfinite(lufs)) {
            loudnesses.push_back(lufs);
            worstPeak = std::max(worstPeak, double(peak));
            if (const double theirs = integratedLoudness(reference, rate); std::isfinite(theirs)) {
                referenceLoudnesses.push_back(theirs);
                referenceWorstPeak = std::max(referenceWorstPeak, double(referencePeak));
            }
        }
        std::printf("%-40.40s %8.1f %9s %7s %7.1f %9.2f %9.2f%s%s\n", name.c_str(), double(ours.frames()) / rate, level,
                    start, lufs, 20 * std::log10(std::max(peak, 1e-9f)), 20 * std::log10(std::max(referencePeak, 1e-9f)),
                    limited ? "  limited" : "",
                    referencePeak < kAudible ? "  (FluidSynth's player plays nothing)"
                    : formatTwo              ? "  (format 2: FluidSynth plays the tracks at once)"
                                             : "");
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
    std::printf("\npieces that sound in both: %zu; output gain %+.1f dB against FluidSynth's default\n",
                levels.size() + limitedLevels.size(), Engine::kOutputGainDb);
    std::printf("level against FluidSynth's render, gain removed: median %+.2f dB, widest %.2f dB (%zu pieces)\n",
                median(levels), widest(levels), levels.size());
    std::printf("pieces whose peaks the limiter held down: %zu, level %+.2f dB median, %.2f dB widest\n",
                limitedLevels.size(), median(limitedLevels), widest(limitedLevels));
    std::printf("start against FluidSynth's render, less its one-block delay: widest %.0f frames\n", widest(starts));
    std::printf("FluidSynth alone: median %.1f LUFS, loudest sample %.2f dBFS\n", median(referenceLoudnesses),
                20 * std::log10(std::max(referenceWorstPeak, 1e-9)));
    std::printf("integrated loudness: median %.1f LUFS (%.1f to %.1f)\n", median(loudnesses),
                loudnesses.empty() ? NAN : *std::min_element(loudnesses.begin(), loudnesses.end()),
                loudnesses.empty() ? NAN : *std::max_element(loudnesses.begin(), loudnesses.end()));
    std::printf("loudest sample: %.2f dBFS\n", 20 * std::log10(std::max(worstPeak, 1e-9)));
    if (!jsonPath.empty()) {
        std::ofstream json(jsonPath);
        json << "{\"pieces\": " << loudnesses.size() << ", \"compared\": " << levels.size()
             << ", \"limited\": " << limitedLevels.size() << ", \"gain_db\": " << Engine::kOutputGainDb
             << ", \"level_widest_db\": " << widest(levels) << ", \"limited_level_widest_db\": " << widest(limitedLevels)
             << ", \"start_widest_frames\": " << widest(starts) << ", \"lufs_median\": " << median(loudnesses)
             << ", \"reference_lufs_median\": " << median(referenceLoudnesses)
             << ", \"peak_dbfs\": " << 20 * std::log10(std::max(worstPeak, 1e-9))
             << ", \"reference_peak_dbfs\": " << 20 * std::log10(std::max(referenceWorstPeak, 1e-9)) << "}\n";
    }
    return 0;
}
