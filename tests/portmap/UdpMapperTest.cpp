#include "NetSupport.h"
#include "TestSupport.h"
#include "platform/MainThread.h"
#include "portmap/IdMappedPortUDP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

using namespace testsupport;

namespace {

// A mapped host: a thread that receives requests on 127.0.0.1 and answers
// each through Respond (which may answer several times, or not at all).
class TUdpBackend {
public:
    using TResponder = std::function<void(const std::string&, const platform::TSocketAddress&, TTestSocket&)>;

    explicit TUdpBackend(TResponder ARespond) : FRespond(std::move(ARespond)) {
        FThread = std::thread([this] { Run(); });
    }
    ~TUdpBackend() {
        FStop = true;
        FThread.join();
    }
    std::uint16_t Port() const { return FSocket.LocalPort(); }
    std::vector<std::string> Requests() {
        std::lock_guard lock(FLock);
        return FRequests;
    }
    std::vector<std::uint16_t> SourcePorts() {
        std::lock_guard lock(FLock);
        return FSourcePorts;
    }

private:
    void Run() {
        while (!FStop) {
            std::string data;
            platform::TSocketAddress from;
            if (!ReceiveDatagram(FSocket, data, from, std::chrono::milliseconds(50)))
                continue;
            {
                std::lock_guard lock(FLock);
                FRequests.push_back(data);
                FSourcePorts.push_back(from.Port);
            }
            FRespond(data, from, FSocket);
        }
    }

    TResponder FRespond;
    TTestSocket FSocket = UdpSocket();
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<std::string> FRequests;
    std::vector<std::uint16_t> FSourcePorts;
    std::thread FThread;
};

void Echo(const std::string& AData, const platform::TSocketAddress& AFrom, TTestSocket& ASocket) {
    SendDatagram(ASocket, "echo:" + AData, AFrom.Port);
}

// Waits until APredicate holds, running queued calls meanwhile.
template <class P> bool PumpUntil(P APredicate) {
    return WaitFor([&] {
        platform::CheckSynchronize(1);
        return APredicate();
    });
}

struct TAnswer {
    bool Received = false;
    std::string Data;
    platform::TSocketAddress From;
};

// Sends ARequest from AClient to APort and waits for one answer, pumping.
TAnswer Exchange(const TTestSocket& AClient, std::uint16_t APort, const std::string& ARequest,
                 Clock::duration AWait = DefaultWait) {
    TAnswer answer;
    WhilePumping([&] {
        if (SendDatagram(AClient, ARequest, APort))
            answer.Received = ReceiveDatagram(AClient, answer.Data, answer.From, AWait);
    });
    return answer;
}

class UdpMapper : public ::testing::Test {
protected:
    std::uint16_t Start(TIdMappedPortUDP& AMapper, std::uint16_t AMappedPort,
                        const std::string& AHost = "127.0.0.1") {
        AMapper.SetMappedHost(AHost);
        AMapper.SetMappedPort(AMappedPort);
        TIdSocketHandle& binding = AMapper.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        AMapper.SetActive(true);
        return binding.Port();
    }
    std::uint16_t Start(std::uint16_t AMappedPort) { return Start(Mapper, AMappedPort); }

    TTestSocket Client = UdpSocket();
    TIdMappedPortUDP Mapper;
};

} // namespace

TEST_F(UdpMapper, RelaysTheAnswerFromTheBindingTheRequestReached) {
    TUdpBackend backend(Echo);
    std::vector<std::string> events;
    Mapper.SetOnUDPRead([&](TIdUDPListenerThread&, const TIdBytes& data, TIdSocketHandle& binding) {
        events.push_back("read:" + std::string(data.begin(), data.end()) +
                         (platform::IsMainThread() ? ":main" : "") + ":" +
                         std::to_string(binding.PeerPort()));
    });
    Mapper.SetOnRequest([&](TIdMappedPortUDP&) { events.push_back("request"); });
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(Mapper.Active());
    ASSERT_NE(port, 0);

    const TAnswer answer = Exchange(Client, port, "ping");
    ASSERT_TRUE(answer.Received);
    EXPECT_EQ(answer.Data, "echo:ping");
    EXPECT_EQ(platform::FormatIPv4(answer.From.Address), "127.0.0.1");
    EXPECT_EQ(answer.From.Port, port);
    EXPECT_EQ(events,
              (std::vector<std::string>{"read:ping:main:" + std::to_string(Client.LocalPort()), "request"}));
    // Every request leaves from a fresh forwarding socket, never the binding.
    ASSERT_EQ(backend.SourcePorts().size(), 1u);
    EXPECT_NE(backend.SourcePorts()[0], port);
}

TEST_F(UdpMapper, ZeroByteRequestIsForwardedAndZeroByteAnswerIsNotRelayed) {
    TUdpBackend backend(
        [](const std::string& data, const platform::TSocketAddress& from, TTestSocket& socket) {
            SendDatagram(socket, data.empty() ? "" : "answer:" + data, from.Port);
        });
    const std::uint16_t port = Start(backend.Port());
    // The empty answer must not reach the client: the next datagram it sees
    // is the answer to the following request.
    WhilePumping([&] { SendDatagram(Client, "", port); });
    ASSERT_TRUE(PumpUntil([&] { return !backend.Requests().empty(); }));
    const TAnswer answer = Exchange(Client, port, "next");
    ASSERT_TRUE(answer.Received);
    EXPECT_EQ(answer.Data, "answer:next");
    EXPECT_EQ(backend.Requests(), (std::vector<std::string>{"", "next"}));
}

TEST_F(UdpMapper, OnlyTheFirstOfSeveralAnswersReachesTheClient) {
    TUdpBackend backend(
        [](const std::string& data, const platform::TSocketAddress& from, TTestSocket& socket) {
            for (const char* part : {":first", ":second", ":third"})
                SendDatagram(socket, data + part, from.Port);
        });
    const std::uint16_t port = Start(backend.Port());
    TAnswer answer = Exchange(Client, port, "one");
    EXPECT_EQ(answer.Data, "one:first");
    answer = Exchange(Client, port, "two");
    EXPECT_EQ(answer.Data, "two:first");
}

TEST_F(UdpMapper, DatagramsAboveTheBufferSizeAreDroppedWhole) {
    // The mapped host answers "big:N" with N bytes and echoes anything else.
    TUdpBackend backend(
        [](const std::string& data, const platform::TSocketAddress& from, TTestSocket& socket) {
            if (data.rfind("big:", 0) == 0)
                SendDatagram(socket, Pattern(std::stoul(data.substr(4)), 7), from.Port);
            else
                SendDatagram(socket, "len:" + std::to_string(data.size()), from.Port);
        });
    const std::uint16_t port = Start(backend.Port());

    const std::string full = Pattern(8192, 3);
    EXPECT_EQ(Exchange(Client, port, full).Data, "len:8192");
    EXPECT_EQ(backend.Requests().back(), full);

    // Nothing of a longer request is forwarded: the next answer is the marker's.
    WhilePumping([&] { SendDatagram(Client, Pattern(8193, 4), port); });
    EXPECT_EQ(Exchange(Client, port, "marker").Data, "len:6");
    EXPECT_EQ(backend.Requests().size(), 2u);

    EXPECT_EQ(Exchange(Client, port, "big:8192").Data, Pattern(8192, 7));
    WhilePumping([&] { SendDatagram(Client, "big:8193", port); });
    EXPECT_EQ(Exchange(Client, port, "after").Data, "len:5");
}

TEST_F(UdpMapper, AStrangersDatagramIsIgnoredAndTheRealAnswerRelayed) {
    TTestSocket stranger = UdpSocket();
    TUdpBackend backend(
        [&](const std::string& data, const platform::TSocketAddress& from, TTestSocket& socket) {
            SendDatagram(stranger, "from a stranger", from.Port);
            SendDatagram(socket, "real:" + data, from.Port);
        });
    const std::uint16_t port = Start(backend.Port());
    const TAnswer answer = Exchange(Client, port, "q");
    EXPECT_EQ(answer.Data, "real:q");
    std::string extra;
    platform::TSocketAddress from;
    EXPECT_FALSE(ReceiveDatagram(Client, extra, from, std::chrono::milliseconds(200))) << extra;
}

TEST_F(UdpMapper, TwoClientsAtOnceEachGetTheirOwnAnswer) {
    TUdpBackend backend(Echo);
    const std::uint16_t port = Start(backend.Port());
    TTestSocket second = UdpSocket();
    TAnswer a, b;
    WhilePumping([&] {
        SendDatagram(Client, "alpha", port);
        SendDatagram(second, "beta", port);
        a.Received = ReceiveDatagram(Client, a.Data, a.From);
        b.Received = ReceiveDatagram(second, b.Data, b.From);
    });
    EXPECT_EQ(a.Data, "echo:alpha");
    EXPECT_EQ(b.Data, "echo:beta");
}

TEST_F(UdpMapper, LocalhostInAnyCaseReachesLoopback) {
    TUdpBackend backend(Echo);
    const std::uint16_t port = Start(Mapper, backend.Port(), "LocalHost");
    EXPECT_EQ(Exchange(Client, port, "hi").Data, "echo:hi");
}

TEST_F(UdpMapper, DefaultsOfTheMapper) {
    EXPECT_EQ(Mapper.DefaultPort(), 53);
    EXPECT_EQ(Mapper.Bindings().Add().Port(), 53);
    EXPECT_EQ(Mapper.BufferSize(), 8192);
    EXPECT_FALSE(Mapper.ThreadedEvent());
    EXPECT_EQ(Mapper.MappedPort(), 0);
    EXPECT_EQ(Mapper.MappedHost(), "");
    EXPECT_FALSE(Mapper.Active());
}

TEST_F(UdpMapper, ASilentMappedHostHoldsUpEveryUdpMapperOfTheProcess) {
    TUdpBackend silent([](const std::string&, const platform::TSocketAddress&, TTestSocket&) {});
    TUdpBackend echo(Echo);
    TIdMappedPortUDP other;
    const std::uint16_t silentPort = Start(Mapper, silent.Port());
    const std::uint16_t echoPort = Start(other, echo.Port());
    TTestSocket second = UdpSocket();
    TAnswer unanswered, answered;
    Clock::duration waited{};
    WhilePumping([&] {
        SendDatagram(Client, "void", silentPort);
        // The second mapper's datagram must wait until the first one is
        // handled, which takes the whole answer wait.
        if (!WaitFor([&] { return !silent.Requests().empty(); }))
            return;
        const auto sent = Clock::now();
        SendDatagram(second, "hello", echoPort);
        answered.Received = ReceiveDatagram(second, answered.Data, answered.From);
        waited = Clock::now() - sent;
        unanswered.Received =
            ReceiveDatagram(Client, unanswered.Data, unanswered.From, std::chrono::milliseconds(100));
    });
    EXPECT_EQ(answered.Data, "echo:hello");
    EXPECT_FALSE(unanswered.Received);
    // A lower bound only: a slow machine can make it longer, never shorter.
    EXPECT_GE(waited, std::chrono::milliseconds(TIdMappedPortUDP::AnswerWaitMs - 500));
}

TEST_F(UdpMapper, AHandlerFailureDropsTheDatagramAndIsReported) {
    TUdpBackend backend(Echo);
    std::vector<std::string> failures;
    Mapper.SetOnRequest([](TIdMappedPortUDP&) { throw std::runtime_error("refused here"); });
    Mapper.SetOnUDPException([&](TIdUDPListenerThread&, TIdSocketHandle&, const std::string& message,
                                 const std::string&) { failures.push_back(message); });
    const std::uint16_t port = Start(backend.Port());
    WhilePumping([&] { SendDatagram(Client, "x", port); });
    ASSERT_TRUE(PumpUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"refused here"});
    EXPECT_TRUE(backend.Requests().empty());
    Mapper.SetOnRequest(nullptr);
    EXPECT_EQ(Exchange(Client, port, "y").Data, "echo:y");
}

TEST_F(UdpMapper, ABindingInUseFailsActivationAndLeavesNothingBound) {
    TTestSocket holder = UdpSocket();
    const std::uint16_t freePort = UnusedPort();
    Mapper.SetMappedHost("127.0.0.1");
    Mapper.SetMappedPort(1);
    Mapper.Bindings().Add().SetIP("127.0.0.1");
    Mapper.Bindings()[0].SetPort(freePort);
    Mapper.Bindings().Add().SetIP("127.0.0.1");
    Mapper.Bindings()[1].SetPort(holder.LocalPort());
    try {
        Mapper.SetActive(true);
        FAIL() << "activation succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(Mapper.Active());
    EXPECT_NO_THROW(UdpSocket(freePort)); // the first binding's socket was closed again

    // A port the mapper holds cannot be taken by a second one.
    TIdMappedPortUDP other;
    TIdMappedPortUDP third;
    const std::uint16_t port = Start(other, 1);
    third.Bindings().Add().SetIP("127.0.0.1");
    third.Bindings()[0].SetPort(port);
    EXPECT_THROW(third.SetActive(true), std::exception);
}

TEST_F(UdpMapper, DeactivationOnTheMainThreadRunsTheQueuedDatagramFirst) {
    TUdpBackend backend(Echo);
    const std::uint16_t port = Start(backend.Port());
    std::atomic<bool> queued{false};
    platform::SetSynchronizeWakeup([&] { queued = true; });
    ASSERT_TRUE(SendDatagram(Client, "last", port));
    // The receiving thread now waits for the main thread, which deactivates
    // instead of pumping: it must run the queued call rather than deadlock.
    const bool wasQueued = WaitFor([&] { return queued.load(); });
    Mapper.SetActive(false);
    platform::SetSynchronizeWakeup(nullptr);
    ASSERT_TRUE(wasQueued);
    EXPECT_FALSE(Mapper.Active());
    std::string data;
    platform::TSocketAddress from;
    ASSERT_TRUE(ReceiveDatagram(Client, data, from));
    EXPECT_EQ(data, "echo:last");
}

TEST_F(UdpMapper, StressManyClientsNoAnswerLostOrCrossed) {
    TUdpBackend backend(Echo);
    const std::uint16_t port = Start(backend.Port());
    constexpr int ClientCount = 16;
    constexpr int PerClient = 10000 / ClientCount;
    std::atomic<int> done{0}, good{0};
    std::vector<std::string> firstFault(ClientCount);
    std::vector<std::thread> clients;
    for (int c = 0; c < ClientCount; ++c) {
        clients.emplace_back([&, c] {
            TTestSocket socket = UdpSocket();
            for (int i = 0; i < PerClient; ++i) {
                const std::string request = std::to_string(c) + "/" + std::to_string(i);
                std::string answer;
                platform::TSocketAddress from;
                if (!SendDatagram(socket, request, port) || !ReceiveDatagram(socket, answer, from) ||
                    answer != "echo:" + request) {
                    firstFault[static_cast<std::size_t>(c)] = request + " -> " + answer;
                    break;
                }
                ++good;
            }
            ++done;
        });
    }
    while (done < ClientCount)
        platform::CheckSynchronize(5);
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), ClientCount * PerClient);
    for (const std::string& fault : firstFault)
        EXPECT_EQ(fault, "");
}
