#pragma once
// Linux only. One loop's table of the operations it has in flight on its
// ring, so that each completion finds its way back to its owner (a relay, an
// acceptor), and an owner that has ended neither gets completions nor loses
// track of what the kernel still holds of it.
//
// An operation's user_data is its slot in the table and the slot's
// generation: a slot is used again only after its operation's last
// completion, with the next generation, so a completion that names an older
// one is recognised and dropped. An owner that ends (End) asks the kernel to
// cancel what it has in flight; the completions that still come back are
// dropped, and the last of them is reported as ocDrained, with the owner's
// context, since only then may the owner's buffers go: until the kernel
// completes an operation it may still write into them or send from them.
//
// Loop thread only, like its ring.

#ifdef __linux__

#include "platform/Ring.h"

#include <cstdint>
#include <vector>

class TIdRingOperations {
public:
    // The user_data of the entries the table queues itself (the cancels):
    // their completions are always dropped.
    static constexpr std::uint64_t OwnUserData = ~std::uint64_t{0};

    // An owner's handle: its record's index and generation.
    using TOwner = std::uint64_t;

    enum TOutcome {
        ocDelivered, // for a live owner: act on it
        ocDropped,   // stale, the table's own, or for an ended owner that still has some in flight
        ocDrained,   // the last completion of an ended owner: its context may now be freed
    };
    struct TTaken {
        TOutcome Outcome = ocDropped;
        void* Context = nullptr; // the owner's, when ocDelivered or ocDrained
        std::uint32_t Tag = 0;   // what the owner said the operation was, when ocDelivered
        std::int32_t Result = 0; // the completion's res
        std::uint32_t Flags = 0; // the completion's flags
        bool Final = true;       // false while a multishot operation stays in flight
    };

    // A new owner with AContext handed back with its completions.
    TOwner AddOwner(void* AContext);
    // The user_data for an operation of AOwner (which must not have ended),
    // counted in flight until its last completion is taken. ATag is handed
    // back with each of its completions.
    std::uint64_t Start(TOwner AOwner, std::uint32_t ATag);
    // Forgets an operation whose entry never reached the kernel (its
    // submission failed before the kernel took it).
    void Abandon(std::uint64_t AUserData);
    // Operations of AOwner still in flight; 0 for an owner that is gone.
    unsigned InFlight(TOwner AOwner) const;

    // Queues an ASYNC_CANCEL by user_data for each operation of AOwner in
    // flight; their completions come back as usual (mostly -ECANCELED).
    // 0, or the negative errno of the ring when it took no more entries.
    int CancelAll(TOwner AOwner, platform::TRing& ARing);
    // Ends AOwner: cancels what it has in flight and drops every completion
    // of it from now on. True when nothing was in flight, the owner is gone
    // and its context may be freed at once; otherwise the last completion is
    // taken as ocDrained. AError as for CancelAll; when it is set the owner
    // has ended all the same, and a CancelAll after the completions were
    // reaped asks again for what the ring had no room to cancel.
    bool End(TOwner AOwner, platform::TRing& ARing, int& AError);

    // Finds the owner of ACompletion.
    TTaken Take(const io_uring_cqe& ACompletion);

    // Owners not yet gone (live, or ended with operations in flight).
    std::size_t Owners() const { return FOwners.size() - FFreeOwners.size(); }

private:
    static constexpr std::uint32_t None = ~std::uint32_t{0};
    struct TOperation {
        std::uint32_t Generation = 0;
        std::uint32_t Owner = None; // None while the slot is free
        std::uint32_t Tag = 0;
        std::uint32_t Previous = None; // the owner's other operations
        std::uint32_t Next = None;
    };
    struct TOwnerRecord {
        std::uint32_t Generation = 0;
        bool Live = false;
        bool Ended = false;
        unsigned InFlight = 0;
        std::uint32_t First = None; // its operations in flight
        void* Context = nullptr;
    };

    TOwnerRecord* Find(TOwner AOwner);
    const TOwnerRecord* Find(TOwner AOwner) const;
    // Unlinks and frees an operation's slot; the owner's record when it
    // ended and that was its last.
    void Finish(std::uint32_t AIndex, bool& AOwnerGone);
    void FreeOwner(std::uint32_t AIndex);

    std::vector<TOperation> FOperations;
    std::vector<std::uint32_t> FFreeOperations;
    std::vector<TOwnerRecord> FOwners;
    std::vector<std::uint32_t> FFreeOwners;
};

#endif
