// SPDX-License-Identifier: MIT
#pragma once

#include "playback/device/piece_level.h"
#include "playback/midi/midi_file.h"
#include "playback/midi/piece_reader.h"
#include "playback/synth/fluid_synthesizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quaverly {

// The piece the user selected, read and checked once, with what playing it
// needs: its events, the instruments it selects, and its level, measured
// from the moment it is prepared. It is kept for the piece's Open for as
// long as the file is unchanged, and dropped when another piece is
// prepared or opened. Used by the device's worker alone.
class PreparedPiece {
public:
    struct Piece {
        std::string path;
        FileStamp stamp;
        std::shared_ptr<const midi::Song> song;
        FluidSynthesizer::Sounds sounds; // what it can sound, for its samples to load
    };
    enum class Outcome { Ready, Refused, Abandoned };
    struct Result {
        Outcome outcome = Outcome::Refused;
        std::shared_ptr<const Piece> piece; // when Ready
        std::string why;                    // when Refused
    };

    PreparedPiece() = default;
    PreparedPiece(const PreparedPiece&) = delete;
    PreparedPiece& operator=(const PreparedPiece&) = delete;

    // The SoundFont whose sound the level is measured in.
    void setSoundFont(const std::string& path) { levels_.setSoundFont(path); }
    // Told (on another thread) each time a level is found or refined.
    void setLevelListener(std::function<void()> changed) { levels_.setListener(std::move(changed)); }

    // The piece at path, ready to open: the one prepared if its file is
    // unchanged (only its stamp is read again), else read and checked now,
    // replacing it. Its level's measure starts, or goes on. Waits on the
    // file at most as PieceReader does, or until `abandoned` says so.
    Result prepare(const std::string& path, std::uint64_t maxBytes, const std::function<bool()>& abandoned);

    // The levels measured so far, this piece's among them.
    const PieceLevels& levels() const { return levels_; }
    // Stops the measure in progress (on quitting).
    void abandonMeasure() { levels_.abandon(); }
    // Whether a piece plays: the measure is kept ready meanwhile.
    void setPlaying(bool playing) { levels_.keepReady(playing); }

private:
    PieceReader reader_;
    std::shared_ptr<const Piece> piece_;
    PieceLevels levels_;
};

} // namespace quaverly
