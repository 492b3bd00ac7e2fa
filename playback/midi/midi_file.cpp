// SPDX-License-Identifier: MIT
#include "playback/midi/midi_file.h"

#include "playback/midi/midi_messages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

namespace quaverly::midi {
namespace {

constexpr std::uint32_t kDefaultTempo = 500000; // µs per quarter note: 120 bpm
// Times are clamped here (about 115 days) so that absurd deltas and tempos
// cannot overflow the arithmetic.
constexpr std::uint64_t kMaxTimeUs = 10'000'000'000'000;
// The header's track count is 16 bits wide.
constexpr std::size_t kMaxTracks = 65535;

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

// The playback's time arithmetic, exact: time is counted in whole
// fractions of a microsecond (1/ticksPerQuarter, or what one SMPTE tick
// divides into), so the time of a tick depends only on the tempo changes
// before it, never on which other ticks were visited on the way. That lets
// the checking pass time each track alone and still agree to the
// microsecond with the merged reading that plays it.
class TickClock {
public:
    TickClock(const Song& song, std::uint64_t startUs) : smpte_(song.smpte)
    {
        if (song.smpte) {
            // A tick lasts 1e6 / (fps * ticksPerFrame) µs; 29.97 fps is 30000/1001.
            const bool drop = song.framesPerSecond == 29;
            std::uint64_t num = drop ? 1001000000u : 1000000u;
            std::uint64_t den = (drop ? 30000u : std::uint64_t(song.framesPerSecond)) * song.ticksPerFrame;
            const std::uint64_t common = std::gcd(num, den);
            unitsPerTick_ = num / common;
            unitsPerUs_ = den / common;
        } else {
            unitsPerTick_ = kDefaultTempo;
            unitsPerUs_ = song.ticksPerQuarter;
        }
        cap_ = kMaxTimeUs * unitsPerUs_;
        units_ = std::min(startUs, kMaxTimeUs) * unitsPerUs_;
    }

    // Ticks only go forward.
    void advanceTo(std::uint64_t tick)
    {
        const std::uint64_t ticks = tick - tick_;
        tick_ = tick;
        // Times are clamped so that absurd deltas and tempos cannot overflow.
        if (ticks > (cap_ - units_) / unitsPerTick_)
            units_ = cap_;
        else
            units_ += ticks * unitsPerTick_;
    }

    // From the current tick on; frame-based time has no tempo.
    void setTempo(std::uint32_t usPerQuarter)
    {
        if (!smpte_)
            unitsPerTick_ = usPerQuarter;
    }

    std::uint64_t tick() const { return tick_; }

    // Rounded to the nearest microsecond, halves up.
    std::uint64_t nowUs() const { return (units_ + unitsPerUs_ / 2) / unitsPerUs_; }

private:
    bool smpte_;
    std::uint64_t unitsPerTick_ = 0;
    std::uint64_t unitsPerUs_ = 1;
    std::uint64_t cap_ = 0;
    std::uint64_t units_ = 0;
    std::uint64_t tick_ = 0;
};

// Turns one tick-ordered run of events, given one by one, into timed
// events from startUs on, following its tempo changes.
class Placer {
public:
    Placer(const Song& song, std::uint64_t startUs) : clock_(song, startUs), at_(clock_.nowUs()), end_(at_) {}

    // True when e is an event to play, then timed in out.
    bool place(const TickEvent& e, Event& out)
    {
        // Events at the same tick (chords, a note ending as the next
        // begins) share the time: only a new tick costs arithmetic.
        if (e.tick != clock_.tick()) {
            clock_.advanceTo(e.tick);
            at_ = clock_.nowUs();
        }
        switch (e.kind) {
        case Kind::Tempo:
            clock_.setTempo(e.tempo);
            return false;
        case Kind::End:
            end_ = std::max(end_, at_);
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
    std::uint64_t end() const { return end_; }

private:
    TickClock clock_;
    std::uint64_t at_;
    std::uint64_t end_;
};

// Gives the events of the tracks as one timeline, reading them as it goes.
// Events at the same tick keep the order of their tracks, so a tempo change
// in the first track applies at once.
//
// Its cost per event does not grow with the number of tracks: the tracks
// wait in a calendar, one list per tick over a window of ticks ahead, and a
// tick's list is played track by track, each track giving all its events at
// that tick before it is filed under the tick of its next one. Only a track
// whose next event lies beyond the window waits in a heap, and moves into
// the calendar when the window gets there.
class Merger {
public:
    Merger(std::vector<TrackReader>& tracks, Counts& counts)
        : tracks_(tracks), counts_(counts), heads_(tracks.size()), calendar_(kWindow)
    {
        for (std::size_t t = 0; t < tracks_.size(); ++t)
            if (tracks_[t].next(counts_, heads_[t]))
                file(static_cast<std::uint32_t>(t));
    }

    bool next(TickEvent& e)
    {
        for (;;) {
            while (dueAt_ < due_.size()) {
                const std::uint32_t track = due_[dueAt_];
                TickEvent& head = heads_[track];
                if (head.tick != dueTick_) {
                    file(track);
                    ++dueAt_;
                    continue;
                }
                e = head;
                if (!tracks_[track].next(counts_, head))
                    ++dueAt_; // the track's End was its last event
                return true;
            }
            if (!takeNextTick())
                return false;
        }
    }

private:
    static constexpr std::size_t kWindow = 4096; // ticks
    static constexpr std::size_t kWords = kWindow / 64;
    using Waiting = std::pair<std::uint64_t, std::uint32_t>; // next tick, track

    // Files a track under the tick of its next event (always after the tick
    // being played).
    void file(std::uint32_t track)
    {
        const std::uint64_t tick = heads_[track].tick;
        if (tick - base_ >= kWindow) {
            later_.emplace_back(tick, track);
            std::push_heap(later_.begin(), later_.end(), std::greater<>());
            return;
        }
        const std::size_t slot = static_cast<std::size_t>(tick - base_);
        calendar_[slot].push_back(track);
        occupied_[slot / 64] |= std::uint64_t(1) << (slot % 64);
        words_ |= std::uint64_t(1) << (slot / 64);
    }

    // The earliest tick any track waits for becomes the one played, with its
    // tracks in their order; false when every track has ended.
    bool takeNextTick()
    {
        if (words_ == 0) {
            if (later_.empty())
                return false;
            // The window moves on to the earliest waiting track.
            base_ = later_.front().first;
            while (!later_.empty() && later_.front().first - base_ < kWindow) {
                const std::uint32_t track = later_.front().second;
                std::pop_heap(later_.begin(), later_.end(), std::greater<>());
                later_.pop_back();
                file(track);
            }
        }
        const auto word = static_cast<std::size_t>(std::countr_zero(words_));
        const auto slot = word * 64 + static_cast<std::size_t>(std::countr_zero(occupied_[word]));
        occupied_[word] &= occupied_[word] - 1;
        if (occupied_[word] == 0)
            words_ &= words_ - 1;
        due_.swap(calendar_[slot]);
        calendar_[slot].clear();
        // Tracks filed from one tick arrive in order; only a list filled
        // from several ticks or from the heap needs sorting.
        if (!std::is_sorted(due_.begin(), due_.end()))
            std::sort(due_.begin(), due_.end());
        dueTick_ = base_ + slot;
        dueAt_ = 0;
        return true;
    }

    std::vector<TrackReader>& tracks_;
    Counts& counts_;
    std::vector<TickEvent> heads_;                    // each track's next event
    std::vector<std::vector<std::uint32_t>> calendar_; // tracks by the tick of their next event, from base_ on
    std::array<std::uint64_t, kWords> occupied_{};    // the calendar's lists that hold tracks
    std::uint64_t words_ = 0;                         // occupied_'s words that are not zero
    std::vector<Waiting> later_;                      // a min-heap of tracks beyond the window
    std::uint64_t base_ = 0;
    std::vector<std::uint32_t> due_; // the tracks of the tick being played
    std::size_t dueAt_ = 0;
    std::uint64_t dueTick_ = 0;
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


namespace {

// A setup event met while checking a track alone, to be handed on in the
// order of the merged reading.
struct SetupEvent {
    std::uint64_t tick = 0;
    std::span<const std::uint8_t> sysex;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

struct TempoChange {
    std::uint64_t tick = 0;
    std::uint32_t usPerQuarter = 0;
};

// What checking one track alone finds.
struct TrackCheck {
    Counts counts;
    std::uint64_t events = 0;
    std::uint64_t endTick = 0;
    std::vector<TempoChange> tempos;
    std::vector<SetupEvent> setups;
    // More tempo changes or setup events than are worth keeping (a hostile
    // file may be nothing else): the merged reading measures the piece.
    bool overflowed = false;
};

bool isSetup(std::uint8_t status)
{
    const int type = messageType(status);
    return type == kControlChange || type == kProgramChange || status == kSysEx;
}

// What is kept of the tracks costs at most about a third of their bytes (a
// program change takes as few as 2 bytes of the file, a tempo change 7),
// and a few thousand items whatever their size.
std::int64_t keptItems(std::size_t trackBytes)
{
    return 4096 + static_cast<std::int64_t>(trackBytes / 128);
}

// allowance: the items all tracks may still keep, shared by the threads.
TrackCheck checkTrack(std::span<const std::uint8_t> data, bool keepSetups, std::atomic<std::int64_t>& allowance)
{
    TrackCheck check;
    const auto keep = [&] {
        check.overflowed = check.overflowed || allowance.fetch_sub(1, std::memory_order_relaxed) <= 0;
        return !check.overflowed;
    };
    TrackReader reader(data);
    TickEvent e;
    while (reader.next(check.counts, e)) {
        switch (e.kind) {
        case Kind::Tempo:
            if (keep())
                check.tempos.push_back({e.tick, e.tempo});
            break;
        case Kind::End:
            check.endTick = e.tick;
            break;
        case Kind::Channel:
        case Kind::SysEx:
            ++check.events;
            if (keepSetups && isSetup(e.status) && keep())
                check.setups.push_back({e.tick, e.sysex, e.status, e.data1, e.data2});
            break;
        }
    }
    return check;
}

// Below this many bytes of tracks, starting threads costs more than it saves.
constexpr std::size_t kParallelBytes = std::size_t(1) << 20;
constexpr unsigned kMaxCheckers = 8;

// Every track checked alone, on the cores there are when the piece is big.
std::vector<TrackCheck> checkTracks(const Song& song, bool keepSetups)
{
    const std::span<const std::uint8_t> bytes(*song.bytes);
    std::vector<TrackCheck> checks(song.trackRanges.size());
    std::size_t total = 0;
    for (const auto& range : song.trackRanges)
        total += range.length;
    std::atomic<std::int64_t> allowance{keptItems(total)};
    std::atomic<std::size_t> nextTrack{0};
    std::mutex failing;
    std::exception_ptr failure; // the first, thrown again on this thread
    const auto work = [&] {
        try {
            for (std::size_t t; (t = nextTrack.fetch_add(1)) < checks.size();) {
                const auto& range = song.trackRanges[t];
                checks[t] = checkTrack(bytes.subspan(range.offset, range.length), keepSetups, allowance);
            }
        } catch (...) {
            nextTrack = checks.size();
            const std::lock_guard lock(failing);
            if (!failure)
                failure = std::current_exception();
        }
    };
    unsigned helpers = 0;
    if (total >= kParallelBytes && checks.size() > 1)
        helpers = std::min({std::thread::hardware_concurrency(), kMaxCheckers, unsigned(checks.size())}) - 1;
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // no thread to be had: this one does the rest
        }
    }
    work();
    threads.clear();
    if (failure)
        std::rethrow_exception(failure);
    return checks;
}

// Counts, length and setup events from the merged reading: for pieces whose
// tracks hold too much to keep of them.
void measureMerged(Song& song, const std::function<void(const Event&)>& setup, bool notes)
{
    EventReader reader(song);
    Event e;
    while (reader.next(e)) {
        ++song.eventCount;
        if (setup && (isSetup(e.status) || (notes && messageType(e.status) == kNoteOn)))
            setup(e);
    }
    song.lengthUs = reader.endUs();
    song.noteCount = reader.notes();
    song.faults += reader.faults();
}

// Counts and length from the tracks checked alone; setup events handed on in
// the order the merged reading meets them, timed as it times them.
void measureTracks(Song& song, std::vector<TrackCheck>& checks, const std::function<void(const Event&)>& setup)
{
    int notes = 0;
    for (const auto& check : checks) {
        song.eventCount += check.events;
        notes += check.counts.notes;
        song.faults += check.counts.faults;
    }
    song.noteCount = notes;

    const auto hand = [&](const SetupEvent& s, std::uint64_t timeUs) {
        setup({timeUs, s.status, s.data1, s.data2, s.sysex});
    };
    if (song.format == 2) {
        // Independent sequences, one after another, each with its own tempo.
        std::uint64_t start = 0;
        for (const auto& check : checks) {
            TickClock clock(song, start);
            std::size_t tempo = 0;
            const auto timeAt = [&](std::uint64_t tick) {
                for (; tempo < check.tempos.size() && check.tempos[tempo].tick <= tick; ++tempo) {
                    clock.advanceTo(check.tempos[tempo].tick);
                    clock.setTempo(check.tempos[tempo].usPerQuarter);
                }
                clock.advanceTo(tick);
                return clock.nowUs();
            };
            if (setup)
                for (const auto& s : check.setups)
                    hand(s, timeAt(s.tick));
            start = timeAt(check.endTick);
        }
        song.lengthUs = start;
        return;
    }

    // One timeline: only the tempo map is merged, ties in track order.
    std::vector<TempoChange> tempos;
    std::uint64_t endTick = 0;
    for (auto& check : checks) {
        tempos.insert(tempos.end(), check.tempos.begin(), check.tempos.end());
        check.tempos = {};
        endTick = std::max(endTick, check.endTick);
    }
    const auto byTick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
    std::stable_sort(tempos.begin(), tempos.end(), byTick);
    TickClock clock(song, 0);
    std::size_t tempo = 0;
    const auto timeAt = [&](std::uint64_t tick) {
        for (; tempo < tempos.size() && tempos[tempo].tick <= tick; ++tempo) {
            clock.advanceTo(tempos[tempo].tick);
            clock.setTempo(tempos[tempo].usPerQuarter);
        }
        clock.advanceTo(tick);
        return clock.nowUs();
    };
    if (setup) {
        std::vector<SetupEvent> setups;
        for (auto& check : checks) {
            setups.insert(setups.end(), check.setups.begin(), check.setups.end());
            check.setups = {};
        }
        std::stable_sort(setups.begin(), setups.end(), byTick);
        for (const auto& s : setups)
            hand(s, timeAt(s.tick));
    }
    song.lengthUs = timeAt(endTick);
}

} // namespace

ParseResult parse(std::vector<std::uint8_t>&& file, const std::function<void(const Event&)>& setup, bool notesToo)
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
        song.smpte = true;
        song.framesPerSecond = fps;
        song.ticksPerFrame = ticksPerFrame;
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

    // Every event is checked and the piece measured without merging the
    // tracks: each is read alone, and only its tempo changes and (for
    // setup) its setup events are kept, to be merged afterwards.
    song.bytes = std::move(shared);
    if (setup && notesToo) {
        measureMerged(song, setup, true);
    } else {
        auto checks = checkTracks(song, bool(setup));
        if (std::any_of(checks.begin(), checks.end(), [](const TrackCheck& c) { return c.overflowed; })) {
            checks = {};
            measureMerged(song, setup, false);
        } else {
            measureTracks(song, checks, setup);
        }
    }
    if (song.faults > 0 && song.noteCount == 0)
        return refuse("damaged, with no notes to play");

    ParseResult result;
    result.ok = true;
    result.song = std::move(song);
    return result;
}

} // namespace quaverly::midi
