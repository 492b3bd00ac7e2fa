// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quaverly {

// Allocates blocks of a megabyte or more straight from the system, so that
// they go straight back to it when freed: a big folder's listing leaves
// nothing behind in the heap once the lists leave the folder.
template <class T>
struct SystemAllocator {
    using value_type = T;
    SystemAllocator() = default;
    template <class U>
    SystemAllocator(const SystemAllocator<U>&) noexcept {}
    T* allocate(std::size_t count);
    void deallocate(T* block, std::size_t count) noexcept;
    template <class U>
    bool operator==(const SystemAllocator<U>&) const noexcept { return true; }
};

void* allocateLarge(std::size_t bytes);
void freeLarge(void* block, std::size_t bytes) noexcept;

template <class T>
T* SystemAllocator<T>::allocate(std::size_t count)
{
    return static_cast<T*>(allocateLarge(count * sizeof(T)));
}

template <class T>
void SystemAllocator<T>::deallocate(T* block, std::size_t count) noexcept
{
    freeLarge(block, count * sizeof(T));
}

template <class T>
using LargeVector = std::vector<T, SystemAllocator<T>>;

// What one reading of a folder found: its sub-folders (links to folders
// among them) and its MIDI files, each in natural order. Hidden (dot) names
// are left out. The names are packed in one block, so a folder of a million
// files costs little more than its names.
struct FolderListing {
    // The folder as the reading found it, symbolic links resolved.
    std::string folder;
    // Every name, each followed by a '\0'.
    LargeVector<char> names;
    // Offsets into names.
    LargeVector<std::uint32_t> subFolders;
    LargeVector<std::uint32_t> midiFiles;
    // False while the reading goes on: entries whose kind only a slow stat()
    // tells are missing until it answers.
    bool complete = true;

    std::string_view name(std::uint32_t offset) const { return std::string_view(names.data() + offset); }
};

// Sorts offsets into names in natural order: letters without case, digit
// runs in number order ("track2" before "track10"), names equal in that
// order by their bytes.
void sortNaturally(const LargeVector<char>& names, LargeVector<std::uint32_t>& offsets);

} // namespace quaverly
