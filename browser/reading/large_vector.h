// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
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

} // namespace quaverly
