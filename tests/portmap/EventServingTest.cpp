#include "NetSupport.h"
#ifdef __linux__
#include "portmap/IdSplicePipe.h"
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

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
