// SPDX-License-Identifier: MIT
#include "browser/folder_listing.h"

#include "browser/folder_child.h"
#include "browser/folder_names.h"

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quaverly {

namespace {

constexpr std::size_t LargeBlock = std::size_t(1) << 20;

} // namespace

void* allocateLarge(std::size_t bytes)
{
    if (bytes < LargeBlock)
        return ::operator new(bytes);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    return block;
}

void freeLarge(void* block, std::size_t bytes) noexcept
{
    if (bytes < LargeBlock)
        ::operator delete(block);
    else
        ::munmap(block, bytes);
}

namespace {

void append(LargeVector<char>& to, std::string_view text)
{
    to.insert(to.end(), text.begin(), text.end());
}

// Appends to keys a key for name whose plain byte order is the natural
// order: letters lowered, each digit run as '0', its length and its digits
// without leading zeros (so a digit run sorts where a digit would, and a
// longer number after a shorter one).
void appendSortKey(LargeVector<char>& keys, std::string_view name)
{
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (c < '0' || c > '9') {
            keys.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9')
            ++end;
        while (i + 1 < end && name[i] == '0')
            ++i;
        keys.push_back('0');
        keys.push_back(static_cast<char>(std::min<std::size_t>(end - i, 0xFF)));
        append(keys, name.substr(i, end - i));
        i = end;
    }
    keys.push_back('\0');
}

} // namespace

void sortNaturally(const LargeVector<char>& names, LargeVector<std::uint32_t>& offsets)
{
    // One key per name, made once; names that are not plain ASCII by their
    // case-folded form. Then a plain byte sort of the keys.
    LargeVector<char> keys;
    keys.reserve(names.size() + offsets.size() * 4);
    LargeVector<std::uint32_t> keyAt;
    keyAt.reserve(offsets.size() + 1);
    for (const std::uint32_t offset : offsets) {
        keyAt.push_back(static_cast<std::uint32_t>(keys.size()));
        const std::string_view name(names.data() + offset);
        const std::string folded = folders::foldedName(name);
        appendSortKey(keys, folded.empty() ? name : std::string_view(folded));
    }
    keyAt.push_back(static_cast<std::uint32_t>(keys.size()));
    // Each key ends where the next begins, less its '\0'.
    const auto key = [&](std::size_t i) {
        return std::string_view(keys.data() + keyAt[i], keyAt[i + 1] - keyAt[i] - 1);
    };

    // The keys of a big folder tend to share a start ("track 0..."): past
    // what all share, eight bytes as one number settle most comparisons
    // without leaving the array being sorted.
    std::size_t shared = offsets.empty() ? 0 : key(0).size();
    for (std::size_t i = 1; i < offsets.size() && shared > 0; ++i) {
        const std::string_view k = key(i);
        std::size_t same = 0;
        while (same < shared && same < k.size() && k[same] == key(0)[same])
            ++same;
        shared = same;
    }
    struct Entry {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    LargeVector<Entry> entries;
    entries.reserve(offsets.size());
    for (std::uint32_t i = 0; i < offsets.size(); ++i) {
        const std::string_view k = key(i);
        std::uint64_t prefix = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            const std::size_t at = shared + b;
            prefix = (prefix << 8) | (at < k.size() ? static_cast<unsigned char>(k[at]) : 0U);
        }
        entries.push_back({prefix, i});
    }
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        if (const int byKey = key(a.index).compare(key(b.index)); byKey != 0)
            return byKey < 0;
        return std::string_view(names.data() + offsets[a.index]) < std::string_view(names.data() + offsets[b.index]);
    });
    LargeVector<std::uint32_t> sorted;
    sorted.reserve(offsets.size());
    for (const Entry& entry : entries)
        sorted.push_back(offsets[entry.index]);
    offsets = std::move(sorted);
}

namespace {

using namespace folder_child;

// An entry whose stat() has not answered in this time is passed over: a
// new child goes on after it, so that one stalled entry hides no other.
constexpr int StatPatienceMs = 300;
// After this many entries passed over, the reading ends with what it has.
constexpr int MostPassedOver = 16;

// A child left behind on an entry that does not answer ends when the file
// system answers (its next write fails, as nobody reads it), or when the
// program ends; until then a thread waits to collect it.
void abandon(const Child& child)
{
    ::close(child.output);
    std::thread([child] { reap(child); }).detach();
}

} // namespace

std::shared_ptr<FolderRead> FolderRead::start(const std::string& folder)
{
    std::shared_ptr<FolderRead> read(new FolderRead);
    // The child is started from the collecting thread: the caller only
    // starts that thread.
    std::thread([read, folder] {
        const Child child = folder_child::start(folder, -1);
        if (child.started())
            read->collect(folder, child);
        else
            read->advance(ReadStage::Failed, nullptr);
    }).detach();
    return read;
}

FolderRead::~FolderRead() = default;

ReadStage FolderRead::waitFor(ReadStage stage, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    moved_.wait_until(lock, deadline, [&] { return stage_ == ReadStage::Failed || stage_ >= stage; });
    return stage_;
}

ReadStage FolderRead::stage() const
{
    std::lock_guard lock(mutex_);
    return stage_;
}

std::shared_ptr<const FolderListing> FolderRead::listing() const
{
    std::lock_guard lock(mutex_);
    return listing_;
}

void FolderRead::onProgress(std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

void FolderRead::advance(ReadStage stage, std::shared_ptr<const FolderListing> listing)
{
    std::lock_guard lock(mutex_);
    stage_ = stage;
    if (listing)
        listing_ = std::move(listing);
    moved_.notify_all();
    if (callback_)
        callback_();
}

void FolderRead::collect(const std::string& folder, folder_child::Child child)
{
    FolderListing found;
    found.complete = false;
    ReadStage reached = ReadStage::Waiting;
    const auto snapshot = [&] {
        auto listing = std::make_shared<FolderListing>();
        listing->folder = found.folder;
        listing->names = found.names;
        listing->subFolders = found.subFolders;
        listing->midiFiles = found.midiFiles;
        sortNaturally(listing->names, listing->subFolders);
        sortNaturally(listing->names, listing->midiFiles);
        listing->complete = false;
        return listing;
    };

    long looked = 0;     // entries of unknown kind looked at
    int passedOver = 0;  // of them, those that did not answer
    std::string pending; // a record not yet whole
    std::vector<char> chunk(1 << 18);
    bool finished = false;
    while (!finished) {
        if (reached == ReadStage::Known) {
            pollfd ready{child.output, POLLIN, 0};
            const int polled = ::poll(&ready, 1, StatPatienceMs);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled == 0) {
                // One entry's stat() does not answer: go on after it in a
                // new child, or end here if too many did not.
                abandon(child);
                child = {};
                pending.clear();
                if (++passedOver > MostPassedOver)
                    break;
                child = folder_child::start(folder, ++looked);
                if (!child.started())
                    break;
                continue;
            }
        }
        const ssize_t got = ::read(child.output, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t at = 0;
        while (at < pending.size() && !finished) {
            const char tag = pending[at];
            if (tag == KnownAll || tag == Looked || tag == Finished) {
                ++at;
                if (tag == Finished) {
                    finished = true;
                } else if (tag == Looked) {
                    ++looked;
                } else if (reached != ReadStage::Known) {
                    reached = ReadStage::Known;
                    advance(reached, snapshot());
                }
                continue;
            }
            const std::size_t end = pending.find('\0', at + 1);
            if (end == std::string::npos)
                break;
            const std::string_view name(pending.data() + at + 1, end - at - 1);
            if (tag == Opened) {
                if (reached == ReadStage::Waiting) {
                    found.folder.assign(name);
                    reached = ReadStage::Answered;
                    auto answered = std::make_shared<FolderListing>();
                    answered->folder = found.folder;
                    answered->complete = false;
                    advance(reached, std::move(answered));
                }
            } else {
                const auto offset = static_cast<std::uint32_t>(found.names.size());
                append(found.names, name);
                found.names.push_back('\0');
                (tag == SubFolder ? found.subFolders : found.midiFiles).push_back(offset);
            }
            at = end + 1;
        }
        pending.erase(0, at);
    }
    if (child.started()) {
        ::close(child.output);
        reap(child);
    }
    if (reached == ReadStage::Waiting) {
        advance(ReadStage::Failed, nullptr);
        return;
    }
    // Everything is in, or the child ended early (the folder went away
    // while it was read): either way nothing more will come.
    auto listing = std::make_shared<FolderListing>(std::move(found));
    listing->names.shrink_to_fit();
    sortNaturally(listing->names, listing->subFolders);
    sortNaturally(listing->names, listing->midiFiles);
    listing->complete = true;
    advance(ReadStage::Done, std::move(listing));
}

} // namespace quaverly
