// SPDX-License-Identifier: MIT
#include "playback/device/device_worker.h"

#include "playback/device/notices.h"
#include "playback/device/printable.h"
#include "playback/synth/sound_fonts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace quaverly {
namespace {

using Command = CommandQueue::Command;
using namespace std::chrono_literals;

// What the desktop shows for a piece: its file's name without the folder
// and the extension.
std::string titleOf(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// Our own output on the PulseAudio protocol is tried first (PipeWire
// desktops serve PulseAudio clients too), then FluidSynth's outputs in
// order of preference; the first that opens wins.
constexpr const char* kPulseOutput = "pulseaudio";
constexpr const char* kFluidOutputs[] = {"alsa", "jack", "sdl2"};
// A sound server that has not answered in this long is taken for absent.
constexpr auto kConnectLimit = 3s;
// Outputs are not probed again sooner than this after none would open:
// with repeat on, the player asks ten times a second.
constexpr auto kProbeInterval = 1s;
// One of FluidSynth's outputs whose callback has not run for this long,
// while a piece plays, is no longer served (the device was taken away, or
// its server hangs). Long enough for what only pauses an output: a sink
// suspended, a stream moved to other speakers, a server busy for a moment.
// Our own output needs no such guess: the server tells it when its stream
// has failed or the server has gone.
constexpr auto kOutputSilenceLimit = 6s;
// A new stream asks for its first blocks at once, then may wait most of a
// second before the server starts taking them: until it has taken one, it
// is given this long.
constexpr auto kOutputStartLimit = 3s;
constexpr std::uint64_t kCallbacksOfAStart = 2;
// Our own output queues a buffer's worth ahead of the sink: once a piece has
// ended, what is queued is heard within that time and this margin.
constexpr auto kEndHeardMargin = 100ms;
// While an output is open the worker looks this often for the end of the
// piece and for the output's health. Nothing the window sees waits on it:
// the piece's mode comes from the engine itself, and commands wake the
// worker at once. It only bounds how soon a lost output is let go and
// reported, and how long an ended piece keeps its output.
constexpr auto kWatchInterval = 200ms;
// A piece is read ahead of Play only up to this size: the samples of the
// instruments of a larger one (rare, and slow to read) load at Play.
constexpr std::uint64_t kMaxPreparedBytes = 32ull << 20;

} // namespace

void FluidSynthDevice::Impl::give(Command command, std::string path, int expected)
{
    // A piece is measured only while nothing is on its way to play, so
    // that playing costs what it did without.
    if (command != Command::Stop)
        levels.abandon();
    {
        std::lock_guard lock(queueLock);
        loadWanted = true;
        if (command == Command::Open || command == Command::Close)
            lengthUs = -1;
        queue.give(command, std::move(path));
        expectedMode.store(expected);
        updatePendingLocked();
    }
    queueChanged.notify_one();
}

void FluidSynthDevice::Impl::updatePendingLocked()
{
    pending.store(busy || !queue.empty());
    if (!pending.load())
        idle.notify_all();
}

int FluidSynthDevice::Impl::mode() const
{
    if (pending.load())
        return expectedMode.load();
    const Engine* e = published.load(std::memory_order_acquire);
    return e ? e->mode() : int(ModeStopped);
}

void FluidSynthDevice::Impl::run()
{
    {
        std::unique_lock lock(queueLock);
        queueChanged.wait(lock, [this] { return loadWanted || quitting.load(); });
    }
    if (!quitting)
        load();
    for (;;) {
        std::unique_lock lock(queueLock);
        busy = false;
        updatePendingLocked();
        // A piece is prepared only while no output is open: loading samples
        // holds the engine's lock for a while, which must never keep the
        // audio thread waiting.
        const auto preparing = [this] { return !toPrepare.empty() && !outputOpen() && published.load(); };
        const auto wake = [&] { return quitting.load() || !queue.empty() || preparing() || (volumeWanted && pulseOutput); };
        // With an output open the worker watches it, and the piece's end.
        if (outputOpen())
            queueChanged.wait_for(lock, kWatchInterval, wake);
        else
            queueChanged.wait(lock, wake);
        if (quitting) {
            lock.unlock();
            levels.abandon();
            closeOutput();
            lock.lock();
            finished = true;
            idle.notify_all();
            return;
        }
        auto request = queue.take();
        std::string prepare;
        if (!request && preparing())
            prepare = std::exchange(toPrepare, {});
        busy = request.has_value() || !prepare.empty();
        lock.unlock();
        if (request)
            carryOut(*request);
        else if (!prepare.empty())
            prepareFile(prepare);
        if (outputOpen())
            watchOutput();
        applyVolume();
    }
}

// Builds the synthesiser and loads the first SoundFont that will; the
// engine exists only once both are there.
void FluidSynthDevice::Impl::load()
{
    const char* missing = nullptr;
    if (!fluid::open(&missing)) {
        report(Trouble::NoFluidSynth, missing ? missing : "");
        return;
    }
    auto made = FluidSynthesizer::make(options.dynamicSampleLoading);
    if (!made) {
        report(Trouble::NoFluidSynth, fluid::takeLastError());
        return;
    }
    // The user's choice first: the file named in the settings, then those in
    // the user's own data folder; then FluidSynth's configured default and
    // the system's.
    std::vector<std::string> candidates;
    if (!options.chosenSoundFont.empty())
        candidates.push_back(options.chosenSoundFont);
    if (options.soundFonts.empty()) {
        if (const auto own = userDataFolder(); !own.empty()) {
            const auto found = findSoundFonts({own});
            candidates.insert(candidates.end(), found.begin(), found.end());
        }
        if (auto configured = made->configuredSoundFont(); !configured.empty())
            candidates.push_back(configured);
        const auto system = findSoundFonts(systemDataFolders());
        candidates.insert(candidates.end(), system.begin(), system.end());
    } else {
        candidates.insert(candidates.end(), options.soundFonts.begin(), options.soundFonts.end());
    }
    std::string loaded;
    std::string chosenWhy;
    for (const auto& path : candidates) {
        if (quitting)
            return;
        // Checked before FluidSynth sees it, which would complain on
        // standard error about a file that is no SoundFont.
        std::string why = soundFontProblem(path);
        if (why.empty() && !made->loadSoundFont(path)) {
            why = fluid::takeLastError();
            if (why.empty())
                why = "it could not be loaded";
        }
        if (why.empty()) {
            loaded = path;
            break;
        }
        if (path == options.chosenSoundFont && chosenWhy.empty())
            chosenWhy = why;
    }
    if (loaded.empty()) {
        report(Trouble::NoSoundFont, chosenWhy);
        return;
    }
    if (!options.chosenSoundFont.empty() && loaded != options.chosenSoundFont)
        std::fprintf(stderr, "quaverly: the chosen SoundFont %s could not be loaded (%s); playing with %s\n",
                     printable(options.chosenSoundFont).c_str(), chosenWhy.c_str(), printable(loaded).c_str());
    // FluidSynth's outputs (used where no server answers on the PulseAudio
    // protocol) render blocks of 4096 frames, 93 ms at 44.1 kHz: Play still
    // sounds at once, as the first block takes a few milliseconds, while the
    // output thread wakes 8 times less often than with 512 frames.
    fluid::api().fluid_settings_setint(made->settings(), "audio.period-size", 4096);
    fluid::api().fluid_settings_setint(made->settings(), "audio.periods", 2);

    const int sampleRate = made->sampleRate();
    auto built = std::make_unique<Engine>(*made, sampleRate, queue.interrupts());
    std::lock_guard lock(engineLock);
    synth = std::move(made);
    engine = std::move(built);
    soundFontPath = loaded;
    levels.setSoundFont(loaded);
    rate = sampleRate;
    published.store(engine.get(), std::memory_order_release);
}

void FluidSynthDevice::Impl::report(Trouble trouble, const std::string& detail)
{
    unplayable = true;
    // A lost output and an output that will not open are one cause: with
    // repeat on, the first is followed by the second at every try.
    const Trouble cause = trouble == Trouble::OutputLost ? Trouble::NoOutput : trouble;
    if (told[static_cast<int>(cause)].exchange(true))
        return;
    const std::string because = detail.empty() ? std::string() : " (" + printable(detail) + ")";
    std::string why;
    switch (trouble) {
    case Trouble::NoFluidSynth:
        why = "The FluidSynth library could not be loaded" + because +
              ", so no music can be played. Install the package libfluidsynth3.";
        break;
    case Trouble::NoSoundFont:
        why = (options.chosenSoundFont.empty() ? std::string("No General MIDI SoundFont was found.")
                                              : "The chosen SoundFont " + printable(options.chosenSoundFont) +
                                                    " could not be loaded" + because + ", and no other was found.") +
              " Install the package fluid-soundfont-gm, or put a .sf2 file in ~/.local/share/soundfonts.";
        break;
    case Trouble::NoOutput:
        why = "No sound output could be opened" + because +
              ". Start the desktop's sound server (PulseAudio or PipeWire), or check the sound settings, then play "
              "again.";
        break;
    case Trouble::OutputLost:
        why = "The sound output was lost while playing" + because +
              ". Check that the desktop's sound server (PulseAudio or PipeWire) is running, then play again.";
        break;
    case Trouble::Count:
        return;
    }
    std::fprintf(stderr, "quaverly: %s\n", why.c_str());
    if (options.notices)
        options.notices->tell("Quaverly cannot play", why);
}

void FluidSynthDevice::Impl::carryOut(const CommandQueue::Request& request)
{
    switch (request.command) {
    case Command::Open:
        openFile(request);
        break;
    case Command::Play:
        playFile(request.ticket);
        break;
    case Command::Stop:
        stopFile();
        break;
    case Command::Close:
        closeFile();
        break;
    }
}

void FluidSynthDevice::Impl::openFile(const CommandQueue::Request& request)
{
    closeFile();
    const std::string& path = request.path;
    // A Close or Open given since makes this one pointless.
    const auto abandoned = [&] { return quitting.load() || queue.abandoned(request); };
    // Said once for a file refused again and again, as with repeat on.
    const auto refuse = [&](const std::string& why) {
        if (path != lastRefused)
            std::fprintf(stderr, "quaverly: cannot open %s: %s\n", printable(path).c_str(), why.c_str());
        lastRefused = path;
    };
    // Any size: the piece costs its file's size in memory, however many
    // events it holds.
    auto read = reader.read(path, std::numeric_limits<std::uint64_t>::max(), abandoned);
    if (read.outcome == PieceReader::Outcome::Abandoned)
        return;
    if (read.outcome == PieceReader::Outcome::Refused) {
        refuse(read.why);
        return;
    }
    title = titleOf(path);
    const auto fileBytes = read.bytes.size();
    // The presets the piece selects are found in the same pass that checks it.
    FluidSynthesizer::PresetFinder finder;
    const auto findPresets = [&finder](const midi::Event& e) { finder.add(e); };
    auto parsed = midi::parse(std::move(read.bytes), options.dynamicSampleLoading ? findPresets : std::function<void(const midi::Event&)>{});
    if (!parsed.ok) {
        refuse(parsed.error);
        return;
    }
    lastRefused.clear();
    if (abandoned() || !synth)
        return;
    auto song = std::make_unique<const midi::Song>(std::move(parsed.song));
    const auto presets = finder.presets();
    const auto length = static_cast<std::int64_t>(song->lengthUs);
    // Until a piece has been measured it plays at the engine's default.
    const auto gainDb = levels.gainDb(path, fileBytes);
    std::unique_ptr<const midi::Song> old;
    {
        std::lock_guard lock(engineLock);
        // No output is open here, so the audio thread waits for none of
        // this; the samples of a piece opened again stay loaded.
        if (options.dynamicSampleLoading)
            synth->pinPresets(presets);
        old = engine->open(std::move(song));
        if (gainDb)
            engine->setLevelDb(*gainDb);
        framesOut = 0;
    }
    {
        // Under the queue's lock, so that a Close or Open given meanwhile
        // is not undone.
        std::lock_guard lock(queueLock);
        if (!queue.abandoned(request))
            lengthUs = length;
    }
    // old goes here, on the worker, never on the audio thread.
}

void FluidSynthDevice::Impl::prepareFile(const std::string& path)
{
    if (!synth)
        return;
    // Any command given meanwhile comes first.
    const auto abandoned = [this] {
        std::lock_guard lock(queueLock);
        return quitting.load() || !queue.empty();
    };
    auto read = reader.read(path, kMaxPreparedBytes, abandoned);
    if (read.outcome != PieceReader::Outcome::Read)
        return;
    const auto fileBytes = read.bytes.size();
    FluidSynthesizer::PresetFinder finder;
    auto parsed = midi::parse(std::move(read.bytes), [&finder](const midi::Event& e) { finder.add(e); });
    if (!parsed.ok || abandoned())
        return;
    const auto presets = finder.presets();
    // Measured on another thread, which a later command stops.
    levels.measure(path, fileBytes, std::move(parsed.song));
    if (abandoned())
        levels.abandon(); // a command given while it was being handed over
    if (!options.dynamicSampleLoading)
        return;
    std::lock_guard lock(engineLock);
    if (engine->mode() != ModePlaying)
        synth->pinPresets(presets);
}

void FluidSynthDevice::Impl::playFile(std::uint64_t ticket)
{
    {
        std::lock_guard lock(engineLock);
        if (!engine)
            return;
        engine->play(ticket);
        if (engine->mode() != ModePlaying)
            return;
    }
    std::string why;
    if (options.audioOutput && !outputOpen() && !openOutput(why)) {
        report(Trouble::NoOutput, why);
        std::lock_guard lock(engineLock);
        engine->stop();
    }
}

void FluidSynthDevice::Impl::stopFile()
{
    bool ended = false;
    if (engine) {
        std::lock_guard lock(engineLock);
        ended = engine->over();
        engine->stop();
    }
    // The Stop that follows a piece's end leaves its last moments, still
    // queued, to be heard; the output goes once they have been.
    if (!ended || !pulseOutput || pulseOutput->failed())
        closeOutput();
}

void FluidSynthDevice::Impl::closeFile()
{
    std::unique_ptr<const midi::Song> old;
    if (engine) {
        std::lock_guard lock(engineLock);
        old = engine->close();
    }
    closeOutput();
    // old goes here, on the worker, never on the audio thread.
}

bool FluidSynthDevice::Impl::openOutput(std::string& why)
{
    const auto now = Clock::now();
    if (probeFailed && now - lastProbe < kProbeInterval) {
        why = lastOutputFailure;
        return false;
    }
    lastProbe = now;
    const auto opened = [this](const char* name) {
        probeFailed = false;
        unplayable = false;
        callbacksAtOpen = callbacksSeen = callbacks.load();
        lastHeard = Clock::now();
        endHeardBy.reset();
        std::lock_guard lock(engineLock);
        outputName = name;
        return true;
    };
    std::string pulseWhy;
    pulseOutput = PulseOutput::open(rate.load(), &Impl::renderForOutput, this, kConnectLimit, printable(title), pulseWhy);
    if (pulseOutput) {
        pulseOutput->watchVolume(&Impl::volumeHeard, this);
        applyVolume();
        return opened(kPulseOutput);
    }
    fluid::takeLastError();
    for (const char* name : kFluidOutputs) {
        if (fluid::api().fluid_settings_setstr(synth->settings(), "audio.driver", name) != FLUID_OK)
            continue;
        driver.reset(fluid::api().new_fluid_audio_driver2(synth->settings(), &Impl::audioCallback, this));
        if (driver)
            return opened(name);
    }
    // The sound server's answer says most: the other outputs are only
    // tried where none runs.
    const std::string fluidWhy = fluid::takeLastError();
    lastOutputFailure = why = !pulseWhy.empty() ? pulseWhy : fluidWhy;
    probeFailed = true;
    std::lock_guard lock(engineLock);
    outputName.clear();
    return false;
}

void FluidSynthDevice::Impl::closeOutput()
{
    pulseOutput.reset();
    driver.reset();
}

// The output goes once the piece is over and its end heard, and when it is
// no longer served.
void FluidSynthDevice::Impl::watchOutput()
{
    std::unique_lock lock(engineLock);
    if (engine->over()) {
        lock.unlock();
        const auto now = Clock::now();
        if (!endHeardBy)
            endHeardBy = now + std::chrono::milliseconds(1000 * PulseOutput::kBufferFrames / std::max(1, rate.load())) +
                         kEndHeardMargin;
        if (pulseOutput && !pulseOutput->failed() && now < *endHeardBy)
            return;
        closeOutput();
        return;
    }
    if (engine->mode() != ModePlaying)
        return;
    const auto now = Clock::now();
    if (pulseOutput) {
        // The server says when the stream has failed; until then, callbacks
        // that pause (a sink suspended, a stream moving, a server that is
        // busy or stopped for a while) only pause the music.
        if (!pulseOutput->failed())
            return;
        engine->outputLost();
        lock.unlock();
        report(Trouble::OutputLost, pulseOutput->failure());
        closeOutput();
        return;
    }
    if (const auto seen = callbacks.load(); seen != callbacksSeen) {
        callbacksSeen = seen;
        lastHeard = now;
        return;
    }
    const bool started = callbacksSeen - callbacksAtOpen > kCallbacksOfAStart;
    if (now - lastHeard < (started ? kOutputSilenceLimit : kOutputStartLimit))
        return;
    engine->outputLost();
    lock.unlock();
    report(Trouble::OutputLost, "the " + outputName + " output stopped taking sound");
    closeOutput();
}

// A volume asked for while no stream of ours was open waits for the next.
void FluidSynthDevice::Impl::applyVolume()
{
    if (!pulseOutput)
        return;
    double wanted = 0;
    {
        std::lock_guard lock(queueLock);
        if (!volumeWanted.exchange(false))
            return;
        wanted = wantedVolume;
    }
    pulseOutput->setVolume(wanted);
}

void FluidSynthDevice::Impl::volumeHeard(void* data, double volume)
{
    auto* self = static_cast<Impl*>(data);
    if (self->volume.exchange(volume) == volume)
        return;
    std::lock_guard lock(self->volumeListenerLock);
    if (self->volumeListener)
        self->volumeListener();
}

int FluidSynthDevice::Impl::audioCallback(void* data, int len, int /*nfx*/, float* /*fx*/[], int nout, float* out[])
{
    if (nout < 2 || len <= 0)
        return FLUID_OK;
    renderForOutput(data, out[0], out[1], len);
    for (int i = 2; i < nout; ++i)
        std::fill(out[i], out[i] + len, 0.0f);
    return FLUID_OK;
}

void FluidSynthDevice::Impl::renderForOutput(void* data, float* left, float* right, int frames)
{
    auto* self = static_cast<Impl*>(data);
    self->callbacks.fetch_add(1, std::memory_order_relaxed);
    self->render(left, right, frames);
}

void FluidSynthDevice::Impl::render(float* left, float* right, int frames)
{
    std::lock_guard lock(engineLock);
    if (!engine || quitting.load(std::memory_order_relaxed)) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    engine->render(left, right, frames);
    framesOut.store(engine->frame(), std::memory_order_relaxed);
}

} // namespace quaverly
