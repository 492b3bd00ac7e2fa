// SPDX-License-Identifier: MIT
#pragma once

// The level each piece plays at: estimated in the background from the
// moment the piece is prepared, on a synthesiser of its own, from windows
// spread over the whole piece (a LoudnessSurvey), a coarse estimate first
// and finer ones after, within a budget of processor time; remembered by
// path and stamp for as long as the program runs (nothing is written to
// disk).

#include "playback/midi/midi_file.h"
#include "playback/midi/piece_reader.h"
#include "playback/synth/fluid_synthesizer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quaverly {

class PieceLevels {
public:
    // Processor time a piece's measure may take, per minute of music.
    static constexpr double kCpuSecondsPerMinute = 0.4;
    // The measuring synthesiser's rate: loudness hardly depends on what
    // lies above 11 kHz, and half the rate costs half as much. Its reverb
    // and chorus stay on: a piece that sends much to them is up to 2 LU
    // louder with them.
    static constexpr int kMeasureRate = 22050;

    struct Level {
        double gainDb = 0;    // against FluidSynth's default level
        bool spread = false;  // measured from windows over the whole piece
        bool settled = false; // the measure is over: no better one will come
        // The gain to play at now: one from the first windows alone is not
        // let raise the piece over the default, since its start may be
        // far quieter than the rest.
        double playingGainDb(double defaultDb) const { return spread ? gainDb : std::min(gainDb, defaultDb); }
    };

    PieceLevels();
    // Abandons what it measures; waits for its thread a short while at
    // most (a SoundFont or a piece's samples loading cannot be cut short)
    // and otherwise leaves it to finish alone.
    ~PieceLevels();
    PieceLevels(const PieceLevels&) = delete;
    PieceLevels& operator=(const PieceLevels&) = delete;

    // The SoundFont the measuring synthesiser loads: the one that plays.
    // The synthesiser is made at once, in the background, so that the
    // first piece played as soon as it is selected finds it ready.
    void setSoundFont(const std::string& path);
    // Called on the measuring thread each time a piece's level is found or
    // refined, with no lock held; set before the first measure.
    void setListener(std::function<void()> changed);
    // Measures the piece in the background, unless it is measured or being
    // measured already, abandoning the measure of any other. Returns at once.
    void measure(const std::string& path, const FileStamp& stamp, std::shared_ptr<const midi::Song> piece,
                 FluidSynthesizer::Sounds sounds);
    // The measure in progress, or queued, stops at its next block. Any
    // thread; returns at once.
    void abandon();
    // While a piece plays the measuring synthesiser is kept, however long
    // since it last measured: the next piece the user picks then finds it
    // ready. Once nothing plays it goes after kKeepIdle.
    void keepReady(bool playing);
    // The gain that plays this version of the file at the common level, as
    // well as it is known yet: none until the measure has heard a window of
    // it, spread once it has heard windows over the whole piece.
    std::optional<Level> level(const std::string& path, const FileStamp& stamp) const;
    // The same, waiting for it to be spread until `wait` after its measure
    // started (for a first window at least, until `wait` after the call),
    // while `abandoned` says nothing; then as it is. A piece selected a
    // while before its Open waits for nothing.
    std::optional<Level> awaitLevel(const std::string& path, const FileStamp& stamp, std::chrono::milliseconds wait,
                                    const std::function<bool()>& abandoned) const;
    // The last level known for the path, whatever its version (for tools).
    std::optional<Level> levelOf(const std::string& path) const;
    // The file being measured now; empty when none is.
    std::string measuring() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_; // started with the first measure
};

} // namespace quaverly
