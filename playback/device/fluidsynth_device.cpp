// SPDX-License-Identifier: MIT
#include "playback/device/fluidsynth_device.h"

#include "playback/device/midi_file.h"

#include <fluidsynth.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace quaverly {
namespace {

// FluidSynth is opened at run time, by the device's worker thread, rather
// than linked: linked, it brings some forty libraries (PulseAudio, JACK,
// SDL2, GLib, libsndfile...) that the loader would map and relocate at
// every start, before the window can show. Opened here, they load while
// the window is already up. It stays loaded until the process ends.
#define QUAVERLY_FLUID_FUNCTIONS(X) \
    X(new_fluid_settings)\
    X(delete_fluid_settings)\
    X(fluid_settings_setint)\
    X(fluid_settings_setstr)\
    X(fluid_settings_getnum)\
    X(new_fluid_synth)\
    X(delete_fluid_synth)\
    X(fluid_synth_sfload)\
    X(fluid_synth_get_internal_bufsize)\
    X(fluid_synth_system_reset)\
    X(fluid_synth_pin_preset)\
    X(fluid_synth_unpin_preset)\
    X(fluid_synth_all_notes_off)\
    X(fluid_synth_all_sounds_off)\
    X(fluid_synth_cc)\
    X(fluid_synth_noteon)\
    X(fluid_synth_noteoff)\
    X(fluid_synth_key_pressure)\
    X(fluid_synth_channel_pressure)\
    X(fluid_synth_program_change)\
    X(fluid_synth_pitch_bend)\
    X(fluid_synth_sysex)\
    X(fluid_synth_write_float)\
    X(new_fluid_audio_driver2)\
    X(delete_fluid_audio_driver)\
    X(fluid_set_log_function)

struct FluidApi {
#define QUAVERLY_FLUID_POINTER(name) decltype(&::name) name = nullptr;
    QUAVERLY_FLUID_FUNCTIONS(QUAVERLY_FLUID_POINTER)
#undef QUAVERLY_FLUID_POINTER
};

FluidApi fluidApi;
std::once_flag fluidOpened;
bool fluidUsable = false;

// True once every function has been found. Called by the worker before
// anything else touches FluidSynth; everything after it happens later.
bool openFluid()
{
    std::call_once(fluidOpened, [] {
        void* library = ::dlopen("libfluidsynth.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "quaverly: FluidSynth could not be loaded: %s\n", ::dlerror());
            return;
        }
        bool complete = true;
#define QUAVERLY_FLUID_FIND(name) \
    fluidApi.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    complete = complete && fluidApi.name != nullptr;
        QUAVERLY_FLUID_FUNCTIONS(QUAVERLY_FLUID_FIND)
#undef QUAVERLY_FLUID_FIND
        if (!complete)
            std::fputs("quaverly: the FluidSynth library lacks functions this program needs\n", stderr);
        fluidUsable = complete;
    });
    return fluidUsable;
}

const FluidApi& fluid()
{
    return fluidApi;
}

struct SettingsDeleter {
    void operator()(fluid_settings_t* p) const { fluid().delete_fluid_settings(p); }
};
struct SynthDeleter {
    void operator()(fluid_synth_t* p) const { fluid().delete_fluid_synth(p); }
};
struct DriverDeleter {
    void operator()(fluid_audio_driver_t* p) const { fluid().delete_fluid_audio_driver(p); }
};
// Owns a file descriptor.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using SettingsPtr = std::unique_ptr<fluid_settings_t, SettingsDeleter>;
using SynthPtr = std::unique_ptr<fluid_synth_t, SynthDeleter>;
using DriverPtr = std::unique_ptr<fluid_audio_driver_t, DriverDeleter>;

// Outputs in order of preference; the first that opens wins. PipeWire
// desktops serve PulseAudio clients too.
constexpr const char* kOutputs[] = {"pulseaudio", "alsa", "jack", "sdl2"};

// Notes still sounding at the end of a piece get this long to die away.
constexpr int kMaxReleaseSeconds = 2;
// The end of a piece is over once the output has stayed below -60 dBFS
// for 10 ms: voices fading under that are not heard, and a reverb tail
// above it still is.
constexpr float kSilentLevel = 0.001f;
constexpr int kSilentMsToEnd = 10;

constexpr int kChannels = 16;

// How long the device's destructor waits for its worker to close down.
constexpr std::chrono::milliseconds kQuitWait{700};

// Reads a whole regular file that is plausibly MIDI. Anything else (FIFO,
// device, folder, dangling link, a huge file, text) is refused without
// blocking and before more than its first bytes are read.
bool readMidiFile(const std::string& path, const std::atomic<bool>& cancel, std::vector<std::uint8_t>& out,
                  std::string& why)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int raw = file.get();
    if (raw < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > midi::kMaxFileBytes) {
        why = "file too large";
        return false;
    }
    constexpr std::size_t kHeader = 4;
    constexpr std::size_t kPiece = 1 << 20;
    constexpr std::size_t kTail = 4096; // past the size seen: the end, or a file still growing
    out.clear();
    out.reserve(static_cast<std::size_t>(size) + kTail);
    while (!cancel.load(std::memory_order_relaxed)) {
        // Straight into the buffer, a megabyte at a time: cancellable, and
        // a big file costs a few reads rather than thousands.
        const std::size_t had = out.size();
        const std::size_t left = size > had ? static_cast<std::size_t>(size) - had : 0;
        const std::size_t want = had < kHeader ? kHeader - had : left > 0 ? std::min(kPiece, left) : kTail;
        out.resize(had + want);
        const ssize_t got = ::read(raw, out.data() + had, want);
        out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        if (had < kHeader && out.size() == kHeader) {
            const bool smf = std::equal(out.begin(), out.end(), "MThd");
            const bool riff = std::equal(out.begin(), out.end(), "RIFF");
            if (!smf && !riff) {
                why = "not a MIDI file";
                return false;
            }
        }
        if (out.size() > midi::kMaxFileBytes) { // grew while being read
            why = "file too large";
            return false;
        }
    }
    if (cancel.load())
        return false;
    if (out.size() < kHeader) {
        why = "not a MIDI file";
        return false;
    }
    return true;
}

void quietFluidLog()
{
    // Probing outputs fails noisily by design; the device says what matters.
    for (int level : {FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
        fluid().fluid_set_log_function(level, nullptr, nullptr);
}

} // namespace

std::vector<std::string> FluidSynthOptions::defaultSoundFonts()
{
    return {"/usr/share/sounds/sf3/default-GM.sf3", "/usr/share/sounds/sf2/default-GM.sf2",
            "/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"};
}

struct FluidSynthDevice::Impl {
    enum class Command { Open, Play, Stop, Close };
    struct Request {
        Command command;
        std::string path;
    };
    // Idle: positioned, not sounding. Releasing: past the last event, held
    // notes dying away. Ended: the piece is over until it is opened again.
    enum class Phase { Idle, Playing, Releasing, Ended };

    explicit Impl(FluidSynthOptions opts) : options(std::move(opts)) {}

    FluidSynthOptions options;

    // Destroyed in reverse: the driver goes first, then the synthesiser,
    // then the settings, as FluidSynth requires.
    SettingsPtr settings;
    SynthPtr synth;
    DriverPtr driver; // the worker's alone
    std::string soundFontPath;
    int soundFontId = -1;
    // Presets kept loaded for the open piece (bank, program), when samples
    // load on demand: loading them on the audio thread would stall it.
    std::vector<std::pair<int, int>> pinned;
    std::string outputName;
    std::atomic<int> rate{0};

    // The engine: what the audio thread touches, under engineLock.
    std::mutex engineLock;
    std::unique_ptr<const midi::Song> song;
    std::size_t next = 0;       // first event not yet dispatched
    std::uint64_t frame = 0;    // frames rendered since the start of the piece
    std::uint64_t releaseStart = 0;
    std::uint64_t quietFrames = 0; // while releasing: frames in a row below kSilentLevel
    std::atomic<std::uint64_t> framesOut{0}; // frame, for watchers
    Phase phase = Phase::Idle;
    // One block of the synthesiser's output, handed out in pieces.
    std::vector<float> blockLeft, blockRight;
    std::size_t blockPos = 0; // == size: nothing left

    // The mode as the commands left it (written under engineLock), and what
    // the caller should see while commands are still queued.
    std::atomic<int> actualMode{ModeStopped};
    std::atomic<int> expectedMode{ModeStopped};
    std::atomic<int> pending{0};

    // The command queue between the caller and the worker.
    mutable std::mutex queueLock;
    mutable std::condition_variable queueChanged;
    mutable std::condition_variable idle;
    std::deque<Request> queue;
    std::atomic<bool> quitting{false};
    bool loadWanted = false;        // under queueLock
    std::atomic<bool> ended{false}; // the audio thread reached the end
    bool finished = false;          // the worker has closed everything down
    std::thread worker;

    void enqueue(Command command, std::string path, int expected)
    {
        {
            std::lock_guard lock(queueLock);
            loadWanted = true;
            queue.push_back({command, std::move(path)});
            expectedMode.store(expected);
            pending.fetch_add(1);
        }
        queueChanged.notify_one();
    }

    void run()
    {
        {
            std::unique_lock lock(queueLock);
            queueChanged.wait(lock, [this] { return loadWanted || quitting.load(); });
        }
        if (!quitting)
            loadSynth();
        finishOne(); // the load counts as the first command
        configureOutput();
        for (;;) {
            std::unique_lock lock(queueLock);
            const auto wake = [this] { return quitting.load() || !queue.empty() || ended.load(); };
            // The audio thread's end notice may slip past a wait that has
            // just begun, so a worker with an output open looks again soon.
            if (driver)
                queueChanged.wait_for(lock, std::chrono::milliseconds(50), wake);
            else
                queueChanged.wait(lock, wake);
            if (quitting) {
                lock.unlock();
                closeOutput();
                lock.lock();
                finished = true;
                idle.notify_all();
                return;
            }
            if (ended.load()) {
                lock.unlock();
                closeOutput();
                continue;
            }
            if (queue.empty())
                continue;
            Request request = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            carryOut(request);
            finishOne();
        }
    }

    void finishOne()
    {
        std::lock_guard lock(queueLock);
        pending.fetch_sub(1);
        idle.notify_all();
    }

    // Builds the synthesiser and loads the first SoundFont that will; the
    // engine sees the synthesiser only once it is complete.
    void loadSynth()
    {
        if (!openFluid())
            return;
        quietFluidLog();
        settings.reset(fluid().new_fluid_settings());
        if (!settings)
            return;
        fluid().fluid_settings_setint(settings.get(), "synth.dynamic-sample-loading", options.dynamicSampleLoading ? 1 : 0);
        // Our own lock serialises every call into the synthesiser.
        fluid().fluid_settings_setint(settings.get(), "synth.threadsafe-api", 0);
        SynthPtr made(fluid().new_fluid_synth(settings.get()));
        if (!made)
            return;
        std::string loaded;
        int loadedId = -1;
        for (const auto& path : options.soundFonts) {
            if (quitting)
                return;
            std::error_code error;
            if (!std::filesystem::is_regular_file(path, error))
                continue;
            loadedId = fluid().fluid_synth_sfload(made.get(), path.c_str(), 1);
            if (loadedId != FLUID_FAILED) {
                loaded = path;
                break;
            }
        }
        if (loaded.empty()) {
            std::fputs("quaverly: no General MIDI SoundFont could be loaded; nothing can play\n", stderr);
            return;
        }
        double sampleRate = 44100;
        fluid().fluid_settings_getnum(settings.get(), "synth.sample-rate", &sampleRate);
        const auto blockFrames = static_cast<std::size_t>(std::max(1, fluid().fluid_synth_get_internal_bufsize(made.get())));
        std::lock_guard lock(engineLock);
        synth = std::move(made);
        soundFontPath = loaded;
        soundFontId = loadedId;
        rate = static_cast<int>(sampleRate);
        blockLeft.assign(blockFrames, 0.0f);
        blockRight.assign(blockFrames, 0.0f);
        blockPos = blockFrames;
    }

    void carryOut(const Request& request)
    {
        switch (request.command) {
        case Command::Open:
            openFile(request.path);
            break;
        case Command::Play:
            playFile();
            break;
        case Command::Stop:
            stopFile();
            break;
        case Command::Close:
            closeFile();
            break;
        }
    }

    void openFile(const std::string& path)
    {
        closeFile();
        std::vector<std::uint8_t> bytes;
        std::string why;
        if (!readMidiFile(path, quitting, bytes, why)) {
            if (!quitting)
                std::fprintf(stderr, "quaverly: cannot open %s: %s\n", path.c_str(), why.c_str());
            return;
        }
        auto parsed = midi::parse(bytes);
        if (!parsed.ok) {
            std::fprintf(stderr, "quaverly: cannot open %s: %s\n", path.c_str(), parsed.error.c_str());
            return;
        }
        auto loaded = std::make_unique<const midi::Song>(std::move(parsed.song));
        const auto presets = options.dynamicSampleLoading ? presetsOf(*loaded) : std::vector<std::pair<int, int>>{};
        std::lock_guard lock(engineLock);
        if (synth) {
            fluid().fluid_synth_system_reset(synth.get());
            flushLocked();
            // No output is open here, so the audio thread waits for none
            // of this; the samples of a piece opened again stay loaded.
            if (options.dynamicSampleLoading)
                pinPresetsLocked(presets);
        }
        song = std::move(loaded);
        next = 0;
        frame = 0;
        framesOut = 0;
        phase = Phase::Idle;
        actualMode = ModeStopped;
    }

    static constexpr int kDrumChannel = 9;
    static constexpr int kDrumBank = 128;

    // The presets (bank, program) that the piece selects.
    static std::vector<std::pair<int, int>> presetsOf(const midi::Song& piece)
    {
        std::vector<std::pair<int, int>> wanted;
        int bank[kChannels] = {};
        for (const auto& e : piece.events) {
            const int channel = e.status & 0x0F;
            if ((e.status & 0xF0) == 0xB0 && e.data1 == 0)
                bank[channel] = e.data2;
            else if ((e.status & 0xF0) == 0xC0)
                wanted.emplace_back(channel == kDrumChannel ? kDrumBank : bank[channel], e.data1);
        }
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        return wanted;
    }

    // Loads the samples of the wanted presets, with the synthesiser's own
    // fallbacks for presets the SoundFont lacks, and lets go of those of the
    // piece before.
    void pinPresetsLocked(const std::vector<std::pair<int, int>>& wanted)
    {
        std::vector<std::pair<int, int>> now;
        const auto pin = [&](int b, int p) {
            if (fluid().fluid_synth_pin_preset(synth.get(), soundFontId, b, p) != FLUID_OK)
                return false;
            now.emplace_back(b, p);
            return true;
        };
        for (const auto& [b, p] : wanted) {
            if (pin(b, p))
                continue;
            if (b == kDrumBank)
                pin(kDrumBank, 0);
            else if (!pin(0, p))
                pin(0, 0);
        }
        std::sort(now.begin(), now.end());
        for (const auto& [b, p] : pinned)
            if (!std::binary_search(now.begin(), now.end(), std::pair{b, p}))
                fluid().fluid_synth_unpin_preset(synth.get(), soundFontId, b, p);
        pinned = std::move(now);
    }

    void playFile()
    {
        {
            std::lock_guard lock(engineLock);
            if (!song || !synth || phase != Phase::Idle) {
                // Nothing to play, or the piece is already over: at rest.
                actualMode = phase == Phase::Playing || phase == Phase::Releasing ? ModePlaying : ModeStopped;
                return;
            }
            phase = Phase::Playing;
            actualMode = ModePlaying;
        }
        if (options.audioOutput && !driver && !openOutput()) {
            // Said once: with repeat on the player asks again ten times a second.
            static std::atomic<bool> told{false};
            if (!told.exchange(true))
                std::fputs("quaverly: no audio output could be opened (tried PulseAudio, ALSA, JACK, SDL2)\n", stderr);
            std::lock_guard lock(engineLock);
            phase = Phase::Idle;
            actualMode = ModeStopped;
        }
    }

    void stopFile()
    {
        {
            std::lock_guard lock(engineLock);
            silenceLocked();
            if (phase == Phase::Playing)
                phase = Phase::Idle;
            else if (phase == Phase::Releasing)
                phase = Phase::Ended;
            actualMode = ModeStopped;
        }
        closeOutput();
    }

    void closeFile()
    {
        std::unique_ptr<const midi::Song> old;
        {
            std::lock_guard lock(engineLock);
            silenceLocked();
            old = std::move(song);
            phase = Phase::Idle;
            actualMode = ModeStopped;
        }
        closeOutput();
        // old goes here, on the worker, never on the audio thread.
    }

    void silenceLocked()
    {
        if (synth) {
            fluid().fluid_synth_all_sounds_off(synth.get(), -1);
            flushLocked();
        }
    }

    // The synthesiser carries out kills and resets when it next renders;
    // one discarded block makes them take effect now, not at the start of
    // the next piece.
    void flushLocked()
    {
        fluid().fluid_synth_write_float(synth.get(), static_cast<int>(blockLeft.size()), blockLeft.data(), 0, 1,
                                blockRight.data(), 0, 1);
        blockPos = blockLeft.size();
    }

    void configureOutput()
    {
        if (!settings)
            return;
        // Blocks of 4096 frames (93 ms at 44.1 kHz). Play still sounds at
        // once (the first block is rendered in a few milliseconds) and Stop
        // drops what the server holds, while the output thread and the
        // sound server's client thread wake 8 times less often than with
        // 512 frames, which takes about 40% off the CPU while playing. At
        // the end of a piece the window may come to rest while the last,
        // faintest part of the tail (under -55 dBFS) is still queued.
        fluid().fluid_settings_setint(settings.get(), "audio.period-size", 4096);
        fluid().fluid_settings_setint(settings.get(), "audio.periods", 2);
    }

    bool openOutput()
    {
        for (const char* name : kOutputs) {
            if (fluid().fluid_settings_setstr(settings.get(), "audio.driver", name) != FLUID_OK)
                continue;
            driver.reset(fluid().new_fluid_audio_driver2(settings.get(), &Impl::audioCallback, this));
            if (driver) {
                std::lock_guard lock(engineLock);
                outputName = name;
                return true;
            }
        }
        std::lock_guard lock(engineLock);
        outputName.clear();
        return false;
    }

    void closeOutput()
    {
        driver.reset();
        // With no output left nothing can report an end any more.
        ended = false;
    }

    static int audioCallback(void* data, int len, int /*nfx*/, float* /*fx*/[], int nout, float* out[])
    {
        auto* self = static_cast<Impl*>(data);
        if (nout < 2 || len <= 0)
            return FLUID_OK;
        self->render(out[0], out[1], len);
        for (int i = 2; i < nout; ++i)
            std::fill(out[i], out[i] + len, 0.0f);
        return FLUID_OK;
    }

    std::uint64_t frameOf(std::uint64_t timeUs) const
    {
        return timeUs * static_cast<std::uint64_t>(rate.load()) / 1000000u;
    }

    void dispatch(const midi::Event& e)
    {
        fluid_synth_t* s = synth.get();
        const int channel = e.status & 0x0F;
        switch (e.status & 0xF0) {
        case 0x80:
            fluid().fluid_synth_noteoff(s, channel, e.data1);
            break;
        case 0x90:
            fluid().fluid_synth_noteon(s, channel, e.data1, e.data2);
            break;
        case 0xA0:
            fluid().fluid_synth_key_pressure(s, channel, e.data1, e.data2);
            break;
        case 0xB0:
            fluid().fluid_synth_cc(s, channel, e.data1, e.data2);
            break;
        case 0xC0:
            fluid().fluid_synth_program_change(s, channel, e.data1);
            break;
        case 0xD0:
            fluid().fluid_synth_channel_pressure(s, channel, e.data1);
            break;
        case 0xE0:
            fluid().fluid_synth_pitch_bend(s, channel, e.data2 << 7 | e.data1);
            break;
        case 0xF0: {
            if (e.sysex < song->sysexRanges.size()) {
                const auto range = song->sysexRanges[e.sysex];
                fluid().fluid_synth_sysex(s, reinterpret_cast<const char*>(song->sysexBytes.data() + range.offset),
                                  static_cast<int>(range.length), nullptr, nullptr, nullptr, 0);
            }
            break;
        }
        default:
            break;
        }
    }

    // The end of the piece: pedals up and every note released, so that
    // nothing is held for ever, then the voices may ring out.
    void releaseAllLocked()
    {
        for (int channel = 0; channel < kChannels; ++channel) {
            fluid().fluid_synth_cc(synth.get(), channel, 64, 0);
            fluid().fluid_synth_cc(synth.get(), channel, 66, 0);
            fluid().fluid_synth_all_notes_off(synth.get(), channel);
        }
        phase = Phase::Releasing;
        releaseStart = frame;
        quietFrames = 0;
    }

    // Renders one of the synthesiser's own blocks into blockLeft/Right,
    // after dispatching the events due by its start. Working in whole
    // blocks keeps the synthesiser's internal buffer aligned with ours, so
    // that no stale frames survive a Stop or an Open. False at rest.
    bool nextBlockLocked()
    {
        if (!synth || !song || phase == Phase::Idle || phase == Phase::Ended || quitting)
            return false;
        const auto blockFrames = static_cast<std::uint64_t>(blockLeft.size());
        if (phase == Phase::Playing) {
            const auto& events = song->events;
            while (next < events.size() && frameOf(events[next].timeUs) <= frame)
                dispatch(events[next++]);
            if (next == events.size() && frame >= frameOf(song->lengthUs))
                releaseAllLocked();
        }
        if (phase == Phase::Releasing) {
            const auto limit = static_cast<std::uint64_t>(kMaxReleaseSeconds) * static_cast<std::uint64_t>(rate.load());
            const auto quietEnough = static_cast<std::uint64_t>(rate.load() * kSilentMsToEnd / 1000);
            if (quietFrames >= quietEnough || frame - releaseStart >= limit) {
                fluid().fluid_synth_all_sounds_off(synth.get(), -1);
                phase = Phase::Ended;
                actualMode = ModeStopped;
                ended = true;
                queueChanged.notify_one();
                return false;
            }
        }
        fluid().fluid_synth_write_float(synth.get(), static_cast<int>(blockFrames), blockLeft.data(), 0, 1, blockRight.data(), 0,
                                1);
        if (phase == Phase::Releasing) {
            const auto loud = [](float v) { return v > kSilentLevel || v < -kSilentLevel; };
            const bool quiet = std::none_of(blockLeft.begin(), blockLeft.end(), loud) &&
                               std::none_of(blockRight.begin(), blockRight.end(), loud);
            quietFrames = quiet ? quietFrames + blockFrames : 0;
        }
        frame += blockFrames;
        framesOut.store(frame, std::memory_order_relaxed);
        blockPos = 0;
        return true;
    }

    void render(float* left, float* right, int frames)
    {
        std::lock_guard lock(engineLock);
        int done = 0;
        while (done < frames) {
            if (blockPos == blockLeft.size() && !nextBlockLocked())
                break;
            const auto count = std::min(static_cast<std::size_t>(frames - done), blockLeft.size() - blockPos);
            std::copy_n(blockLeft.begin() + static_cast<std::ptrdiff_t>(blockPos), count, left + done);
            std::copy_n(blockRight.begin() + static_cast<std::ptrdiff_t>(blockPos), count, right + done);
            blockPos += count;
            done += static_cast<int>(count);
        }
        std::fill(left + done, left + frames, 0.0f);
        std::fill(right + done, right + frames, 0.0f);
    }
};

FluidSynthDevice::FluidSynthDevice(FluidSynthOptions options) : impl_(std::make_shared<Impl>(std::move(options)))
{
    impl_->pending = 1; // the load
    impl_->expectedMode = ModeStopped;
    impl_->loadWanted = !impl_->options.deferLoad;
    impl_->worker = std::thread([impl = impl_] { impl->run(); });
}

FluidSynthDevice::~FluidSynthDevice()
{
    {
        std::lock_guard lock(impl_->queueLock);
        impl_->quitting = true;
    }
    impl_->queueChanged.notify_one();
    // The worker closes the output on its way out. That is quick, except
    // that a sound server may hold a stream's last write (seconds, just
    // after it opened) and a SoundFont load cannot be interrupted: the
    // program's Quit does not wait for those. A worker that is not done in
    // time is left to finish alone; it shares the device's state, which
    // lives until it is.
    bool done = false;
    {
        std::unique_lock lock(impl_->queueLock);
        done = impl_->idle.wait_for(lock, kQuitWait, [this] { return impl_->finished; });
    }
    if (done)
        impl_->worker.join();
    else
        impl_->worker.detach();
}

void FluidSynthDevice::load()
{
    {
        std::lock_guard lock(impl_->queueLock);
        impl_->loadWanted = true;
    }
    impl_->queueChanged.notify_one();
}

void FluidSynthDevice::open(const std::string& path)
{
    // Not ready, rather than stopped, until the file is in.
    impl_->enqueue(Impl::Command::Open, path, ModeNotReady);
}

void FluidSynthDevice::play()
{
    impl_->enqueue(Impl::Command::Play, {}, ModePlaying);
}

void FluidSynthDevice::stop()
{
    impl_->enqueue(Impl::Command::Stop, {}, ModeStopped);
}

void FluidSynthDevice::close()
{
    impl_->enqueue(Impl::Command::Close, {}, ModeStopped);
}

int FluidSynthDevice::mode() const
{
    if (impl_->pending.load() > 0)
        return impl_->expectedMode.load();
    return impl_->actualMode.load();
}

void FluidSynthDevice::renderInto(float* left, float* right, int frames)
{
    if (frames > 0)
        impl_->render(left, right, frames);
}

bool FluidSynthDevice::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->queueLock);
    return impl_->idle.wait_for(lock, timeout, [this] { return impl_->pending.load() == 0; });
}

int FluidSynthDevice::sampleRate() const
{
    return impl_->rate.load();
}

std::string FluidSynthDevice::soundFont() const
{
    std::lock_guard lock(impl_->engineLock);
    return impl_->soundFontPath;
}

std::string FluidSynthDevice::outputName() const
{
    std::lock_guard lock(impl_->engineLock);
    return impl_->outputName;
}

std::uint64_t FluidSynthDevice::framesRendered() const
{
    return impl_->framesOut.load(std::memory_order_relaxed);
}

std::unique_ptr<FluidSynthDevice> makeFluidSynthDevice()
{
    FluidSynthOptions options;
    options.deferLoad = true;
    // A General MIDI SoundFont is large (148 MB for FluidR3_GM) and a piece
    // uses a few of its instruments: load only those.
    options.dynamicSampleLoading = true;
    return std::make_unique<FluidSynthDevice>(options);
}

} // namespace quaverly
