// SPDX-License-Identifier: MIT
#include "playback/synth/sound_font_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quaverly::soundfont {

// Turns a SoundFont's RIFF structure into an index of its presets, instruments and the byte ranges
// of its samples, then answers which samples a set of played notes needs. Reading goes from a file
// or a memory block through one callback into the reader, which walks the chunks, notes where the
// sample data lies and parses the preset tables last, since sample ranges are computed from those
// positions. Sample data itself is never read here. Lookups then go in two steps: settle on a
// preset that exists, and mark its samples.
std::optional<File> File::open(const std::string& path, std::string* why)
{
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both would be turned away only by the check
    // below, after the open has returned.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (why)
            *why = "not a regular file";
        return std::nullopt;
    }
    return File(fd, static_cast<std::uint64_t>(info.st_size));
}

File& File::operator=(File&& other) noexcept
{
    // Without this test, assigning a file to itself would close the descriptor it is about to
    // keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        // The source is left with -1, so its destructor closes nothing and the descriptor has a
        // single owner.
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Fills the whole span or returns false, in which case part of it may already have been written.
// It reads at an explicit offset and leaves the descriptor's own position alone, so calls don't
// depend on the order of earlier ones. An empty span succeeds without a read.
bool File::readAt(std::uint64_t offset, std::span<std::uint8_t> into) const
{
    while (!into.empty()) {
        const ssize_t got = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the end of the file came before the span was full, which counts as failure
        // just as an error does.
        if (got <= 0)
            return false;
        // pread may return fewer bytes than asked for, so the rest is asked for again from where
        // it stopped.
        into = into.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

namespace {

// The preset tables are small (a few MB for the largest SoundFonts); a
// file claiming more is refused rather than read into memory.
constexpr std::uint64_t kMaxTableBytes = 64ull << 20;

constexpr int kDrumBank = 128;
constexpr int kGenKeyRange = 43, kGenVelocityRange = 44, kGenInstrument = 41, kGenSampleId = 53;
constexpr unsigned kSampleCompressed = 0x10;

std::uint32_t u32(const std::uint8_t* p)
{
    // Built byte by byte, so neither the host's byte order nor the pointer's alignment matters.
    // Each byte is widened to unsigned first: shifting a promoted int left by 24 could run into
    // its sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

bool idIs(const std::uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

// One table of the "pdta" list: its records of a fixed size, the last one
// the terminal record the SoundFont format requires.
struct Table {
    // A view into the buffer that riff() holds, valid only while that buffer lives; whatever the
    // index keeps is copied out of it.
    std::span<const std::uint8_t> bytes;
    std::size_t recordSize = 1;
    std::size_t count() const { return bytes.size() / recordSize; }
    const std::uint8_t* record(std::size_t i) const { return bytes.data() + i * recordSize; }
};

} // namespace

// Holds the index while it is being built. Each parsing step returns false through fail(), which
// records the reason, and the callers pass that false straight up, so a half-built index is never
// handed out.
struct Reader {
    Index index;
    std::string why;

    bool fail(const char* reason)
    {
        why = reason;
        return false;
    }

    // Zones of each header (preset or instrument), from its bags and their
    // generators. A zone's key range counts only as its first generator and
    // its velocity range only first or after the key range, as the format
    // says; one misplaced is ignored here, so the zone is taken wider, never
    // narrower, than FluidSynth takes it. A zone without its target (an
    // instrument, a sample) is a global zone or junk: it sounds nothing, and
    // its range is not applied to the others (wider again).
    bool zones(const Table& headers, std::size_t bagAt, const Table& bags, const Table& gens, int targetGen,
               std::size_t targets, std::vector<std::vector<Index::Zones>>& out)
    {
        out.clear();
        if (headers.count() < 2 || bags.count() < 1 || gens.count() < 1)
            return fail("a table is missing its terminal record");
        // A header stores only its first bag; its end is the next header's first. With bag indices
        // 3 and 5 in neighbouring records, the header owns bags 3 and 4. That is why the terminal
        // record is read but gets no entry of its own.
        for (std::size_t h = 0; h + 1 < headers.count(); ++h) {
            const std::size_t firstBag = u16(headers.record(h) + bagAt), endBag = u16(headers.record(h + 1) + bagAt);
            // endBag itself must be a valid record, not just one past the end, because the loop
            // reads bag b + 1 to find where the generators of bag b stop.
            if (firstBag > endBag || endBag >= bags.count())
                return fail("zone indices out of order or out of range");
            std::vector<Index::Zones> zonesOfHeader(1);
            for (std::size_t b = firstBag; b < endBag; ++b) {
                const std::size_t firstGen = u16(bags.record(b)), endGen = u16(bags.record(b + 1));
                if (firstGen > endGen || endGen >= gens.count())
                    return fail("generator indices out of order or out of range");
                Range range;
                std::vector<int> found;
                for (std::size_t g = firstGen; g < endGen; ++g) {
                    const std::uint8_t* gen = gens.record(g);
                    const int oper = u16(gen);
                    const std::size_t at = g - firstGen;
                    if (oper == kGenKeyRange && at == 0) {
                        // A range generator packs its low bound in the first amount byte and its
                        // high bound in the second.
                        range.keyLow = gen[2];
                        range.keyHigh = gen[3];
                    } else if (oper == kGenVelocityRange &&
                               (at == 0 || (at == 1 && u16(gens.record(firstGen)) == kGenKeyRange))) {
                        range.velocityLow = gen[2];
                        range.velocityHigh = gen[3];
                    } else if (oper == targetGen) {
                        const std::size_t target = u16(gen + 2);
                        // Targets out of range are dropped here, which is what lets markSamples
                        // index instruments and samples without checking again.
                        if (target < targets)
                            found.push_back(static_cast<int>(target));
                    }
                }
                for (int target : found)
                    zonesOfHeader.front().push_back({range, target});
            }
            // Pushed even when no zone was kept, so that positions in the output match header
            // numbers, which zones refer to by index.
            out.push_back(std::move(zonesOfHeader));
        }
        return true;
    }

    bool tables(std::span<const std::uint8_t> pdta)
    {
        struct Wanted {
            const char* id;
            std::size_t recordSize;
            Table table;
            bool found = false;
        };
        // The references taken further down rely on this order. The numbers are record sizes in
        // bytes.
        std::array<Wanted, 7> wanted{{{"phdr", 38, {}}, {"pbag", 4, {}}, {"pgen", 4, {}}, {"inst", 22, {}},
                                      {"ibag", 4, {}}, {"igen", 4, {}}, {"shdr", 46, {}}}};
        for (std::size_t at = 0; at + 8 <= pdta.size();) {
            const std::uint8_t* head = pdta.data() + at;
            const std::uint64_t size = u32(head + 4);
            // The loop condition guarantees that at + 8 does not exceed the list, so the
            // subtraction cannot wrap around.
            if (size > pdta.size() - at - 8)
                return fail("a table runs past its list");
            for (auto& w : wanted)
                if (idIs(head, w.id) && !w.found) {
                    if (size % w.recordSize != 0)
                        return fail("a table's size is not a whole number of records");
                    w.table = {pdta.subspan(at + 8, size), w.recordSize};
                    w.found = true;
                }
            at += 8 + size;
        }
        for (const auto& w : wanted)
            if (!w.found)
                return fail("a table is missing");
        const Table &phdr = wanted[0].table, &pbag = wanted[1].table, &pgen = wanted[2].table,
                    &inst = wanted[3].table, &ibag = wanted[4].table, &igen = wanted[5].table,
                    &shdr = wanted[6].table;
        if (shdr.count() < 1 || inst.count() < 1)
            return fail("a table is missing its terminal record");

        auto& samples = index.samples_;
        const std::size_t sampleCount = shdr.count() - 1;
        samples.resize(sampleCount);
        for (std::size_t s = 0; s < sampleCount; ++s) {
            const std::uint8_t* h = shdr.record(s);
            // Held in 64 bits so that doubling a word offset below cannot overflow.
            const std::uint64_t start = u32(h + 20), end = u32(h + 24), loopStart = u32(h + 28), loopEnd = u32(h + 32);
            auto& sample = samples[s];
            sample.compressed = (u16(h + 44) & kSampleCompressed) != 0;
            // FluidSynth reads words start to end - 1 (bytes, compressed),
            // kept here to the chunk.
            const auto clip = [](ByteRange chunk, std::uint64_t from, std::uint64_t to) {
                from = std::min(chunk.begin + from, chunk.end);
                to = std::min(chunk.begin + to, chunk.end);
                return from < to ? ByteRange{from, to} : ByteRange{};
            };
            if (sample.compressed) {
                sample.data = clip(index.smpl_, start, end);
            } else {
                // Uncompressed offsets count 16-bit words, hence the doubling: with the chunk at
                // bytes 100 to 200, words 10 to 30 become bytes 120 to 160. A range that ends up
                // empty or reversed after clipping becomes an empty one.
                sample.data = clip(index.smpl_, start * 2, end * 2);
                const auto loop = clip(index.smpl_, loopStart * 2, loopEnd * 2);
                // A loop that reaches outside its sample's data is not recorded.
                if (loop.begin >= sample.data.begin && loop.end <= sample.data.end)
                    sample.loop = loop;
                if (index.sm24_.end > index.sm24_.begin)
                    sample.extra = clip(index.sm24_, start, end);
            }
        }

        std::vector<std::vector<Index::Zones>> instrumentZones;
        // Instruments come before presets because their number is the bound that preset targets
        // are checked against.
        if (!zones(inst, 20, ibag, igen, kGenSampleId, sampleCount, instrumentZones))
            return false;
        for (auto& zonesOfInstrument : instrumentZones)
            index.instruments_.push_back(std::move(zonesOfInstrument.front()));
        std::vector<std::vector<Index::Zones>> presetZones;
        if (!zones(phdr, 24, pbag, pgen, kGenInstrument, index.instruments_.size(), presetZones))
            return false;
        for (std::size_t p = 0; p < presetZones.size(); ++p) {
            const std::uint8_t* h = phdr.record(p);
            // Keyed by bank, then program, the reverse of their order in the record. Headers that
            // share both are all kept under one key, and markSamples goes through each of them.
            index.presets_[{u16(h + 22), u16(h + 20)}].push_back(std::move(presetZones[p].front()));
        }
        return true;
    }

    bool riff(const Index::ReadAt& read, std::uint64_t fileSize)
    {
        std::array<std::uint8_t, 12> head{};
        if (fileSize < head.size() || !read(0, head))
            return fail("too short");
        if (!idIs(head.data(), "RIFF") || !idIs(head.data() + 8, "sfbk"))
            return fail("not a SoundFont");
        // The smaller of the real size and the size the header declares, so bytes after the
        // declared end are not taken for chunks.
        const std::uint64_t end = std::min<std::uint64_t>(fileSize, 8ull + u32(head.data() + 4));
        std::vector<std::uint8_t> pdta;
        bool havePdta = false;
        for (std::uint64_t at = 12; at + 12 <= end;) {
            std::array<std::uint8_t, 12> chunk{};
            if (!read(at, chunk))
                return fail("unreadable");
            const std::uint64_t size = u32(chunk.data() + 4);
            if (size > end - at - 8)
                return fail("a chunk runs past the file's end");
            if (idIs(chunk.data(), "LIST") && size >= 4 && idIs(chunk.data() + 8, "sdta")) {
                // Only the headers inside the list are read; the sample bytes are stepped over and
                // just their position is kept.
                for (std::uint64_t sub = at + 12; sub + 8 <= at + 8 + size;) {
                    std::array<std::uint8_t, 8> subHead{};
                    if (!read(sub, subHead))
                        return fail("unreadable");
                    const std::uint64_t subSize = u32(subHead.data() + 4);
                    if (subSize > at + 8 + size - sub - 8)
                        return fail("sample data runs past its list");
                    if (idIs(subHead.data(), "smpl"))
                        index.smpl_ = {sub + 8, sub + 8 + subSize};
                    else if (idIs(subHead.data(), "sm24"))
                        index.sm24_ = {sub + 8, sub + 8 + subSize};
                    sub += 8 + subSize;
                }
            } else if (idIs(chunk.data(), "LIST") && size >= 4 && idIs(chunk.data() + 8, "pdta") && !havePdta) {
                // Checked before the resize, so that a declared size cannot trigger a huge
                // allocation.
                if (size - 4 > kMaxTableBytes)
                    return fail("preset tables too large");
                pdta.resize(size - 4);
                if (!read(at + 12, pdta))
                    return fail("unreadable");
                havePdta = true;
            }
            at += 8 + size;
        }
        if (!havePdta)
            return fail("no preset tables");
        // Left until all chunks have been walked, so the sample positions are known even if the
        // preset tables come first in the file.
        return tables(pdta);
    }
};

std::optional<Index> Index::read(const ReadAt& read, std::uint64_t fileSize, std::string* why)
{
    Reader reader;
    if (!reader.riff(read, fileSize)) {
        if (why)
            *why = reader.why;
        return std::nullopt;
    }
    return std::move(reader.index);
}

std::optional<Index> Index::fromBytes(std::span<const std::uint8_t> file, std::string* why)
{
    const auto readAt = [file](std::uint64_t offset, std::span<std::uint8_t> into) {
        // Comparing with what remains after the offset, rather than adding offset and length,
        // avoids a sum that could overflow.
        if (offset > file.size() || into.size() > file.size() - offset)
            return false;
        std::copy_n(file.data() + offset, into.size(), into.data());
        return true;
    };
    return read(readAt, file.size(), why);
}

std::optional<Index> Index::fromFile(const std::string& path, std::string* why)
{
    auto file = File::open(path, why);
    if (!file)
        return std::nullopt;
    // Capturing the file by reference is enough because the callback is used only during this
    // call; the index keeps byte ranges, not the open file.
    return read([&file](std::uint64_t offset, std::span<std::uint8_t> into) { return file->readAt(offset, into); },
                file->size(), why);
}

// Picks the preset to use for a bank and program, or {-1, -1} if there is no substitute. For
// example, bank 8 program 40 tries 8/40, then 0/40, then 0/0.
std::pair<int, int> Index::resolve(int bank, int program) const
{
    if (hasPreset(bank, program))
        return {bank, program};
    // The drum bank falls back only to its own program 0, never to a melodic preset of bank 0.
    if (bank == kDrumBank)
        return hasPreset(kDrumBank, 0) ? std::pair{kDrumBank, 0} : std::pair{-1, -1};
    if (hasPreset(0, program))
        return {0, program};
    return hasPreset(0, 0) ? std::pair{0, 0} : std::pair{-1, -1};
}

// Adds to the marks already in `wanted`, so calling it for several presets with one vector gathers
// the union. A null `played` marks every sample the preset can reach; an unknown preset marks
// nothing.
void Index::markSamples(std::pair<int, int> preset, const Notes* played, std::vector<bool>& wanted) const
{
    wanted.resize(samples_.size());
    const auto found = presets_.find(preset);
    if (found == presets_.end())
        return;
    // Whether a note played lies in both ranges.
    const auto playedIn = [played](const Range& a, const Range& b) {
        // A note must satisfy both the preset zone and the instrument zone: keys 0 to 60 and 48 to
        // 127 leave 48 to 60. Ranges that don't overlap give a low above the high, and the loops
        // don't run. Clamping to 0 to 127 keeps the index below within 128 * 128.
        const int keyLow = std::max({a.keyLow, b.keyLow, 0}), keyHigh = std::min({a.keyHigh, b.keyHigh, 127});
        const int velocityLow = std::max({a.velocityLow, b.velocityLow, 0});
        const int velocityHigh = std::min({a.velocityHigh, b.velocityHigh, 127});
        for (int key = keyLow; key <= keyHigh; ++key)
            for (int velocity = velocityLow; velocity <= velocityHigh; ++velocity)
                if ((*played)[static_cast<std::size_t>(key * 128 + velocity)])
                    return true;
        return false;
    };
    for (const auto& zones : found->second)
        for (const auto& presetZone : zones)
            for (const auto& instrumentZone : instruments_[static_cast<std::size_t>(presetZone.target)])
                if (!played || playedIn(presetZone.range, instrumentZone.range))
                    wanted[static_cast<std::size_t>(instrumentZone.target)] = true;
}

} // namespace quaverly::soundfont
