// SPDX-License-Identifier: MIT
#pragma once

// The state a FluidSynth device shares with its worker and audio threads,
// and the worker that carries out its commands. Its parts are defined by
// job: the loop and the commands (device_worker.cpp), loading the
// synthesiser and telling the user of trouble (worker_loading.cpp), reading
// pieces (worker_files.cpp), the output's life and health
// (worker_output.cpp), and what the output's threads call
// (worker_callbacks.cpp).

#include "playback/device/command_queue.h"
#include "playback/synth/engine.h"
#include "playback/synth/fluid_library.h"
#include "playback/synth/fluid_synthesizer.h"
#include "playback/device/fluidsynth_device.h"
#include "playback/device/prepared_piece.h"
#include "playback/output/fluid_output.h"
#include "playback/output/pulse_output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quaverly {

struct FluidSynthDevice::Worker {
    using Clock = std::chrono::steady_clock;
    // What keeps the music from being heard. The last two are waits, told
    // but not taken for failures: the piece plays once they are over.
    enum class Trouble { NoFluidSynth, NoSoundFont, NoOutput, OutputLost, ServerSilent, GoesNowhere, Count };

    explicit Worker(FluidSynthOptions opts) : options(std::move(opts)) {}

    // Called by the caller's thread: queues a command, and silences what
    // plays at once when the command makes it pointless.
    void enqueue(CommandQueue::Command command, std::string path, int expected);
    int mode() const;

    // The worker thread's loop.
    void run();

    // The audio thread's.
    static void renderForOutput(void* data, float* left, float* right, int frames);
    // Our own output's thread, when the server tells the stream's volume.
    static void volumeHeard(void* data, double volume);
    void render(float* left, float* right, int frames);

    const FluidSynthOptions options;

    // The worker's alone. The outputs are declared after the synthesiser
    // so that they go first, as FluidSynth requires. At most one is open:
    // our own on the PulseAudio protocol, else one of FluidSynth's.
    std::unique_ptr<FluidSynthesizer> synth;
    std::unique_ptr<FluidOutput> fluidOutput;
    std::unique_ptr<PulseOutput> pulseOutput;
    Clock::time_point lastProbe{};
    bool probeFailed = false;
    std::string lastRefused; // the file whose Open failed last
    std::string lastOutputFailure; // why no output opened at the last try
    std::string title;       // the open piece's, as the sound server shows it
    // The piece selected or opened last, read once for both.
    PreparedPiece prepared;
    // The piece the engine holds, whose level may still be refined.
    std::shared_ptr<const PreparedPiece::Piece> enginePiece;
    std::uint64_t callbacksAtOpen = 0;
    std::uint64_t callbacksSeen = 0;
    Clock::time_point lastHeard{};
    bool waitTold = false; // the open stream's wait has been told of
    // Once the open piece has ended: when what is queued will have been heard.
    std::optional<Clock::time_point> endHeardBy;
    std::atomic<bool> troubleTold[static_cast<int>(Trouble::Count)] = {};
    // Set with each trouble reported, cleared when an output opens: read by
    // the window thread as the device's canPlay().
    std::atomic<bool> unplayable{false};
    // The stream's volume in the server, -1 until it has said; the one the
    // window asked for, until the worker has passed it on (under queueLock).
    std::atomic<double> volume{-1.0};
    double wantedVolume = 1.0;
    std::atomic<bool> volumeWanted{false};
    std::mutex volumeListenerLock;
    FluidSynthDevice::VolumeListener volumeListener;

    // The engine, and what the audio thread touches, under engineLock.
    mutable std::mutex engineLock;
    std::unique_ptr<Engine> engine;
    std::string soundFontPath;
    std::string outputName;
    // Read without the lock.
    std::atomic<const Engine*> readyEngine{nullptr};
    std::atomic<int> rate{0};
    std::atomic<std::uint64_t> framesOut{0};
    std::atomic<std::uint64_t> callbacks{0}; // audio callbacks so far
    // The commands between the caller and the worker, under queueLock.
    mutable std::mutex queueLock;
    mutable std::condition_variable queueChanged;
    mutable std::condition_variable idle;
    CommandQueue queue;
    bool carryingOut = true; // the worker is carrying out a command (at first, the load)
    bool loadWanted = false;
    bool levelChanged = false; // a piece's level was refined: the open piece's may follow
    std::string toPrepare;   // the file of the latest prepare(), until taken up
    bool finished = false;   // the worker has closed everything down
    // What the caller should see while commands are still to be carried out.
    std::atomic<int> expectedMode{ModeStopped};
    // The open piece's length; -1 while none is open, or one is on its way.
    std::atomic<std::int64_t> lengthUs{-1};
    std::atomic<bool> commandsPending{true};
    std::atomic<bool> quitting{false};
    std::thread thread;

private:
    void load();
    void carryOut(const CommandQueue::Request& request);
    void openFile(const CommandQueue::Request& request);
    void prepareFile(const std::string& path);
    void playFile(std::uint64_t ticket);
    void stopFile();
    void closeFile();
    bool openOutput(std::string& why);
    bool outputOpen() const { return fluidOutput || pulseOutput; }
    void closeOutput();
    void applyVolume();
    void followLevel();
    void watchOutput();
    // A failure: the device cannot play until an output opens.
    void report(Trouble trouble, const std::string& detail);
    // Tells the user once in a run for each cause.
    void tell(Trouble trouble, const std::string& detail);
    void updatePendingLocked();
};

} // namespace quaverly
