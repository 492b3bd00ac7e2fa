// SPDX-License-Identifier: MIT
#include "browser/reading/natural_sort.h"

#include "browser/reading/folder_names.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace quaverly {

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

} // namespace quaverly
