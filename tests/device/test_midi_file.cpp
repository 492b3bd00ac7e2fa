// SPDX-License-Identifier: MIT
// The MIDI file reader: timing of every shape of file, damaged files that
// must still play or must be refused, and files from other projects.

#include "playback/midi/midi_file.h"
#include "tests/support/midi_writer.h"
#include "tests/support/skips.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <tuple>

using namespace quaverly::testing;
namespace midi = quaverly::midi;

Q_DECLARE_METATYPE(quaverly::testing::Bytes)

namespace {

midi::ParseResult parseBytes(const Bytes& bytes)
{
    return midi::parse(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// The events as "time:status" pairs, times in ms, for compact comparison.
QString timeline(const midi::Song& song)
{
    QStringList out;
    for (const auto& e : midi::eventsOf(song))
        out << QStringLiteral("%1:%2").arg(e.timeUs / 1000).arg(e.status, 2, 16, QLatin1Char('0'));
    return out.join(QLatin1Char(' '));
}

Bytes riffWrap(const Bytes& smf)
{
    Bytes body{'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'};
    for (int i = 0; i < 4; ++i)
        body.push_back(static_cast<std::uint8_t>(smf.size() >> (8 * i)));
    body = body + smf;
    if (smf.size() % 2)
        body.push_back(0);
    Bytes out{'R', 'I', 'F', 'F'};
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    return out + body;
}


// Tracks of notes and controllers at scattered ticks, with tempo changes in
// several of them (some at one tick in two tracks, one of zero, which is
// ignored): what the tracks checked alone must time as the merged reading
// does. Pseudo-random, the same every run.
std::vector<TrackWriter> scatteredTracks(int count, std::uint32_t maxDelta, std::uint32_t seed, int events = 40)
{
    std::vector<TrackWriter> tracks(static_cast<std::size_t>(count));
    std::uint32_t state = seed;
    const auto next = [&state](std::uint32_t below) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    };
    for (int t = 0; t < count; ++t) {
        auto& track = tracks[static_cast<std::size_t>(t)];
        const auto channel = static_cast<std::uint8_t>(t % 16);
        track.program(0, channel, t % 128);
        for (int i = 0; i < events; ++i) {
            const std::uint32_t delta = next(4) == 0 ? 0 : next(maxDelta);
            switch (next(8)) {
            case 0:
                if (t % 3 == 0)
                    track.tempo(delta, next(5) == 0 ? 0 : 200000 + next(900000));
                else
                    track.event(delta, {std::uint8_t(0xB0 | channel), 7, std::uint8_t(next(128))});
                break;
            case 1:
                track.event(delta, {std::uint8_t(0xB0 | channel), 0, std::uint8_t(next(3))})
                    .program(0, channel, int(next(128)));
                break;
            default:
                track.noteOn(delta, channel, 40 + int(next(40))).noteOff(next(maxDelta), channel, 40);
            }
        }
        // Tempo changes at one tick in two tracks: the later track wins.
        if (t == 1 || t == 2)
            track.tempo(0, t == 1 ? 300000 : 700000);
        track.end(next(maxDelta));
    }
    return tracks;
}

// FNV-1a over every event as played: its bytes and SysEx length in order,
// and apart from them its time.
std::pair<QString, QString> fingerprints(const midi::Song& song)
{
    std::uint64_t order = 1469598103934665603ull;
    std::uint64_t times = order;
    const auto mix = [](std::uint64_t& hash, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= 1099511628211ull;
        }
    };
    for (const auto& e : midi::eventsOf(song)) {
        mix(order, std::uint64_t(e.status) << 16 | std::uint64_t(e.data1) << 8 | e.data2);
        mix(order, e.sysex.size());
        mix(times, e.timeUs);
    }
    return {QString::number(order, 16), QString::number(times, 16)};
}

} // namespace

class TestMidiFile : public QObject {
    Q_OBJECT

private slots:
    void timing_data();
    void timing();
    void damage_data();
    void damage();
    void framing_data();
    void framing();
    void sameAsMerged_data();
    void sameAsMerged();
    void corpus();
};

// Each file's events must come out at these times (ms) in this order, and
// the piece must last lengthMs.
void TestMidiFile::timing_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("lengthMs");

    // 480 ticks per quarter at 120 bpm: 480 ticks = 500 ms.
    TrackWriter tempoChange;
    tempoChange.noteOn(0, 0, 60).noteOff(480, 0, 60).tempo(0, 1000000).noteOn(0, 0, 62).noteOff(480, 0, 62).end();
    QTest::newRow("format 0, tempo change halfway")
        << midiFile(0, 480, {tempoChange}) << "0:90 500:80 500:90 1500:80" << 1500;

    // The tempo lives in the first track and governs the second.
    TrackWriter conductor;
    conductor.tempo(0, 250000).end(960);
    TrackWriter notes;
    notes.noteOn(480, 1, 60).noteOff(480, 1, 60).end();
    QTest::newRow("format 1, tempo in another track")
        << midiFile(1, 480, {conductor, notes}) << "250:91 500:81" << 500;

    // Format 2: the second sequence starts where the first one ends,
    // and each keeps its own tempo.
    TrackWriter first;
    first.tempo(0, 250000).noteOn(0, 0, 60).noteOff(480, 0, 60).end(480);
    TrackWriter second;
    second.noteOn(0, 0, 64).noteOff(480, 0, 64).end();
    QTest::newRow("format 2, tracks one after another")
        << midiFile(2, 480, {first, second}) << "0:90 250:80 500:90 1000:80" << 1000;

    // SMPTE 25 fps x 40 ticks per frame: one tick is one millisecond, and
    // tempo events change nothing.
    TrackWriter smpte;
    smpte.tempo(0, 1000000).noteOn(0, 0, 60).noteOff(1500, 0, 60).end(500);
    QTest::newRow("SMPTE division")
        << midiFile(0, 0xE728, {smpte}) << "0:90 1500:80" << 2000;

    QTest::newRow("RIFF RMID wrapper")
        << riffWrap(midiFile(0, 480, {tempoChange})) << "0:90 500:80 500:90 1500:80" << 1500;

    // Running status, also carried across a meta event (which files
    // often do, though the format says it should end there).
    TrackWriter running;
    running.event(0, {0x90, 60, 100}).event(240, {62, 100}).event(0, {0xFF, 0x01, 0x01, 'x'})
        .event(240, {60, 0}).event(0, {0xF0, 0x02, 0x7E, 0xF7}).event(0, {62, 0}).end();
    QTest::newRow("running status, across meta and SysEx")
        << midiFile(0, 480, {running}) << "0:90 250:90 500:90 500:f0 500:90" << 500;

    // Deltas padded to four bytes are legal.
    Bytes paddedBody{0x80, 0x80, 0x80, 0x00, 0x90, 60, 100, 0x80, 0x80, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
    QTest::newRow("four-byte deltas")
        << header(0, 1, 480) + chunk("MTrk", paddedBody) << "0:90 500:80" << 500;

    // Events at one tick keep their tracks' order: program before note.
    TrackWriter programs;
    programs.program(0, 0, 40).end();
    TrackWriter note;
    note.noteOn(0, 0, 60).noteOff(480, 0, 60).end();
    QTest::newRow("same tick across tracks")
        << midiFile(1, 480, {programs, note}) << "0:c0 0:90 500:80" << 500;

    // More tracks than are scanned in turn, so the merge keeps a heap: each
    // track has an event of its own kind at tick 0 and one more at its own
    // later time, every 50 ms in a shuffled order; at one tick the tracks'
    // order still holds.
    std::vector<TrackWriter> many(30);
    std::vector<std::tuple<int, int, int>> heard; // ms, track, event of the track
    for (int track = 0; track < 30; ++track) {
        const int step = (track * 7) % 30;
        const auto channel = static_cast<std::uint8_t>(track % 16);
        const auto later = std::uint32_t(48 * step);
        if (track < 16) // a program change
            many[track].event(0, {std::uint8_t(0xC0 | channel), 7}).event(later, {std::uint8_t(0xC0 | channel), 7});
        else // a controller
            many[track].event(0, {std::uint8_t(0xB0 | channel), 7, 100}).event(later, {std::uint8_t(0xB0 | channel), 7, 100});
        many[track].end();
        heard.emplace_back(0, track, 0);
        heard.emplace_back(50 * step, track, 1);
    }
    std::sort(heard.begin(), heard.end());
    QStringList manyExpected;
    for (const auto& [ms, track, event] : heard)
        manyExpected << QStringLiteral("%1:%2").arg(ms).arg(track < 16 ? 0xC0 | track : 0xB0 | (track - 16), 2, 16);
    QTest::newRow("same tick across 30 tracks")
        << midiFile(1, 480, many) << manyExpected.join(QLatin1Char(' ')) << 1450;

    // A tick far ahead, reached by one track from the tick before it and by
    // another straight from the start: the first track still comes first.
    // 1,000 ticks a second at 1,000 ticks per quarter and 60 bpm.
    TrackWriter near;
    near.tempo(0, 1000000).event(0, {0xB0, 7, 100}).noteOn(10000, 0, 60).noteOn(1, 0, 62).end();
    TrackWriter far;
    far.noteOn(10001, 1, 64).end();
    QTest::newRow("same tick far ahead, reached from different ticks")
        << midiFile(1, 1000, {near, far}) << "0:b0 10000:90 10001:90 10001:91" << 10001;
}

void TestMidiFile::timing()
{
    QFETCH(Bytes, file);
    QFETCH(QString, expected);
    QFETCH(int, lengthMs);
    const auto result = parseBytes(file);
    QVERIFY2(result.ok, result.error.c_str());
    QCOMPARE(timeline(result.song), expected);
    QCOMPARE(int(result.song.lengthUs / 1000), lengthMs);
}

// Damaged files: those whose music is intact play (with the notes they
// still have); the others are refused.
void TestMidiFile::damage_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<int>("notes"); // -1: refused

    TrackWriter two;
    two.noteOn(0, 0, 60).noteOff(480, 0, 60).noteOn(0, 0, 62).noteOff(480, 0, 62).end();
    const Bytes good = midiFile(0, 480, {two});
    const Bytes track = two.bytes();

    QTest::newRow("empty") << Bytes{} << -1;
    QTest::newRow("text") << Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '\n', '\n'} << -1;
    QTest::newRow("truncated header") << Bytes(good.begin(), good.begin() + 10) << -1;
    QTest::newRow("header length below six") << header(0, 1, 480, 4) + chunk("MTrk", track) << -1;
    QTest::newRow("zero tracks") << header(0, 0, 480) << -1;
    QTest::newRow("division zero") << header(0, 1, 0) + chunk("MTrk", track) << -1;
    QTest::newRow("truncated track, nothing whole")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0x90, 60}, 40) << -1;
    QTest::newRow("track length past the end, nothing whole")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00}, 1000) << -1;
    QTest::newRow("running status without a status")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 60, 100, 0x83, 0x60, 60, 0, 0x00, 0xFF, 0x2F, 0x00}) << -1;
    QTest::newRow("delta longer than four bytes")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100}) << -1;
    QTest::newRow("real-time byte in a track")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0xF8, 0x00, 0xFF, 0x2F, 0x00}) << -1;

    // Tolerated: the music is all there.
    QTest::newRow("track length past the end, music intact")
        << header(0, 1, 480) + chunk("MTrk", track, 5000) << 2;
    QTest::newRow("last byte missing")
        << Bytes(good.begin(), good.end() - 1) << 2;
    QTest::newRow("no End of Track")
        << header(0, 1, 480) + chunk("MTrk", Bytes(track.begin(), track.end() - 4)) << 2;
    QTest::newRow("unknown chunks skipped")
        << header(1, 2, 480) + chunk("XFIH", Bytes(30, 0x90)) + chunk("MTrk", track) + chunk("Junk", Bytes{1, 2, 3})
        << 2;
    QTest::newRow("stray bytes after the last chunk") << good + Bytes{0x00, 0x12, 0x90} << 2;
    QTest::newRow("garbage after the last chunk") << good + Bytes(40, 0xEE) << 2;
    QTest::newRow("header counts more tracks") << header(1, 30, 480) + chunk("MTrk", track) << 2;
    QTest::newRow("format 0 with two tracks")
        << header(0, 1, 480) + chunk("MTrk", track) + chunk("MTrk", track) << 4;
    QTest::newRow("bytes after End of Track") << header(0, 1, 480) + chunk("MTrk", track + Bytes(20, 0x42)) << 2;
    QTest::newRow("a bad event ends its track only")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0x90, 60, 100, 0x60, 0xF4, 0x00}) << 1;
    QTest::newRow("only End of Track: valid, empty")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0xFF, 0x2F, 0x00}) << 0;
    QTest::newRow("huge meta length")
        << header(0, 1, 480) + chunk("MTrk", Bytes{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F})
        << 1;
}

void TestMidiFile::damage()
{
    QFETCH(Bytes, file);
    QFETCH(int, notes);
    const auto result = parseBytes(file);
    if (notes < 0) {
        QVERIFY2(!result.ok, "a file that should be refused was read");
        QVERIFY(!result.error.empty());
    } else {
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(result.song.noteCount, notes);
    }
}

// The header frames the piece: a second header begins another piece, which
// is not played; a track count that disagrees with the tracks is a fault,
// and the tracks found still play.
void TestMidiFile::framing_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<int>("notes");
    QTest::addColumn<int>("lengthMs");
    QTest::addColumn<bool>("faulty");

    TrackWriter two;
    two.noteOn(0, 0, 60).noteOff(480, 0, 60).noteOn(0, 0, 62).noteOff(480, 0, 62).end();
    const Bytes good = midiFile(0, 480, {two});
    TrackWriter conductor;
    conductor.tempo(0, 250000).end();

    QTest::newRow("one file") << good << 2 << 1000 << false;
    QTest::newRow("two copies of a file, one after the other") << good + good << 2 << 1000 << true;
    QTest::newRow("a format 1 file, then another file")
        << midiFile(1, 480, {conductor, two}) + good << 2 << 500 << true;
    QTest::newRow("format 0 with a stray second track")
        << header(0, 1, 480) + chunk("MTrk", two.bytes()) + chunk("MTrk", two.bytes()) << 4 << 1000 << true;
    QTest::newRow("header counts more tracks") << header(1, 3, 480) + chunk("MTrk", two.bytes()) << 2 << 1000 << true;
}

void TestMidiFile::framing()
{
    QFETCH(Bytes, file);
    QFETCH(int, notes);
    QFETCH(int, lengthMs);
    QFETCH(bool, faulty);
    const auto result = parseBytes(file);
    QVERIFY2(result.ok, result.error.c_str());
    QCOMPARE(result.song.noteCount, notes);
    QCOMPARE(int(result.song.eventCount), notes * 2);
    QCOMPARE(int(result.song.lengthUs / 1000), lengthMs);
    QCOMPARE(result.song.faults > 0, faulty);
}

// Files whose timing rests on tempo changes across tracks, frame-based
// time, sequences played in turn, hundreds of tracks and deltas that reach
// the clamp: the events in the order, and at the times, that merging all
// the tracks and timing them tick by tick gave (the figures were taken from
// that reader), the piece as long, and the setup events handed on at Open
// in the order and at the times they play. Three rows differ from that
// reader by 1 µs at the events (counted in their names) whose exact time is
// a half microsecond, rounded up now, which its sum of doubles had put just
// below.
void TestMidiFile::sameAsMerged_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<qulonglong>("lengthUs");
    QTest::addColumn<qulonglong>("events");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("times");

    QTest::newRow("format 1, tempo changes across tracks, 384 ticks") << midiFile(1, 384, scatteredTracks(12, 700, 1))
        << 43410275ull << 879ull << QStringLiteral("ade5ede533699dc2") << QStringLiteral("f7dd54cd0ffb6eac");
    QTest::newRow("format 1, 96 ticks, long deltas") << midiFile(1, 96, scatteredTracks(5, 20000, 2))
        << 3942315997ull << 373ull << QStringLiteral("a682080fb4b4eff6") << QStringLiteral("8f368ad8a7b0b90");
    QTest::newRow("format 0, several tracks") << midiFile(0, 480, scatteredTracks(3, 500, 3))
        << 14727288ull << 223ull << QStringLiteral("ad154e80c4776388") << QStringLiteral("472199dcfe4a6347");
    QTest::newRow("SMPTE 25 fps, 40 ticks per frame") << midiFile(1, 0xE728, scatteredTracks(6, 300, 4))
        << 8970000ull << 437ull << QStringLiteral("c645dc770961052f") << QStringLiteral("2f4d40378d669dfa");
    QTest::newRow("SMPTE 29.97 fps, 80 ticks per frame") << midiFile(1, 0xE350, scatteredTracks(6, 300, 5))
        << 4539535ull << 451ull << QStringLiteral("541a8d2a9b563ac1") << QStringLiteral("8efc8327c384a086");
    QTest::newRow("SMPTE 24 fps, 3 ticks per frame") << midiFile(1, 0xE803, scatteredTracks(4, 50, 6))
        << 21375000ull << 286ull << QStringLiteral("f174463f97b686bf") << QStringLiteral("239671a83c48acf1");
    QTest::newRow("format 2, tracks in turn with tempos of their own (10 halves)")
        << midiFile(2, 384, scatteredTracks(5, 700, 7))
        << 140026614ull << 362ull << QStringLiteral("765a0498a1274480") << QStringLiteral("5fca4e8343bd29ab");
    QTest::newRow("format 2, SMPTE 29.97") << midiFile(2, 0xE319, scatteredTracks(4, 900, 8))
        << 151351200ull << 289ull << QStringLiteral("cbb7a81ad8876a37") << QStringLiteral("174827851b389c40");
    QTest::newRow("300 tracks (5 halves)") << midiFile(1, 960, scatteredTracks(300, 3000, 9))
        << 77578151ull << 22168ull << QStringLiteral("4303917c394f6889") << QStringLiteral("7e9d8fca2941a250");
    QTest::newRow("1,100 tracks, close together") << midiFile(1, 480, scatteredTracks(1100, 40, 10))
        << 1996793ull << 81122ull << QStringLiteral("fb9ac1d253167452") << QStringLiteral("c54fbb6c8812b323");
    QTest::newRow("deltas up to the clamp") << midiFile(1, 1, scatteredTracks(4, 0x0FFFFFFF, 11))
        << 10000000000000ull << 296ull << QStringLiteral("33e1c9aa2a9c05a1") << QStringLiteral("11cb91af774bc0c9");

    // Big enough for its tracks to be checked on several threads.
    QTest::newRow("2 MB in 48 tracks (847 halves)") << midiFile(1, 480, scatteredTracks(48, 300, 12, 5000))
        << 1515413973ull << 436203ull << QStringLiteral("ea9d0c0063b56ce5") << QStringLiteral("ba81f9bb086548bc");

    // More tempo changes and setup events than are kept of a track: the
    // piece is measured through the merged reading, with the same result.
    std::vector<TrackWriter> crowded(2);
    for (int i = 0; i < 3000; ++i) {
        crowded[0].tempo(1, 400000 + std::uint32_t(i) * 7).program(0, 0, i % 128);
        crowded[1].program(1, 1, i % 128).event(0, {0xB1, 0, std::uint8_t(i % 3)});
    }
    crowded[0].end();
    crowded[1].end(5);
    QTest::newRow("crowded with tempo and setup events") << midiFile(1, 480, crowded)
        << 2570153ull << 9000ull << QString() << QString();
}

void TestMidiFile::sameAsMerged()
{
    QFETCH(Bytes, file);
    QFETCH(qulonglong, lengthUs);
    QFETCH(qulonglong, events);
    QFETCH(QString, order);
    QFETCH(QString, times);
    std::vector<midi::Event> setups;
    const auto result = midi::parse(Bytes(file), [&setups](const midi::Event& e) { setups.push_back(e); });
    QVERIFY2(result.ok, result.error.c_str());
    // Read merged with the note-ons handed on too, the piece is the same.
    std::vector<midi::Event> withNotes;
    const auto merged = midi::parse(Bytes(file), [&withNotes](const midi::Event& e) { withNotes.push_back(e); }, true);
    QVERIFY2(merged.ok, merged.error.c_str());
    QCOMPARE(merged.song.lengthUs, result.song.lengthUs);
    QCOMPARE(merged.song.eventCount, result.song.eventCount);
    QCOMPARE(merged.song.noteCount, result.song.noteCount);
    QVERIFY(withNotes.size() >= setups.size());
    QCOMPARE(qulonglong(result.song.lengthUs), lengthUs);
    QCOMPARE(qulonglong(result.song.eventCount), events);
    if (!order.isEmpty()) {
        const auto [playedOrder, playedTimes] = fingerprints(result.song);
        QCOMPARE(playedOrder, order);
        QCOMPARE(playedTimes, times);
    }

    midi::EventReader reader(result.song);
    std::vector<midi::Event> mergedSetups;
    for (midi::Event e; reader.next(e);) {
        const int type = e.status & 0xF0;
        if (type == 0xB0 || type == 0xC0 || e.status == 0xF0)
            mergedSetups.push_back(e);
    }
    QCOMPARE(reader.endUs(), result.song.lengthUs);
    QCOMPARE(setups.size(), mergedSetups.size());
    for (std::size_t i = 0; i < setups.size(); ++i) {
        const auto& a = setups[i];
        const auto& b = mergedSetups[i];
        QVERIFY2(a.timeUs == b.timeUs && a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2
                     && a.sysex.data() == b.sysex.data() && a.sysex.size() == b.sysex.size(),
                 qPrintable(QStringLiteral("setup event %1 differs").arg(i)));
    }
}

// Files from other projects' test suites, judged by the notes of their
// manifest: what is not MIDI is refused; files whose music is there are
// read with every note the manifest counts, and last as long as it says.
void TestMidiFile::corpus()
{
    const QDir dir(QStringLiteral(QUAVERLY_CORPUS_DIR));
    QFile manifest(dir.filePath(QStringLiteral("MANIFEST.tsv")));
    if (!manifest.open(QIODevice::ReadOnly))
        SKIP_TEST(qPrintable(QStringLiteral("no corpus of MIDI files at %1; skipped").arg(dir.absolutePath())));

    const QRegularExpression notesRe(QStringLiteral("(\\d+) notes"));
    const QRegularExpression lengthRe(QStringLiteral("(?:^|[|,] )(\\d+):(\\d\\d)"));
    const QStringList lines = QString::fromUtf8(manifest.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(lines.size() > 1);
    int checked = 0;
    for (const QString& line : lines.mid(1)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        QVERIFY(fields.size() >= 7);
        const QString& path = fields[0];
        const QString& note = fields[6];
        QFile file(dir.filePath(path));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        const QByteArray data = file.readAll();
        const auto result = midi::parse(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.constData()), data.size()));
        const QByteArray what = (path + QStringLiteral(": ") + note + QStringLiteral(" -> ")
                                 + QString::fromStdString(result.ok ? "read" : result.error)).toUtf8();

        const bool notMidi = fields[3] == QLatin1String("-");
        const auto notesMatch = notesRe.match(note);
        const int notes = notesMatch.hasMatch() ? notesMatch.captured(1).toInt() : 0;
        const bool faultFree = !note.contains(QLatin1String("PROBLEMS"));
        if (notMidi) {
            QVERIFY2(!result.ok, what.constData());
        } else if (notes > 0 || faultFree) {
            QVERIFY2(result.ok, what.constData());
            // The manifest's counts of damaged files stop at the first fault,
            // where this reader may recover more.
            QVERIFY2(faultFree ? result.song.noteCount == notes : result.song.noteCount >= notes, what.constData());
            const auto length = lengthRe.match(note);
            // The manifest's lengths lay format 2 tracks side by side; this
            // reader plays them one after another, as the format means.
            if (length.hasMatch() && faultFree && fields[3] != QLatin1String("2")) {
                const int seconds = length.captured(1).toInt() * 60 + length.captured(2).toInt();
                QVERIFY2(std::abs(int(result.song.lengthUs / 1000000) - seconds) <= 1, what.constData());
            }
        }
        // Anything else is damaged with nothing to play: either outcome is
        // fine, as long as reading it is safe.
        ++checked;
    }
    qInfo("%d corpus files checked", checked);
}

QUAVERLY_TEST_GUILESS_MAIN(TestMidiFile)
#include "test_midi_file.moc"
