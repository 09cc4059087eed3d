#include "NetSupport.h"
#include "portmap/IdEventPlacement.h"
#ifdef __linux__
#include "portmap/IdSplicePipe.h"
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

struct TPlacementCase {
    const char* Why;
    std::vector<TIdLoopLoad> Loads;
    std::size_t Here;
    std::size_t Expected;
};

TEST(EventPlacement, AClientGoesToTheLeastBusyLoopThatIsNotBehind) {
    const TPlacementCase cases[] = {
        {"a single loop serves everything", {{5, 0}}, 0, 0},
        {"the accepting loop has the fewest", {{1, 0}, {4, 0}}, 0, 0},
        {"a tie keeps the client where it was accepted", {{3, 0}, {3, 0}}, 1, 1},
        {"another loop has fewer", {{4, 0}, {1, 0}}, 0, 1},
        {"the fewest win over merely fewer", {{9, 0}, {5, 0}, {2, 0}, {4, 0}}, 0, 2},
        {"of equally few the first wins", {{9, 0}, {2, 0}, {2, 0}}, 0, 1},
        {"a loop behind with its hand-offs gets none", {{4, 0}, {0, PlacementBehind}}, 0, 0},
        {"a loop just short of behind still gets it", {{4, 0}, {0, PlacementBehind - 1}}, 0, 1},
        {"a loop behind is passed over for the next least busy", {{6, 0}, {0, 20}, {2, 0}}, 0, 2},
        {"the accepting loop serves even when it is behind itself", {{4, 30}, {6, 0}}, 0, 0},
    };
    for (const TPlacementCase& c : cases)
        EXPECT_EQ(PlaceConnection(c.Loads, c.Here), c.Expected) << c.Why;
}

#ifdef __linux__
// A connected pair on loopback, with ABytes sent from one end and arrived at
// the other (From).
struct TLoopbackPair {
    explicit TLoopbackPair(const std::string& ABytes) {
        TTestSocket listener = Listen(0);
        To = ConnectTo(listener.LocalPort());
        From = AcceptOne(listener);
        EXPECT_TRUE(SendAll(To, ABytes));
        const platform::TSocket socket = From.Get();
        bool ready = false;
        int error = 0;
        EXPECT_EQ(platform::WaitSockets(&socket, &ready, 1, false, 10000, error), 1);
    }
    TTestSocket To, From;
};

// Bytes left in a pipe would reach the next connection that takes it: the
// stock takes back only pipes that hold none.
TEST(PipeStock, APipeThatStillHoldsBytesIsNotKept) {
    TIdPipeStock stock;
    TLoopbackPair pair("held back");
    std::unique_ptr<TIdRelayPipe> pipe = stock.Take();
    ASSERT_TRUE(pipe);
    int error = 0;
    ASSERT_EQ(pipe->Fill(pair.From.Get(), error), 9);
    EXPECT_EQ(pipe->Held(), 9u);
    EXPECT_FALSE(stock.Give(std::move(pipe)));
    EXPECT_EQ(stock.Count(), 0u);
}

TEST(PipeStock, ADrainedPipeIsKeptAndTakenAgain) {
    TIdPipeStock stock;
    TLoopbackPair pair("passed on");
    std::unique_ptr<TIdRelayPipe> pipe = stock.Take();
    ASSERT_TRUE(pipe);
    int error = 0;
    ASSERT_EQ(pipe->Fill(pair.From.Get(), error), 9);
    // Back to the sender's own end, which reads it like any receiver.
    ASSERT_EQ(pipe->Drain(pair.From.Get(), error), 9);
    EXPECT_EQ(ReceiveUpTo(pair.To, 9), "passed on");
    EXPECT_EQ(pipe->Held(), 0u);
    TIdRelayPipe* kept = pipe.get();
    EXPECT_TRUE(stock.Give(std::move(pipe)));
    EXPECT_EQ(stock.Count(), 1u);
    EXPECT_EQ(stock.Take().get(), kept);
    EXPECT_EQ(stock.Count(), 0u);
}

TEST(PipeStock, KeepsOnlyAFewEmptyPipes) {
    TIdPipeStock stock;
    std::vector<std::unique_ptr<TIdRelayPipe>> pipes;
    for (std::size_t i = 0; i < TIdPipeStock::Kept + 2; ++i)
        pipes.push_back(stock.Take());
    std::size_t kept = 0;
    for (auto& pipe : pipes)
        kept += stock.Give(std::move(pipe)) ? 1 : 0;
    EXPECT_EQ(kept, TIdPipeStock::Kept);
    EXPECT_EQ(stock.Count(), TIdPipeStock::Kept);
}
#endif

} // namespace
