#include "NetSupport.h"
#include "TestSupport.h"
#include "platform/MainThread.h"
#include "platform/Sockets.h"
#include "platform/Thread.h"
#include "portmap/IdMappedPortUDP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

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
    std::size_t RequestCount() {
        std::lock_guard lock(FLock);
        return FRequests.size();
    }
    // A datagram of the mapped host's own, from the socket it answers from.
    bool Send(const std::string& AData, std::uint16_t APort) { return SendDatagram(FSocket, AData, APort); }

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

// Echoes every request except those starting with "silent", which it never
// answers, as a mapped host that drops some queries.
void EchoAllButSilent(const std::string& AData, const platform::TSocketAddress& AFrom, TTestSocket& ASocket) {
    if (AData.rfind("silent", 0) != 0)
        Echo(AData, AFrom, ASocket);
}

void NeverAnswer(const std::string&, const platform::TSocketAddress&, TTestSocket&) {}

// Entries of a /proc/self folder (open descriptors, threads); -1 where the
// system has none, and the count is not checked there.
long ProcSelfEntries(const char* AFolder) {
#ifdef __linux__
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it(std::string("/proc/self/") + AFolder, error), end;
         !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
#else
    (void)AFolder;
    return -1;
#endif
}

// Lines written by handlers on whichever thread runs them.
class TRecorder {
public:
    void Add(const std::string& ALine) {
        std::lock_guard lock(FLock);
        FLines.push_back(ALine);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(FLock);
        return FLines;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FLines;
};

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

// Adds a binding on 127.0.0.1 at a port the system picks.
TIdSocketHandle& AddLoopbackBinding(TIdMappedPortUDP& AMapper) {
    TIdSocketHandle& binding = AMapper.Bindings().Add();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    return binding;
}

class UdpMapper : public ::testing::Test {
protected:
    std::uint16_t Start(TIdMappedPortUDP& AMapper, std::uint16_t AMappedPort,
                        const std::string& AHost = "127.0.0.1") {
        AMapper.SetMappedHost(AHost);
        AMapper.SetMappedPort(AMappedPort);
        TIdSocketHandle& binding = AddLoopbackBinding(AMapper);
        AMapper.SetActive(true);
        return binding.Port();
    }
    std::uint16_t Start(std::uint16_t AMappedPort) { return Start(Mapper, AMappedPort); }
    // Starts Mapper in front of ABackend with its bound (of exchanges, or of
    // sessions in session mode) lowered to ABound; AReports gets each
    // overload report as "dropped/bound".
    std::uint16_t StartBounded(const TUdpBackend& ABackend, int ABound, TRecorder& AReports) {
        Mapper.SetMaxExchanges(ABound);
        Mapper.SetOnOverload([&AReports](TIdMappedPortUDP& AMapper, std::uint64_t ADropped) {
            AReports.Add(std::to_string(ADropped) + "/" + std::to_string(AMapper.MaxExchanges()));
        });
        return Start(ABackend.Port());
    }

    TTestSocket Client = UdpSocket();
    TIdMappedPortUDP Mapper;
};

// The behaviours every datagram keeps, in both handlings: serialised on the
// main thread (ThreadedEvent false) and concurrent on the receiving threads.
class UdpMapperBothModes : public UdpMapper, public ::testing::WithParamInterface<bool> {
protected:
    UdpMapperBothModes() { Mapper.SetThreadedEvent(GetParam()); }
    bool Concurrent() const { return GetParam(); }
};

// The concurrent handling alone: no test here runs queued calls, so nothing
// can depend on the main thread.
class UdpMapperConcurrent : public UdpMapper {
protected:
    UdpMapperConcurrent() { Mapper.SetThreadedEvent(true); }
    std::uint16_t StartConcurrent(TIdMappedPortUDP& AMapper, std::uint16_t AMappedPort) {
        AMapper.SetThreadedEvent(true);
        return Start(AMapper, AMappedPort);
    }
};

std::string ModeName(const ::testing::TestParamInfo<bool>& AInfo) {
    return AInfo.param ? "Concurrent" : "Serialised";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(, UdpMapperBothModes, ::testing::Bool(), ModeName);

TEST_P(UdpMapperBothModes, RelaysTheAnswerFromTheBindingTheRequestReached) {
    TUdpBackend backend(Echo);
    TRecorder events;
    Mapper.SetOnUDPRead([&](TIdUDPListenerThread&, const TIdBytes& data, TIdSocketHandle& binding) {
        events.Add("read:" + std::string(data.begin(), data.end()) +
                   (platform::IsMainThread() ? ":main" : ":receiving") + ":" + std::to_string(binding.PeerPort()));
    });
    Mapper.SetOnRequest([&](TIdMappedPortUDP&) { events.Add("request"); });
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(Mapper.Active());
    ASSERT_NE(port, 0);

    const TAnswer answer = Exchange(Client, port, "ping");
    ASSERT_TRUE(answer.Received);
    EXPECT_EQ(answer.Data, "echo:ping");
    EXPECT_EQ(platform::FormatIPv4(answer.From.Address), "127.0.0.1");
    EXPECT_EQ(answer.From.Port, port);
    const std::string thread = Concurrent() ? ":receiving:" : ":main:";
    EXPECT_EQ(events.Lines(),
              (std::vector<std::string>{"read:ping" + thread + std::to_string(Client.LocalPort()), "request"}));
    // Every request leaves from a fresh forwarding socket, never the binding.
    ASSERT_EQ(backend.SourcePorts().size(), 1u);
    EXPECT_NE(backend.SourcePorts()[0], port);
}

TEST_P(UdpMapperBothModes, ZeroByteRequestIsForwardedAndZeroByteAnswerIsNotRelayed) {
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

TEST_P(UdpMapperBothModes, OnlyTheFirstOfSeveralAnswersReachesTheClient) {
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

TEST_P(UdpMapperBothModes, DatagramsAboveTheBufferSizeAreDroppedWhole) {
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

TEST_P(UdpMapperBothModes, AStrangersDatagramIsIgnoredAndTheRealAnswerRelayed) {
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

TEST_P(UdpMapperBothModes, TwoClientsAtOnceEachGetTheirOwnAnswer) {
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

TEST_P(UdpMapperBothModes, LocalhostInAnyCaseReachesLoopback) {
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

TEST_P(UdpMapperBothModes, AHandlerFailureDropsTheDatagramAndIsReported) {
    TUdpBackend backend(Echo);
    TRecorder failures;
    std::atomic<bool> refuse{true};
    Mapper.SetOnRequest([&](TIdMappedPortUDP&) {
        if (refuse)
            throw std::runtime_error("refused here");
    });
    Mapper.SetOnUDPException([&](TIdUDPListenerThread&, TIdSocketHandle&, const std::string& message,
                                 const std::string&) { failures.Add(message); });
    const std::uint16_t port = Start(backend.Port());
    WhilePumping([&] { SendDatagram(Client, "x", port); });
    ASSERT_TRUE(PumpUntil([&] { return !failures.Lines().empty(); }));
    EXPECT_EQ(failures.Lines(), std::vector<std::string>{"refused here"});
    EXPECT_TRUE(backend.Requests().empty());
    refuse = false;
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

TEST_P(UdpMapperBothModes, StressManyClientsNoAnswerLostOrCrossed) {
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

TEST_P(UdpMapperBothModes, AnUnreachableMappedPortEndsTheWaitAtOnce) {
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine does not report the port-unreachable answer on the forwarding socket";
    std::atomic<int> requests{0};
    Mapper.SetOnRequest([&](TIdMappedPortUDP&) { ++requests; });
    const std::uint16_t port = Start(UnusedPort());
    Clock::duration took = Clock::duration::max();
    WhilePumping([&] {
        const auto sent = Clock::now();
        SendDatagram(Client, "one", port);
        SendDatagram(Client, "two", port);
        // Serialised, the second request is handled only once the first one's
        // wait has ended; concurrently, none is left in flight.
        if (WaitFor([&] { return requests == 2 && Mapper.ExchangesInFlight() == 0; }))
            took = Clock::now() - sent;
    });
    EXPECT_LT(took, std::chrono::milliseconds(TIdMappedPortUDP::AnswerWaitMs / 2));
    std::string data;
    platform::TSocketAddress from;
    EXPECT_FALSE(ReceiveDatagram(Client, data, from, std::chrono::milliseconds(100))) << data;
}

TEST_P(UdpMapperBothModes, ActivationWhoseReceivingThreadCannotStartRaisesAndLeavesNothingBound) {
    // Which of the two receiving threads the system refuses: the first, or the
    // second while the first already runs.
    for (const int refused : {1, 2}) {
        SCOPED_TRACE(refused);
        TIdMappedPortUDP mapper;
        mapper.SetThreadedEvent(Concurrent());
        mapper.SetMappedHost("127.0.0.1");
        mapper.SetMappedPort(1);
        const std::uint16_t ports[] = {UnusedPort(), UnusedPort()};
        for (const std::uint16_t port : ports) {
            TIdSocketHandle& binding = mapper.Bindings().Add();
            binding.SetIP("127.0.0.1");
            binding.SetPort(port);
        }
        int starts = 0;
        platform::TThread::SetStartHookForTesting([&] { return ++starts == refused ? EAGAIN : 0; });
        std::string message;
        try {
            mapper.SetActive(true); // on the main thread, where a clean-up could wait for ever
        } catch (const std::exception& e) {
            message = e.what();
        }
        platform::TThread::SetStartHookForTesting(nullptr);
        EXPECT_NE(message.find("Could not start the receiving thread"), std::string::npos) << message;
        EXPECT_FALSE(mapper.Active());
        for (const std::uint16_t port : ports)
            EXPECT_NO_THROW(UdpSocket(port)) << port;
        // Nothing is left behind that would stop a later activation.
        EXPECT_NO_THROW(mapper.SetActive(true));
        EXPECT_TRUE(mapper.Active());
    }
}

TEST_F(UdpMapperConcurrent, AnUnansweredRequestDelaysNoOtherClient) {
    TUdpBackend backend(EchoAllButSilent);
    TIdMappedPortUDP other;
    Mapper.SetMappedHost("127.0.0.1");
    Mapper.SetMappedPort(backend.Port());
    TIdSocketHandle& first = AddLoopbackBinding(Mapper);
    TIdSocketHandle& second = AddLoopbackBinding(Mapper);
    Mapper.SetActive(true);
    const std::uint16_t otherPort = StartConcurrent(other, backend.Port());
    const struct {
        const char* Name;
        std::uint16_t Port;
    } cases[] = {{"same binding", first.Port()}, {"other binding", second.Port()}, {"other mapper", otherPort}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestSocket silentClient = UdpSocket();
        TTestSocket client = UdpSocket();
        const std::size_t before = backend.RequestCount();
        ASSERT_TRUE(SendDatagram(silentClient, std::string("silent ") + c.Name, first.Port()));
        ASSERT_TRUE(WaitFor([&] { return backend.RequestCount() > before; }));
        // The unanswered exchange now waits out the answer wait; the other
        // client's must not wait for it.
        const auto sent = Clock::now();
        TAnswer answer;
        ASSERT_TRUE(SendDatagram(client, c.Name, c.Port));
        answer.Received = ReceiveDatagram(client, answer.Data, answer.From);
        const auto took = Clock::now() - sent;
        EXPECT_EQ(answer.Data, std::string("echo:") + c.Name);
        EXPECT_LT(took, std::chrono::milliseconds(TIdMappedPortUDP::AnswerWaitMs / 2));
        EXPECT_GE(Mapper.ExchangesInFlight(), 1);
    }
}

namespace {

// Sends ACount datagrams "silent <n>" to APort in bursts, each burst only
// once the previous one has reached the mapped host or been dropped by the
// mapper, so that no receive buffer of the system overflows on the way.
bool Flood(TUdpBackend& ABackend, const TIdMappedPortUDP& AMapper, std::uint16_t APort, int ACount) {
    TTestSocket flooder = UdpSocket();
    const std::size_t reachedBefore = ABackend.RequestCount();
    const std::uint64_t droppedBefore = AMapper.DroppedDatagrams();
    for (int sent = 0; sent < ACount;) {
        for (int i = 0; i < 50 && sent < ACount; ++i, ++sent)
            if (!SendDatagram(flooder, "silent " + std::to_string(sent), APort))
                return false;
        if (!WaitFor([&] {
                return ABackend.RequestCount() - reachedBefore + (AMapper.DroppedDatagrams() - droppedBefore) >=
                       static_cast<std::size_t>(sent);
            }))
            return false;
    }
    return true;
}

} // namespace

TEST_F(UdpMapperConcurrent, AFloodOfUnansweredDatagramsHoldsNoThreadsAndServesOthersDuringAndAfter) {
    TUdpBackend backend(EchoAllButSilent);
    const std::uint16_t port = Start(backend.Port());
    ASSERT_EQ(Exchange(Client, port, "before").Data, "echo:before");
    const long threads = ProcSelfEntries("task");
    const long descriptors = ProcSelfEntries("fd");
    constexpr int FloodSize = 3000;
    static_assert(FloodSize < TIdMappedPortUDP::MaxExchangesInFlight);

    ASSERT_TRUE(Flood(backend, Mapper, port, FloodSize));
    const int inFlight = Mapper.ExchangesInFlight();
    EXPECT_GT(inFlight, 0);
    EXPECT_LE(inFlight, Mapper.MaxExchanges());
    // One socket per exchange in flight, and not a thread more.
    if (threads >= 0) {
        EXPECT_EQ(ProcSelfEntries("task"), threads);
        EXPECT_LE(ProcSelfEntries("fd"), descriptors + inFlight + 1); // + the flooder's, maybe not yet closed
    }
    const TAnswer during = Exchange(Client, port, "during");
    EXPECT_EQ(during.Data, "echo:during");
    EXPECT_GT(Mapper.ExchangesInFlight(), 0) << "the flood was over before the request went";

    ASSERT_TRUE(WaitFor([&] { return Mapper.ExchangesInFlight() == 0; }));
    if (descriptors >= 0) {
        EXPECT_EQ(ProcSelfEntries("fd"), descriptors);
    }
    EXPECT_EQ(Exchange(Client, port, "after").Data, "echo:after");
    EXPECT_EQ(Mapper.DroppedDatagrams(), 0u);
}

#ifndef _WIN32
namespace {

// Lowers the process's descriptor limit for one test and puts it back after.
// Only the soft limit: raising a hard limit again needs a privilege the test
// may lack, and the tests after it need their descriptors.
class TDescriptorLimit {
public:
    explicit TDescriptorLimit(rlim_t ALimit) {
        // Done once per process, at the first activation: done before the
        // limit is lowered, so that no activation raises it again.
        platform::RaiseDescriptorLimit();
        Saved = getrlimit(RLIMIT_NOFILE, &FSaved) == 0;
        const rlimit low{ALimit, FSaved.rlim_max};
        Lowered = Saved && setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~TDescriptorLimit() {
        if (Saved)
            setrlimit(RLIMIT_NOFILE, &FSaved);
    }
    bool Saved = false, Lowered = false;

private:
    rlimit FSaved{};
};

} // namespace

// The bound follows the process's descriptor limit, shared between the active
// mappers: a flooded one holds no more than its share, and another one still
// answers every request.
TEST_F(UdpMapperConcurrent, AFloodTakesOnlyItsShareOfTheDescriptorsAndAnotherMapperStillAnswers) {
    constexpr long Limit = 512;
    TDescriptorLimit limit(Limit);
    ASSERT_TRUE(limit.Lowered);
    TUdpBackend silent(NeverAnswer), echo(Echo);
    TIdMappedPortUDP other;
    const std::uint16_t floodedPort = Start(silent.Port());
    EXPECT_EQ(Mapper.MaxExchanges(), TIdUDPServer::DescriptorShare(Limit, 1));
    const std::uint16_t otherPort = StartConcurrent(other, echo.Port());
    const int share = TIdUDPServer::DescriptorShare(Limit, 2);
    EXPECT_EQ(share, (Limit - Limit / 4) / 2);
    EXPECT_EQ(Mapper.MaxExchanges(), share);
    EXPECT_EQ(other.MaxExchanges(), share);

    ASSERT_TRUE(Flood(silent, Mapper, floodedPort, 2 * share));
    EXPECT_EQ(Mapper.ExchangesInFlight(), share);
    EXPECT_EQ(Mapper.DroppedDatagrams(), static_cast<std::uint64_t>(share));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Exchange(Client, otherPort, "q" + std::to_string(i)).Data, "echo:q" + std::to_string(i));
    // The share grows back when the other mapper goes.
    other.SetActive(false);
    EXPECT_EQ(Mapper.MaxExchanges(), TIdUDPServer::DescriptorShare(Limit, 1));
}

// When the process runs out of descriptors below the bound, the drops are
// reported as such, not as the bound's.
TEST_F(UdpMapperConcurrent, DropsForWantOfSocketsAreReportedAsSuch) {
    TDescriptorLimit limit(256);
    ASSERT_TRUE(limit.Lowered);
    TUdpBackend silent(NeverAnswer);
    TRecorder reports;
    Mapper.SetOnDrop([&](TIdMappedPortUDP&, std::uint64_t ADropped, bool AOutOfSockets) {
        reports.Add(std::to_string(ADropped) + (AOutOfSockets ? " no socket" : " bound"));
    });
    const std::uint16_t port = Start(silent.Port());
    // Everything else takes what is left of the table but a few.
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    for (int i = 0; i < 4 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    ASSERT_TRUE(Flood(silent, Mapper, port, 40));
    Mapper.SetActive(false);
    for (const int fd : taken)
        ::close(fd);
    const auto lines = reports.Lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_NE(line.find(" no socket"), std::string::npos) << line;
    EXPECT_GT(Mapper.DroppedDatagrams(), 0u);
}
#endif

TEST_F(UdpMapperConcurrent, DatagramsBeyondTheBoundAreDroppedCountedAndReportedNowAndThen) {
    TUdpBackend backend(EchoAllButSilent);
    TRecorder reports;
    constexpr int Bound = 40;
    const std::uint16_t port = StartBounded(backend, Bound, reports);

    ASSERT_TRUE(Flood(backend, Mapper, port, 4 * Bound));
    EXPECT_EQ(Mapper.ExchangesInFlight(), Bound);
    EXPECT_EQ(backend.RequestCount(), static_cast<std::size_t>(Bound));
    EXPECT_EQ(Mapper.DroppedDatagrams(), 3u * Bound);
    // Dropped too: the bound is full, whoever sends.
    ASSERT_TRUE(SendDatagram(Client, "dropped", port));
    ASSERT_TRUE(WaitFor([&] { return Mapper.DroppedDatagrams() == 3u * Bound + 1; }));
    // The first drops are reported at once, the rest wait for the interval.
    ASSERT_TRUE(WaitFor([&] { return !reports.Lines().empty(); }));
    EXPECT_EQ(reports.Lines().size(), 1u);

    // Served again as soon as exchanges end.
    ASSERT_TRUE(WaitFor([&] { return Mapper.ExchangesInFlight() == 0; }));
    EXPECT_EQ(Exchange(Client, port, "after").Data, "echo:after");
    EXPECT_EQ(Mapper.DroppedDatagrams(), 3u * Bound + 1);

    // Deactivation reports what was left, so every drop is reported once.
    Mapper.SetActive(false);
    const std::vector<std::string> lines = reports.Lines();
    ASSERT_EQ(lines.size(), 2u);
    std::uint64_t reported = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.substr(line.find('/')), "/" + std::to_string(Bound));
        reported += std::stoull(line.substr(0, line.find('/')));
    }
    EXPECT_EQ(reported, 3u * Bound + 1);
}

TEST_F(UdpMapperConcurrent, AStopEndsEveryExchangeInFlightAtOnce) {
    TUdpBackend backend(NeverAnswer);
    const long descriptors = ProcSelfEntries("fd");
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(Flood(backend, Mapper, port, 1000));
    // All of them, unless a slow machine took longer than the answer wait to send them.
    ASSERT_GE(Mapper.ExchangesInFlight(), 100);
    const auto stopping = Clock::now();
    Mapper.SetActive(false);
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(TIdMappedPortUDP::AnswerWaitMs / 4));
    EXPECT_EQ(Mapper.ExchangesInFlight(), 0);
    if (descriptors >= 0) {
        EXPECT_EQ(ProcSelfEntries("fd"), descriptors);
    }
}

// The batch calls the concurrent handling receives and relays with.
TEST(UdpDatagramBatches, ASendThatFailsLosesOnlyItsOwnDatagramAndCutOnesAreTold) {
    TTestSocket receiver = UdpSocket();
    TTestSocket sender = UdpSocket();
    platform::TSocketAddress to;
    to.Address = Loopback();
    to.Port = receiver.LocalPort();
    std::string first = "first";
    std::string tooLong(70000, 'x'); // over any datagram's size: refused by the system
    std::string third = "3rd";
    platform::TDatagram out[3];
    std::string* texts[3] = {&first, &tooLong, &third};
    for (int i = 0; i < 3; ++i)
        out[i] = platform::TDatagram{texts[i]->data(), texts[i]->size(), texts[i]->size(), to};
    EXPECT_EQ(platform::SendManyTo(sender.Get(), out, 3), 2);

    // Buffers of 4 bytes: "first" does not fit and must be told as cut.
    std::vector<std::string> got;
    std::vector<bool> cut;
    char buffers[2][4];
    const auto deadline = Clock::now() + DefaultWait;
    while (got.size() < 2 && Clock::now() < deadline) {
        platform::TDatagram in[2];
        for (int i = 0; i < 2; ++i)
            in[i] = platform::TDatagram{buffers[i], sizeof buffers[i], 0, {}};
        int error = 0;
        const int n = platform::ReceiveManyFrom(receiver.Get(), in, 2, error);
        if (n < 0) {
            ASSERT_TRUE(platform::IsWouldBlock(error)) << error;
            bool ready = false;
            const platform::TSocket socket = receiver.Get();
            platform::WaitSockets(&socket, &ready, 1, false, 100, error);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(in[i].Peer.Port, sender.LocalPort());
            cut.push_back(in[i].Length > in[i].Size);
            got.emplace_back(buffers[i], std::min(in[i].Length, in[i].Size));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(cut[0]);
    EXPECT_EQ(got[0], "firs");
    EXPECT_FALSE(cut[1]);
    EXPECT_EQ(got[1], "3rd");
    platform::TDatagram none{buffers[0], sizeof buffers[0], 0, {}};
    int error = 0;
    EXPECT_EQ(platform::ReceiveManyFrom(receiver.Get(), &none, 1, error), -1);
    EXPECT_TRUE(platform::IsWouldBlock(error)) << error;
}

namespace {

// Session mode, on the receiving threads as the reflector runs it.
class UdpSessions : public UdpMapper {
protected:
    UdpSessions() {
        Mapper.SetThreadedEvent(true);
        Mapper.SetSessions(true);
    }
};

// Answers every request three times, as a server that sends a reply in parts.
void AnswerThrice(const std::string& AData, const platform::TSocketAddress& AFrom, TTestSocket& ASocket) {
    for (int i = 1; i <= 3; ++i)
        SendDatagram(ASocket, AData + "/" + std::to_string(i), AFrom.Port);
}

// The datagrams that reach AClient until AWait passes without one.
std::vector<std::string> Drain(const TTestSocket& AClient, Clock::duration AWait = std::chrono::milliseconds(200)) {
    std::vector<std::string> received;
    std::string data;
    platform::TSocketAddress from;
    while (ReceiveDatagram(AClient, data, from, AWait))
        received.push_back(data);
    return received;
}

std::string Next(const TTestSocket& AClient) {
    std::string data;
    platform::TSocketAddress from;
    return ReceiveDatagram(AClient, data, from) ? data : "(nothing)";
}

} // namespace

TEST_F(UdpSessions, EveryAnswerAndTheServersOwnDatagramsReachTheClientThroughOneSession) {
    TUdpBackend backend(AnswerThrice);
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(SendDatagram(Client, "hello", port));
    EXPECT_EQ(Next(Client), "hello/1");
    EXPECT_EQ(Next(Client), "hello/2");
    EXPECT_EQ(Next(Client), "hello/3");
    ASSERT_TRUE(SendDatagram(Client, "again", port));
    for (const char* expected : {"again/1", "again/2", "again/3"})
        EXPECT_EQ(Next(Client), expected);
    // Later, on the server's own: the session's socket still carries it back.
    const std::vector<std::uint16_t> sources = backend.SourcePorts();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0], sources[1]);
    ASSERT_TRUE(backend.Send("unasked", sources[0]));
    platform::TSocketAddress from;
    std::string data;
    ASSERT_TRUE(ReceiveDatagram(Client, data, from));
    EXPECT_EQ(data, "unasked");
    EXPECT_EQ(from.Port, port); // from the binding the session started on
    EXPECT_EQ(Mapper.SessionsOpen(), 1);
    EXPECT_EQ(Mapper.SessionsTotal(), 1u);
    EXPECT_EQ(Mapper.Traffic().Total(ctAnswers), 7u);
}

// Clients of the IPv6 family have sessions of their own too, and a mapped
// host of either family gets them on sockets of its own family.
TEST_F(UdpSessions, IPv6ClientsOverLoopbackToAMappedHostOfEitherFamily) {
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    for (const char* host : {"::1", "127.0.0.1"}) {
        const std::string name = std::string("to ") + host;
        TTestSocket backend = UdpSocketOn(AddressOf(host));
        TIdMappedPortUDP mapper;
        mapper.SetThreadedEvent(true);
        mapper.SetSessions(true);
        mapper.SetMappedHost(host);
        mapper.SetMappedPort(backend.LocalPort());
        mapper.Bindings().Add().SetIP("::1");
        mapper.Bindings()[0].SetPort(0);
        ASSERT_NO_THROW(mapper.SetActive(true)) << name;
        const platform::TSocketAddress binding = AddressOf("::1", mapper.Bindings()[0].Port());
        TTestSocket first = UdpSocketOn(AddressOf("::1")), second = UdpSocketOn(AddressOf("::1"));
        std::vector<platform::TSocketAddress> forwarders;
        for (int round = 0; round < 2; ++round)
            for (const TTestSocket* client : {&first, &second}) {
                ASSERT_TRUE(SendDatagramTo(*client, "ping", binding)) << name;
                std::string request;
                platform::TSocketAddress forwarder;
                ASSERT_TRUE(ReceiveDatagram(backend, request, forwarder)) << name;
                forwarders.push_back(forwarder);
            }
        EXPECT_EQ(forwarders[0].IPv6, AddressOf(host).IPv6) << name;
        EXPECT_EQ(forwarders[0].Port, forwarders[2].Port) << name;
        EXPECT_EQ(forwarders[1].Port, forwarders[3].Port) << name;
        EXPECT_NE(forwarders[0].Port, forwarders[1].Port) << name;
        // The server's own datagram on the second session reaches the second
        // client alone, from the binding.
        ASSERT_TRUE(SendDatagramTo(backend, "unasked", forwarders[1])) << name;
        std::string data;
        platform::TSocketAddress from;
        ASSERT_TRUE(ReceiveDatagram(second, data, from)) << name;
        EXPECT_EQ(data, "unasked") << name;
        EXPECT_TRUE(from.IPv6) << name;
        EXPECT_EQ(from.Port, binding.Port) << name;
        EXPECT_TRUE(Drain(first).empty()) << name;
        EXPECT_EQ(mapper.SessionsOpen(), 2) << name;
        mapper.SetActive(false);
    }
}

TEST_F(UdpSessions, TwoClientsGetSessionsOfTheirOwn) {
    TUdpBackend backend(Echo);
    const std::uint16_t port = Start(backend.Port());
    TTestSocket other = UdpSocket();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(SendDatagram(Client, "first" + std::to_string(round), port));
        ASSERT_TRUE(SendDatagram(other, "second" + std::to_string(round), port));
        EXPECT_EQ(Next(Client), "echo:first" + std::to_string(round));
        EXPECT_EQ(Next(other), "echo:second" + std::to_string(round));
    }
    const std::vector<std::string> requests = backend.Requests();
    const std::vector<std::uint16_t> sources = backend.SourcePorts();
    ASSERT_EQ(requests.size(), 4u);
    std::map<std::string, std::set<std::uint16_t>> byClient;
    for (std::size_t i = 0; i < requests.size(); ++i)
        byClient[requests[i].substr(0, requests[i].size() - 1)].insert(sources[i]);
    ASSERT_EQ(byClient["first"].size(), 1u);
    ASSERT_EQ(byClient["second"].size(), 1u);
    EXPECT_NE(*byClient["first"].begin(), *byClient["second"].begin());
    EXPECT_EQ(Mapper.SessionsOpen(), 2);
    EXPECT_EQ(Mapper.SessionsTotal(), 2u);
    EXPECT_TRUE(Drain(Client).empty()); // nothing of the other client's
}

TEST_F(UdpSessions, ASessionLivesWhileTrafficFlowsEitherWayAndEndsWhenIdle) {
    TUdpBackend backend(Echo);
    // Shortened from minutes, so the test waits only a little for its end.
    constexpr auto Idle = std::chrono::milliseconds(600);
    Mapper.SetSessionIdleTimeoutMs(static_cast<int>(Idle.count()));
    const std::uint16_t port = Start(backend.Port());
    ASSERT_EQ(Exchange(Client, port, "open").Data, "echo:open");
    const std::uint16_t source = backend.SourcePorts().at(0);
    // Traffic spaced well below the idle time for over twice its length,
    // first from the client, then from the server alone.
    const auto spacing = Idle / 6;
    for (const bool fromClient : {true, false}) {
        const auto until = Clock::now() + 2 * Idle + spacing;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(spacing);
            if (fromClient) {
                ASSERT_EQ(Exchange(Client, port, "keep").Data, "echo:keep");
            } else {
                ASSERT_TRUE(backend.Send("beat", source));
                ASSERT_EQ(Next(Client), "beat");
            }
        }
    }
    EXPECT_EQ(Mapper.SessionsTotal(), 1u);
    for (const std::uint16_t port : backend.SourcePorts())
        EXPECT_EQ(port, source);
    // Then silence ends it, and the client's next datagram opens another.
    ASSERT_TRUE(WaitFor([&] { return Mapper.SessionsOpen() == 0; }));
    ASSERT_EQ(Exchange(Client, port, "reopen").Data, "echo:reopen");
    EXPECT_EQ(Mapper.SessionsTotal(), 2u);
    EXPECT_EQ(Mapper.SessionsOpen(), 1);
}

TEST_F(UdpSessions, PastTheBoundNewClientsAreDroppedAndCountedWhileOpenSessionsGoOn) {
    TUdpBackend backend(Echo);
    TRecorder reports;
    constexpr int Bound = 3;
    const std::uint16_t port = StartBounded(backend, Bound, reports);
    std::vector<TTestSocket> clients;
    for (int i = 0; i < Bound; ++i) {
        clients.push_back(UdpSocket());
        ASSERT_EQ(Exchange(clients.back(), port, "in" + std::to_string(i)).Data, "echo:in" + std::to_string(i));
    }
    TTestSocket late = UdpSocket();
    ASSERT_TRUE(SendDatagram(late, "late", port));
    ASSERT_TRUE(WaitFor([&] { return Mapper.DroppedDatagrams() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !reports.Lines().empty(); }));
    EXPECT_EQ(reports.Lines().at(0), "1/3");
    EXPECT_TRUE(Drain(late).empty());
    // The sessions open are left alone.
    for (int i = 0; i < Bound; ++i)
        EXPECT_EQ(Exchange(clients[static_cast<std::size_t>(i)], port, "still").Data, "echo:still");
    EXPECT_EQ(Mapper.SessionsOpen(), Bound);
    EXPECT_EQ(backend.RequestCount(), 2u * Bound);
}

TEST_F(UdpSessions, AStopEndsEverySessionAtOnce) {
    TUdpBackend backend(Echo);
    const long descriptors = ProcSelfEntries("fd");
    const std::uint16_t port = Start(backend.Port());
    constexpr int Clients = 300;
    std::vector<TTestSocket> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(UdpSocket());
        ASSERT_TRUE(SendDatagram(clients.back(), "x", port));
    }
    ASSERT_TRUE(WaitFor([&] { return Mapper.SessionsOpen() == Clients; }));
    const auto stopping = Clock::now();
    Mapper.SetActive(false);
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(500));
    EXPECT_EQ(Mapper.SessionsOpen(), 0);
    EXPECT_EQ(Mapper.SessionsTotal(), static_cast<std::uint64_t>(Clients));
    clients.clear();
    if (descriptors >= 0) {
        EXPECT_EQ(ProcSelfEntries("fd"), descriptors);
    }
}

TEST_F(UdpSessions, SizesAsInTheOneAnswerMode) {
    // The server's datagrams: one longer than the buffer, then an empty one,
    // then the largest that fits.
    TUdpBackend backend([](const std::string& AData, const platform::TSocketAddress& AFrom, TTestSocket& ASocket) {
        SendDatagram(ASocket, std::string(8193, 'x'), AFrom.Port);
        SendDatagram(ASocket, "", AFrom.Port);
        SendDatagram(ASocket, std::string(8192, 'y') , AFrom.Port);
        SendDatagram(ASocket, "end:" + AData, AFrom.Port);
    });
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(SendDatagram(Client, std::string(8193, 'z'), port)); // dropped whole
    ASSERT_TRUE(SendDatagram(Client, "", port));
    EXPECT_EQ(Next(Client), "");
    EXPECT_EQ(Next(Client), std::string(8192, 'y'));
    EXPECT_EQ(Next(Client), "end:");
    ASSERT_EQ(backend.Requests(), std::vector<std::string>{""});
}

// A WireGuard-shaped exchange: handshake initiation and response, data both
// ways, and the server's keepalive with nothing asked.
TEST_F(UdpSessions, AScriptedTunnelExchange) {
    std::mutex lock;
    std::uint16_t peer = 0;
    TUdpBackend backend([&](const std::string& AData, const platform::TSocketAddress& AFrom, TTestSocket& ASocket) {
        {
            std::lock_guard guard(lock);
            peer = AFrom.Port;
        }
        if (AData[0] == '\x01')
            SendDatagram(ASocket, std::string("\x02", 1) + std::string(91, 'r'), AFrom.Port);
        else if (AData[0] == '\x04')
            SendDatagram(ASocket, std::string("\x04", 1) + std::string(31, 'd') + "pong", AFrom.Port);
    });
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(SendDatagram(Client, std::string("\x01", 1) + std::string(147, 'i'), port));
    EXPECT_EQ(Next(Client).size(), 92u);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(SendDatagram(Client, std::string("\x04", 1) + std::string(31, 'd') + "ping", port));
        EXPECT_EQ(Next(Client).substr(32), "pong");
    }
    std::uint16_t source;
    {
        std::lock_guard guard(lock);
        source = peer;
    }
    ASSERT_TRUE(backend.Send(std::string("\x04", 1) + std::string(31, 'k'), source));
    EXPECT_EQ(Next(Client).size(), 32u);
    EXPECT_EQ(Mapper.SessionsTotal(), 1u);
}

TEST_F(UdpMapper, TheOneAnswerModeIsTheDefault) {
    EXPECT_FALSE(Mapper.Sessions());
    EXPECT_EQ(Mapper.MaxExchanges(), TIdMappedPortUDP::MaxExchangesInFlight);
    EXPECT_EQ(Mapper.SessionIdleTimeoutMs(), 120000);
    Mapper.SetThreadedEvent(true);
    TUdpBackend backend(AnswerThrice);
    const std::uint16_t port = Start(backend.Port());
    ASSERT_EQ(Exchange(Client, port, "one").Data, "one/1");
    ASSERT_EQ(Exchange(Client, port, "two").Data, "two/1");
    EXPECT_TRUE(Drain(Client).empty());
    const std::vector<std::uint16_t> sources = backend.SourcePorts();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_NE(sources[0], sources[1]); // a fresh socket per datagram
    EXPECT_EQ(Mapper.SessionsTotal(), 0u);
    EXPECT_EQ(Mapper.SessionsOpen(), 0);
}

// A datagram from a client the allowed clients leave out is dropped on
// arrival, in each handling: the mapped host never sees it, no session opens,
// and the drop is counted and told, once per datagram, on the receiving side.
TEST_P(UdpMapperBothModes, ADatagramOfAClientNotAllowedIsDroppedBeforeAnyExchange) {
    TUdpBackend backend(Echo);
    TRecorder events;
    Mapper.SetOnUDPRead(
        [&](TIdUDPListenerThread&, const TIdBytes&, TIdSocketHandle&) { events.Add("read"); });
    Mapper.SetOnClientRefused([&](TIdMappedPortUDP&, const TIdSocketHandle& ABinding) {
        events.Add("refused:" + ABinding.PeerIP());
    });
    auto outside = std::make_shared<TIdAllowedClients>();
    std::string error;
    ASSERT_TRUE(outside->Parse("10.0.0.0/8, ::1", error));
    Mapper.SetAllowedClients(outside);
    const std::uint16_t port = Start(backend.Port());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SendDatagram(Client, "q", port));
    EXPECT_TRUE(PumpUntil([&] { return Mapper.NotAllowedDatagrams() == 3; }));
    Mapper.SetActive(false);
    EXPECT_EQ(backend.RequestCount(), 0u);
    EXPECT_EQ(events.Lines(), std::vector<std::string>(3, "refused:127.0.0.1"));
    EXPECT_EQ(Mapper.Traffic().Total(ctDatagrams), 0u);

    // Listed, the same client is served as ever.
    auto inside = std::make_shared<TIdAllowedClients>();
    ASSERT_TRUE(inside->Parse("10.0.0.0/8 127.0.0.1", error));
    Mapper.SetAllowedClients(inside);
    Mapper.Bindings().Clear();
    const std::uint16_t port2 = Start(backend.Port());
    const TAnswer answer = Exchange(Client, port2, "ping");
    EXPECT_TRUE(answer.Received);
    EXPECT_EQ(answer.Data, "echo:ping");
    // Stopped before the recorder its handlers write to goes.
    Mapper.SetActive(false);
    EXPECT_EQ(Mapper.NotAllowedDatagrams(), 3u);
}

TEST_F(UdpSessions, ADatagramOfAClientNotAllowedOpensNoSession) {
    TUdpBackend backend(Echo);
    auto outside = std::make_shared<TIdAllowedClients>();
    std::string error;
    ASSERT_TRUE(outside->Parse("192.168.0.0/16", error));
    Mapper.SetAllowedClients(outside);
    const std::uint16_t port = Start(backend.Port());
    ASSERT_TRUE(SendDatagram(Client, "q", port));
    ASSERT_TRUE(WaitFor([&] { return Mapper.NotAllowedDatagrams() == 1; }));
    EXPECT_EQ(Mapper.SessionsOpen(), 0);
    EXPECT_EQ(Mapper.SessionsTotal(), 0u);
    EXPECT_EQ(backend.RequestCount(), 0u);
}
