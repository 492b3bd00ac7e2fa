// SPDX-License-Identifier: MIT
// The SoundFont index: which samples a note can sound, from a small
// SoundFont written here, and damaged SoundFonts refused or read without
// harm.

#include "playback/synth/sound_font_index.h"

#include <QTest>

#include <cstdint>
#include <string>
#include <vector>

using namespace quaverly::soundfont;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v)
{
    // Low byte first, as RIFF files store numbers whatever the host's byte order. The casts keep 8
    // bits each, so anything above 16 bits is dropped.
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
Bytes chunk(const char* id, const Bytes& body)
{
    // The id must have at least four characters. The size counts the body alone, without these
    // eight header bytes. No pad byte is added, so bodies must have an even length, as all the
    // ones built here do.
    Bytes b(id, id + 4);
    put32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes list(const char* type, const std::vector<Bytes>& chunks)
{
    // The list type is the first part of the body, so the LIST size includes its four bytes.
    Bytes body(type, type + 4);
    for (const auto& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    return chunk("LIST", body);
}
Bytes name20(const char* name)
{
    // Names fill a fixed 20-byte field. Stopping at 19 characters leaves at least one zero at the
    // end, and longer names are cut.
    Bytes b(20, 0);
    for (int i = 0; name[i] && i < 19; ++i)
        b[std::size_t(i)] = std::uint8_t(name[i]);
    return b;
}
struct Gen {
    unsigned oper, amount;
};
// A key or velocity range packed into one generator amount, low bound in the low byte: range(60,
// 127) gives 0x7F3C.
constexpr unsigned range(int low, int high)
{
    return unsigned(low) | unsigned(high) << 8;
}

// A SoundFont of its own: presets (bank, program) of zones, instruments of
// zones, four samples of 100 words each.
struct Font {
    // Generators are written in the order given. The format wants a key range first, then a
    // velocity range, and the link to an instrument (41) or sample (53) last.
    struct Zone {
        std::vector<Gen> gens;
    };
    struct Header {
        int bank = 0, program = 0;
        std::vector<Zone> zones;
    };
    std::vector<Header> presets, instruments;
    int samples = 4;

    // Returns the header table and appends the matching bag and generator tables to the two
    // vectors, which must come in empty because the indexes start from 0. Each record stores only
    // where its zones or generators begin; they end where the next record's begin. So both
    // counters run on across headers. For the instruments of sampleFont() the headers point at
    // bags 0 and 3, and the bags at generators 0, 1, 3, 5 and 7.
    Bytes zonesTables(const std::vector<Header>& headers, bool isPreset, Bytes& bags, Bytes& gens) const
    {
        Bytes heads;
        int bag = 0, gen = 0;
        for (const auto& h : headers) {
            if (isPreset) {
                auto n = name20("p");
                heads.insert(heads.end(), n.begin(), n.end());
                put16(heads, unsigned(h.program));
                put16(heads, unsigned(h.bank));
                put16(heads, unsigned(bag));
                // Three unused 32-bit fields bring the preset record to 38 bytes; an instrument
                // record has 22. The damage offsets in damagedFiles_data() depend on these sizes.
                put32(heads, 0), put32(heads, 0), put32(heads, 0);
            } else {
                auto n = name20("i");
                heads.insert(heads.end(), n.begin(), n.end());
                put16(heads, unsigned(bag));
            }
            for (const auto& z : h.zones) {
                put16(bags, unsigned(gen));
                put16(bags, 0);
                ++bag;
                for (const auto& g : z.gens) {
                    put16(gens, g.oper);
                    put16(gens, g.amount);
                    ++gen;
                }
            }
        }
        // Terminal records.
        auto n = name20(isPreset ? "EOP" : "EOI");
        // Without a closing record the last header's zones would have no end. For sampleFont() the
        // closing instrument points at bag 5 and the closing bag at generator 10, one past the
        // real entries.
        heads.insert(heads.end(), n.begin(), n.end());
        if (isPreset) {
            put16(heads, 0), put16(heads, 0), put16(heads, unsigned(bag));
            put32(heads, 0), put32(heads, 0), put32(heads, 0);
        } else {
            put16(heads, unsigned(bag));
        }
        put16(bags, unsigned(gen));
        put16(bags, 0);
        put16(gens, 0), put16(gens, 0);
        return heads;
    }

    Bytes bytes() const
    {
        Bytes pbag, pgen, ibag, igen;
        const Bytes phdr = zonesTables(presets, true, pbag, pgen);
        const Bytes inst = zonesTables(instruments, false, ibag, igen);
        Bytes shdr;
        // One pass more than there are samples, for the closing record.
        for (int s = 0; s <= samples; ++s) {
            auto n = name20(s < samples ? "s" : "EOS");
            shdr.insert(shdr.end(), n.begin(), n.end());
            // Start and end count 16-bit words from the start of the sample data, not bytes. Each
            // sample takes 100 words plus the 46 zero words the format asks for after it, so
            // sample 2 runs from 292 to 392.
            put32(shdr, std::uint32_t(s < samples ? s * 146 : 0));
            put32(shdr, std::uint32_t(s < samples ? s * 146 + 100 : 0));
            put32(shdr, 0), put32(shdr, 0), put32(shdr, 44100);
            shdr.push_back(60), shdr.push_back(0);
            put16(shdr, 0), put16(shdr, s < samples ? 1 : 0);
        }
        const Bytes smpl(std::size_t(samples) * 146 * 2, 0);
        // A single zero record closes each modulator table, which matches the modulator index 0
        // written in every bag.
        const Bytes pmod(10, 0), imod(10, 0);
        Bytes body{'s', 'f', 'b', 'k'};
        for (const auto& part : {list("INFO", {chunk("ifil", {2, 0, 1, 0})}), list("sdta", {chunk("smpl", smpl)}),
                                 list("pdta", {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod),
                                               chunk("pgen", pgen), chunk("inst", inst), chunk("ibag", ibag),
                                               chunk("imod", imod), chunk("igen", igen), chunk("shdr", shdr)})})
            body.insert(body.end(), part.begin(), part.end());
        return chunk("RIFF", body);
    }
};

// Two instruments: one of two key-split zones (samples 0 and 1) under a
// global zone, one of two velocity layers (samples 2 and 3). Preset 0/0
// plays the first below key 64 and the second from 60 up; 128/0 the
// second alone.
Font sampleFont()
{
    Font font;
    // The first zone of the first instrument has no generator 53, so it names no sample itself:
    // that makes it the global zone.
    font.instruments = {
        {0, 0, {{{{17, 10}}}, {{{43, range(0, 59)}, {53, 0}}}, {{{43, range(60, 127)}, {53, 1}}}}},
        {0, 0, {{{{44, range(0, 63)}, {53, 2}}}, {{{43, range(0, 127)}, {44, range(64, 127)}, {53, 3}}}}},
    };
    font.presets = {
        {0, 0, {{{{43, range(0, 63)}, {41, 0}}}, {{{43, range(60, 127)}, {41, 1}}}}},
        {128, 0, {{{{41, 1}}}}},
    };
    return font;
}

std::vector<int> samplesFor(const Index& index, std::pair<int, int> preset, std::vector<std::pair<int, int>> notes)
{
    // One flag for each key and velocity, at key * 128 + velocity. An empty note list is passed on
    // as a null pointer, which asks for the whole preset rather than for nothing.
    Notes played;
    for (auto [key, velocity] : notes)
        played.set(std::size_t(key * 128 + velocity));
    std::vector<bool> wanted;
    index.markSamples(preset, notes.empty() ? nullptr : &played, wanted);
    // Indexes are collected in ascending order, so expected lists must be sorted too.
    std::vector<int> found;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i])
            found.push_back(int(i));
    return found;
}

} // namespace

// Qt Test pairs slots by name: each _data slot fills a table, and the slot of the same name runs
// once per row.
class TestSoundFontIndex : public QObject {
    Q_OBJECT

private slots:
    void samplesOfNotes_data();
    void samplesOfNotes();
    void fallbacks();
    void sampleRanges();
    void damagedFiles_data();
    void damagedFiles();
    void everyTruncation();
};

void TestSoundFontIndex::samplesOfNotes_data()
{
    QTest::addColumn<int>("bank");
    QTest::addColumn<QList<int>>("notes"); // key, velocity pairs; none: the whole preset
    QTest::addColumn<QList<int>>("samples");

    QTest::newRow("low key, soft") << 0 << QList<int>{30, 20} << QList<int>{0};
    // Key 61 lies in both preset zones, 0 to 63 and 60 to 127. The first leads to the upper key
    // split, sample 1; the second to the soft layer, sample 2, as velocity 20 is below 64.
    QTest::newRow("key in both preset zones") << 0 << QList<int>{61, 20} << QList<int>{1, 2};
    QTest::newRow("high key, loud") << 0 << QList<int>{100, 100} << QList<int>{3};
    QTest::newRow("velocity layer edge") << 0 << QList<int>{100, 63} << QList<int>{2};
    QTest::newRow("several notes") << 0 << QList<int>{30, 20, 100, 100} << QList<int>{0, 3};
    QTest::newRow("whole preset") << 0 << QList<int>{} << QList<int>{0, 1, 2, 3};
    QTest::newRow("kit, no ranges of its own") << 128 << QList<int>{10, 1} << QList<int>{2};
    // markSamples() takes the preset literally and marks nothing for a missing one; finding a
    // substitute is left to resolve().
    QTest::newRow("missing preset") << 5 << QList<int>{10, 1} << QList<int>{};
}

void TestSoundFontIndex::samplesOfNotes()
{
    QFETCH(int, bank);
    QFETCH(QList<int>, notes);
    QFETCH(QList<int>, samples);
    const auto index = Index::fromBytes(sampleFont().bytes());
    QVERIFY(index);
    std::vector<std::pair<int, int>> pairs;
    for (qsizetype i = 0; i + 1 < notes.size(); i += 2)
        pairs.emplace_back(notes[i], notes[i + 1]);
    QCOMPARE(samplesFor(*index, {bank, 0}, pairs), std::vector<int>(samples.begin(), samples.end()));
}

// FluidSynth's fallbacks for a preset the SoundFont lacks.
void TestSoundFontIndex::fallbacks()
{
    const auto index = Index::fromBytes(sampleFont().bytes());
    QVERIFY(index);
    QCOMPARE(index->resolve(0, 0), (std::pair{0, 0}));
    QCOMPARE(index->resolve(8, 0), (std::pair{0, 0}));
    QCOMPARE(index->resolve(8, 40), (std::pair{0, 0}));
    QCOMPARE(index->resolve(128, 25), (std::pair{128, 0}));
}

// Where each sample's words lie in the file: what the loader reads.
void TestSoundFontIndex::sampleRanges()
{
    const Bytes file = sampleFont().bytes();
    const auto index = Index::fromBytes(file);
    QVERIFY(index);
    const auto smpl = index->sampleChunk();
    // The range starts at the chunk's body, counted from the start of the file, so its id lies
    // eight bytes before.
    QCOMPARE(std::string(file.begin() + long(smpl.begin) - 8, file.begin() + long(smpl.begin) - 4), std::string("smpl"));
    QCOMPARE(index->samples().size(), std::size_t(4));
    for (std::size_t s = 0; s < 4; ++s) {
        const auto data = index->samples()[s].data;
        // Words become bytes here: sample 2 begins 584 bytes into the chunk and ends 200 bytes
        // later.
        QCOMPARE(data.begin, smpl.begin + s * 146 * 2);
        QCOMPARE(data.end, data.begin + 200);
        QVERIFY(!index->samples()[s].compressed);
    }
}

// Damaged files are refused with a reason, or read with every index and
// range kept inside the file; none crashes.
void TestSoundFontIndex::damagedFiles_data()
{
    QTest::addColumn<Bytes>("file");
    QTest::addColumn<bool>("readable");

    const Font good = sampleFont();
    const Bytes bytes = good.bytes();
    // Overwrites bytes at the first place the id occurs, keeping the file's length. Offsets count
    // from the id: 0 is the id itself, 4 its size, 8 its body. For a list type, -4 is the size of
    // the LIST around it.
    const auto patched = [&](const char* id, long offsetInChunk, std::vector<std::uint8_t> with) {
        Bytes b = bytes;
        for (std::size_t at = 0; at + 4 <= b.size(); ++at)
            if (std::equal(id, id + 4, b.begin() + long(at))) {
                std::copy(with.begin(), with.end(), b.begin() + long(at) + offsetInChunk);
                break;
            }
        return b;
    };
    QTest::newRow("empty") << Bytes{} << false;
    QTest::newRow("not RIFF") << Bytes(100, 'x') << false;
    QTest::newRow("RIFF of another form") << patched("sfbk", 0, {'W', 'A', 'V', 'E'}) << false;
    QTest::newRow("chunk size past the end") << patched("sdta", -4, {0xFF, 0xFF, 0xFF, 0x7F}) << false;
    QTest::newRow("table size past its list") << patched("pgen", 4, {0xFF, 0xFF, 0, 0}) << false;
    QTest::newRow("table not whole records") << patched("phdr", 4, {37, 0, 0, 0}) << false;
    QTest::newRow("no preset tables") << patched("pdta", 0, {'x', 'x', 'x', 'x'}) << false;
    // Past the chunk header and the first 38-byte record, byte 24 of the second preset is its bag
    // index. It becomes 255, while the bag table has four records.
    QTest::newRow("bag index past its table") << patched("phdr", 8 + 38 + 24, {0xFF, 0x00}) << false;
    QTest::newRow("generator index past its table") << patched("pbag", 8 + 4, {0xFF, 0x00}) << false;
    // The second generator's amount, the first preset zone's instrument, becomes 80. Unlike a bad
    // bag or generator index, a link to a missing instrument or sample leaves the file readable.
    QTest::newRow("instrument index past its table") << patched("pgen", 8 + 6, {0x50, 0x00}) << true;
    QTest::newRow("sample index past its table") << patched("igen", 8 + 10, {0x50, 0x00}) << true;
    // The first sample's end becomes 0xFFFFFFFF; the range reported for it must still lie inside
    // the file.
    QTest::newRow("sample beyond its chunk") << patched("shdr", 8 + 24, {0xFF, 0xFF, 0xFF, 0xFF}) << true;
    QTest::newRow("sample data missing") << patched("smpl", 0, {'x', 'x', 'x', 'x'}) << true;
}

void TestSoundFontIndex::damagedFiles()
{
    QFETCH(Bytes, file);
    QFETCH(bool, readable);
    std::string why;
    const auto index = Index::fromBytes(file, &why);
    QCOMPARE(bool(index), readable);
    if (!index) {
        QVERIFY(!why.empty());
        return;
    }
    std::vector<bool> wanted;
    // Asking for whole presets follows the zones whatever their key and velocity ranges, so the
    // broken instrument and sample links are reached.
    for (int bank : {0, 128})
        index->markSamples({bank, 0}, nullptr, wanted);
    QCOMPARE(wanted.size(), index->samples().size());
    for (const auto& sample : index->samples())
        QVERIFY(sample.data.begin <= sample.data.end && sample.data.end <= file.size());
}

// Cut anywhere, the file is refused or read within its bytes.
void TestSoundFontIndex::everyTruncation()
{
    const Bytes file = sampleFont().bytes();
    for (std::size_t size = 0; size < file.size(); ++size) {
        // The span shows the reader only the first size bytes, while the sizes stored in the
        // headers still describe the full file.
        const auto index = Index::fromBytes(std::span(file.data(), size));
        if (!index)
            continue;
        for (const auto& sample : index->samples())
            QVERIFY(sample.data.end <= size);
    }
}

QTEST_GUILESS_MAIN(TestSoundFontIndex)
#include "test_sound_font_index.moc"
