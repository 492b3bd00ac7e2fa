// SPDX-License-Identifier: MIT
#include "playback/synth/partial_sound_font.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    std::vector<ByteRange> sampleChunks, loops, wanted;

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

// The loads alive, by name. FluidSynth opens the file again each time it
// loads a preset's samples, from the worker's thread or the level
// measure's.
std::mutex plansLock;
std::map<std::string, std::shared_ptr<const Plan>> plans;
std::atomic<std::uint64_t> nextId{1};

// Gives the whole pages of a buffer back to the system: they read as zeros
// and cost nothing until written. False if it cannot.
bool releasePages(void* buffer, std::size_t size, std::uintptr_t& firstPage, std::uintptr_t& lastPage)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    firstPage = (begin + page - 1) / page * page;
    lastPage = (begin + size) / page * page;
    return lastPage <= firstPage ||
           ::madvise(reinterpret_cast<void*>(firstPage), lastPage - firstPage, MADV_DONTNEED) == 0;
}

// Zeros bytes only where they are not zero already: a page never written
// costs nothing (on most kernels not even once read), writing it would.
void clear(std::uint8_t* from, std::size_t size)
{
    if (std::any_of(from, from + size, [](std::uint8_t b) { return b != 0; }))
        std::memset(from, 0, size);
}

// Zeros a buffer that malloc gave, at the cost of its first and last page.
void silence(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uintptr_t firstPage = 0, lastPage = 0;
    if (!releasePages(buffer, size, firstPage, lastPage) || lastPage <= firstPage) {
        clear(bytes, size);
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    clear(bytes, firstPage - begin);
    clear(bytes + (lastPage - begin), begin + size - lastPage);
}

struct OpenFile {
    soundfont::File file;
    std::shared_ptr<const Plan> plan;
    std::uint64_t position = 0;
    // The sample last read as silence. FluidSynth scans a loaded sample's
    // loop before it reads the next or closes the file; on a kernel without
    // a shared zero page that scan would make its pages resident, so they
    // are given back again then.
    void* silenced = nullptr;
    std::size_t silencedSize = 0;

    void releaseSilenced()
    {
        std::uintptr_t firstPage = 0, lastPage = 0;
        if (silenced)
            releasePages(silenced, silencedSize, firstPage, lastPage);
        silenced = nullptr;
    }
};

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
        plan = found->second;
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
    open.releaseSilenced();
    if (open.plan->skips(read)) {
        if (read.end > open.file.size())
            return FLUID_FAILED;
        silence(buffer, size);
        // The loops in it are read: FluidSynth measures them now, once for
        // the sample's life (its pages go with the rest once measured).
        const auto& loops = open.plan->loops;
        auto loop = std::upper_bound(loops.begin(), loops.end(), read.begin,
                                     [](std::uint64_t at, const ByteRange& r) { return at < r.end; });
        for (; loop != loops.end() && loop->begin < read.end; ++loop) {
            const std::uint64_t from = std::max(loop->begin, read.begin), to = std::min(loop->end, read.end);
            auto* into = static_cast<std::uint8_t*>(buffer) + (from - read.begin);
            if (!open.file.readAt(from, {into, static_cast<std::size_t>(to - from)}))
                return FLUID_FAILED;
        }
        open.silenced = buffer;
        open.silencedSize = size;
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
    owned->releaseSilenced();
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

PartialLoad::PartialLoad(const std::string& path, std::vector<ByteRange> sampleChunks, std::vector<ByteRange> loops)
    : name_(kNamePrefix + std::to_string(nextId.fetch_add(1)) + ":" + path), path_(path),
      sampleChunks_(std::move(sampleChunks)), loops_(std::move(loops))
{
    want({});
}

PartialLoad::~PartialLoad()
{
    std::lock_guard lock(plansLock);
    plans.erase(name_);
}

void PartialLoad::want(std::vector<ByteRange> wanted)
{
    wanted_ = wanted;
    auto plan = std::make_shared<const Plan>(Plan{path_, sampleChunks_, loops_, std::move(wanted)});
    std::lock_guard lock(plansLock);
    plans[name_] = std::move(plan);
}

} // namespace quaverly::fluid
