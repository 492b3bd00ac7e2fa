// SPDX-License-Identifier: MIT
#include "playback/synth/partial_sound_font.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace quaverly::fluid {
namespace {

using soundfont::ByteRange;

constexpr const char* kNamePrefix = "quaverly-partial:";

struct Plan {
    std::string path;
    std::vector<ByteRange> sampleChunks, wanted;

    bool meetsAny(const std::vector<ByteRange>& ranges, ByteRange read) const
    {
        // The first range ending after the read's start.
        auto it = std::upper_bound(ranges.begin(), ranges.end(), read.begin,
                                   [](std::uint64_t at, const ByteRange& r) { return at < r.end; });
        return it != ranges.end() && it->begin < read.end;
    }

    // A read wholly inside a sample chunk that meets no wanted sample.
    bool skips(ByteRange read) const
    {
        const bool inChunk = std::any_of(sampleChunks.begin(), sampleChunks.end(), [&](const ByteRange& chunk) {
            return chunk.begin <= read.begin && read.end <= chunk.end;
        });
        return inChunk && !meetsAny(wanted, read);
    }
};

// The loads alive, by name, with the number of their users. FluidSynth
// opens the file again each time it loads a preset's samples, from the
// worker's thread or the level measure's.
struct Registered {
    std::shared_ptr<const Plan> plan;
    int users = 0;
};
std::mutex plansLock;
std::map<std::string, Registered> plans;

// A name that only the same file with the same wanted samples shares: two
// synthesisers loading the same piece's samples then share FluidSynth's
// cache, as they would with whole presets, and never a silenced sample.
std::string nameOf(const std::string& path, const std::vector<ByteRange>& wanted)
{
    // Two independent 64-bit hashes of the ranges, and their count.
    std::uint64_t fnv = 14695981039346656037ull, mix = 0x9E3779B97F4A7C15ull;
    for (const auto& range : wanted)
        for (std::uint64_t v : {range.begin, range.end}) {
            for (int byte = 0; byte < 8; ++byte)
                fnv = (fnv ^ ((v >> (8 * byte)) & 0xFF)) * 1099511628211ull;
            mix ^= v + 0x9E3779B97F4A7C15ull + (mix << 6) + (mix >> 2);
        }
    char key[64];
    std::snprintf(key, sizeof key, "%016llx%016llx-%zu:", static_cast<unsigned long long>(fnv),
                  static_cast<unsigned long long>(mix), wanted.size());
    return kNamePrefix + std::string(key) + path;
}

struct OpenFile {
    soundfont::File file;
    std::shared_ptr<const Plan> plan;
    std::uint64_t position = 0;
};

// Zeros bytes only where they are not zero already: reading a page never
// written costs no memory, writing it would.
void clear(std::uint8_t* from, std::size_t size)
{
    if (std::any_of(from, from + size, [](std::uint8_t b) { return b != 0; }))
        std::memset(from, 0, size);
}

// Zeros a buffer that malloc gave: its whole pages are given back to the
// system (they read as zeros and cost nothing until written), the rest is
// cleared.
void silence(void* buffer, std::size_t size)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t end = begin + size;
    const std::uintptr_t firstPage = (begin + page - 1) / page * page, lastPage = end / page * page;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (lastPage > firstPage &&
        ::madvise(reinterpret_cast<void*>(firstPage), lastPage - firstPage, MADV_DONTNEED) == 0) {
        clear(bytes, firstPage - begin);
        clear(bytes + (lastPage - begin), end - lastPage);
        return;
    }
    clear(bytes, size);
}

void* openCallback(const char* name)
{
    if (!name)
        return nullptr;
    std::shared_ptr<const Plan> plan;
    {
        std::lock_guard lock(plansLock);
        const auto found = plans.find(name);
        if (found == plans.end())
            return nullptr;
        plan = found->second.plan;
    }
    auto file = soundfont::File::open(plan->path);
    if (!file)
        return nullptr;
    // Owned by FluidSynth from here until closeCallback.
    return std::make_unique<OpenFile>(OpenFile{std::move(*file), std::move(plan), 0}).release();
}

int readCallback(void* buffer, fluid_long_long_t count, void* handle)
{
    auto& open = *static_cast<OpenFile*>(handle);
    if (count < 0)
        return FLUID_FAILED;
    const auto size = static_cast<std::uint64_t>(count);
    const ByteRange read{open.position, open.position + size};
    if (open.plan->skips(read)) {
        if (read.end > open.file.size())
            return FLUID_FAILED;
        silence(buffer, size);
    } else if (!open.file.readAt(open.position, {static_cast<std::uint8_t*>(buffer), size})) {
        return FLUID_FAILED;
    }
    open.position += size;
    return FLUID_OK;
}

int seekCallback(void* handle, fluid_long_long_t offset, int origin)
{
    auto& open = *static_cast<OpenFile*>(handle);
    const auto base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<fluid_long_long_t>(open.position)
                                                                  : static_cast<fluid_long_long_t>(open.file.size());
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
        return FLUID_FAILED;
    const fluid_long_long_t to = base + offset;
    if (to < 0)
        return FLUID_FAILED;
    open.position = static_cast<std::uint64_t>(to);
    return FLUID_OK;
}

fluid_long_long_t tellCallback(void* handle)
{
    return static_cast<fluid_long_long_t>(static_cast<OpenFile*>(handle)->position);
}

int closeCallback(void* handle)
{
    std::unique_ptr<OpenFile> owned(static_cast<OpenFile*>(handle));
    return FLUID_OK;
}

} // namespace

void addPartialLoader(fluid_synth_t* synth, fluid_settings_t* settings)
{
    const auto& f = api();
    fluid_sfloader_t* loader = f.new_fluid_defsfloader(settings);
    if (!loader)
        return;
    f.fluid_sfloader_set_callbacks(loader, &openCallback, &readCallback, &seekCallback, &tellCallback, &closeCallback);
    f.fluid_synth_add_sfloader(synth, loader);
}

PartialLoad::PartialLoad(const std::string& path, std::vector<ByteRange> sampleChunks, std::vector<ByteRange> wanted)
    : name_(nameOf(path, wanted)), wanted_(wanted)
{
    std::lock_guard lock(plansLock);
    auto& registered = plans[name_];
    if (!registered.plan)
        registered.plan = std::make_shared<Plan>(Plan{path, std::move(sampleChunks), std::move(wanted)});
    ++registered.users;
}

PartialLoad::~PartialLoad()
{
    std::lock_guard lock(plansLock);
    if (--plans[name_].users == 0)
        plans.erase(name_);
}

} // namespace quaverly::fluid
