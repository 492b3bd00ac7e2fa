// SPDX-License-Identifier: MIT
#pragma once

// The level each piece plays at: measured in the background once the piece
// is selected, on a synthesiser of its own, and remembered by path for as
// long as the program runs (nothing is written to disk).

#include "playback/midi/midi_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quaverly {

class PieceLevels {
public:
    PieceLevels();
    // Abandons what it measures; waits for its thread a short while at
    // most (a SoundFont or a piece's samples loading cannot be cut short)
    // and otherwise leaves it to finish alone.
    ~PieceLevels();
    PieceLevels(const PieceLevels&) = delete;
    PieceLevels& operator=(const PieceLevels&) = delete;

    // The SoundFont the measuring synthesiser loads: the one that plays.
    void setSoundFont(const std::string& path);
    // Measures the piece in the background, unless its gain is known
    // already, abandoning the measure of any other. Returns at once.
    // `bytes`: the file's size, which a file written anew most likely changes.
    void measure(const std::string& path, std::uint64_t bytes, midi::Song piece);
    // The measure in progress, or queued, stops at its next block. Any
    // thread; returns at once.
    void abandon();
    // The gain (dB, against FluidSynth's default level) that plays this
    // file at the common level, once measured.
    std::optional<double> gainDb(const std::string& path, std::uint64_t bytes) const;
    // The file being measured now; empty when none is.
    std::string measuring() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_; // started with the first measure
};

} // namespace quaverly
