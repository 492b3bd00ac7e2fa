// SPDX-License-Identifier: MIT
#include "playback/midi/midi_file.h"

#include "playback/midi/midi_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace quaverly::midi {
namespace {

constexpr std::uint32_t kDefaultTempo = 500000; // µs per quarter note: 120 bpm
// Times are clamped here (about 115 days) so that absurd deltas and tempos
// cannot overflow the arithmetic.
constexpr double kMaxTimeUs = 1e13;
// The header's track count is 16 bits wide.
constexpr std::size_t kMaxTracks = 65535;
// Up to this many tracks are merged by scanning them all; more, by a heap.
constexpr std::size_t kScannedTracks = 24;

// A cursor over bytes that refuses, rather than overruns, every read.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ >= data_.size(); }
    std::size_t position() const { return pos_; }

    bool byte(std::uint8_t& out)
    {
        if (atEnd())
            return false;
        out = data_[pos_++];
        return true;
    }

    // A variable-length quantity: at most four bytes, as the format allows.
    bool varLen(std::uint32_t& out)
    {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            if (!byte(b))
                return false;
            out = (out << 7) | (b & 0x7Fu);
            if ((b & 0x80) == 0)
                return true;
        }
        return false;
    }

    bool take(std::size_t count, std::span<const std::uint8_t>& out)
    {
        if (count > remaining())
            return false;
        out = data_.subspan(pos_, count);
        pos_ += count;
        return true;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

std::uint32_t bigEndian(std::span<const std::uint8_t> b)
{
    std::uint32_t v = 0;
    for (auto x : b)
        v = (v << 8) | x;
    return v;
}

std::uint32_t littleEndian32(std::span<const std::uint8_t> b)
{
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

bool hasId(std::span<const std::uint8_t> b, const char (&id)[5])
{
    return b.size() >= 4 && std::equal(b.begin(), b.begin() + 4, id);
}

// Chunk ids are four printable ASCII characters; anything else after the
// last chunk is stray data, not a chunk to skip.
bool plausibleChunkId(std::span<const std::uint8_t> b)
{
    return std::all_of(b.begin(), b.begin() + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

enum class Kind : std::uint8_t { Channel, SysEx, Tempo, End };

// An event of one track, still timed in ticks.
struct TickEvent {
    std::uint64_t tick = 0;
    Kind kind = Kind::Channel;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint32_t tempo = 0;
    std::span<const std::uint8_t> sysex;
};

int dataBytes(std::uint8_t status)
{
    const int type = messageType(status);
    return (type == kProgramChange || type == kChannelPressure) ? 1 : 2;
}

// What reading the tracks found, counted as it goes.
struct Counts {
    int notes = 0;
    int faults = 0;
};

// Reads one track's events, one at a time, straight from the file's bytes.
// A bad event ends the track there; what came before it stays. Every track
// ends with an End event at its last tick.
class TrackReader {
public:
    explicit TrackReader(std::span<const std::uint8_t> data) : in_(data) {}

    // The next event into e; false once the track's End has been given.
    bool next(Counts& counts, TickEvent& e)
    {
        if (done_)
            return false;
        bool ended = false;
        while (!in_.atEnd()) {
            std::uint32_t delta = 0;
            std::uint8_t lead = 0;
            if (!in_.varLen(delta) || !in_.byte(lead))
                break;
            tick_ += delta;

            if (lead == kMeta) {
                std::uint8_t type = 0;
                std::uint32_t length = 0;
                std::span<const std::uint8_t> body;
                if (!in_.byte(type) || !in_.varLen(length) || !in_.take(length, body))
                    break;
                if (type == kMetaEndOfTrack) {
                    ended = true;
                    break;
                }
                if (type == kMetaTempo && body.size() >= 3) {
                    const std::uint32_t tempo = bigEndian(body.first(3));
                    if (tempo > 0) {
                        e = {tick_, Kind::Tempo, 0, 0, 0, tempo, {}};
                        return true;
                    }
                }
                // Running status survives meta events: files often rely on it.
                continue;
            }

            if (lead == kSysEx || lead == kSysExEscape) {
                std::uint32_t length = 0;
                std::span<const std::uint8_t> body;
                if (!in_.varLen(length) || !in_.take(length, body))
                    break;
                // Only whole SysEx messages are sent on; F7 packets (continuations
                // and escapes) and split messages are dropped.
                if (lead == kSysEx && !body.empty() && body.back() == kSysExEscape) {
                    e = {tick_, Kind::SysEx, kSysEx, 0, 0, 0, body.first(body.size() - 1)};
                    return true;
                }
                continue;
            }

            if (lead > kSysEx) // system common or real-time bytes have no place in a file
                break;

            std::uint8_t status = lead;
            std::uint8_t first = 0;
            if (lead & 0x80) {
                if (!in_.byte(first))
                    break;
            } else {
                if (running_ == 0)
                    break;
                status = running_;
                first = lead;
            }
            running_ = status;
            std::uint8_t second = 0;
            if ((first & 0x80) || (dataBytes(status) == 2 && (!in_.byte(second) || (second & 0x80))))
                break;
            if (messageType(status) == kNoteOn && second > 0)
                ++counts.notes;
            e = {tick_, Kind::Channel, status, first, second, 0, {}};
            return true;
        }

        // A track that stopped anywhere but at a clean End of Track at the end
        // of its data is damaged; it still counts, up to where it could be read.
        if (!ended || !in_.atEnd())
            ++counts.faults;
        e = {tick_, Kind::End, 0, 0, 0, 0, {}};
        done_ = true;
        return true;
    }

private:
    Cursor in_;
    std::uint64_t tick_ = 0;
    std::uint8_t running_ = 0;
    bool done_ = false;
};

// Turns one tick-ordered run of events, given one by one, into timed
// events from startUs on, following its tempo changes.
class Placer {
public:
    Placer(const Song& song, std::uint64_t startUs)
        : smpte_(song.smpte), ticksPerQuarter_(song.ticksPerQuarter),
          usPerTick_(song.smpte ? song.usPerTick : double(kDefaultTempo) / song.ticksPerQuarter),
          now_(double(startUs)), end_(now_)
    {
    }

    // True when e is an event to play, then timed in out.
    bool place(const TickEvent& e, Event& out)
    {
        // Events at the same tick (chords, a note ending as the next
        // begins) share the time: only a new tick costs arithmetic.
        if (e.tick != lastTick_) {
            now_ = std::min(now_ + double(e.tick - lastTick_) * usPerTick_, kMaxTimeUs);
            lastTick_ = e.tick;
            at_ = rounded(now_);
        }
        switch (e.kind) {
        case Kind::Tempo:
            if (!smpte_)
                usPerTick_ = double(e.tempo) / ticksPerQuarter_;
            return false;
        case Kind::End:
            end_ = std::max(end_, now_);
            return false;
        case Kind::Channel:
            out = {at_, e.status, e.data1, e.data2, {}};
            return true;
        case Kind::SysEx:
            out = {at_, kSysEx, 0, 0, e.sysex};
            return true;
        }
        return false;
    }

    // The time of the last End.
    std::uint64_t end() const { return static_cast<std::uint64_t>(std::llround(end_)); }

private:
    // std::llround, exactly, for the times a piece can have (0 to 1e13,
    // whose fractions a double holds exactly), without its cost per event.
    static std::uint64_t rounded(double us)
    {
        const auto whole = static_cast<std::uint64_t>(us);
        return us - double(whole) >= 0.5 ? whole + 1 : whole;
    }

    bool smpte_;
    std::uint32_t ticksPerQuarter_;
    double usPerTick_;
    std::uint64_t lastTick_ = 0;
    double now_;
    std::uint64_t at_ = rounded(now_);
    double end_;
};

// Gives the events of the tracks as one timeline, reading them as it goes.
// Events at the same tick keep the order of their tracks, so a tempo change
// in the first track applies at once.
class Merger {
public:
    Merger(std::vector<TrackReader>& tracks, Counts& counts) : tracks_(tracks), counts_(counts)
    {
        for (std::size_t t = 0; t < tracks_.size(); ++t) {
            Head head{{}, t};
            if (tracks_[t].next(counts_, head.event))
                heads_.push_back(head);
        }
        heap_ = heads_.size() > kScannedTracks;
        if (heap_)
            std::make_heap(heads_.begin(), heads_.end(), later);
    }

    bool next(TickEvent& e)
    {
        if (heap_) {
            if (heads_.empty())
                return false;
            std::pop_heap(heads_.begin(), heads_.end(), later);
            Head& head = heads_.back();
            e = head.event;
            if (tracks_[head.track].next(counts_, head.event))
                std::push_heap(heads_.begin(), heads_.end(), later);
            else
                heads_.pop_back();
            return true;
        }
        // Few tracks, as most files have: each round finds the earliest
        // tick and takes every track's events at it, in track order. This
        // beats a heap when the tracks move in step, as music does.
        for (;;) {
            while (at_ < heads_.size()) {
                Head& head = heads_[at_];
                if (head.event.tick != earliest_) {
                    ++at_;
                    continue;
                }
                e = head.event;
                if (!tracks_[head.track].next(counts_, head.event))
                    heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(at_));
                return true;
            }
            if (heads_.empty())
                return false;
            earliest_ = UINT64_MAX;
            for (const auto& head : heads_)
                earliest_ = std::min(earliest_, head.event.tick);
            at_ = 0;
        }
    }

private:
    struct Head {
        TickEvent event;
        std::size_t track;
    };
    // The smallest tick first, then the first track.
    static bool later(const Head& a, const Head& b)
    {
        return a.event.tick != b.event.tick ? a.event.tick > b.event.tick : a.track > b.track;
    }

    std::vector<TrackReader>& tracks_;
    Counts& counts_;
    std::vector<Head> heads_;
    bool heap_ = false;
    std::size_t at_ = 0;                // scanning: the next head to look at
    std::uint64_t earliest_ = UINT64_MAX; // scanning: the tick of this round
};

ParseResult refuse(std::string why)
{
    ParseResult result;
    result.error = std::move(why);
    return result;
}

// The SMF inside a RIFF RMID file is the body of its "data" chunk.
bool unwrapRiff(std::span<const std::uint8_t>& bytes)
{
    if (bytes.size() < 12 || !hasId(bytes.subspan(8), "RMID"))
        return false;
    std::size_t pos = 12;
    while (bytes.size() - pos >= 8) {
        const auto id = bytes.subspan(pos, 4);
        const std::size_t length = littleEndian32(bytes.subspan(pos + 4, 4));
        pos += 8;
        const std::size_t available = bytes.size() - pos;
        if (hasId(id, "data")) {
            bytes = bytes.subspan(pos, std::min(length, available));
            return true;
        }
        if (length >= available)
            return false;
        pos += length + (length & 1); // chunks are padded to even sizes
    }
    return false;
}

} // namespace

struct EventReader::State {
    explicit State(const Song& piece) : song(piece)
    {
        const std::span<const std::uint8_t> bytes(*song.bytes);
        tracks.reserve(song.trackRanges.size());
        for (const auto& range : song.trackRanges)
            tracks.emplace_back(bytes.subspan(range.offset, range.length));
        if (song.format != 2)
            merger.emplace(tracks, counts);
        placer.emplace(song, 0);
    }

    const Song& song;
    std::vector<TrackReader> tracks;
    Counts counts;
    std::optional<Merger> merger; // formats 0 and 1
    std::size_t track = 0;        // format 2: the track playing
    std::optional<Placer> placer;
};

EventReader::EventReader(const Song& song) : state_(std::make_unique<State>(song)) {}

EventReader::~EventReader() = default;

bool EventReader::next(Event& e)
{
    auto& s = *state_;
    TickEvent tickEvent;
    if (s.merger) {
        while (s.merger->next(tickEvent))
            if (s.placer->place(tickEvent, e))
                return true;
        return false;
    }
    // Format 2: independent sequences, played one after another.
    while (s.track < s.tracks.size()) {
        while (s.tracks[s.track].next(s.counts, tickEvent))
            if (s.placer->place(tickEvent, e))
                return true;
        s.placer.emplace(s.song, s.placer->end());
        ++s.track;
    }
    return false;
}

std::uint64_t EventReader::endUs() const
{
    return state_->placer->end();
}

int EventReader::notes() const
{
    return state_->counts.notes;
}

int EventReader::faults() const
{
    return state_->counts.faults;
}

std::vector<Event> eventsOf(const Song& song)
{
    std::vector<Event> events;
    EventReader reader(song);
    Event e;
    while (reader.next(e))
        events.push_back(e);
    return events;
}

ParseResult parse(std::span<const std::uint8_t> bytes)
{
    return parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

ParseResult parse(std::vector<std::uint8_t>&& file, const std::function<void(const Event&)>& setup)
{
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(file));
    std::span<const std::uint8_t> bytes(*shared);
    if (hasId(bytes, "RIFF") && !unwrapRiff(bytes))
        return refuse("RIFF file without MIDI data");
    if (bytes.size() < 14 || !hasId(bytes, "MThd"))
        return refuse("not a MIDI file");
    const std::uint32_t headerLength = bigEndian(bytes.subspan(4, 4));
    if (headerLength < 6)
        return refuse("MIDI header too short");
    const int format = int(bigEndian(bytes.subspan(8, 2)));
    const std::size_t declaredTracks = bigEndian(bytes.subspan(10, 2));
    const std::uint32_t division = bigEndian(bytes.subspan(12, 2));
    if (format > 2)
        return refuse("unknown MIDI file format " + std::to_string(format));

    Song song;
    song.format = format;
    if (division & 0x8000) {
        const int fps = -static_cast<std::int8_t>(division >> 8);
        const std::uint32_t ticksPerFrame = division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || ticksPerFrame == 0)
            return refuse("bad SMPTE time division");
        const double frameRate = fps == 29 ? 30000.0 / 1001.0 : double(fps);
        song.smpte = true;
        song.usPerTick = 1e6 / (frameRate * ticksPerFrame);
    } else {
        if (division == 0)
            return refuse("time division of zero");
        song.ticksPerQuarter = division;
    }

    // The tracks, in file order, where they lie in the file's bytes (a
    // RIFF file's MIDI data starts some way in).
    const auto offsetOf = [&](std::size_t pos) { return static_cast<std::size_t>(bytes.data() - shared->data()) + pos; };
    std::size_t pos = std::min<std::size_t>(bytes.size(), std::size_t(8) + headerLength);
    while (bytes.size() - pos >= 8) {
        const auto id = bytes.subspan(pos, 4);
        const std::size_t length = bigEndian(bytes.subspan(pos + 4, 4));
        pos += 8;
        const std::size_t available = bytes.size() - pos;
        if (hasId(id, "MThd")) {
            // Another file's header: what follows is another piece (two
            // copies of a file one after the other, say), not more of this.
            ++song.faults;
            pos = bytes.size();
            break;
        }
        if (hasId(id, "MTrk")) {
            if (song.trackRanges.size() == kMaxTracks) {
                // More than a header can count: each empty chunk would cost
                // far more memory than its 8 bytes, so the rest is dropped.
                ++song.faults;
                pos = bytes.size();
                break;
            }
            const std::size_t taken = std::min(length, available);
            if (taken < length)
                ++song.faults;
            song.trackRanges.push_back({offsetOf(pos), taken});
            pos += taken;
        } else if (plausibleChunkId(id) && length <= available) {
            pos += length; // a chunk of another kind: not ours to read
        } else {
            ++song.faults;
            pos = bytes.size();
        }
    }
    if (pos < bytes.size())
        ++song.faults; // a few stray bytes after the last chunk

    song.tracks = static_cast<int>(song.trackRanges.size());
    if (song.trackRanges.size() != declaredTracks)
        ++song.faults;
    if (song.trackRanges.empty())
        return refuse("no tracks");

    // One pass over the events checks the tracks and measures the piece;
    // nothing of it is kept but the counts.
    song.bytes = std::move(shared);
    EventReader reader(song);
    Event e;
    while (reader.next(e)) {
        ++song.eventCount;
        if (setup) {
            const int type = messageType(e.status);
            if (type == kControlChange || type == kProgramChange || e.status == kSysEx || type == kNoteOn)
                setup(e);
        }
    }
    song.lengthUs = reader.endUs();
    song.noteCount = reader.notes();
    song.faults += reader.faults();
    if (song.faults > 0 && song.noteCount == 0)
        return refuse("damaged, with no notes to play");

    ParseResult result;
    result.ok = true;
    result.song = std::move(song);
    return result;
}

} // namespace quaverly::midi
