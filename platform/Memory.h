#pragma once
// Blocks of memory straight from the system, for allocators of their own.

#include <cstddef>

namespace platform {

// The size of a page block, and its alignment.
constexpr std::size_t PageBlockSize = 64 * 1024;

// A block of PageBlockSize bytes aligned to PageBlockSize, or null when the
// system has no memory. Any thread.
void* AllocatePageBlock();
// Gives a block back to the system. Any thread.
void ReleasePageBlock(void* ABlock);

} // namespace platform
