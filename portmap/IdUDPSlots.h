#pragma once
// What the exchanges and the sessions of one receiving thread have in common:
// forwarding sockets in slots, each watched by the thread's poller under a key
// of its own, kept in a list in the order they were placed, and the answers
// taken from them, relayed from each binding in as few calls as the system
// allows. TData is what an exchange or a session keeps besides. Used only by
// the thread that owns the poller.

#include "platform/SocketPoller.h"
#include "portmap/IdGlobal.h"
#include "portmap/IdTrafficCounters.h"

#include <cstdint>
#include <vector>

template <class TData>
class TIdUDPSlots {
public:
    static constexpr std::uint32_t None = ~std::uint32_t{0};
    // Answers taken and not yet relayed, at most.
    static constexpr std::size_t AnswerBatch = 16;

    struct TSlot : TData {
        platform::TSocket Socket = platform::InvalidSocket;
        TIdSocketHandle* Binding = nullptr;
        platform::TSocketAddress Peer;
        std::size_t AnswerSize = 0;
        std::uint32_t Generation = 0;
        std::uint32_t Prev = None;
        std::uint32_t Next = None;
    };

    TIdUDPSlots(platform::TSocketPoller& APoller, TIdTrafficCounters& ATraffic)
        : FPoller(APoller), FTraffic(ATraffic), FAnswers(AnswerBatch), FOutgoing(AnswerBatch), FFrom(AnswerBatch) {}
    TIdUDPSlots(const TIdUDPSlots&) = delete;
    TIdUDPSlots& operator=(const TIdUDPSlots&) = delete;

    // Puts AForwarder, a datagram socket connected to the mapped host, into a
    // free slot at the end of the list, watched by the poller, to send what
    // it receives from ABinding to APeer. Returns the slot, or None when the
    // socket cannot be watched (it is closed then, and AError says why).
    std::uint32_t Place(platform::TSocket AForwarder, TIdSocketHandle& ABinding, const platform::TSocketAddress& APeer,
                        std::size_t AAnswerSize, int& AError) {
        std::uint32_t index;
        if (!FFree.empty()) {
            index = FFree.back();
            FFree.pop_back();
        } else {
            index = static_cast<std::uint32_t>(FSlots.size());
            FSlots.emplace_back();
        }
        TSlot& slot = FSlots[index];
        // Generation 0 is never used, so no key equals a small key of the
        // thread's own (its binding) or the poller's wake-up key.
        slot.Generation = slot.Generation >= 0xFFFFFFFEu ? 1 : slot.Generation + 1;
        if ((AError = FPoller.Add(AForwarder, KeyOf(index, slot.Generation))) != 0) {
            platform::CloseSocket(AForwarder);
            FFree.push_back(index);
            return None;
        }
        slot.Socket = AForwarder;
        slot.Binding = &ABinding;
        slot.Peer = APeer;
        slot.AnswerSize = AAnswerSize;
        Append(index);
        ++FCount;
        return index;
    }

    // The slot AKey names, or None when it has ended since the poller
    // reported it.
    std::uint32_t Find(std::uint64_t AKey) const {
        const auto index = static_cast<std::uint32_t>(AKey);
        if (index >= FSlots.size())
            return None;
        const TSlot& slot = FSlots[index];
        if (slot.Socket == platform::InvalidSocket || slot.Generation != static_cast<std::uint32_t>(AKey >> 32))
            return None;
        return index;
    }

    // Receives one datagram of ASlot's socket into the next answer's buffer;
    // returns as platform::ReceiveFrom. One per wake-up: the wait reports the
    // socket again while more are queued, and a second read only to hear that
    // none is left would cost a call per answer.
    long Receive(const TSlot& ASlot, std::size_t& ALength, int& AError) {
        TIdBytes& answer = FAnswers[FPending];
        if (answer.size() < ASlot.AnswerSize)
            answer.resize(ASlot.AnswerSize);
        platform::TSocketAddress from;
        return platform::ReceiveFrom(ASlot.Socket, answer.data(), ASlot.AnswerSize, from, ALength, AError);
    }

    // The datagram Receive took, ALength bytes, goes to ASlot's peer with the
    // next Flush, or at once when the store is full.
    void Queue(const TSlot& ASlot, std::size_t ALength) {
        TIdBytes& answer = FAnswers[FPending];
        FOutgoing[FPending] = platform::TDatagram{answer.data(), answer.size(), ALength, ASlot.Peer};
        FFrom[FPending] = ASlot.Binding->Handle();
        ++FPending;
        FTraffic.Add(ctAnswers, 1);
        FTraffic.Add(ctBytesOut, ALength);
        if (FPending == AnswerBatch)
            Flush();
    }

    // Relays the answers queued since the last call, those of one binding in
    // one call, and closes the sockets of the slots freed to close later.
    void Flush() {
        for (std::size_t first = 0; first < FPending;) {
            std::size_t end = first + 1;
            while (end < FPending && FFrom[end] == FFrom[first])
                ++end;
            platform::SendManyTo(FFrom[first], &FOutgoing[first],
                                 static_cast<int>(end - first)); // a failure loses the answer
            first = end;
        }
        FPending = 0;
        for (const platform::TSocket socket : FClosing)
            FPoller.CloseWatched(socket);
        FClosing.clear();
    }

    // Ends the slot: its socket is closed now, or with ACloseLater by the
    // next Flush, after its answer has gone rather than on the answer's way.
    void Free(std::uint32_t AIndex, bool ACloseLater = false) {
        TSlot& slot = FSlots[AIndex];
        if (ACloseLater)
            FClosing.push_back(slot.Socket);
        else
            FPoller.CloseWatched(slot.Socket);
        slot.Socket = platform::InvalidSocket;
        slot.Binding = nullptr;
        Unlink(AIndex);
        FFree.push_back(AIndex);
        --FCount;
    }

    void Unlink(std::uint32_t AIndex) {
        TSlot& slot = FSlots[AIndex];
        if (slot.Prev != None)
            FSlots[slot.Prev].Next = slot.Next;
        else
            FFirst = slot.Next;
        if (slot.Next != None)
            FSlots[slot.Next].Prev = slot.Prev;
        else
            FLast = slot.Prev;
        slot.Prev = slot.Next = None;
    }

    void Append(std::uint32_t AIndex) {
        TSlot& slot = FSlots[AIndex];
        slot.Prev = FLast;
        slot.Next = None;
        if (FLast != None)
            FSlots[FLast].Next = AIndex;
        else
            FFirst = AIndex;
        FLast = AIndex;
    }

    TSlot& operator[](std::uint32_t AIndex) { return FSlots[AIndex]; }
    // The first slot of the list, or None.
    std::uint32_t First() const { return FFirst; }
    std::size_t Count() const { return FCount; }

private:
    static std::uint64_t KeyOf(std::uint32_t AIndex, std::uint32_t AGeneration) {
        return (std::uint64_t{AGeneration} << 32) | AIndex;
    }

    platform::TSocketPoller& FPoller;
    TIdTrafficCounters& FTraffic;
    std::vector<TSlot> FSlots;
    std::vector<std::uint32_t> FFree;
    std::uint32_t FFirst = None;
    std::uint32_t FLast = None;
    std::size_t FCount = 0;
    // Answers taken and not yet relayed: FAnswers[i] is FOutgoing[i]'s
    // buffer, sent from the binding socket FFrom[i].
    std::vector<TIdBytes> FAnswers;
    std::vector<platform::TDatagram> FOutgoing;
    std::vector<platform::TSocket> FFrom;
    std::size_t FPending = 0;
    std::vector<platform::TSocket> FClosing;
};
