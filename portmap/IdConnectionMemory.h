#pragma once
// Memory for the objects that live exactly as long as one connection: its
// context, its relay, its outbound client. They come from blocks of their
// own, apart from the process's general heap, and a block goes back to the
// system as soon as the last connection in it has ended (but for the few
// slots a loop keeps for its next connections).
//
// Why: in the general heap these objects lie between small records that
// outlive every connection (the event library keeps one per descriptor it
// has ever watched at once, for reuse). After a burst of thousands of
// connections the heap then cannot give back the pages they shared, and the
// process stays at its peak size. Kept apart, the lasting records end up
// side by side and the connections' memory comes back.

#include <cstddef>
#include <new>

class TIdConnectionMemory {
public:
    // Any thread. Raises std::bad_alloc when the system has no memory.
    static void* Allocate(std::size_t ASize);
    // Any thread; ASize as given to Allocate.
    static void Release(void* APointer, std::size_t ASize) noexcept;
    // Blocks held from the system now. Any thread.
    static std::size_t Blocks();

    // The calling thread (an event loop's, where connections start and end
    // one after another) keeps slots it was given back for its next
    // connections, a block's worth at most, and takes them without the
    // heap's lock. Off on every other thread.
    static void KeepSlotsOnThisThread();
    // The calling thread gives the slots it keeps back to the heap, so blocks
    // they held can go back to the system, when a burst of its loop has
    // ended.
    static void ReleaseKeptSlots() noexcept;
    // The loop ends: what it kept goes back, and it keeps no more.
    static void StopKeepingSlots() noexcept;
};

// Gives the objects of a class (and of the classes derived from it) their
// memory from TIdConnectionMemory.
class TIdConnectionObject {
public:
    static void* operator new(std::size_t ASize) { return TIdConnectionMemory::Allocate(ASize); }
    static void operator delete(void* APointer, std::size_t ASize) noexcept {
        TIdConnectionMemory::Release(APointer, ASize);
    }
};

// For std::allocate_shared: the object and its count in one piece of
// connection memory.
template <class T>
class TIdConnectionAllocator {
public:
    using value_type = T;
    TIdConnectionAllocator() = default;
    template <class U>
    TIdConnectionAllocator(const TIdConnectionAllocator<U>&) noexcept {}
    T* allocate(std::size_t ACount) { return static_cast<T*>(TIdConnectionMemory::Allocate(ACount * sizeof(T))); }
    void deallocate(T* APointer, std::size_t ACount) noexcept {
        TIdConnectionMemory::Release(APointer, ACount * sizeof(T));
    }
    template <class U>
    bool operator==(const TIdConnectionAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const TIdConnectionAllocator<U>&) const noexcept {
        return false;
    }
};
