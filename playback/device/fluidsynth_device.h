// SPDX-License-Identifier: MIT
#pragma once

#include "playback/sequencer_device.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quaverly {

class Notices;

struct FluidSynthOptions {
    // Open a sound server output on Play. Without one nothing renders
    // unless renderInto() is called, which is how tests and tools drive it.
    bool audioOutput = true;
    // The SoundFont the user chose, tried first.
    std::string chosenSoundFont;
    // Tried in order (after the chosen one); the first that loads is used.
    // Empty: FluidSynth's configured default, then those findSoundFonts()
    // finds in the system's data folders.
    std::vector<std::string> soundFonts;
    // Load a preset's samples only when a channel selects it.
    bool dynamicSampleLoading = false;
    // How long an Open waits for a first estimate of its piece's level when
    // Play follows the selection at once (counted from when the piece's
    // measure began, or from the Open for its first window).
    std::chrono::milliseconds levelWait{100};
    // Load the synthesiser and SoundFont only on load() or the first
    // command, so that a program can show its window before the load
    // competes with it for the processor.
    bool deferLoad = false;
    // Told once per cause when nothing can play (no FluidSynth, no
    // SoundFont, no audio output); standard error is told in any case.
    std::shared_ptr<Notices> notices;
};

// A sequencer device that reads the whole MIDI file itself and plays it on
// a FluidSynth synthesiser.
//
// Three threads meet here. The caller's (the window's) only queues commands
// and reads the mode from an atomic, so it never waits; a Stop, Close or
// Open silences what plays at once, and drops the queued commands it makes
// pointless. A worker thread of the device loads the synthesiser and
// SoundFont once, then carries out the commands in order: it reads and
// parses files, opens and closes the audio output, and watches the output
// while a piece plays. The audio thread runs the engine, which dispatches
// the events due in each block to the synthesiser and renders it. The
// worker and the audio thread share one short lock, held for a block's
// rendering or a state change, never for file reading or parsing.
class FluidSynthDevice final : public SequencerDevice {
public:
    explicit FluidSynthDevice(FluidSynthOptions options = {});
    ~FluidSynthDevice() override;
    FluidSynthDevice(const FluidSynthDevice&) = delete;
    FluidSynthDevice& operator=(const FluidSynthDevice&) = delete;

    void open(const std::string& path) override;
    void play() override;
    void stop() override;
    void close() override;
    int mode() const override;
    bool settled() const override;
    std::optional<std::chrono::microseconds> length() const override;
    bool canPlay() const override;
    std::optional<double> volume() const override;
    void setVolume(double volume) override;
    void setVolumeListener(VolumeListener listener) override;

    // Renders the next frames exactly as the audio callback does: the events
    // that fall due are dispatched, then the synthesiser is rendered. Only
    // for a device without audio output; the buffers are overwritten.
    void renderInto(float* left, float* right, int frames);

    // Starts loading the synthesiser and SoundFont, if that was deferred
    // and has not started yet. Returns at once.
    void load();

    // A hint that path may well be opened next: while nothing plays and no
    // command waits, it is read and checked (kept for its Open while the
    // file is unchanged), its level's measure starts, and its instruments'
    // samples are loaded, so that its Open has nothing left to do. A later
    // hint replaces one not yet taken up; a file that cannot be read is
    // passed over in silence. Returns at once.
    void prepare(const std::string& path);

    // Waits until every command given so far has been carried out (and the
    // synthesiser has loaded). False on timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

    // 0 until the synthesiser has loaded.
    int sampleRate() const;
    // The SoundFont in use, empty when none could be loaded.
    std::string soundFont() const;
    // The audio output that opened on the last Play, empty if none did.
    std::string outputName() const;
    // Frames of the piece rendered so far since it was opened.
    std::uint64_t framesRendered() const;
    // The gain (dB against FluidSynth's default level) the open piece plays at.
    double levelDb() const;
    // The gain measured for the file, once its measure is over; none before.
    std::optional<double> measuredLevelDb(const std::string& path) const;

    struct Worker;

private:
    std::shared_ptr<Worker> worker_; // shared with the worker thread
};

// The device the player uses: FluidSynth with the user's chosen SoundFont
// (empty: the system's General MIDI one), through the desktop's sound
// server, telling the user through `notices` why nothing plays. It loads
// on load() (or the first command): call that once the window is up.
std::unique_ptr<FluidSynthDevice> makeFluidSynthDevice(std::string chosenSoundFont = {},
                                                       std::shared_ptr<Notices> notices = nullptr);

} // namespace quaverly
