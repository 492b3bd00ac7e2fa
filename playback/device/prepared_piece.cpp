// SPDX-License-Identifier: MIT
#include "playback/device/prepared_piece.h"

#include <utility>

namespace quaverly {
namespace {

// Up to this size a piece's notes are gone through at its check, so that
// only the samples they sound load.
constexpr std::size_t kNotesSoughtBytes = std::size_t(1) << 20;

} // namespace

PreparedPiece::Result PreparedPiece::prepare(const std::string& path, std::uint64_t maxBytes,
                                             const std::function<bool()>& abandoned)
{
    Result result;
    const auto settle = [&](PieceReader::Outcome outcome, std::string why) {
        result.outcome = outcome == PieceReader::Outcome::Abandoned ? Outcome::Abandoned : Outcome::Refused;
        result.why = std::move(why);
        return result;
    };
    if (piece_ && piece_->path == path) {
        const auto check = reader_.read(path, maxBytes, abandoned, PieceReader::Extent::StampOnly);
        if (check.outcome != PieceReader::Outcome::Read)
            return settle(check.outcome, check.why);
        if (check.stamp == piece_->stamp) {
            levels_.measure(path, piece_->stamp, piece_->song, piece_->sounds);
            result.outcome = Outcome::Ready;
            result.piece = piece_;
            return result;
        }
    }
    // Another piece, or this one written anew: what was prepared goes.
    piece_.reset();
    auto read = reader_.read(path, maxBytes, abandoned);
    if (read.outcome != PieceReader::Outcome::Read)
        return settle(read.outcome, read.why);
    // What the piece can sound is found in the same pass that checks it.
    FluidSynthesizer::PresetFinder finder;
    // The notes of a large piece are not gone through for the samples they
    // sound: its tracks are then checked one by one, which costs the same
    // for sixteen tracks or a thousand, and its presets load whole.
    const bool notes = read.bytes.size() <= kNotesSoughtBytes;
    auto parsed = midi::parse(std::move(read.bytes), [&finder](const midi::Event& e) { finder.add(e); }, notes);
    if (!parsed.ok)
        return settle(PieceReader::Outcome::Refused, parsed.error);
    auto piece = std::make_shared<Piece>();
    piece->path = path;
    piece->stamp = read.stamp;
    piece->song = std::make_shared<const midi::Song>(std::move(parsed.song));
    piece->sounds = finder.presets();
    if (!notes)
        piece->sounds.whole.insert(piece->sounds.presets.begin(), piece->sounds.presets.end());
    piece_ = std::move(piece);
    levels_.measure(path, piece_->stamp, piece_->song, piece_->sounds);
    result.outcome = Outcome::Ready;
    result.piece = piece_;
    return result;
}

} // namespace quaverly
