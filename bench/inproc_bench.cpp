// SPDX-License-Identifier: MIT
// In-process figures, each beside the command-line tool that does the
// least a user could ask for the same thing:
// - the file list opening a big folder, against `ls -f` on it;
// - the device's Open of a big MIDI file, against `cat FILE > /dev/null`,
//   with the longest wait of an audio block meanwhile (a stall);
// - the MIDI reader alone on a file in memory (--midi-reader, apart from
//   --midi so that its copies of the file stay out of Open's peak memory):
//   the checking pass of an Open, and the merged reading that plays the
//   piece, in processor time per event;
// - the synthesis alone: CPU per second of a piece rendered without any
//   audio output, the floor under the player's CPU while playing; with
//   --render-paced, also the same stretch rendered in real time, a request
//   of that many frames at a time with sleeps between, as an audio output
//   asks for it.
// Run: QT_QPA_PLATFORM=offscreen inproc_bench --folder DIR --midi FILE
//      --midi-reader FILE
//      --render FILE [--render-from S] [--render-seconds N]
//      [--render-paced FRAMES [--render-turns N]] [Google Benchmark flags]
#include "browser/file_list_box.h"
#include "browser/reading/folder_names.h"
#include "playback/synth/engine.h"
#include "playback/device/fluidsynth_device.h"
#include "playback/midi/midi_file.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string folderPath;
std::string midiPath;
std::string readerPath;
std::string renderPath;
double renderFrom = 2.0;    // seconds into the piece
double renderSeconds = 1.0; // rendered per iteration
int pacedFrames = 0;        // frames per request when rendering in real time
int renderTurns = 3;        // turns of the two renderings, when paced

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a command with its output thrown away and waits for it; the time
// covers the whole process, as a shell user would see it.
double runCommand(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        waitpid(child, &status, 0);
    }
    const double took = secondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    return took;
}

// The MIDI files in the folder, counted once, so that the timing can wait
// for a list that fills after setPath() returns (big folders fill on).
int midiFilesIn(const std::string& folder)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        count += entry.is_regular_file() && name[0] != '.' && quaverly::folders::isMidiName(name) ? 1 : 0;
    }
    return count;
}

void folderFileList(benchmark::State& state)
{
    static const int expected = midiFilesIn(folderPath);
    QTemporaryDir empty;
    quaverly::FileListBox files;
    files.resize(121, 108);
    files.show();
    for (auto _ : state) {
        files.setPath(empty.path().toStdString());
        const auto start = Clock::now();
        files.setPath(folderPath);
        while (files.model()->rowCount() < expected)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        files.repaint(); // the rows on screen drawn
        state.SetIterationTime(secondsSince(start));
    }
    state.counters["rows"] = files.model()->rowCount();
}

void folderLs(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(runCommand({"ls", "-f", folderPath}));
}

void midiOpen(benchmark::State& state)
{
    // The system SoundFont loaded as in the player, no audio output: the
    // benchmark drives the rendering itself, as the audio thread would.
    // Loaded once for all repetitions.
    static const auto shared = [] {
        quaverly::FluidSynthOptions options;
        options.audioOutput = false;
        options.dynamicSampleLoading = true;
        auto loaded = std::make_unique<quaverly::FluidSynthDevice>(options);
        loaded->waitUntilIdle(std::chrono::seconds(60));
        return loaded;
    }();
    quaverly::FluidSynthDevice& device = *shared;

    // An audio thread asking for a block every 2 ms; its longest wait for
    // the device while the file opens is the stall a listener would hear.
    std::atomic<bool> running{true};
    std::atomic<double> longest{0};
    std::thread audio([&] {
        std::vector<float> left(512), right(512);
        while (running) {
            const auto start = Clock::now();
            device.renderInto(left.data(), right.data(), 512);
            const double took = secondsSince(start);
            if (took > longest)
                longest = took;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto _ : state) {
        device.close();
        device.waitUntilIdle(std::chrono::seconds(60));
        longest = 0;
        const auto start = Clock::now();
        device.open(midiPath);
        device.waitUntilIdle(std::chrono::seconds(60));
        state.SetIterationTime(secondsSince(start));
    }
    running = false;
    audio.join();
    // A refused file leaves the device at rest too, but with no piece.
    state.counters["opened"] = device.length().has_value() ? 1 : 0;
    state.counters["audio_stall_ms"] = longest * 1000.0;
}

void midiCat(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(runCommand({"sh", "-c", "cat \"$0\" > /dev/null", midiPath}));
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const std::vector<std::uint8_t>& readerBytes()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(readerPath, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

// The checking pass of an Open, from the file's bytes in memory, with the
// setup events handed on as the device takes them; wall time, the tracks
// checked on the cores there are.
void readerCheck(benchmark::State& state)
{
    std::uint64_t setups = 0;
    for (auto _ : state) {
        auto copy = readerBytes();
        const auto start = Clock::now();
        const auto result = quaverly::midi::parse(std::move(copy), [&setups](const quaverly::midi::Event&) { ++setups; });
        state.SetIterationTime(secondsSince(start));
        state.counters["events"] = double(result.song.eventCount);
    }
    benchmark::DoNotOptimize(setups);
}

// The merged reading that plays the piece: processor time per event.
void readerMerge(benchmark::State& state)
{
    const auto parsed = quaverly::midi::parse(readerBytes());
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        quaverly::midi::EventReader reader(parsed.song);
        std::uint64_t events = 0;
        for (quaverly::midi::Event e; reader.next(e);)
            ++events;
        // The time of one event, so that the figure reads per event.
        state.SetIterationTime((threadCpuSeconds() - start) / double(std::max<std::uint64_t>(events, 1)));
    }
}

// Each iteration opens the piece afresh, renders it up to renderFrom, then
// counts the CPU per second of the piece over the next renderSeconds: the
// stretch over which the player's own CPU is measured, since the load grows
// in the first seconds as voices ring on into each other. Paced, the stretch
// is rendered a request at a time, each when an output playing it in real
// time would ask for it, so the thread sleeps between requests as a player's
// does.
void renderStretch(benchmark::State& state, bool paced)
{
    static const auto shared = [] {
        quaverly::FluidSynthOptions options;
        options.audioOutput = false;
        options.dynamicSampleLoading = true;
        return std::make_unique<quaverly::FluidSynthDevice>(options);
    }();
    // Unpaced, the largest request the engine renders in one call: the
    // synthesiser then runs from one event to the next in one go.
    const int request = paced ? pacedFrames : static_cast<int>(quaverly::Engine::kMaxRenderFrames);
    std::vector<float> left(static_cast<std::size_t>(request)), right(left.size());
    const auto frames = [&](double seconds) { return static_cast<long>(shared->sampleRate() * seconds); };
    for (auto _ : state) {
        shared->close();
        shared->open(renderPath);
        shared->play();
        shared->waitUntilIdle(std::chrono::seconds(60));
        for (long done = 0; done + request <= frames(renderFrom); done += request)
            shared->renderInto(left.data(), right.data(), request);
        const double start = threadCpuSeconds();
        const auto began = Clock::now();
        for (long done = 0; done < frames(renderSeconds); done += request) {
            shared->renderInto(left.data(), right.data(), request);
            if (paced)
                std::this_thread::sleep_until(
                    began + std::chrono::microseconds((done + request) * 1000000 / shared->sampleRate()));
        }
        state.SetIterationTime((threadCpuSeconds() - start) / renderSeconds);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--folder") && i + 1 < argc)
            folderPath = argv[++i];
        else if (!std::strcmp(argv[i], "--midi") && i + 1 < argc)
            midiPath = argv[++i];
        else if (!std::strcmp(argv[i], "--midi-reader") && i + 1 < argc)
            readerPath = argv[++i];
        else if (!std::strcmp(argv[i], "--render") && i + 1 < argc)
            renderPath = argv[++i];
        else if (!std::strcmp(argv[i], "--render-from") && i + 1 < argc)
            renderFrom = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--render-seconds") && i + 1 < argc)
            renderSeconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--render-paced") && i + 1 < argc)
            pacedFrames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--render-turns") && i + 1 < argc)
            renderTurns = std::atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    if (!folderPath.empty()) {
        benchmark::RegisterBenchmark("folder/file_list", folderFileList)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("folder/ls_f", folderLs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    if (!midiPath.empty()) {
        benchmark::RegisterBenchmark("midi/open", midiOpen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("midi/cat", midiCat)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    if (!readerPath.empty()) {
        benchmark::RegisterBenchmark("reader/check", readerCheck)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("reader/merge_per_event", readerMerge)->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
    }
    // With pacing, the two renderings take turns, so that each pair sees
    // the machine at the same speed.
    for (int turn = 0; !renderPath.empty() && turn < (pacedFrames > 0 ? renderTurns : 1); ++turn) {
        auto* alone = benchmark::RegisterBenchmark("render/one_second", renderStretch, false);
        alone->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        if (pacedFrames > 0) {
            alone->Repetitions(1);
            benchmark::RegisterBenchmark("render/paced", renderStretch, true)
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
