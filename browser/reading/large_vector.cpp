// SPDX-License-Identifier: MIT
#include "browser/reading/large_vector.h"

#include <new>

#include <sys/mman.h>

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
    // The size alone tells where the block came from, so bytes must be the count given to
    // allocateLarge(): 1048576 was mapped, 1048575 came from operator new, and neither release
    // fits the other.
    if (bytes < LargeBlock)
        ::operator delete(block);
    else
        ::munmap(block, bytes);
}

} // namespace quaverly
