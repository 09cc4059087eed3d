/*
 * Keeps operations and owners in two tables of reusable slots and names each slot by a handle that
 * stops matching once the slot is freed. Start links an operation into its owner's list, which
 * lets CancelAll walk that owner's operations alone; Take matches a completion to its slot and, on
 * the last one, has Finish unlink and free it. An ended owner keeps its record until its count in
 * flight reaches zero, and the Finish that brings it there frees the record.
 */
#include "portmap/IdRingOperations.h"

#include <cassert>

namespace {

// The index takes the low half and the generation the high half: index 5 of generation 2 gives
// 0x200000005.
std::uint64_t Handle(std::uint32_t AIndex, std::uint32_t AGeneration) {
    return (std::uint64_t{AGeneration} << 32) | AIndex;
}
std::uint32_t IndexOf(std::uint64_t AHandle) {
    return static_cast<std::uint32_t>(AHandle);
}
std::uint32_t GenerationOf(std::uint64_t AHandle) {
    return static_cast<std::uint32_t>(AHandle >> 32);
}

} // namespace

// The pointer is good only until AddOwner grows FOwners.
TIdRingOperations::TOwnerRecord* TIdRingOperations::Find(TOwner AOwner) {
    const std::uint32_t index = IndexOf(AOwner);
    if (index >= FOwners.size())
        return nullptr;
    TOwnerRecord& record = FOwners[index];
    return record.Live && record.Generation == GenerationOf(AOwner) ? &record : nullptr;
}

const TIdRingOperations::TOwnerRecord* TIdRingOperations::Find(TOwner AOwner) const {
    return const_cast<TIdRingOperations*>(this)->Find(AOwner);
}

TIdRingOperations::TOwner TIdRingOperations::AddOwner(void* AContext) {
    std::uint32_t index;
    if (!FFreeOwners.empty()) {
        index = FFreeOwners.back();
        FFreeOwners.pop_back();
    } else {
        index = static_cast<std::uint32_t>(FOwners.size());
        FOwners.emplace_back();
    }
    // The generation is not reset: FreeOwner raised it, so handles of the record's last owner no
    // longer match.
    TOwnerRecord& record = FOwners[index];
    record.Live = true;
    record.Ended = false;
    record.InFlight = 0;
    record.First = None;
    record.Context = AContext;
    return Handle(index, record.Generation);
}

void TIdRingOperations::FreeOwner(std::uint32_t AIndex) {
    TOwnerRecord& record = FOwners[AIndex];
    record.Live = false;
    record.Context = nullptr;
    ++record.Generation;
    FFreeOwners.push_back(AIndex);
}

std::uint64_t TIdRingOperations::Start(TOwner AOwner, std::uint32_t ATag) {
    TOwnerRecord* owner = Find(AOwner);
    assert(owner != nullptr && !owner->Ended);
    std::uint32_t index;
    if (!FFreeOperations.empty()) {
        index = FFreeOperations.back();
        FFreeOperations.pop_back();
    } else {
        index = static_cast<std::uint32_t>(FOperations.size());
        FOperations.emplace_back();
    }
    // Taken only after emplace_back, which may move the whole table.
    TOperation& operation = FOperations[index];
    operation.Owner = IndexOf(AOwner);
    operation.Tag = ATag;
    operation.Previous = None;
    // The new operation goes to the head of the list: with A in it, starting B makes First B,
    // B.Next A and A.Previous B.
    operation.Next = owner->First;
    if (owner->First != None)
        FOperations[owner->First].Previous = index;
    owner->First = index;
    ++owner->InFlight;
    // A generation that makes the handle equal OwnUserData is skipped.
    if (Handle(index, operation.Generation) == OwnUserData)
        ++operation.Generation;
    return Handle(index, operation.Generation);
}

void TIdRingOperations::Finish(std::uint32_t AIndex, bool& AOwnerGone) {
    TOperation& operation = FOperations[AIndex];
    TOwnerRecord& owner = FOwners[operation.Owner];
    if (operation.Previous != None)
        FOperations[operation.Previous].Next = operation.Next;
    else
        owner.First = operation.Next;
    if (operation.Next != None)
        FOperations[operation.Next].Previous = operation.Previous;
    --owner.InFlight;
    AOwnerGone = owner.Ended && owner.InFlight == 0;
    // FreeOwner needs operation.Owner, so the slot's own fields are cleared after it.
    if (AOwnerGone)
        FreeOwner(operation.Owner);
    operation.Owner = None;
    ++operation.Generation;
    FFreeOperations.push_back(AIndex);
}

void TIdRingOperations::Abandon(std::uint64_t AUserData) {
    const std::uint32_t index = IndexOf(AUserData);
    // A handle whose operation has already finished changes nothing.
    if (index >= FOperations.size() || FOperations[index].Owner == None ||
        FOperations[index].Generation != GenerationOf(AUserData))
        return;
    bool gone;
    Finish(index, gone);
}

unsigned TIdRingOperations::InFlight(TOwner AOwner) const {
    const TOwnerRecord* owner = Find(AOwner);
    return owner != nullptr ? owner->InFlight : 0;
}

int TIdRingOperations::CancelAll(TOwner AOwner, platform::TRing& ARing) {
    const TOwnerRecord* owner = Find(AOwner);
    if (owner == nullptr)
        return 0;
    // The cancels take no slot in the table, so the list does not change during the walk. On an
    // error, those already queued stay queued.
    for (std::uint32_t index = owner->First; index != None; index = FOperations[index].Next) {
        int error = 0;
        io_uring_sqe* entry = ARing.Entry(error);
        if (entry == nullptr)
            return error;
        entry->opcode = IORING_OP_ASYNC_CANCEL;
        entry->fd = -1;
        // The operation to cancel is named by the user_data that Start returned for it.
        entry->addr = Handle(index, FOperations[index].Generation);
        entry->user_data = OwnUserData;
    }
    return 0;
}

bool TIdRingOperations::End(TOwner AOwner, platform::TRing& ARing, int& AError) {
    AError = 0;
    TOwnerRecord* owner = Find(AOwner);
    if (owner == nullptr)
        return true;
    if (owner->InFlight == 0) {
        FreeOwner(IndexOf(AOwner));
        return true;
    }
    // A repeated End queues no second round of cancels. Ended is set first, so completions are
    // dropped even when CancelAll fails.
    if (!owner->Ended) {
        owner->Ended = true;
        AError = CancelAll(AOwner, ARing);
    }
    return false;
}

TIdRingOperations::TTaken TIdRingOperations::Take(const io_uring_cqe& ACompletion) {
    TTaken taken;
    taken.Result = ACompletion.res;
    taken.Flags = ACompletion.flags;
    taken.Final = (ACompletion.flags & IORING_CQE_F_MORE) == 0;
    if (ACompletion.user_data == OwnUserData)
        return taken;
    const std::uint32_t index = IndexOf(ACompletion.user_data);
    if (index >= FOperations.size())
        return taken;
    const TOperation& operation = FOperations[index];
    if (operation.Owner == None || operation.Generation != GenerationOf(ACompletion.user_data))
        return taken;

    TOwnerRecord& owner = FOwners[operation.Owner];
    // Read before Finish, which may free the record and clear its context.
    void* context = owner.Context;
    const bool ended = owner.Ended;
    taken.Tag = operation.Tag;
    bool gone = false;
    if (taken.Final)
        Finish(index, gone);
    // An ended owner with two operations in flight gets ocDropped for the first to finish and
    // ocDrained for the second.
    if (!ended) {
        taken.Outcome = ocDelivered;
        taken.Context = context;
    } else if (gone) {
        taken.Outcome = ocDrained;
        taken.Context = context;
    }
    return taken;
}
