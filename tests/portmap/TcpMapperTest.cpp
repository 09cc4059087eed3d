/*
 * Runs a port mapper between test clients and a listening backend on loopback and checks the
 * relayed bytes, the events, the refusals, the limits and the shutdown. The fixture sets the
 * mapper up and turns its events into lines of a log; a test adjusts what it needs, calls Start,
 * connects a client and accepts the mapper's outbound connection on the backend. Handlers run
 * beside the test, so a test waits for a log line before it relies on counts or addresses. The
 * parameterised tests run once per serving model. Lookups of slow names are answered by a hook,
 * and connects that must stay pending go to a black-holed port.
 */
#include "NetSupport.h"
#include "platform/Thread.h"
#include "portmap/IdMappedPortTCP.h"
#include "portmap/IdResolver.h"
#include "platform/Sockets.h"
#ifdef __linux__
#include "portmap/IdSplicePipe.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace testsupport;

namespace {

// Thread-safe record of the mapper's events, one line per event.
class TEventLog {
public:
    void Add(const std::string& AEvent) {
        std::lock_guard lock(FLock);
        FEvents.push_back(AEvent);
        FChanged.notify_all();
    }
    // Returns a copy, so a test can walk the list while handlers go on adding to it.
    std::vector<std::string> Events() {
        std::lock_guard lock(FLock);
        return FEvents;
    }
    // A snapshot without waiting. A count of 0 or an exact number proves something only after an
    // event or a call that must come later, such as "disconnect" or SetActive(false).
    int Count(const std::string& AEvent) {
        std::lock_guard lock(FLock);
        return static_cast<int>(std::count(FEvents.begin(), FEvents.end(), AEvent));
    }
    // Waits for at least ACount lines equal to AEvent and returns false when DefaultWait runs out.
    // A surplus passes, so a test that needs the exact number asks Count afterwards.
    bool WaitCount(const std::string& AEvent, int ACount) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(
            lock, DefaultWait, [&] { return std::count(FEvents.begin(), FEvents.end(), AEvent) >= ACount; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FEvents;
};

// How connections are served: a thread each, or the event loops, which pass
// bytes no handler sees through a pipe where the system allows (Linux) or
// copy them through the process as for a data handler.
struct TServingModel {
    const char* Name;
    bool EventDriven;
    // Handed on only in the Linux part of SetUp; elsewhere the value changes nothing.
    bool Splicing;
};

// gtest finds this function through the type's namespace and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const TServingModel& AModel, std::ostream* AOut) {
    *AOut << AModel.Name;
}

// Holds one mapper, configured but not yet active, so that a test can still change its host,
// limits and handlers before Start activates it.
class TcpMapper : public ::testing::TestWithParam<TServingModel> {
protected:
    void SetUp() override {
#ifdef __linux__
        SetRelaySplicing(GetParam().Splicing);
#endif
        Mapper.SetEventDriven(EventDriven());
        Mapper.SetMappedHost("127.0.0.1");
        Mapper.SetMappedPort(Backend.LocalPort());
        Mapper.SetOnBeforeConnect([this](TIdContext&) { Log.Add("before"); });
        Mapper.SetOnConnect([this](TIdContext& c) {
            {
                // The address is stored before the log line is added, so whoever has seen
                // "connect" finds it in place. The block lets go of PeerLock before the log takes
                // its own lock.
                std::lock_guard lock(PeerLock);
                PeerAtConnect = c.Binding().PeerIP() + ":" + std::to_string(c.Binding().PeerPort());
            }
            Log.Add("connect");
        });
        Mapper.SetOnOutboundConnect([this](TIdContext&) { Log.Add("outbound-connect"); });
        Mapper.SetOnOutboundDisconnect([this](TIdContext&) { Log.Add("outbound-disconnect"); });
        Mapper.SetOnDisconnect([this](TIdContext& c) {
            // PeerLock stays held while "disconnect" is logged. A test must therefore not hold
            // PeerLock while it waits for that line, or the handler could not get as far as adding
            // it.
            std::lock_guard lock(PeerLock);
            PeerAtDisconnect = c.Binding().PeerIP() + ":" + std::to_string(c.Binding().PeerPort());
            Log.Add("disconnect");
        });
        // The prefix sets these lines apart, so a test can filter them out of the order of events
        // or match on the message.
        Mapper.SetOnException(
            [this](TIdContext&, const std::exception& e) { Log.Add(std::string("exception:") + e.what()); });
    }

    void TearDown() override {
#ifdef __linux__
        // The setting belongs to the process and not to a mapper, so a false left behind would
        // carry over into later tests.
        SetRelaySplicing(true);
#endif
    }

    static bool EventDriven() { return GetParam().EventDriven; }

    // Adds a binding on every call, so a test that starts the mapper a second time clears the
    // bindings first. The port is read after activation, because port 0 is replaced by a real one
    // only when the socket is bound.
    std::uint16_t Start() {
        TIdSocketHandle& binding = Mapper.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        Mapper.SetActive(true);
        return binding.Port();
    }

    // Declared before the mapper so that they outlive its threads.
    TTestSocket Backend = Listen(0, 1024);
    TEventLog Log;
    std::mutex PeerLock;
    std::string PeerAtConnect, PeerAtDisconnect;
    TIdMappedPortTCP Mapper;
};

// Gives the address under which the mapper sees this client: the client's local port is the
// mapper's peer port.
std::string PeerOf(const TTestSocket& ASocket) {
    return "127.0.0.1:" + std::to_string(ASocket.LocalPort());
}

} // namespace

TEST_P(TcpMapper, RelaysBothWaysAndGreetingReachesSilentClient) {
    const std::uint16_t port = Start();
    ASSERT_NE(port, 0); // a binding on port 0 listens on a port the system picked
    TTestSocket client = ConnectTo(port);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    // The backend speaks first while the client stays silent, so the mapper must connect out and
    // relay without waiting for bytes from the client.
    ASSERT_TRUE(SendAll(server, "220 hello\r\n"));
    EXPECT_EQ(ReceiveUpTo(client, 11), "220 hello\r\n");
    ASSERT_TRUE(SendAll(client, "QUIT\r\n"));
    EXPECT_EQ(ReceiveUpTo(server, 6), "QUIT\r\n");
    {
        // No wait is needed before reading the address: bytes have passed through the mapped host,
        // and the connect handler runs before the outbound connect.
        std::lock_guard lock(PeerLock);
        EXPECT_EQ(PeerAtConnect, PeerOf(client));
    }
    // One side's close reaches the other as an end of stream. The connection is over once the
    // backend has closed as well, so "disconnect" is awaited only after that.
    client.Close();
    std::string rest;
    EXPECT_TRUE(ReceiveToEnd(server, rest));
    server.Close();
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
    std::lock_guard lock(PeerLock);
    EXPECT_EQ(PeerAtDisconnect, PeerAtConnect);
}

TEST_P(TcpMapper, BytesSentBeforeTheOutboundConnectAreForwarded) {
    std::mutex gate;
    std::condition_variable opened;
    bool sent = false;
    // Holds the mapper between accepting the client and connecting out. The client's bytes thus
    // arrive while there is nowhere to send them, and must be kept until there is.
    Mapper.SetOnConnect([&](TIdContext&) {
        std::unique_lock lock(gate);
        opened.wait_for(lock, DefaultWait, [&] { return sent; });
    });
    TTestSocket client = ConnectTo(Start());
    ASSERT_TRUE(SendAll(client, "early bytes"));
    {
        // Set under the lock, so the change cannot fall between the handler's check of the flag
        // and its going to sleep, which would lose the notification.
        std::lock_guard lock(gate);
        sent = true;
    }
    opened.notify_all();
    TTestSocket server = AcceptOne(Backend);
    EXPECT_EQ(ReceiveUpTo(server, 11), "early bytes");
}

TEST_P(TcpMapper, ClientHalfCloseStillReceivesTheWholeAnswer) {
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(SendAll(client, "request"));
    // Ends only the client's sending direction. The answer is sent after the backend has seen that
    // end, so the mapper must keep the way back open although one direction is finished.
    platform::ShutdownSend(client.Get());
    std::string request;
    ASSERT_TRUE(ReceiveToEnd(server, request)); // the end of stream is passed on
    EXPECT_EQ(request, "request");
    const std::string answer = Pattern(200000, 1);
    ASSERT_TRUE(SendAll(server, answer));
    server.Close();
    std::string received;
    ASSERT_TRUE(ReceiveToEnd(client, received));
    EXPECT_EQ(received, answer);
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
}

TEST_P(TcpMapper, MappedHostHalfCloseStillReceivesTheClientsBytes) {
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(SendAll(server, "banner"));
    platform::ShutdownSend(server.Get());
    std::string banner;
    ASSERT_TRUE(ReceiveToEnd(client, banner));
    EXPECT_EQ(banner, "banner");
    // "outbound-disconnect" comes as soon as the mapped host has ended its stream, while the
    // client can still send. "disconnect" follows only when both directions are done.
    ASSERT_TRUE(Log.WaitCount("outbound-disconnect", 1));
    ASSERT_TRUE(SendAll(client, "late reply"));
    platform::ShutdownSend(client.Get());
    std::string reply;
    ASSERT_TRUE(ReceiveToEnd(server, reply));
    EXPECT_EQ(reply, "late reply");
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
}

TEST_P(TcpMapper, AnswerAndCloseReachesClientAndEventsComeInOrder) {
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(SendAll(server, "bye"));
    server.Close();
    std::string received;
    ASSERT_TRUE(ReceiveToEnd(client, received));
    EXPECT_EQ(received, "bye");
    client.Close();
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
    const auto events = Log.Events();
    const std::vector<std::string> expected{"before", "connect", "outbound-connect", "outbound-disconnect",
                                            "disconnect"};
    std::vector<std::string> lifecycle;
    // Drops the exception lines, whose place among the others this test leaves open, and keeps the
    // rest in order. rfind with position 0 matches at the start of the line only.
    for (const auto& e : events)
        if (e.rfind("exception:", 0) != 0)
            lifecycle.push_back(e);
    EXPECT_EQ(lifecycle, expected);
    // An orderly close is reported through the exception handler too. It is waited for, since it
    // may be logged after the snapshot above was taken.
    EXPECT_TRUE(Log.WaitCount("exception:Connection Closed Gracefully.", 1));
}

TEST_P(TcpMapper, RefusedMappedHostGivesConnectAndDisconnectAndNoData) {
    Mapper.SetMappedPort(UnusedPort());
    TTestSocket client = ConnectTo(Start());
    // The client's connect succeeds because the mapper accepts it before it tries the mapped host.
    // The refusal shows only as an end of stream without data.
    ASSERT_TRUE(client.Valid());
    std::string received;
    ASSERT_TRUE(ReceiveToEnd(client, received));
    EXPECT_EQ(received, "");
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
    // "connect" and "disconnect" belong to the client's connection and come in any case; the
    // outbound pair needs a connect that succeeded.
    EXPECT_EQ(Log.Count("connect"), 1);
    EXPECT_EQ(Log.Count("outbound-connect"), 0);
    EXPECT_EQ(Log.Count("outbound-disconnect"), 0);
    EXPECT_EQ(PeerAtDisconnect, PeerOf(client));
    bool socketError = false;
    // Only the start of the message is compared, because the error number after it differs between
    // systems.
    for (const auto& e : Log.Events())
        socketError = socketError || e.rfind("exception:Socket Error # ", 0) == 0;
    EXPECT_TRUE(socketError);
}

TEST_P(TcpMapper, ConnectFailuresHaveTheirMessages) {
    struct Case {
        std::string Host;
        std::uint16_t Port;
        std::string Message;
    };
    const Case cases[] = {{"", 80, "A Host is required"}, {"127.0.0.1", 0, "A Port is required"}};
    for (const Case& c : cases) {
        // Activation and the client's connect work even with the host or port lacking: the fault
        // comes to light when the outbound connect is tried.
        TIdMappedPortTCP mapper;
        mapper.SetEventDriven(EventDriven());
        TEventLog log;
        mapper.SetMappedHost(c.Host);
        mapper.SetMappedPort(c.Port);
        mapper.SetOnException([&](TIdContext&, const std::exception& e) { log.Add(e.what()); });
        mapper.SetOnDisconnect([&](TIdContext&) { log.Add("disconnect"); });
        TIdSocketHandle& binding = mapper.Bindings().Add();
        binding.SetIP("127.0.0.1");
        mapper.SetActive(true);
        TTestSocket client = ConnectTo(binding.Port());
        // Reported at the failure and again as what ended the thread.
        EXPECT_TRUE(log.WaitCount(c.Message, 2)) << c.Message;
        EXPECT_EQ(log.Count("disconnect"), 1);
    }
}

TEST_P(TcpMapper, LocalhostMeansLoopbackWithoutALookup) {
    // The odd capitals show that the name is matched without regard to case.
    Mapper.SetMappedHost("LocalHost");
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    // Exactly one address, and an IPv4 one, means that a connect to this name has no other address
    // to try first.
    const TIdAddresses localhost = ResolveHost("LOCALHOST");
    ASSERT_EQ(localhost.size(), 1u);
    EXPECT_FALSE(localhost[0].IPv6);
    EXPECT_EQ(localhost[0].Address, Loopback());
    std::uint32_t address = 0;
    platform::ParseIPv4("10.1.2.3", address);
    const TIdAddresses literal = ResolveHost("10.1.2.3");
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].Address, address);
}

TEST_P(TcpMapper, TwoIdenticalBindingsFailAndLeaveNothingListening) {
    const std::uint16_t port = UnusedPort();
    for (int i = 0; i < 2; ++i) {
        TIdSocketHandle& binding = Mapper.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(port);
    }
    try {
        // The first binding gets the port and the second finds it taken. The activation as a whole
        // must fail and undo the first binding too, which the checks after the catch confirm.
        Mapper.SetActive(true);
        FAIL() << "activation succeeded";
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(Mapper.Active());
    EXPECT_FALSE(ConnectTo(port, std::chrono::seconds(2)).Valid());
    TTestSocket again = Listen(port); // the first binding's socket was released
    EXPECT_TRUE(again.Valid());
}

TEST_P(TcpMapper, BindFailuresOfEveryKindGiveTheBindMessage) {
    TTestSocket holder = Listen();
    // A port in use, text that is no address and an address of another host fail at different
    // points, yet a caller has to handle just one exception type.
    const std::pair<std::string, std::uint16_t> cases[] = {
        {"127.0.0.1", holder.LocalPort()}, // held by another socket
        {"not an address", 0},
        {"192.0.2.1", 0}, // not a local address
    };
    for (const auto& [ip, port] : cases) {
        TIdMappedPortTCP mapper;
        mapper.SetEventDriven(EventDriven());
        TIdSocketHandle& binding = mapper.Bindings().Add();
        binding.SetIP(ip);
        binding.SetPort(port);
        EXPECT_THROW(mapper.SetActive(true), EIdCouldNotBindSocket) << ip;
        EXPECT_FALSE(mapper.Active());
    }
}

TEST_P(TcpMapper, DeactivationEndsEveryLiveConnectionOnce) {
    const std::uint16_t port = Start();
    std::vector<TTestSocket> clients, servers;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(ConnectTo(port));
        servers.push_back(AcceptOne(Backend));
        // A byte sent through each connection proves that both of its halves are up before the
        // mapper is switched off; otherwise some might still be connecting.
        ASSERT_TRUE(SendAll(clients.back(), "x"));
        ASSERT_EQ(ReceiveUpTo(servers.back(), 1), "x");
    }
    Mapper.SetActive(false);
    EXPECT_EQ(Log.Count("disconnect"), 5); // all of them, before SetActive returned
    EXPECT_EQ(Mapper.ConnectionCount(), 0u);
    for (int i = 0; i < 5; ++i) {
        std::string rest;
        EXPECT_TRUE(ReceiveToEnd(clients[i], rest)) << i;
        EXPECT_TRUE(ReceiveToEnd(servers[i], rest)) << i;
    }
    EXPECT_FALSE(ConnectTo(port, std::chrono::seconds(2)).Valid());
}

TEST_P(TcpMapper, PeerAddressIsReadableAfterTheClientClosed) {
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    // Taken before the close, since a closed socket has no local port left to ask for.
    const std::string peer = PeerOf(client);
    client.Close();
    server.Close();
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
    std::lock_guard lock(PeerLock);
    EXPECT_EQ(PeerAtDisconnect, peer);
}

TEST_P(TcpMapper, OnExecuteMayReplaceTheBlock) {
    Mapper.SetOnExecute([](TIdContext& c) {
        // The cast relies on the mapper handing its own context type to the handler; the net data
        // is reached through that type.
        auto& context = static_cast<TIdMappedPortContext&>(c);
        const std::string text(context.NetData().begin(), context.NetData().end());
        const std::string replaced = text == "short" ? "s" : "a much longer block";
        context.SetNetData(TIdBytes(replaced.begin(), replaced.end()));
    });
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(SendAll(client, "short"));
    // The second block is sent only after the first has come through, so the two cannot merge into
    // one block. The first shrinks from 5 bytes to 1, the second grows from 4 to 19.
    EXPECT_EQ(ReceiveUpTo(server, 1), "s");
    ASSERT_TRUE(SendAll(client, "long"));
    EXPECT_EQ(ReceiveUpTo(server, 19), "a much longer block");
}

TEST_P(TcpMapper, MaxConnectionsClosesTheConnectionOverTheLimit) {
    Mapper.SetMaxConnections(1);
    const std::uint16_t port = Start();
    TTestSocket first = ConnectTo(port);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    // The system completes this handshake, so the client connects and then finds itself closed.
    // The single "before" shows that its connection raised no events.
    TTestSocket second = ConnectTo(port);
    std::string received;
    EXPECT_TRUE(ReceiveToEnd(second, received));
    EXPECT_EQ(Log.Count("before"), 1);
    ASSERT_TRUE(SendAll(first, "still here"));
    EXPECT_EQ(ReceiveUpTo(server, 10), "still here");
}

TEST_P(TcpMapper, LargeTransfersBothWaysAtOnceArriveByteExact) {
    TTestSocket client = ConnectTo(Start());
    TTestSocket server = AcceptOne(Backend);
    // 64 << 20 is 67,108,864 bytes each way. The different pattern seeds would expose bytes that
    // ended up in the wrong direction.
    const std::size_t size = 64u << 20;
    const std::string up = Pattern(size, 11);
    const std::string down = Pattern(size, 22);
    std::string atServer, atClient;
    bool upSent = false, downSent = false;
    const auto wait = std::chrono::seconds(120);
    // Both senders and both receivers have to run at once: a sender blocks when the buffers on its
    // way are full, so sending everything before receiving would stall. The fourth transfer runs
    // on the test's own thread.
    std::thread t1([&] { upSent = SendAll(client, up, wait); });
    std::thread t2([&] { downSent = SendAll(server, down, wait); });
    std::thread t3([&] { atServer = ReceiveUpTo(server, size, wait); });
    atClient = ReceiveUpTo(client, size, wait);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_TRUE(upSent);
    EXPECT_TRUE(downSent);
    // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not two strings of 64
    // MiB.
    EXPECT_TRUE(atServer == up) << "client to server: " << atServer.size() << " bytes";
    EXPECT_TRUE(atClient == down) << "server to client: " << atClient.size() << " bytes";
}

TEST_P(TcpMapper, ManyConcurrentConnectionsStayByteExact) {
    constexpr int Count = 500;
    Mapper.SetListenQueue(Count); // the default backlog of 15 would drop handshakes here
    const std::uint16_t port = Start();
    // The backend echoes every connection on its own thread.
    std::atomic<bool> backendFailed{false};
    std::vector<std::thread> echoes;
    std::thread acceptor([&] {
        for (int i = 0; i < Count; ++i) {
            TTestSocket s = AcceptOne(Backend, std::chrono::seconds(60));
            if (!s.Valid()) {
                backendFailed = true;
                return;
            }
            // The thread owns its socket, so the socket closes when the echo is sent and the
            // client sees the end of stream it waits for.
            echoes.emplace_back([s = std::move(s)]() mutable {
                std::string data;
                ReceiveToEnd(s, data, std::chrono::seconds(60));
                SendAll(s, data, std::chrono::seconds(60));
            });
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> exact{0};
    for (int i = 0; i < Count; ++i) {
        clients.emplace_back([&, i] {
            TTestSocket s = ConnectTo(port, std::chrono::seconds(60));
            // Length and seed both depend on i, from 20,000 bytes up to 20,499, so bytes from a
            // neighbouring connection cannot pass for the client's own.
            const std::string data = Pattern(20000 + i, static_cast<std::uint32_t>(i));
            if (!SendAll(s, data, std::chrono::seconds(60)))
                return;
            // The backend echoes only after it has read to the end, so this half-close must travel
            // through the mapper before an answer can come.
            platform::ShutdownSend(s.Get());
            std::string back;
            if (ReceiveToEnd(s, back, std::chrono::seconds(60)) && back == data)
                ++exact;
        });
    }
    for (auto& t : clients)
        t.join();
    // The acceptor is joined before the echoes are walked, because it is the thread that appends
    // to that vector and no lock guards it.
    acceptor.join();
    for (auto& t : echoes)
        t.join();
    EXPECT_FALSE(backendFailed);
    EXPECT_EQ(exact, Count);
    EXPECT_TRUE(Log.WaitCount("disconnect", Count));
    Mapper.SetActive(false);
    EXPECT_EQ(Mapper.ConnectionCount(), 0u);
    // WaitCount accepted a surplus; with the mapper inactive the number is final and must be
    // exact.
    EXPECT_EQ(Log.Count("disconnect"), Count);
}

TEST_P(TcpMapper, DeactivationEndsAPendingOutboundConnectAtOnce) {
    TBlackHole hole;
    if (!hole.Holds())
        GTEST_SKIP() << "a full accept queue does not hold connects here";
    Mapper.SetMappedPort(hole.Port());
    TTestSocket client = ConnectTo(Start());
    ASSERT_TRUE(Log.WaitCount("connect", 1));
    const auto started = Clock::now();
    Mapper.SetActive(false);
    // The pending connect must be broken off and not waited out. The bound is generous, so a slow
    // machine does not fail the test.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(Log.Count("disconnect"), 1);
    EXPECT_EQ(Mapper.PendingConnects(), 0);
}

TEST_P(TcpMapper, AConnectToABlackHoledHostEndsAtTheConnectTimeout) {
    TBlackHole hole;
    if (!hole.Holds())
        GTEST_SKIP() << "a full accept queue does not hold connects here";
    Mapper.SetMappedPort(hole.Port());
    Mapper.SetConnectTimeout(300);
    Mapper.SetOnOutboundConnectError([this](TIdContext& c, const std::exception& e) {
        // Both sockets are already closed when the failure is reported.
        auto& context = static_cast<TIdMappedPortContext&>(c);
        // The state of both sockets goes into the text of the line. If one were still open, the
        // line would read differently and the exact count below would be 0.
        const bool closed = !context.Connection().Connected() && !context.OutboundClient()->Connected();
        Log.Add(std::string(closed ? "connect-error:" : "connect-error with sockets open:") + e.what());
    });
    TTestSocket client = ConnectTo(Start());
    std::string received;
    ASSERT_TRUE(ReceiveToEnd(client, received)); // closed, as for a refused connect
    EXPECT_EQ(received, "");
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
    EXPECT_EQ(Log.Count("connect-error:Connect timed out."), 1);
    EXPECT_EQ(Log.Count("outbound-connect"), 0);
    EXPECT_EQ(Mapper.PendingConnects(), 0);
    const auto events = Log.Events();
    const auto error = std::find(events.begin(), events.end(), "connect-error:Connect timed out.");
    // Compares positions in the log: the failure must be reported before "disconnect". A missing
    // error line would give the end position and fail as well.
    EXPECT_LT(error - events.begin(), std::find(events.begin(), events.end(), "disconnect") - events.begin());
}

TEST_P(TcpMapper, ARefusedConnectIsReportedOnceAndADeactivatedOneNotAtAll) {
    Mapper.SetMappedPort(UnusedPort());
    Mapper.SetOnOutboundConnectError(
        [this](TIdContext&, const std::exception&) { Log.Add("connect-error"); });
    TTestSocket client = ConnectTo(Start());
    ASSERT_TRUE(Log.WaitCount("disconnect", 1));
    EXPECT_EQ(Log.Count("connect-error"), 1);

    TBlackHole hole;
    if (!hole.Holds())
        return;
    TIdMappedPortTCP mapper;
    mapper.SetEventDriven(EventDriven());
    TEventLog log;
    mapper.SetMappedHost("127.0.0.1");
    mapper.SetMappedPort(hole.Port());
    mapper.SetOnConnect([&](TIdContext&) { log.Add("connect"); });
    mapper.SetOnDisconnect([&](TIdContext&) { log.Add("disconnect"); });
    mapper.SetOnOutboundConnectError([&](TIdContext&, const std::exception&) { log.Add("connect-error"); });
    TIdSocketHandle& binding = mapper.Bindings().Add();
    binding.SetIP("127.0.0.1");
    mapper.SetActive(true);
    TTestSocket pending = ConnectTo(binding.Port());
    ASSERT_TRUE(log.WaitCount("connect", 1));
    // Ending the connect by deactivation is not a failure of the mapped host, so "disconnect"
    // comes once and the connect error handler stays silent.
    mapper.SetActive(false);
    EXPECT_EQ(log.Count("disconnect"), 1);
    EXPECT_EQ(log.Count("connect-error"), 0);
}

// One mapper's mapped host is black-holed and flooded with clients: beyond its
// pending limit each new client is closed at once, and another mapper of the
// process serves every one of its clients meanwhile.
TEST_P(TcpMapper, PendingConnectLimitKeepsAFloodedMapperFromStarvingAnother) {
    TBlackHole hole;
    if (!hole.Holds())
        GTEST_SKIP() << "a full accept queue does not hold connects here";
    constexpr int Limit = 4, Flood = 40, Healthy = 20;
    TIdMappedPortTCP stuck;
    stuck.SetEventDriven(EventDriven());
    std::atomic<int> refused{0};
    stuck.SetMappedHost("127.0.0.1");
    stuck.SetMappedPort(hole.Port());
    stuck.SetMaxPendingConnects(Limit);
    stuck.SetListenQueue(Flood);
    stuck.SetOnListenException([&](TIdListenerThread&, const std::exception& e) {
        // Counts only refusals with the exact text "4 outbound connects are pending". A refusal
        // for another reason leaves the count short of 36, and the wait below fails.
        if (dynamic_cast<const EIdClientRefused*>(&e) &&
            std::string(e.what()) == std::to_string(Limit) + " outbound connects are pending")
            ++refused;
    });
    TIdSocketHandle& binding = stuck.Bindings().Add();
    binding.SetIP("127.0.0.1");
    stuck.SetActive(true);

    std::vector<TTestSocket> flood;
    for (int i = 0; i < Flood; ++i)
        flood.push_back(ConnectTo(binding.Port()));
    ASSERT_TRUE(WaitFor([&] { return refused == Flood - Limit; })) << refused;
    int closed = 0;
    for (auto& client : flood) {
        std::string rest;
        // A client still open gives false after its 100 ms. Of the 40 clients the 36 refused ones
        // add 1 each and the 4 pending ones add 0.
        closed += ReceiveToEnd(client, rest, std::chrono::milliseconds(100)) ? 1 : 0;
    }
    EXPECT_EQ(closed, Flood - Limit); // the pending ones are still open
    EXPECT_EQ(stuck.PendingConnects(), Limit);

    // The fixture's mapper starts while the other one stands at its limit, so each of the 20 round
    // trips shows that pending connects are counted per mapper.
    const std::uint16_t port = Start();
    for (int i = 0; i < Healthy; ++i) {
        TTestSocket client = ConnectTo(port);
        TTestSocket server = AcceptOne(Backend);
        ASSERT_TRUE(server.Valid()) << i;
        ASSERT_TRUE(SendAll(client, "ping"));
        ASSERT_EQ(ReceiveUpTo(server, 4), "ping") << i;
        ASSERT_TRUE(SendAll(server, "pong"));
        ASSERT_EQ(ReceiveUpTo(client, 4), "pong") << i;
    }
    stuck.SetActive(false);
    // Deactivation must give back the places of the connects it breaks off, here from 4 down to 0.
    EXPECT_EQ(stuck.PendingConnects(), 0);
}

TEST_P(TcpMapper, AHalfClosedConnectionWithASilentOtherSideEndsAfterTheIdleBound) {
    Mapper.SetHalfClosedIdleTimeout(300);
    const std::uint16_t port = Start();
    // Each side ends first once, on the same mapper. The log is not emptied in between, so the
    // expected counts are 1 after the first round and 2 after the second.
    for (const bool clientEnds : {false, true}) {
        const int round = clientEnds ? 2 : 1;
        TTestSocket client = ConnectTo(port);
        TTestSocket server = AcceptOne(Backend);
        ASSERT_TRUE(server.Valid());
        const TTestSocket& ending = clientEnds ? client : server;
        const TTestSocket& silent = clientEnds ? server : client;
        ASSERT_TRUE(SendAll(ending, "last words"));
        platform::ShutdownSend(ending.Get());
        std::string received;
        ASSERT_TRUE(ReceiveToEnd(silent, received)); // the end is passed on
        EXPECT_EQ(received, "last words");
        // The silent side sends nothing more: the mapper ends both.
        ASSERT_TRUE(Log.WaitCount("exception:Read timed out.", round)) << clientEnds;
        EXPECT_EQ(Log.Count("disconnect"), round);
        std::string rest;
        // The side that ended its sending can still receive, and must now see the end of stream
        // from the mapper too.
        EXPECT_TRUE(ReceiveToEnd(ending, rest)) << clientEnds;
    }
    EXPECT_EQ(Log.Count("disconnect"), 2);
}

TEST_P(TcpMapper, AClientWithNoThreadToBeHadIsClosedAtOnceAndServingResumes) {
    if (EventDriven())
        GTEST_SKIP() << "the event loops start no thread per client";
    std::vector<std::string> refusals;
    std::mutex lock;
    Mapper.SetOnListenException([&](TIdListenerThread&, const std::exception& e) {
        std::lock_guard guard(lock);
        refusals.push_back(std::string(dynamic_cast<const EIdClientRefused*>(&e) ? "refused:" : "") +
                           e.what());
    });
    const std::uint16_t port = Start();
    // Makes each thread start fail with EAGAIN, the system's error when no thread can be had. It
    // is set only after Start, so the threads the mapper needs for listening are already running.
    platform::TThread::SetStartHookForTesting([] { return EAGAIN; });
    TTestSocket refused = ConnectTo(port);
    std::string rest;
    const bool closed = ReceiveToEnd(refused, rest);
    // Removed before the first check, so that a failing check cannot leave later tests without
    // threads. The result was kept in a variable for this reason.
    platform::TThread::SetStartHookForTesting(nullptr);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Log.Count("before"), 0);
    // Reported right after the client is closed.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard guard(lock);
        return !refusals.empty();
    }));
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(refusals.size(), 1u);
        // Only the beginning is compared, as the system's own error text follows it.
        EXPECT_EQ(refusals[0].rfind("refused:No thread could be started for it: ", 0), 0u) << refusals[0];
    }
    // The refusal must not have harmed the listener: the next client on the same port is served as
    // usual.
    TTestSocket client = ConnectTo(port);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(client, "served"));
    EXPECT_EQ(ReceiveUpTo(server, 6), "served");
}

// In either serving model a client the allowed clients leave out, or one past
// MaxConnections, is closed before the mapped host hears of it and reported as
// refused (not allowed: EIdClientNotAllowed); the limit frees a place when a
// connection ends.
TEST_P(TcpMapper, ClientsOutsideTheListOrPastTheLimitAreRefusedBeforeAnyConnect) {
    std::vector<std::string> refusals;
    std::mutex lock;
    Mapper.SetOnListenException([&](TIdListenerThread&, const std::exception& e) {
        std::lock_guard guard(lock);
        // EIdClientNotAllowed is asked for first, so it gets its own label even where it also
        // counts as an EIdClientRefused.
        refusals.push_back(std::string(dynamic_cast<const EIdClientNotAllowed*>(&e) ? "not allowed:"
                                       : dynamic_cast<const EIdClientRefused*>(&e)  ? "refused:"
                                                                                    : "") +
                           e.what());
    });
    auto allowed = std::make_shared<TIdAllowedClients>();
    std::string error;
    ASSERT_TRUE(allowed->Parse("10.0.0.0/8 ::1", error));
    Mapper.SetAllowedClients(allowed);
    Mapper.SetMaxConnections(1);
    const std::uint16_t port = Start();
    const auto refusedWith = [&](const std::string& AWhy) {
        return WaitFor([&] {
            std::lock_guard guard(lock);
            return std::find(refusals.begin(), refusals.end(), AWhy) != refusals.end();
        });
    };
    std::string rest;
    {
        TTestSocket outside = ConnectTo(port);
        EXPECT_TRUE(ReceiveToEnd(outside, rest));
        EXPECT_TRUE(refusedWith("not allowed:127.0.0.1 is not allowed"));
    }
    // A wait of 0 asks only whether a connection is already queued. The refusal has been reported
    // by now, so an outbound connect made for this client would be there.
    EXPECT_FALSE(AcceptOne(Backend, std::chrono::milliseconds(0)).Valid());
    EXPECT_EQ(Log.Count("before"), 0);

    auto everyone = std::make_shared<TIdAllowedClients>();
    ASSERT_TRUE(everyone->Parse("127.0.0.0/8", error));
    // The list is exchanged while the mapper is inactive. The old binding is cleared because Start
    // adds a new one, whose port may be a different one.
    Mapper.SetActive(false);
    Mapper.SetAllowedClients(everyone);
    Mapper.Bindings().Clear();
    const std::uint16_t port2 = Start();
    TTestSocket first = ConnectTo(port2);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    // The first connection must be counted before the next client arrives, or that client might
    // still find a free place.
    ASSERT_TRUE(WaitFor([&] { return Mapper.ConnectionCount() == 1; }));
    {
        TTestSocket over = ConnectTo(port2);
        EXPECT_TRUE(ReceiveToEnd(over, rest));
        EXPECT_TRUE(refusedWith("refused:1 connections are open"));
    }
    EXPECT_FALSE(AcceptOne(Backend, std::chrono::milliseconds(0)).Valid());
    first = TTestSocket();
    server = TTestSocket();
    // The place is free only once the mapper has finished the old connection, so the next client
    // must not come earlier.
    ASSERT_TRUE(WaitFor([&] { return Mapper.ConnectionCount() == 0; }));
    TTestSocket again = ConnectTo(port2);
    TTestSocket server2 = AcceptOne(Backend);
    ASSERT_TRUE(server2.Valid());
    ASSERT_TRUE(SendAll(again, "served"));
    EXPECT_EQ(ReceiveUpTo(server2, 6), "served");
}

namespace {

// A name server of our own that answers "slow.test" with 127.0.0.1 after
// DelayMs, and counts the lookups of that name running at once.
class TSlowNameServer {
public:
    static constexpr int DelayMs = 300;
    TSlowNameServer() {
        // An answer kept from an earlier test would serve the name without reaching the hook, and
        // the lookups would not be counted.
        TIdResolver::Shared().Forget();
        platform::SetResolveHookForTesting(
            [this](const std::string& AHost, TIdAddresses& AAddresses, std::string& AErrorText) {
                if (AHost != "slow.test") {
                    AErrorText = "unknown name";
                    return -2;
                }
                const int running = ++FRunning;
                int most = FMost.load();
                // Raises the peak without a lock. If another lookup stores first, the failed
                // exchange reloads most: with 2 running against a peak just raised to 3, the loop
                // ends and 3 stays.
                while (running > most && !FMost.compare_exchange_weak(most, running)) {
                }
                ++FLookups;
                std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs)); // the name server's delay
                --FRunning;
                AAddresses.emplace_back();
                platform::ParseIPv4("127.0.0.1", AAddresses.back().Address);
                return 0;
            });
    }
    ~TSlowNameServer() {
        // The hook uses this object, so it goes first. Forgetting afterwards keeps the made-up
        // answer from reaching later tests.
        platform::SetResolveHookForTesting(nullptr);
        TIdResolver::Shared().Forget();
    }
    int Most() const { return FMost.load(); }
    int Lookups() const { return FLookups.load(); }

private:
    std::atomic<int> FRunning{0}, FMost{0}, FLookups{0};
};

} // namespace

// A mapped host given by a name that takes a while to look up: every client
// of a burst is served, the clients waiting together for one lookup.
TEST_P(TcpMapper, EveryClientOfABurstIsServedWithOneLookupOfASlowNameInFlight) {
    TSlowNameServer names;
    Mapper.SetMappedHost("slow.test");
    const std::uint16_t port = Start();
    constexpr int Clients = 40;
    const auto start = std::chrono::steady_clock::now();
    std::vector<TTestSocket> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(ConnectTo(port));
        // Each client sends four digits, 1000 to 1039, so four received bytes are one whole
        // message and sorting as text equals sorting by number.
        ASSERT_TRUE(SendAll(clients.back(), std::to_string(1000 + i)));
    }
    std::vector<std::string> arrived;
    for (int i = 0; i < Clients; ++i) {
        TTestSocket server = AcceptOne(Backend);
        ASSERT_TRUE(server.Valid()) << i << " clients served";
        arrived.push_back(ReceiveUpTo(server, 4));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The order in which the backend accepts need not be the order in which the clients connected,
    // so only the set of messages is compared.
    std::sort(arrived.begin(), arrived.end());
    for (int i = 0; i < Clients; ++i)
        EXPECT_EQ(arrived[static_cast<std::size_t>(i)], std::to_string(1000 + i));
    EXPECT_EQ(names.Most(), 1);
    // One lookup per lifetime of an answer, not one per client.
    EXPECT_LE(names.Lookups(), 1 + took / std::chrono::milliseconds(TIdResolver::CacheMs) + 1);
}

// Whoever has stopped waiting by the time a lookup's turn comes costs no
// lookup; whoever waits gets the answer, and so does the next asker for a
// while without a lookup of its own.
TEST(Resolver, ALookupNobodyWaitsForIsNotStartedAndAnAnswerServesForAWhile) {
    TSlowNameServer names;
    // The outcome may arrive on another thread, so it travels through a promise and the test waits
    // for it with a bound.
    std::promise<std::string> skipped;
    TIdResolver::Shared().Resolve(
        "slow.test", [] { return false; },
        [&](const TIdAddresses&, std::exception_ptr AFailure) {
            try {
                std::rethrow_exception(AFailure);
            } catch (const std::exception& e) {
                skipped.set_value(e.what());
            }
        });
    auto answer = skipped.get_future();
    ASSERT_EQ(answer.wait_for(DefaultWait), std::future_status::ready);
    EXPECT_EQ(answer.get(), "Nobody waits for the address of slow.test");
    EXPECT_EQ(names.Lookups(), 0);
    std::uint32_t loopback = 0;
    platform::ParseIPv4("127.0.0.1", loopback);
    // The first round makes the one lookup and the second is served from the kept answer. The
    // skipped request above must not have left its failure behind as an answer for this name.
    for (int i = 0; i < 2; ++i) {
        const TIdAddresses answer = TIdResolver::Shared().ResolveNow("slow.test");
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].Address, loopback);
    }
    EXPECT_EQ(names.Lookups(), 1);
}

// The copying variant of the event loops is listed for Linux alone, since SetUp can switch
// splicing only there.
INSTANTIATE_TEST_SUITE_P(ServingModels, TcpMapper,
                         ::testing::Values(TServingModel{"ThreadPerConnection", false, false},
                                           TServingModel{"EventLoops", true, true}
#ifdef __linux__
                                           ,
                                           TServingModel{"EventLoopsCopying", true, false}
#endif
                                           ),
                         [](const ::testing::TestParamInfo<TServingModel>& AInfo) { return AInfo.param.Name; });

TEST(DescriptorReserve, SpendingFreesOneDescriptorAndTakesItBack) {
    TIdDescriptorReserve& reserve = TIdDescriptorReserve::Instance();
    ASSERT_TRUE(reserve.Ensure());
    bool ran = false;
    // The function has run by the time Spend returns, so it may use a local by reference. Held
    // must be true again afterwards, or the reserve would be good for a single use.
    EXPECT_TRUE(reserve.Spend([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(reserve.Held());
}

// Clients arriving all at once must not be refused for pending connects while
// the mapper is still starting the connects of the ones before them: only
// connects the mapped host has not answered count against the limit.
TEST_P(TcpMapper, ABurstOfClientsIsServedWithinThePendingLimit) {
    if (!EventDriven())
        GTEST_SKIP() << "a connection thread counts its connect from the accept";
    // With 900 clients against a limit of 24, the test passes only if a connect leaves the count
    // once it is answered.
    constexpr int Burst = 900, Limit = 24;
    std::atomic<int> refused{0};
    Mapper.SetMaxPendingConnects(Limit);
    Mapper.SetListenQueue(Burst);
    Mapper.SetOnListenException([&](TIdListenerThread&, const std::exception&) { ++refused; });
    const std::uint16_t port = Start();
    std::vector<TTestSocket> clients;
    for (int i = 0; i < Burst; ++i)
        clients.push_back(ConnectTo(port));
    // The backend's queue completes every outbound connect without an accept.
    EXPECT_TRUE(WaitFor([&] { return Log.Count("outbound-connect") + refused >= Burst; }));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(Log.Count("outbound-connect"), Burst);
}
