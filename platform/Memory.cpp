#include "platform/Memory.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace platform {

void* AllocatePageBlock() {
#ifdef _WIN32
    // Windows places every allocation on a 64 KiB boundary.
    static_assert(PageBlockSize == 64 * 1024, "the allocation granularity of Windows");
    return VirtualAlloc(nullptr, PageBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    // Twice the size, then the parts before and after the aligned block go back.
    void* area = mmap(nullptr, 2 * PageBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + PageBlockSize - 1) & ~(std::uintptr_t{PageBlockSize} - 1);
    if (aligned > start)
        munmap(area, aligned - start);
    const std::uintptr_t after = aligned + PageBlockSize, end = start + 2 * PageBlockSize;
    if (end > after)
        munmap(reinterpret_cast<void*>(after), end - after);
    return reinterpret_cast<void*>(aligned);
#endif
}

void ReleasePageBlock(void* ABlock) {
#ifdef _WIN32
    VirtualFree(ABlock, 0, MEM_RELEASE);
#else
    munmap(ABlock, PageBlockSize);
#endif
}

} // namespace platform
