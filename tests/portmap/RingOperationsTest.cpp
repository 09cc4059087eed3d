// A loop's table of operations in flight: completions made up by hand for
// what only the table decides, and a real ring (skipped where there is none)
// for the cancels.
#include "portmap/IdRingOperations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using TOutcome = TIdRingOperations::TOutcome;

namespace {

io_uring_cqe Completion(std::uint64_t AUserData, std::int32_t AResult = 0, std::uint32_t AFlags = 0) {
    io_uring_cqe completion{};
    completion.user_data = AUserData;
    completion.res = AResult;
    completion.flags = AFlags;
    return completion;
}

int OwnerA, OwnerB; // their addresses are the owners' contexts

} // namespace

TEST(RingOperations, ACompletionReachesItsOwnerWithItsTagOnce) {
    TIdRingOperations table;
    const auto a = table.AddOwner(&OwnerA);
    const auto b = table.AddOwner(&OwnerB);
    // Both operations are in flight together, so their user data must differ: it is the one thing
    // a completion carries back to tell them apart.
    const std::uint64_t receive = table.Start(a, 1);
    const std::uint64_t send = table.Start(b, 2);
    EXPECT_NE(receive, send);
    EXPECT_EQ(table.InFlight(a), 1u);

    // The later operation completes first, so delivery cannot lean on the order of starting. The
    // tag given to Start and the kernel's result, here 2 and 42, come back unchanged.
    const auto taken = table.Take(Completion(send, 42));
    EXPECT_EQ(taken.Outcome, TIdRingOperations::ocDelivered);
    EXPECT_EQ(taken.Context, &OwnerB);
    EXPECT_EQ(taken.Tag, 2u);
    EXPECT_EQ(taken.Result, 42);
    EXPECT_TRUE(taken.Final);
    EXPECT_EQ(table.InFlight(b), 0u);
    EXPECT_EQ(table.InFlight(a), 1u);
    // The same completion again is stale: its slot has moved on.
    EXPECT_EQ(table.Take(Completion(send, 42)).Outcome, TIdRingOperations::ocDropped);
}

TEST(RingOperations, AStaleCompletionIsDroppedByGenerationWhenItsSlotServesAnother) {
    TIdRingOperations table;
    const auto a = table.AddOwner(&OwnerA);
    const std::uint64_t old = table.Start(a, 1);
    EXPECT_EQ(table.Take(Completion(old)).Outcome, TIdRingOperations::ocDelivered);

    const auto b = table.AddOwner(&OwnerB);
    const std::uint64_t reused = table.Start(b, 1);
    // The low 32 bits of the user data are the slot and the high 32 bits its generation. The
    // truncated values are equal because the freed slot was handed out again, while the whole
    // values differ.
    EXPECT_EQ(static_cast<std::uint32_t>(reused), static_cast<std::uint32_t>(old))
        << "the slot is used again";
    EXPECT_NE(reused, old);

    // The slot is busy again, this time for the other owner. Only the older generation keeps Take
    // from giving the completion to that owner, and the count of 1 shows that its operation was
    // not ended either.
    EXPECT_EQ(table.Take(Completion(old)).Outcome, TIdRingOperations::ocDropped);
    EXPECT_EQ(table.InFlight(b), 1u);
    const auto taken = table.Take(Completion(reused));
    EXPECT_EQ(taken.Outcome, TIdRingOperations::ocDelivered);
    EXPECT_EQ(taken.Context, &OwnerB);
}

TEST(RingOperations, CompletionsNoOperationOwnsAreDropped) {
    TIdRingOperations table;
    const auto a = table.AddOwner(&OwnerA);
    const std::uint64_t live = table.Start(a, 1);
    struct TCase {
        const char* Name;
        std::uint64_t UserData;
    };
    const TCase cases[] = {
        {"the table's own cancel", TIdRingOperations::OwnUserData},
        {"a slot never used", 5},
        {"a live slot with another generation", live + (std::uint64_t{1} << 32)},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        EXPECT_EQ(table.Take(Completion(test.UserData)).Outcome, TIdRingOperations::ocDropped);
    }
    EXPECT_EQ(table.InFlight(a), 1u);
}

TEST(RingOperations, AMultishotOperationStaysInFlightUntilItsLastCompletion) {
    TIdRingOperations table;
    const auto a = table.AddOwner(&OwnerA);
    const std::uint64_t accept = table.Start(a, 3);
    for (int i = 0; i < 3; ++i) {
        // IORING_CQE_F_MORE announces further completions for the same submission, so the slot and
        // its generation have to stay valid: one user data value is taken three times, with
        // results 10, 11 and 12.
        const auto taken = table.Take(Completion(accept, 10 + i, IORING_CQE_F_MORE));
        EXPECT_EQ(taken.Outcome, TIdRingOperations::ocDelivered);
        EXPECT_FALSE(taken.Final);
        EXPECT_EQ(table.InFlight(a), 1u);
    }
    // Without the flag a completion is the last one, whatever its result. An error is still
    // delivered, since the owner has to learn that its operation ended.
    const auto last = table.Take(Completion(accept, -ECANCELED));
    EXPECT_EQ(last.Outcome, TIdRingOperations::ocDelivered);
    EXPECT_TRUE(last.Final);
    EXPECT_EQ(table.InFlight(a), 0u);
}

TEST(RingOperations, AnEndedOwnerGetsNothingAndItsLastCompletionDrainsIt) {
    TIdRingOperations table;
    platform::TRing closed; // no ring: the cancels cannot be queued, the owner ends all the same
    const auto a = table.AddOwner(&OwnerA);
    const std::uint64_t first = table.Start(a, 1);
    const std::uint64_t second = table.Start(a, 2);
    int error = 0;
    // False means that the owner is not gone yet: its record stays until the kernel has given back
    // both operations.
    EXPECT_FALSE(table.End(a, closed, error));
    EXPECT_EQ(error, -EBADF);
    EXPECT_EQ(table.InFlight(a), 2u);

    // An ended owner hears nothing of a completion that is not its last, yet the completion is
    // still counted: the number in flight falls from 2 to 1.
    EXPECT_EQ(table.Take(Completion(second, -ECANCELED)).Outcome, TIdRingOperations::ocDropped);
    EXPECT_EQ(table.InFlight(a), 1u);
    // The last completion reports ocDrained even though its result, 7, is a success. The context
    // is handed over once more, because from here on the kernel holds no operation of this owner.
    const auto last = table.Take(Completion(first, 7));
    EXPECT_EQ(last.Outcome, TIdRingOperations::ocDrained);
    EXPECT_EQ(last.Context, &OwnerA);
    EXPECT_EQ(table.Owners(), 0u);
    EXPECT_EQ(table.InFlight(a), 0u);
}

TEST(RingOperations, AnOwnerWithNothingInFlightEndsAtOnce) {
    TIdRingOperations table;
    platform::TRing closed;
    const auto a = table.AddOwner(&OwnerA);
    // Abandon takes the started operation back. Without it End would return false and the owner
    // would wait for a completion that never comes.
    table.Abandon(table.Start(a, 1)); // its entry never reached the kernel
    int error = 0;
    EXPECT_TRUE(table.End(a, closed, error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(table.Owners(), 0u);
    // Its handle names nobody now, even when its record serves a new owner.
    const auto b = table.AddOwner(&OwnerB);
    // The handles must differ although a record may be shared, or a leftover handle would read the
    // new owner's count of 1 in place of 0.
    EXPECT_NE(a, b);
    table.Start(b, 1);
    EXPECT_EQ(table.InFlight(a), 0u);
    EXPECT_EQ(table.InFlight(b), 1u);
}

namespace {

// Puts the table to work with a real ring, once per setup. A receive on a socket pair stays
// pending until the other end sends, so a test decides which operations are still there to be
// cancelled.
class RingOperationsOnARing : public testing::TestWithParam<platform::TRing::TSetup> {
protected:
    void SetUp() override {
        std::string reason;
        // The skip leaves SetUp before a pair is opened, but TearDown runs even then and relies on
        // the -1 entries.
        if (!FRing.Open(64, reason, GetParam()))
            GTEST_SKIP() << "no usable io_uring: " << reason;
        for (auto& pair : FPairs)
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    }
    void TearDown() override {
        for (auto& pair : FPairs)
            for (const int end : pair)
                if (end >= 0)
                    ::close(end);
    }

    // A receive on the first end of pair APair, started for AOwner.
    void Receive(TIdRingOperations::TOwner AOwner, int APair, std::uint32_t ATag) {
        // The ASSERT below leaves only this helper, not the test that called it. The filled entry
        // reaches the kernel with the next SubmitAndWait.
        int error = 0;
        io_uring_sqe* entry = FRing.Entry(error);
        ASSERT_NE(entry, nullptr) << error;
        entry->opcode = IORING_OP_RECV;
        entry->fd = FPairs[APair][0];
        entry->addr = reinterpret_cast<std::uint64_t>(FBuffers[APair]);
        entry->len = sizeof FBuffers[APair];
        // Started only once an entry is in hand, so a full queue leaves no operation in the table
        // that would never complete.
        entry->user_data = FTable.Start(AOwner, ATag);
    }

    // Takes completions until APredicate holds or the bound passed.
    template <class P> std::vector<TIdRingOperations::TTaken> TakeUntil(P APredicate) {
        std::vector<TIdRingOperations::TTaken> taken;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The predicate sees the whole list and is asked before the first wait. Running into the
        // deadline is no failure here: the list is returned as it stands, and the caller's checks
        // must notice what is lacking.
        while (!APredicate(taken) && std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(FRing.SubmitAndWait(1, 100'000'000), 0);
            FRing.ForEachCompletion(
                [&](const io_uring_cqe& ACompletion) { taken.push_back(FTable.Take(ACompletion)); });
        }
        return taken;
    }

    platform::TRing FRing;
    TIdRingOperations FTable;
    // -1 marks an end that was not opened, which TearDown skips.
    int FPairs[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    char FBuffers[3][32] = {};
};

std::size_t Count(const std::vector<TIdRingOperations::TTaken>& ATaken, TOutcome AOutcome,
                  std::int32_t AResult) {
    std::size_t count = 0;
    for (const auto& taken : ATaken)
        count += taken.Outcome == AOutcome && taken.Result == AResult;
    return count;
}

} // namespace

TEST_P(RingOperationsOnARing, CancelAllEndsEveryOperationOfItsOwnerAndNoOther) {
    const auto a = FTable.AddOwner(&OwnerA);
    const auto b = FTable.AddOwner(&OwnerB);
    Receive(a, 0, 1);
    Receive(a, 1, 2);
    Receive(b, 2, 3);
    // Hands the receives to the kernel without waiting for completions, so that the cancel finds
    // them there.
    ASSERT_EQ(FRing.SubmitAndWait(0, 0), 0);

    ASSERT_EQ(FTable.CancelAll(a, FRing), 0);
    // Waits on the table's count and not on a number of completions, because the cancel may add
    // completions of its own, which the table drops.
    const auto cancelled = TakeUntil([&](const auto&) { return FTable.InFlight(a) == 0; });
    EXPECT_EQ(Count(cancelled, TIdRingOperations::ocDelivered, -ECANCELED), 2u);
    for (const auto& taken : cancelled) {
        if (taken.Outcome == TIdRingOperations::ocDelivered) {
            EXPECT_EQ(taken.Context, &OwnerA);
        }
    }
    EXPECT_EQ(FTable.InFlight(b), 1u);

    // The other owner's receive is still there and gets its bytes.
    ASSERT_EQ(::send(FPairs[2][1], "still", 5, 0), 5);
    const auto received = TakeUntil([&](const auto&) { return FTable.InFlight(b) == 0; });
    ASSERT_EQ(Count(received, TIdRingOperations::ocDelivered, 5), 1u);
    EXPECT_EQ(std::string(FBuffers[2], 5), "still");
}

TEST_P(RingOperationsOnARing, EndingAnOwnerCancelsItsOperationsAndDrainsItOnTheLast) {
    const auto a = FTable.AddOwner(&OwnerA);
    Receive(a, 0, 1);
    Receive(a, 1, 2);
    ASSERT_EQ(FRing.SubmitAndWait(0, 0), 0);

    int error = 0;
    EXPECT_FALSE(FTable.End(a, FRing, error));
    EXPECT_EQ(error, 0);
    // End returned false, so the owner goes with its last completion, and ocDrained is the sign to
    // wait for.
    const auto taken = TakeUntil([](const auto& ATaken) {
        return !ATaken.empty() && ATaken.back().Outcome == TIdRingOperations::ocDrained;
    });
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back().Outcome, TIdRingOperations::ocDrained);
    EXPECT_EQ(taken.back().Context, &OwnerA);
    // Of the two receives one is dropped and the other drains the owner; a completion of the
    // cancel itself is dropped as well.
    for (std::size_t i = 0; i + 1 < taken.size(); ++i)
        EXPECT_EQ(taken[i].Outcome, TIdRingOperations::ocDropped);
    EXPECT_EQ(FTable.Owners(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RingOperations, RingOperationsOnARing,
                         testing::Values(platform::TRing::rsFastest, platform::TRing::rsPlain),
                         [](const testing::TestParamInfo<platform::TRing::TSetup>& AInfo) {
                             // The name becomes part of the test's name, where gtest accepts no
                             // spaces or punctuation.
                             return AInfo.param == platform::TRing::rsFastest ? "Fastest" : "Plain";
                         });
