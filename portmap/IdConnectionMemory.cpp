#include "portmap/IdConnectionMemory.h"

#include "platform/Memory.h"

#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_LEAK_CHECK 1
#endif
#endif
#ifdef TARNWICK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// A block holds slots of one size. Aligned to its size, so a slot's block is
// found from the slot's address.
constexpr std::size_t BlockSize = platform::PageBlockSize;
constexpr std::size_t Granule = 64;
// Larger objects come from the general heap: none of a connection is.
constexpr std::size_t LargestSlot = 8 * 1024;

// The size class of an object of ASize bytes (1 to LargestSlot): its slots
// are this many granules long.
constexpr std::size_t Granules(std::size_t ASize) { return (ASize + Granule - 1) / Granule; }

struct TSizeClass;

struct TBlock {
    TSizeClass* Class;
    TBlock* Previous = nullptr; // in the class's blocks with room
    TBlock* Next = nullptr;
    bool HasRoom = false;       // in that list
    void* Released = nullptr;   // slots given back, each holding the next
    std::size_t Fresh = 0;      // slots never used start at this index
    std::size_t Live = 0;
};

// The leak checker looks for pointers in the general heap and the program's
// own data, not in page blocks: what a connection still ending at the
// process's exit points to would otherwise be reported as lost.
void ShowToLeakCheck([[maybe_unused]] void* ABlock) {
#ifdef TARNWICK_LEAK_CHECK
    __lsan_register_root_region(ABlock, BlockSize);
#endif
}

void HideFromLeakCheck([[maybe_unused]] void* ABlock) {
#ifdef TARNWICK_LEAK_CHECK
    __lsan_unregister_root_region(ABlock, BlockSize);
#endif
}

constexpr std::size_t HeaderSize = (sizeof(TBlock) + Granule - 1) / Granule * Granule;

struct TSizeClass {
    std::size_t Slot = 0;
    std::size_t Capacity = 0;
    TBlock* WithRoom = nullptr;
    TBlock* Empty = nullptr; // one block kept for the next connection
};

class THeap {
public:
    void* Allocate(std::size_t ASize) {
        const std::size_t index = Granules(ASize);
        std::lock_guard lock(FLock);
        TSizeClass& sizeClass = FClasses[index - 1];
        if (sizeClass.Slot == 0) {
            sizeClass.Slot = index * Granule;
            sizeClass.Capacity = (BlockSize - HeaderSize) / sizeClass.Slot;
        }
        TBlock* block = sizeClass.WithRoom;
        if (!block) {
            void* pages = platform::AllocatePageBlock();
            if (!pages)
                throw std::bad_alloc();
            ++FBlocks;
            ShowToLeakCheck(pages);
            block = new (pages) TBlock{&sizeClass};
            Link(*block);
        }
        if (block == sizeClass.Empty)
            sizeClass.Empty = nullptr;
        void* slot;
        if (block->Released) {
            slot = block->Released;
            block->Released = *static_cast<void**>(slot);
        } else {
            slot = reinterpret_cast<char*>(block) + HeaderSize + block->Fresh++ * sizeClass.Slot;
        }
        ++block->Live;
        if (!block->Released && block->Fresh == sizeClass.Capacity)
            Unlink(*block);
        return slot;
    }

    void Release(void* APointer) noexcept {
        auto* block = reinterpret_cast<TBlock*>(reinterpret_cast<std::uintptr_t>(APointer) & ~(BlockSize - 1));
        std::lock_guard lock(FLock);
        TSizeClass& sizeClass = *block->Class;
        *static_cast<void**>(APointer) = block->Released;
        block->Released = APointer;
        if (!block->HasRoom)
            Link(*block);
        if (--block->Live > 0)
            return;
        // One empty block per size is kept, so a lone connection coming and
        // going does not take and give back a block each time.
        if (!sizeClass.Empty) {
            sizeClass.Empty = block;
            return;
        }
        Unlink(*block);
        block->~TBlock();
        HideFromLeakCheck(block);
        platform::ReleasePageBlock(block);
        --FBlocks;
    }

    std::size_t Blocks() {
        std::lock_guard lock(FLock);
        return FBlocks;
    }

private:
    // Blocks with room are taken newest first: a burst's blocks fill up
    // again before older, emptier ones, which then can empty out.
    static void Link(TBlock& ABlock) {
        TSizeClass& sizeClass = *ABlock.Class;
        ABlock.Previous = nullptr;
        ABlock.Next = sizeClass.WithRoom;
        if (sizeClass.WithRoom)
            sizeClass.WithRoom->Previous = &ABlock;
        sizeClass.WithRoom = &ABlock;
        ABlock.HasRoom = true;
    }
    static void Unlink(TBlock& ABlock) {
        if (ABlock.Previous)
            ABlock.Previous->Next = ABlock.Next;
        else
            ABlock.Class->WithRoom = ABlock.Next;
        if (ABlock.Next)
            ABlock.Next->Previous = ABlock.Previous;
        ABlock.Previous = ABlock.Next = nullptr;
        ABlock.HasRoom = false;
    }

    std::mutex FLock;
    TSizeClass FClasses[LargestSlot / Granule]; // guarded by FLock
    std::size_t FBlocks = 0;                    // guarded by FLock
};

THeap& Heap() {
    // Never destroyed: a connection may still end while the process exits.
    static THeap* heap = new THeap();
    return *heap;
}

// Slots a loop thread was given back, per size, for its next connections,
// each holding the next: enough for the bursts in which a loop's connections
// start and end, little enough to hold back no more than a block's worth.
constexpr std::size_t KeptBytes = BlockSize;

struct TKeptSlots {
    std::size_t Bytes = 0;
    void* Sizes[LargestSlot / Granule] = {};
};

// Null on every thread but the loops'.
thread_local TKeptSlots* Kept = nullptr;

} // namespace

void* TIdConnectionMemory::Allocate(std::size_t ASize) {
    if (ASize == 0 || ASize > LargestSlot)
        return ::operator new(ASize);
    if (TKeptSlots* kept = Kept) {
        const std::size_t index = Granules(ASize);
        if (void* slot = kept->Sizes[index - 1]) {
            kept->Sizes[index - 1] = *static_cast<void**>(slot);
            kept->Bytes -= index * Granule;
            return slot;
        }
    }
    return Heap().Allocate(ASize);
}

void TIdConnectionMemory::Release(void* APointer, std::size_t ASize) noexcept {
    if (!APointer)
        return;
    if (ASize == 0 || ASize > LargestSlot) {
        ::operator delete(APointer);
        return;
    }
    if (TKeptSlots* kept = Kept) {
        const std::size_t index = Granules(ASize);
        if (kept->Bytes + index * Granule <= KeptBytes) {
            *static_cast<void**>(APointer) = kept->Sizes[index - 1];
            kept->Sizes[index - 1] = APointer;
            kept->Bytes += index * Granule;
            return;
        }
    }
    Heap().Release(APointer);
}

void TIdConnectionMemory::KeepSlotsOnThisThread() {
    if (!Kept)
        Kept = new TKeptSlots();
}

void TIdConnectionMemory::ReleaseKeptSlots() noexcept {
    if (!Kept || Kept->Bytes == 0)
        return;
    for (void*& slot : Kept->Sizes) {
        while (slot) {
            void* next = *static_cast<void**>(slot);
            Heap().Release(slot);
            slot = next;
        }
    }
    Kept->Bytes = 0;
}

void TIdConnectionMemory::StopKeepingSlots() noexcept {
    ReleaseKeptSlots();
    delete Kept;
    Kept = nullptr;
}

std::size_t TIdConnectionMemory::Blocks() {
    return Heap().Blocks();
}
