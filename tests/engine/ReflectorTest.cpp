/*
 * Runs whole reflectors over real loopback sockets and judges them from outside, by their log
 * lines, their status counts and what clients and backends receive. The fixture gives each test
 * its own data folder, a listening TCP backend, and helpers that build settings and read the log
 * as "KIND|message" entries. A typical test binds port 0, asks the mapper which port it got and
 * sends traffic through it. Lines logged while a reflector runs reach the file from another
 * thread, so tests wait for them or stop the reflector before comparing. Tests that exhaust
 * descriptors or file size are left out on Windows.
 */
#include "NetSupport.h"
#include "TestSupport.h"
#include "engine/ReflectorsU.h"
#include "platform/Debugger.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/MainThread.h"
#include "platform/Sockets.h"
#include "portmap/IdMappedPortTCP.h"
#include "portmap/IdMappedPortUDP.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A last piece without a line break is marked, so that a half-written line cannot pass for a whole
// one: with "\n" as the break, "a\nb" gives "a" and "b<unterminated>". Empty text gives no lines,
// and a break at the very end adds no empty entry.
std::vector<std::string> SplitLines(const std::string& AText) {
    std::vector<std::string> lines;
    const std::string lineBreak = LineBreak();
    std::size_t pos = 0;
    while (pos < AText.size()) {
        const std::size_t end = AText.find(lineBreak, pos);
        if (end == std::string::npos) {
            lines.push_back(AText.substr(pos) + "<unterminated>");
            break;
        }
        lines.push_back(AText.substr(pos, end - pos));
        pos = end + lineBreak.size();
    }
    return lines;
}

// The message of a well-formed line, or "<torn> line" for anything else.
std::string MessageOf(const std::string& ALine, std::string& AKind) {
    static const std::regex shape(R"(^(\d{14})\|(LOG|ERROR)\|(.*)$)");
    std::smatch match;
    if (!std::regex_match(ALine, match, shape))
        return "<torn> " + ALine;
    AKind = match[2];
    return match[3];
}

// One exchange answered with AReply; then, with room for one exchange, an
// unanswered datagram holds the only place, so the next one is dropped.
void AnswerOnceThenHoldTheOnlyPlace(TIdMappedPortUDP& AMapper, TTestSocket& AClient, TTestSocket& ABackend,
                                    const std::string& AReply) {
    // ASSERT macros return from the function they stand in, so this one has to be void, and
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    const std::uint16_t port = AMapper.Bindings()[0].Port();
    std::string data, answer;
    platform::TSocketAddress from, back;
    ASSERT_TRUE(SendDatagram(AClient, "q", port));
    ASSERT_TRUE(ReceiveDatagram(ABackend, data, from));
    // The reply goes to the port the datagram came from, which is the mapper's own outbound port;
    // from there the mapper passes it back to the client.
    ASSERT_TRUE(SendDatagram(ABackend, AReply, from.Port));
    ASSERT_TRUE(ReceiveDatagram(AClient, answer, back));
    ASSERT_EQ(answer, AReply);
    // Lowered after the first exchange has been answered, so that the one place is free for the
    // datagram that follows.
    AMapper.SetMaxExchanges(1);
    ASSERT_TRUE(SendDatagram(AClient, "unanswered", port));
    // Its arrival at the backend proves that the exchange is in flight. Without this wait the
    // caller's next datagram might not find the place taken.
    ASSERT_TRUE(ReceiveDatagram(ABackend, data, from));
}

// Each test gets its own machine-wide application-data folder.
class ReflectorTest : public ::testing::Test {
protected:
    // With an empty name this is the log folder itself, ending in a delimiter; tests use that form
    // to create or remove the folder.
    std::string LogPath(const std::string& AFile) const {
        return Data.Path() + platform::PathDelimiter() + "Tarnwick" + platform::PathDelimiter() + "log" +
               platform::PathDelimiter() + AFile;
    }
    // "KIND|message" per line of a log file.
    std::vector<std::string> Log(const std::string& AFile) const {
        std::vector<std::string> result;
        for (const std::string& line : SplitLines(ReadFile(LogPath(AFile)))) {
            std::string kind;
            const std::string message = MessageOf(line, kind);
            result.push_back(kind.empty() ? message : kind + "|" + message);
        }
        return result;
    }

    static std::unique_ptr<TReflectorSettings>
    Settings(const std::string& AName, TReflectorType AType, std::int32_t AMappedPort,
             std::vector<std::pair<std::string, std::int32_t>> ABindings) {
        auto settings = std::make_unique<TReflectorSettings>();
        settings->SetReflectorName(AName);
        settings->SetReflectorType(AType);
        settings->SetMappedHost("127.0.0.1");
        settings->SetMappedPort(AMappedPort);
        for (const auto& [ip, port] : ABindings)
            settings->AddBindings(ip, port);
        return settings;
    }

    // Data has to be declared before Env, whose initializer uses its path. Members go in reverse
    // order, so Env ends while the folder still exists.
    TTempFolder Data;
    TScopedEnv Env{"TARNWICK_COMMON_APPDATA", Data.Path()};
    // Port 0 leaves the choice to the system; tests ask LocalPort for the result and use it as the
    // mapped port.
    TTestSocket Backend = Listen(0, 512);
};

} // namespace

// The log is read straight after Start, without a wait: the start line has to be in the file when
// Start returns.
TEST_F(ReflectorTest, StartWritesTheStartLineToTheReflectorsOwnFile) {
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Web", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    EXPECT_EQ(reflector.LogFile(), LogPath("Web.log"));
    const std::string text = ReadFile(LogPath("Web.log"));
    // The pattern must match the whole text, so a second line or a missing line break fails too.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{14}\|LOG\|Starting Web)" + LineBreak()))) << text;
    // The timestamp is the local time now, as yyyymmddhhnnss.
    const std::tm now = platform::LocalTimeNow();
    // Just the year is compared, as the seconds may have moved on between the write and this
    // check.
    EXPECT_EQ(text.substr(0, 4), std::to_string(now.tm_year + 1900));
}

TEST_F(ReflectorTest, NamesAreCleanedForTheFileAndTheLine) {
    struct {
        std::string Name, File, Message;
    } cases[] = {
        {"  Multi\nline\t  name", "Multi line name.log", "Starting Multi line name"},
        {"a<b>:c?d*e|f\"g/h\\i", "abcdefghi.log", "Starting a<b>:c?d*e|f\"g/h\\i"},
        {"No-break\xC2\xA0space ", "No-break space .log", "Starting No-break space"},
        // A line longer than most, cleaned too.
        {std::string(200, 'x') + "\t y", std::string(200, 'x') + " y.log", "Starting " + std::string(200, 'x') + " y"},
    };
    for (const auto& c : cases) {
        TReflector reflector;
        // Type 9 is unknown, so Start opens no socket and still writes its start line. The
        // rotation tests use the same trick to get one log line cheaply.
        reflector.Start(*Settings(c.Name, static_cast<TReflectorType>(9), 1, {}));
        EXPECT_EQ(Log(c.File), std::vector<std::string>{"LOG|" + c.Message}) << c.Name;
    }
}

// The reason is available from StartError and is not logged, unlike a failed activation, which
// adds an ERROR line.
TEST_F(ReflectorTest, AnUnknownTypeStartsNothingAndLogsOnlyTheStart) {
    TReflector reflector;
    EXPECT_FALSE(reflector.Start(*Settings("Odd", static_cast<TReflectorType>(2), 1, {})));
    EXPECT_EQ(reflector.MappedPortTCP(), nullptr);
    EXPECT_EQ(reflector.MappedPortUDP(), nullptr);
    EXPECT_EQ(Log("Odd.log"), std::vector<std::string>{"LOG|Starting Odd"});
    EXPECT_EQ(reflector.StartError(), "Type 2 is neither TCP (0) nor UDP (1)");
}

TEST_F(ReflectorTest, AFailedActivationLeavesTheStartAndTheErrorLine) {
    // Keeps its port taken for the whole test. The reflector's first binding, on port 0, could
    // succeed; the second cannot, and that makes the whole start fail.
    TTestSocket holder = Listen();
    TReflector reflector;
    EXPECT_FALSE(
        reflector.Start(*Settings("Busy", refTCP, 1, {{"127.0.0.1", 0}, {"127.0.0.1", holder.LocalPort()}})));
    // The line names the binding that failed and the system's reason.
    const std::string prefix = "Could not bind socket 127.0.0.1:" + std::to_string(holder.LocalPort()) + ": ";
    // rfind with position 0 is a starts-with test. The rest is the system's own wording, which
    // differs between systems, so its presence is checked and not its text.
    EXPECT_EQ(reflector.StartError().rfind(prefix, 0), 0u) << reflector.StartError();
    EXPECT_GT(reflector.StartError().size(), prefix.size());
    EXPECT_EQ(Log("Busy.log"), (std::vector<std::string>{"LOG|Starting Busy", "ERROR|" + reflector.StartError()}));
}

// Settings keep the full number and the mapper takes the low 16 bits: 70000 - 65536 is 4464.
TEST_F(ReflectorTest, PortsAreCutTo16BitsAtTheMapper) {
    TReflector udp;
    ASSERT_TRUE(udp.Start(*Settings("U", refUDP, 70000, {{"127.0.0.1", 65536}})));
    EXPECT_EQ(udp.MappedPortUDP()->MappedPort(), 4464);
    EXPECT_NE(udp.MappedPortUDP()->Bindings()[0].Port(), 0); // 65536 became 0: the system picked one

    // A TCP reflector on binding 65536 + P forwarding to 65536 + B relays P to B.
    const std::uint16_t listenPort = UnusedPort();
    TReflector tcp;
    ASSERT_TRUE(
        tcp.Start(*Settings("T", refTCP, 65536 + Backend.LocalPort(), {{"127.0.0.1", 65536 + listenPort}})));
    EXPECT_EQ(tcp.MappedPortTCP()->Bindings()[0].Port(), listenPort);
    // Traffic proves the cut at both ends: the client reaches the binding at the low 16 bits, and
    // the bytes come out at Backend, whose port was given with 65536 added.
    TTestSocket client = ConnectTo(listenPort);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(client, "through"));
    EXPECT_EQ(ReceiveUpTo(server, 7), "through");
}

// The mapped port serves as the listening port when the binding list is empty. No datagram is
// sent, since the mapped host and port here lead back to the reflector itself.
TEST_F(ReflectorTest, WithoutBindingsItListensOnEveryAddressAtTheMappedPort) {
    TReflector reflector;
    const std::uint16_t port = UnusedPort();
    ASSERT_TRUE(reflector.Start(*Settings("All", refUDP, port, {})));
    auto& bindings = reflector.MappedPortUDP()->Bindings();
    ASSERT_EQ(bindings.Count(), 1u);
    EXPECT_EQ(bindings[0].IP(), "0.0.0.0");
    EXPECT_EQ(bindings[0].Port(), port);
}

// Three clients in turn whose mapped host refuses or never answers: each gets
// its connect and disconnect line, the first failure an ERROR line with the
// reason, and the two held back by the rate limit are counted at the stop.
TEST_F(ReflectorTest, FailedOutboundConnectsGiveRateLimitedErrorLines) {
    TBlackHole hole;
    struct Case {
        std::string Name;
        std::uint16_t MappedPort;
        std::string Reason; // a pattern
    } cases[] = {
        {"Refused", UnusedPort(), R"(Socket Error # \d+ .+)"},
        {"Silent", hole.Port(), R"(Connect timed out\.)"},
    };
    for (const Case& c : cases) {
        // The silent case needs a host that leaves connects hanging; where the system does not do
        // that, only the refused case runs.
        if (c.Name == "Silent" && !hole.Holds())
            continue;
        TReflector reflector;
        // Two limits differ from the defaults: 300 ms makes the silent connect fail soon, and a 60
        // second interval is long enough for all three failures to fall into one. They are set
        // before Start.
        TReflectorLimits limits = TReflector::DefaultLimits;
        limits.ConnectTimeoutMs = 300;
        limits.ErrorLineIntervalMs = 60000;
        reflector.SetLimits(limits);
        ASSERT_TRUE(reflector.Start(*Settings(c.Name, refTCP, c.MappedPort, {{"127.0.0.1", 0}})));
        const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
        std::vector<std::string> peers;
        // The clients come one after another, each waited for until its disconnect line is in,
        // because the checks below rely on a fixed line order.
        for (int i = 0; i < 3; ++i) {
            TTestSocket client = ConnectTo(port);
            ASSERT_TRUE(client.Valid());
            std::string rest;
            EXPECT_TRUE(ReceiveToEnd(client, rest)); // closed without data
            EXPECT_EQ(rest, "");
            // The client's own port is what the reflector sees as its peer. The log puts a blank
            // after the colon.
            peers.push_back("127.0.0.1: " + std::to_string(client.LocalPort()));
            ASSERT_TRUE(WaitFor([&] {
                const auto lines = Log(c.Name + ".log");
                return std::count(lines.begin(), lines.end(), "LOG|Disconnect: " + peers.back()) == 1;
            })) << c.Name;
        }
        // Stopping writes out the error line that the rate limit still held back.
        reflector.Stop();
        const std::vector<std::string> lines = Log(c.Name + ".log");
        // One start line, three pairs of connect and disconnect, one error at once and one at the
        // stop: 1 + 6 + 2 = 9.
        ASSERT_EQ(lines.size(), 9u) << c.Name;
        // Used as a regular expression, hence the escaped bar and dots.
        const std::string error =
            "ERROR\\|Connect to 127\\.0\\.0\\.1:" + std::to_string(c.MappedPort) + " failed: ";
        EXPECT_EQ(lines[0], "LOG|Starting " + c.Name);
        EXPECT_EQ(lines[1], "LOG|Connect: " + peers[0]);
        EXPECT_TRUE(std::regex_match(lines[2], std::regex(error + c.Reason))) << lines[2];
        EXPECT_EQ(lines[3], "LOG|Disconnect: " + peers[0]);
        for (int i = 1; i < 3; ++i) {
            EXPECT_EQ(lines[2 + 2 * i], "LOG|Connect: " + peers[i]);
            EXPECT_EQ(lines[3 + 2 * i], "LOG|Disconnect: " + peers[i]);
        }
        // Two failures were held back. The line carries the text of the last and counts the one
        // before it, so it says 1 and not 2.
        EXPECT_TRUE(std::regex_match(lines[8], std::regex(error + c.Reason + R"( \(1 more not logged\))")))
            << lines[8];
    }
}

// A message is written if a full interval has passed since the last written one; exactly 5000 ms
// is enough. "d" is written with a count of 2 for "b" and "c", "f" counts "e", and "g" has nothing
// to count.
TEST(ErrorLineLimiter, OneLinePerIntervalCountingTheOthers) {
    using namespace std::chrono_literals;
    TErrorLineLimiter limiter(5s);
    // Time is passed in with each call, so the test steps through fifteen seconds without
    // sleeping.
    const TErrorLineLimiter::TClock::time_point t0{};
    struct Step {
        std::chrono::milliseconds At;
        std::string Message;
        std::string Written; // empty: held back
    } steps[] = {
        {0ms, "a", "a"},     {1000ms, "b", ""},
        {4999ms, "c", ""},   {5000ms, "d", "d (2 more not logged)"},
        {6000ms, "e", ""},   {10000ms, "f", "f (1 more not logged)"},
        {15000ms, "g", "g"}, {15001ms, "h", ""},
        {15002ms, "i", ""},
    };
    for (const Step& step : steps) {
        std::string line;
        const bool written = limiter.Admit(step.Message, t0 + step.At, line);
        EXPECT_EQ(written ? line : "", step.Written) << step.Message;
    }
    std::string line;
    // "h" and "i" are still held back. Flush gives the latest message and counts the other, and it
    // leaves nothing for a second call.
    ASSERT_TRUE(limiter.Flush(line));
    EXPECT_EQ(line, "i (1 more not logged)");
    EXPECT_FALSE(limiter.Flush(line));
}

TEST_F(ReflectorTest, AHalfClosedConnectionWithASilentClientEndsWithOneDisconnectLine) {
    TReflector reflector;
    TReflectorLimits limits = TReflector::DefaultLimits;
    // After one side has ended, the other may stay silent for this long before the connection is
    // dropped; 300 ms keeps the test short.
    limits.HalfClosedIdleMs = 300;
    reflector.SetLimits(limits);
    ASSERT_TRUE(reflector.Start(*Settings("Half", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    TTestSocket client = ConnectTo(reflector.MappedPortTCP()->Bindings()[0].Port());
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    server.Close(); // the mapped host ends; the client stays open and silent
    const std::string peer = "127.0.0.1: " + std::to_string(client.LocalPort());
    // Three lines are the start, the connect and a single disconnect, although the two sides of
    // the connection end at different times.
    ASSERT_TRUE(WaitFor([&] { return Log("Half.log").size() == 3; }));
    EXPECT_EQ(Log("Half.log"), (std::vector<std::string>{"LOG|Starting Half", "LOG|Connect: " + peer,
                                                         "LOG|Disconnect: " + peer}));
    std::string rest;
    EXPECT_TRUE(ReceiveToEnd(client, rest));
    // The count may reach 0 a moment after the line is logged or the client sees its end, so it is
    // waited for.
    EXPECT_TRUE(WaitFor([&] { return reflector.MappedPortTCP()->ConnectionCount() == 0; }));
}

// One reflector's mapped host drops every packet and is flooded; beyond its
// pending limit clients are closed at once with one ERROR line, and another
// reflector of the process answers every one of its clients meanwhile.
TEST_F(ReflectorTest, AFloodedReflectorWithABlackHoledHostLeavesAnotherServing) {
    TBlackHole hole;
    if (!hole.Holds())
        GTEST_SKIP() << "a full accept queue does not hold connects here";
    // Of 30 clients, 4 hold the pending places and 26 are to be closed. The other reflector serves
    // 20 in the meantime.
    constexpr int Limit = 4, Flood = 30, Healthy = 20;
    TReflectorLimits limits = TReflector::DefaultLimits;
    limits.MaxPendingConnects = Limit;
    // With a minute between error lines, the 26 refusals give one line at once and the rest stay
    // held back until the stop.
    limits.ErrorLineIntervalMs = 60000;
    TReflector stuck, healthy;
    stuck.SetLimits(limits);
    ASSERT_TRUE(stuck.Start(*Settings("Stuck", refTCP, hole.Port(), {{"127.0.0.1", 0}})));
    ASSERT_TRUE(healthy.Start(*Settings("Healthy", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));

    const std::uint16_t stuckPort = stuck.MappedPortTCP()->Bindings()[0].Port();
    // The vector keeps all clients open, so an ended connection was ended by the reflector and not
    // by the test.
    std::vector<TTestSocket> flood;
    for (int i = 0; i < Flood; ++i)
        flood.push_back(ConnectTo(stuckPort));
    // Closed at once: every client but the pending ones sees its end.
    std::vector<bool> ended(Flood, false);
    // Looks at each socket without waiting and remembers those that have ended; the short circuit
    // keeps an ended one from being read again. Which clients are refused is not assumed, only how
    // many.
    const auto endedCount = [&] {
        for (int i = 0; i < Flood; ++i) {
            std::string rest;
            ended[i] = ended[i] || ReceiveToEnd(flood[i], rest, Clock::duration::zero());
        }
        return static_cast<int>(std::count(ended.begin(), ended.end(), true));
    };
    EXPECT_TRUE(WaitFor([&] { return endedCount() == Flood - Limit; })) << endedCount();
    EXPECT_EQ(stuck.MappedPortTCP()->PendingConnects(), Limit);

    const std::uint16_t healthyPort = healthy.MappedPortTCP()->Bindings()[0].Port();
    // Runs while the stuck reflector's connects are still pending. A wait shared between the two
    // would make one of these exchanges fail.
    for (int i = 0; i < Healthy; ++i) {
        TTestSocket client = ConnectTo(healthyPort);
        TTestSocket server = AcceptOne(Backend);
        ASSERT_TRUE(server.Valid()) << i;
        ASSERT_TRUE(SendAll(server, "answer"));
        ASSERT_EQ(ReceiveUpTo(client, 6), "answer") << i;
    }
    const std::string refused =
        "ERROR|Client refused: " + std::to_string(Limit) + " outbound connects are pending";
    // Declared outside the lambda so that the count below looks at the same reading of the file
    // that ended the wait.
    auto lines = Log("Stuck.log");
    // Lines reach the file from the log's own thread.
    EXPECT_TRUE(WaitFor([&] {
        lines = Log("Stuck.log");
        return std::count(lines.begin(), lines.end(), refused) >= 1;
    }));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);
    stuck.Stop();
    lines = Log("Stuck.log");
    // Of the 26 refused, one was logged at once and one lends its text to this line, which leaves
    // 30 - 4 - 2 = 24 to count. The summary is the file's last line, after the disconnects.
    EXPECT_EQ(lines.back(), refused + " (" + std::to_string(Flood - Limit - 2) + " more not logged)");
    // Only the clients that got a thread were logged as connected.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& ALine) { return ALine.rfind("LOG|Connect: ", 0) == 0; }),
              Limit);
}

// A complete exchange leaves nothing but the start line, in contrast to TCP, where each served
// client gets a connect and a disconnect line.
TEST_F(ReflectorTest, AUdpReflectorLogsNoTraffic) {
    TTestSocket backend = UdpSocket();
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Dns", refUDP, backend.LocalPort(), {{"127.0.0.1", 0}})));
    TTestSocket client = UdpSocket();
    std::string answer;
    // The steps inside are not asserted one by one; the answer checked afterwards can arrive only
    // if the request and the reply both made the trip.
    WhilePumping([&] {
        std::string request;
        platform::TSocketAddress from, back;
        SendDatagram(client, "q", reflector.MappedPortUDP()->Bindings()[0].Port());
        if (ReceiveDatagram(backend, request, from))
            SendDatagram(backend, "a", from.Port);
        ReceiveDatagram(client, answer, back);
    });
    reflector.Stop();
    EXPECT_EQ(answer, "a");
    EXPECT_EQ(Log("Dns.log"), std::vector<std::string>{"LOG|Starting Dns"});
}

TEST_F(ReflectorTest, AUdpReflectorAnswersOffTheMainThreadAndLogsOverloadNowAndThen) {
    TTestSocket backend = UdpSocket();
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Dns", refUDP, backend.LocalPort(), {{"127.0.0.1", 0}})));
    TIdMappedPortUDP& mapper = *reflector.MappedPortUDP();
    const std::uint16_t port = mapper.Bindings()[0].Port();
    TTestSocket client = UdpSocket();
    // Answered with nobody running queued calls on the main thread; then the
    // next two drop: the first drop is logged at once, the second when the
    // reflector stops.
    ASSERT_NO_FATAL_FAILURE(AnswerOnceThenHoldTheOnlyPlace(mapper, client, backend, "a"));
    ASSERT_TRUE(SendDatagram(client, "dropped", port));
    // The start line and the first drop. Waiting here makes sure the first drop has its own line
    // before the second datagram is sent.
    ASSERT_TRUE(WaitFor([&] { return Log("Dns.log").size() == 2; }));
    ASSERT_TRUE(SendDatagram(client, "dropped too", port));
    // The second drop falls within the interval and shows in the count alone; the line for it
    // comes with the stop.
    ASSERT_TRUE(WaitFor([&] { return mapper.DroppedDatagrams() == 2; }));
    reflector.Stop();
    const std::string overload = "ERROR|UDP overload: 1 datagram(s) dropped at the limit of 1 exchanges in flight";
    // The two overload lines are equal because each counts the drops since the one before it: one
    // and one, not one and two.
    EXPECT_EQ(Log("Dns.log"), (std::vector<std::string>{"LOG|Starting Dns", overload, overload}));
}

TEST_F(ReflectorTest, AUdpReflectorInSessionModeRelaysEveryAnswerAndCountsItsSessions) {
    TTestSocket backend = UdpSocket();
    auto settings = Settings("Tunnel", refUDP, backend.LocalPort(), {{"127.0.0.1", 0}});
    settings->SetUDPSessions(true);
    // Settings hold seconds and the mapper milliseconds: 30 becomes 30000 below.
    settings->SetUDPIdleTimeout(30);
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*settings));
    TIdMappedPortUDP& mapper = *reflector.MappedPortUDP();
    EXPECT_TRUE(mapper.Sessions());
    EXPECT_EQ(mapper.SessionIdleTimeoutMs(), 30000);
    const std::uint16_t port = mapper.Bindings()[0].Port();
    TTestSocket client = UdpSocket();
    std::string data;
    platform::TSocketAddress from, back;
    ASSERT_TRUE(SendDatagram(client, "q", port));
    ASSERT_TRUE(ReceiveDatagram(backend, data, from));
    // One request, two answers to the same outbound port. The session stays open after the first,
    // so both must reach the client, in the order sent.
    for (const char* answer : {"a1", "a2"})
        ASSERT_TRUE(SendDatagram(backend, answer, from.Port));
    for (const char* answer : {"a1", "a2"}) {
        ASSERT_TRUE(ReceiveDatagram(client, data, back));
        EXPECT_EQ(data, answer);
    }
    const TReflectorStatus status = reflector.Status();
    EXPECT_TRUE(status.Sessions);
    // One client means one session, however many answers pass through it.
    EXPECT_EQ(status.SessionsOpen, 1u);
    EXPECT_EQ(status.SessionsTotal, 1u);
    EXPECT_EQ(status.Answers, 2u);

    // At the bound, new clients are dropped and the log says it was the bound of sessions.
    mapper.SetMaxSessions(1);
    // A second socket has a port of its own and so counts as a new client. The first client's
    // session already fills the bound of 1.
    TTestSocket late = UdpSocket();
    ASSERT_TRUE(SendDatagram(late, "late", port));
    ASSERT_TRUE(WaitFor([&] { return Log("Tunnel.log").size() == 2; }));
    reflector.Stop();
    EXPECT_EQ(Log("Tunnel.log").at(1), "ERROR|UDP overload: 1 datagram(s) of new clients dropped at the limit of 1 sessions");
}

TEST_F(ReflectorTest, ASessionModeReflectorWithAnIdleTimeOutOfRangeDoesNotStart) {
    TTestSocket backend = UdpSocket();
    auto settings = Settings("Tunnel", refUDP, backend.LocalPort(), {{"127.0.0.1", 0}});
    settings->SetUDPSessions(true);
    // Loading and saving let such a value pass; it is at the start, in session mode, that it is
    // refused.
    settings->SetUDPIdleTimeout(0);
    TReflector reflector;
    EXPECT_FALSE(reflector.Start(*settings));
    // Entry 1 follows the start line, which is written before the settings are judged.
    EXPECT_EQ(Log("Tunnel.log").at(1), "ERROR|The UDP idle timeout of 0 seconds is outside 1 to 86400");
    // Without the mode the value is not used, and the reflector runs as it always did.
    settings->SetUDPSessions(false);
    TReflector plain;
    ASSERT_TRUE(plain.Start(*settings));
    EXPECT_FALSE(plain.MappedPortUDP()->Sessions());
    EXPECT_FALSE(plain.Status().Sessions);
}

// Every datagram a UDP reflector loses leaves an ERROR line that says why
// (held back and counted like the TCP ones when they come thick and fast).
TEST_F(ReflectorTest, AUdpReflectorLogsTheDatagramsItLoses) {
    // A name server of our own that knows no name.
    struct TNoNames {
        // Answers each lookup at once with code -2 and a fixed text, so the result does not depend
        // on the machine's network. Both turn up in the expected log line as "Socket Error # -2".
        TNoNames() {
            platform::SetResolveHookForTesting([](const std::string& AHost, std::vector<platform::TSocketAddress>&, std::string& AErrorText) {
                AErrorText = "Name or service not known: " + AHost;
                return -2;
            });
        }
        // Removes the hook even when an ASSERT leaves the test early; otherwise later tests would
        // resolve no name.
        ~TNoNames() { platform::SetResolveHookForTesting(nullptr); }
    } noNames;
    TTestSocket closed = UdpSocket(); // its port, once closed, answers "unreachable"
    // Read while the socket is still open, since the next statement gives the socket up.
    const std::uint16_t closedPort = closed.LocalPort();
    closed = TTestSocket();
    TTestSocket backend = UdpSocket();
    struct Case {
        std::string Host;
        std::uint16_t Port;
        std::size_t Size;
        std::string Line; // its beginning
    };
    // Four ways to lose a datagram: the name does not resolve, nobody listens at the port, the
    // mapped port is 0, and the datagram is too large. 8193 bytes is one more than the 8192 that
    // still pass.
    const Case cases[] = {
        {"nowhere.example", backend.LocalPort(), 10,
         "ERROR|Forwarding a datagram to nowhere.example:" + std::to_string(backend.LocalPort()) +
             " failed: Socket Error # -2 Name or service not known: nowhere.example"},
        {"127.0.0.1", closedPort, 10,
         "ERROR|Forwarding a datagram to 127.0.0.1:" + std::to_string(closedPort) + " failed: "},
        {"127.0.0.1", 0, 10, "ERROR|Forwarding a datagram to 127.0.0.1:0 failed: A Port is required"},
        {"127.0.0.1", backend.LocalPort(), 8193, "ERROR|Datagram of more than 8192 bytes from 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        // Wine does not hand the system's port-unreachable report to the
        // socket, so the exchange only waits out its time there, as it does
        // when the report itself is lost.
        if (c.Port == closedPort && RunningUnderWine())
            continue;
        // All rows log to Dns.log, so the lines of the row before have to go or they would satisfy
        // the wait below.
        fs::remove_all(platform::PathFromUtf8(LogPath("")));
        auto settings = Settings("Dns", refUDP, c.Port, {{"127.0.0.1", 0}});
        settings->SetMappedHost(c.Host);
        TReflector reflector;
        ASSERT_TRUE(reflector.Start(*settings));
        TTestSocket client = UdpSocket();
        ASSERT_TRUE(SendDatagram(client, std::string(c.Size, 'q'), reflector.MappedPortUDP()->Bindings()[0].Port()));
        // The result is kept and asserted after the stop. The exact count of two lines then also
        // covers what a stop might add: a second error line would fail.
        const bool logged = WaitFor([&] { return Log("Dns.log").size() >= 2; });
        reflector.Stop();
        ASSERT_TRUE(logged);
        const auto lines = Log("Dns.log");
        ASSERT_EQ(lines.size(), 2u);
        // Compared up to the length of the expected text, because the system's wording or the
        // client's port may follow it.
        EXPECT_EQ(lines[1].substr(0, c.Line.size()), c.Line) << lines[1];
    }
}

TEST_F(ReflectorTest, ADeletedLogFolderIsMadeAgainByTheNextLine) {
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Web", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    // Takes the start line away with the folder while the reflector is running, which is why the
    // expected log below holds the connect line alone.
    fs::remove_all(platform::PathFromUtf8(LogPath("")));
    TTestSocket client = ConnectTo(reflector.MappedPortTCP()->Bindings()[0].Port());
    ASSERT_TRUE(WaitFor([&] { return FileExists(LogPath("Web.log")); }));
    // The file can exist before its line has been written, hence a second wait for content.
    ASSERT_TRUE(WaitFor([&] { return !Log("Web.log").empty(); }));
    EXPECT_EQ(Log("Web.log"),
              std::vector<std::string>{"LOG|Connect: 127.0.0.1: " + std::to_string(client.LocalPort())});
}

// A line that cannot be logged is handed over whole, together with the reason and the file's path,
// and the reflector goes on working.
TEST_F(ReflectorTest, ALineThatCannotBeWrittenGoesToTheDebuggerChannel) {
    std::mutex lock;
    std::vector<std::string> texts;
    // The lock is there because lines may be reported from the log's thread while the test's own
    // thread owns the vector.
    platform::SetDebugTextSink([&](const std::string& AText) {
        std::lock_guard guard(lock);
        texts.push_back(AText);
    });
    // A folder where the log file should be: every open fails.
    fs::create_directories(platform::PathFromUtf8(LogPath("Web.log")));
    TReflector reflector;
    const bool started = reflector.Start(*Settings("Web", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}}));
    // Taken out before the checks: the sink refers to local variables, which are gone once a
    // failed ASSERT returns.
    platform::SetDebugTextSink(nullptr);
    EXPECT_TRUE(started); // a lost line never stops the reflector
    // Exactly one text, the start line's. No client connects, so there is no other line to lose.
    ASSERT_EQ(texts.size(), 1u);
    const std::string tail = ", LogFile: " + LogPath("Web.log") + ", Message:";
    const std::size_t at = texts[0].find(tail);
    ASSERT_NE(at, std::string::npos) << texts[0];
    EXPECT_GT(at, 0u); // the system's reason comes first
    std::string kind;
    // What follows "Message:" is a complete log line with time and kind, so the same parser reads
    // it.
    EXPECT_EQ(MessageOf(texts[0].substr(at + tail.size()), kind), "Starting Web");
}

// The size is judged before a line is added. At 1048575 bytes, one short of the limit, the start
// line still goes into the old file and takes it past 1 MiB, so the next check asks for rotation.
// A file that does not exist needs none.
TEST_F(ReflectorTest, RotationStartsAtOneMebibyte) {
    const std::string file = LogPath("Web.log");
    fs::create_directories(platform::PathFromUtf8(LogPath("")));
    WriteFile(file, std::string(1048575, 'x'));
    EXPECT_FALSE(TReflector::NeedsRotation(file));
    {
        TReflector reflector;
        reflector.Start(*Settings("Web", static_cast<TReflectorType>(9), 1, {}));
    }
    EXPECT_FALSE(FileExists(file + ".1"));
    EXPECT_GT(ReadFile(file).size(), 1048575u);
    EXPECT_TRUE(TReflector::NeedsRotation(file));
    EXPECT_FALSE(TReflector::NeedsRotation(file + ".missing"));
}

// The live file has exactly 1048576 bytes, which is enough to rotate. Each predecessor moves up by
// one, so .5 ends with "old 4", the former .5 is lost, and no .6 appears. The start line opens a
// fresh file.
TEST_F(ReflectorTest, RotationShiftsFivePredecessorsAndDropsTheOldest) {
    const std::string file = LogPath("Web.log");
    fs::create_directories(platform::PathFromUtf8(LogPath("")));
    const std::string big(1048576, 'x');
    WriteFile(file, big);
    for (int i = 1; i <= 5; ++i)
        WriteFile(file + "." + std::to_string(i), "old " + std::to_string(i));
    {
        TReflector reflector;
        reflector.Start(*Settings("Web", static_cast<TReflectorType>(9), 1, {}));
    }
    EXPECT_EQ(Log("Web.log"), std::vector<std::string>{"LOG|Starting Web"});
    EXPECT_EQ(ReadFile(file + ".1"), big);
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(ReadFile(file + "." + std::to_string(i)), "old " + std::to_string(i - 1));
    EXPECT_FALSE(FileExists(file + ".6"));
}

// Files move by one number whether or not their neighbours exist: .2 becomes .3 and the live file
// becomes .1, which leaves .2 empty. Nothing closes the gap. RotateLogFiles is called directly, so
// the small size does not matter here.
TEST_F(ReflectorTest, RotationWithOnlyTheSecondPredecessorLeavesAGap) {
    const std::string file = LogPath("Web.log");
    fs::create_directories(platform::PathFromUtf8(LogPath("")));
    WriteFile(file, "live");
    WriteFile(file + ".2", "two");
    TReflector::RotateLogFiles(file, 5);
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(ReadFile(file + ".1"), "live");
    EXPECT_FALSE(FileExists(file + ".2"));
    EXPECT_EQ(ReadFile(file + ".3"), "two");
}

TEST_F(ReflectorTest, ManyConcurrentClientsLeaveEveryLineWhole) {
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Busy", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
    constexpr int Clients = 200;
    std::vector<TTestSocket> clients;
    // All 200 connections are made, and below also accepted, before any is closed, so that their
    // ends come close together.
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(ConnectTo(port));
        ASSERT_TRUE(clients.back().Valid());
    }
    std::vector<TTestSocket> servers;
    for (int i = 0; i < Clients; ++i) {
        servers.push_back(AcceptOne(Backend));
        ASSERT_TRUE(servers.back().Valid());
    }
    // Closing the clients in one go makes many connections log their disconnect at about the same
    // time, the moment when lines could mix.
    clients.clear(); // all close at once
    // Once Stop returns, the lines are in the file, so no wait is needed before reading it.
    reflector.Stop();
    int connects = 0, disconnects = 0;
    for (const std::string& line : Log("Busy.log")) {
        EXPECT_EQ(line.find("<torn>"), std::string::npos) << line;
        // Adds 1 when the line starts with the given text and 0 otherwise.
        connects += line.rfind("LOG|Connect: 127.0.0.1: ", 0) == 0;
        disconnects += line.rfind("LOG|Disconnect: 127.0.0.1: ", 0) == 0;
    }
    EXPECT_EQ(connects, Clients);
    EXPECT_EQ(disconnects, Clients);
}

// Nobody leaves before the stop, so the file falls into three parts: the start line, 20 connects
// and then 20 disconnects, 41 lines in all. The connects are compared without their ports, as
// their order among clients is not fixed.
TEST_F(ReflectorTest, AStopReturnsWithTheDisconnectLinesOfItsLastConnectionsInTheFile) {
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Last", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
    constexpr std::size_t Clients = 20;
    std::vector<TTestSocket> clients, servers;
    for (std::size_t i = 0; i < Clients; ++i) {
        clients.push_back(ConnectTo(port));
        servers.push_back(AcceptOne(Backend));
        ASSERT_TRUE(servers.back().Valid());
    }
    // Still connected: the stop ends them, and their lines are in when it returns.
    reflector.Stop();
    const auto lines = Log("Last.log");
    ASSERT_EQ(lines.size(), 2 * Clients + 1);
    EXPECT_EQ(lines[0], "LOG|Starting Last");
    for (std::size_t i = 1; i <= Clients; ++i)
        EXPECT_EQ(lines[i].rfind("LOG|Connect: 127.0.0.1: ", 0), 0u) << lines[i];
    for (std::size_t i = Clients + 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("LOG|Disconnect: 127.0.0.1: ", 0), 0u) << lines[i];
}

// Reflectors whose names clean to the same file name share one writer: their
// lines go to the one file whole, each reflector's in its own order.
TEST_F(ReflectorTest, TwoReflectorsOfOneFileKeepTheirLinesWholeAndInOrder) {
    TReflector first, second;
    // The question mark is dropped from the file name and kept in the line, so both reflectors log
    // to Shared.log while their start lines differ.
    ASSERT_TRUE(first.Start(*Settings("Sha?red", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    ASSERT_TRUE(second.Start(*Settings("Shared", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    ASSERT_EQ(first.LogFile(), second.LogFile());
    constexpr int Rounds = 30;
    std::vector<std::string> peers;
    for (int i = 0; i < Rounds; ++i) {
        for (TReflector* reflector : {&first, &second}) {
            // Client and server close at the end of each round. A disconnect line may therefore
            // land after the next client's connect, and the test checks order per client instead
            // of the whole sequence.
            TTestSocket client = ConnectTo(reflector->MappedPortTCP()->Bindings()[0].Port());
            TTestSocket server = AcceptOne(Backend);
            ASSERT_TRUE(server.Valid());
            peers.push_back("127.0.0.1: " + std::to_string(client.LocalPort()));
        }
    }
    first.Stop();
    second.Stop();
    const auto lines = Log("Shared.log");
    // Two start lines, then 30 rounds with 2 reflectors and 2 lines each: 2 + 120 = 122.
    ASSERT_EQ(lines.size(), 2 + 4u * Rounds);
    EXPECT_EQ(lines[0], "LOG|Starting Sha?red");
    EXPECT_EQ(lines[1], "LOG|Starting Shared");
    for (const std::string& peer : peers) {
        // Each client's connect comes before its disconnect, once each.
        const auto connect = std::find(lines.begin(), lines.end(), "LOG|Connect: " + peer);
        const auto disconnect = std::find(lines.begin(), lines.end(), "LOG|Disconnect: " + peer);
        ASSERT_NE(connect, lines.end()) << peer;
        ASSERT_NE(disconnect, lines.end()) << peer;
        EXPECT_LT(connect, disconnect) << peer;
    }
}

#ifndef _WIN32
namespace {

// Lowers the process's descriptor limit to what is in use now, and takes
// every descriptor still free below it, until destroyed.
class TDescriptorsExhausted {
public:
    // The limit is one above the highest number allowed. With 17 as the highest descriptor in use
    // it becomes 18, and the loop then fills the gaps below until an open fails. The start value
    // of 2 stands for the three standard streams.
    TDescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &FOld);
        int highest = 2;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        rlimit lowered = FOld;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            FTaken.push_back(fd);
    }
    // Gives the descriptors back and restores the limit, so the process can open files again as
    // soon as the scope ends.
    ~TDescriptorsExhausted() {
        for (int fd : FTaken)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &FOld);
    }
    // A copy would close the same descriptors a second time, by then perhaps belonging to
    // something else.
    TDescriptorsExhausted(const TDescriptorsExhausted&) = delete;
    TDescriptorsExhausted& operator=(const TDescriptorsExhausted&) = delete;

private:
    rlimit FOld{};
    std::vector<int> FTaken;
};

} // namespace

TEST_F(ReflectorTest, AtTheDescriptorLimitAClientIsClosedAtOnceWithOneErrorLineAndServingResumes) {
    TReflector reflector;
    TReflectorLimits limits = TReflector::DefaultLimits;
    // Long enough to hold the second refusal back until the stop.
    limits.ErrorLineIntervalMs = 60000;
    reflector.SetLimits(limits);
    ASSERT_TRUE(reflector.Start(*Settings("Full", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
    // The clients live in the same process and need descriptors too, so their sockets are made
    // while there still are some.
    TTestSocket first = OpenUnconnected(), second = OpenUnconnected();
    {
        // The undefined-behaviour sanitizer checks the dynamic type of an
        // object it has not seen yet with a pipe, which it cannot open while
        // descriptors are exhausted: let it see the refusal's objects first.
        const EIdClientRefused refusal{EIdSocketError(24).what()};
        const std::exception& reported = refusal;
        EXPECT_NE(dynamic_cast<const EIdClientRefused*>(&reported), nullptr);
        EXPECT_NE(std::string(reported.what()), "");
    }
    // Declared outside the scope so that the results are judged after the descriptors are back.
    bool firstEnded = false, secondEnded = false;
    std::string rest;
    {
        TDescriptorsExhausted exhausted;
        // Connecting uses the socket made earlier and takes no new descriptor on the client's
        // side; the reflector's accept is what lacks one.
        ASSERT_TRUE(ConnectSocket(first, port)); // the system completes the handshake
        firstEnded = ReceiveToEnd(first, rest);
        ASSERT_TRUE(ConnectSocket(second, port));
        secondEnded = ReceiveToEnd(second, rest);
    }
    EXPECT_TRUE(firstEnded);
    EXPECT_TRUE(secondEnded);
    EXPECT_EQ(rest, "");
    // 24 is EMFILE on Linux, the process's own limit on open descriptors.
    const std::string refused = "ERROR|Client refused: Socket Error # 24 Too many open files";
    // Lines reach the file from the log's own thread.
    EXPECT_TRUE(WaitFor([&] { return Log("Full.log").size() >= 2; }));
    EXPECT_EQ(Log("Full.log"), (std::vector<std::string>{"LOG|Starting Full", refused}));

    // Descriptors are back: the next client is served without further ado.
    TTestSocket client = ConnectTo(port);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(server, "back"));
    EXPECT_EQ(ReceiveUpTo(client, 4), "back");
    reflector.Stop();
    const auto lines = Log("Full.log");
    // The second, held back, at the stop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 2) << ::testing::PrintToString(lines);
}

// A file size limit stops a write part-way, as a full disk does.
TEST_F(ReflectorTest, ALineCutShortByAFullDiskLeavesNothingOfItselfInTheFile) {
    std::mutex lock;
    std::vector<std::string> texts;
    platform::SetDebugTextSink([&](const std::string& AText) {
        std::lock_guard guard(lock);
        texts.push_back(AText);
    });
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*Settings("Disk", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
    // The size with the start line alone, which serves both to place the limit and to check that
    // the file has been cut back.
    const std::size_t size = ReadFile(LogPath("Disk.log")).size();
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = size + 10; // room for part of the next line only
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the log can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, so it is restored before any assertion can leave the
    // test.
    setrlimit(RLIMIT_FSIZE, &small);
    // The connect line triggered here is longer than the 10 bytes left, so part of it fits and the
    // rest does not.
    TTestSocket client = ConnectTo(port);
    // The debugger text is the sign that the write has failed and been dealt with.
    const bool reported = WaitFor([&] {
        std::lock_guard guard(lock);
        return !texts.empty();
    });
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    platform::SetDebugTextSink(nullptr);
    ASSERT_TRUE(reported);
    // The size from before the attempt: the part that did fit has been taken out again, so the
    // next line does not start behind a fragment.
    EXPECT_EQ(ReadFile(LogPath("Disk.log")).size(), size);
    TTestSocket server = AcceptOne(Backend);
    client.Close();
    server.Close();
    // The start and the disconnect line. The connect line is lost for good and is not written
    // later.
    ASSERT_TRUE(WaitFor([&] { return Log("Disk.log").size() == 2; }));
    const auto lines = Log("Disk.log");
    EXPECT_EQ(lines[0], "LOG|Starting Disk");
    EXPECT_EQ(lines[1].rfind("LOG|Disconnect: 127.0.0.1: ", 0), 0u) << lines[1];
}
#endif

TEST_F(ReflectorTest, TheStatusCountsTcpConnectionsBytesAndFailuresExactly) {
    TReflector web;
    ASSERT_TRUE(web.Start(*Settings("Web", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}})));
    const std::uint16_t port = web.MappedPortTCP()->Bindings()[0].Port();
    std::uint64_t in = 0, out = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Growing sizes, up to 141000 bytes in and 182000 out, so that the larger ones take more
        // than one read. The three rounds add up to 213000 and 276000 bytes.
        const std::string request = Pattern(1000 + 70000 * i, i), answer = Pattern(2000 + 90000 * i, i + 7);
        TTestSocket client = ConnectTo(port);
        ASSERT_TRUE(client.Valid());
        TTestSocket server = AcceptOne(Backend);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(SendAll(client, request));
        // Each direction is received in full before the next step, so no byte is still on its way
        // when the sockets close.
        ASSERT_EQ(ReceiveUpTo(server, request.size()), request);
        ASSERT_TRUE(SendAll(server, answer));
        ASSERT_EQ(ReceiveUpTo(client, answer.size()), answer);
        in += request.size();
        out += answer.size();
    }
    // The counts are compared exactly, so the last connection has to be over first.
    ASSERT_TRUE(WaitFor([&] { return web.Status().Active == 0; }));
    const TReflectorStatus status = web.Status();
    EXPECT_EQ(status.Name, "Web");
    EXPECT_EQ(status.Type, refTCP);
    EXPECT_TRUE(status.Running);
    EXPECT_EQ(status.Error, "");
    ASSERT_EQ(status.Bindings.size(), 1u);
    EXPECT_EQ(status.Bindings[0].Address, "127.0.0.1");
    EXPECT_EQ(status.Bindings[0].Port, port);
    EXPECT_TRUE(status.Bindings[0].Listening);
    EXPECT_EQ(status.Total, 3u);
    EXPECT_EQ(status.BytesIn, in);
    EXPECT_EQ(status.BytesOut, out);
    EXPECT_EQ(status.Refused, 0u);
    EXPECT_EQ(status.ConnectFailures, 0u);
    EXPECT_EQ(status.LastError, "");
    EXPECT_LE(status.Started, std::chrono::system_clock::now());

    // An outbound connect refused by the mapped host.
    TReflector down;
    // Nothing listens at an unused port, so the outbound connect is refused while the client's own
    // connect succeeds.
    ASSERT_TRUE(down.Start(*Settings("Down", refTCP, UnusedPort(), {{"127.0.0.1", 0}})));
    TTestSocket client = ConnectTo(down.MappedPortTCP()->Bindings()[0].Port());
    std::string rest;
    EXPECT_TRUE(ReceiveToEnd(client, rest));
    // The failure is counted and the connection ended at different moments, so both are waited
    // for.
    ASSERT_TRUE(WaitFor([&] { return down.Status().ConnectFailures == 1 && down.Status().Active == 0; }));
    const TReflectorStatus refused = down.Status();
    // A client whose outbound connect failed still counts in Total; its byte counts stay 0.
    EXPECT_EQ(refused.Total, 1u);
    EXPECT_EQ(refused.BytesIn + refused.BytesOut, 0u);
    EXPECT_EQ(refused.LastError.rfind("Connect to 127.0.0.1:", 0), 0u) << refused.LastError;
    // The default time value stands for no error so far.
    EXPECT_NE(refused.LastErrorTime, TReflectorStatus::TTime{});
}

TEST_F(ReflectorTest, TheStatusOfAFailedStartSaysWhyForTheReflectorAndItsBindings) {
    TTestSocket holder = Listen();
    TReflector busy;
    // The binding's port is held by another socket, so Start returns false; the status must still
    // tell about the attempt.
    ASSERT_FALSE(busy.Start(*Settings("Busy", refTCP, 1, {{"127.0.0.1", holder.LocalPort()}})));
    const TReflectorStatus status = busy.Status();
    // The binding, then the system's own reason in its own words.
    const std::string binding = "Could not bind socket 127.0.0.1:" + std::to_string(holder.LocalPort()) + ": ";
    const std::string why = status.Error;
    EXPECT_FALSE(status.Running);
    EXPECT_EQ(why.rfind(binding, 0), 0u) << why;
    EXPECT_GT(why.size(), binding.size());
    EXPECT_EQ(status.LastError, why);
    ASSERT_EQ(status.Bindings.size(), 1u);
    EXPECT_EQ(status.Bindings[0].Port, holder.LocalPort());
    EXPECT_FALSE(status.Bindings[0].Listening);
    // With a single binding, its error and the reflector's are the same text.
    EXPECT_EQ(status.Bindings[0].Error, why);

    // Of several bindings, the one that failed is named.
    TReflector second;
    // The first binding, on port 0, had nothing wrong with it, yet it is reported as not bound
    // because a start is all or nothing.
    ASSERT_FALSE(second.Start(*Settings("Second", refTCP, 1, {{"127.0.0.1", 0}, {"127.0.0.1", holder.LocalPort()}})));
    const TReflectorStatus two = second.Status();
    ASSERT_EQ(two.Bindings.size(), 2u);
    EXPECT_EQ(two.Bindings[0].Error, "Not bound: another binding of the reflector failed");
    EXPECT_EQ(two.Bindings[1].Error, why);

    // The set lists it among the running ones, in set order, until it stops.
    TReflectors set;
    set.Settings().push_back(Settings("A", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}}));
    // Set between two that can run, to show that a failure neither stops the ones after it nor
    // changes the order.
    set.Settings().push_back(Settings("B", refTCP, 1, {{"127.0.0.1", holder.LocalPort()}}));
    set.Settings().push_back(Settings("C", refUDP, Backend.LocalPort(), {{"127.0.0.1", 0}}));
    // The set starts even though B does not; what went wrong with B is found in its status entry.
    ASSERT_TRUE(set.Start());
    std::vector<std::string> seen;
    for (const TReflectorStatus& entry : set.Status())
        seen.push_back(entry.Name + (entry.Running ? " running" : " failed: " + entry.Error));
    EXPECT_EQ(seen, (std::vector<std::string>{"A running", "B failed: " + why, "C running"}));
    set.Stop();
    EXPECT_TRUE(set.Status().empty());
}

TEST_F(ReflectorTest, TheStatusCountsUdpDatagramsAnswersUnansweredAndDroppedExactly) {
    TTestSocket backend = UdpSocket();
    TReflector dns;
    ASSERT_TRUE(dns.Start(*Settings("Dns", refUDP, backend.LocalPort(), {{"127.0.0.1", 0}})));
    TIdMappedPortUDP& mapper = *dns.MappedPortUDP();
    const std::uint16_t port = mapper.Bindings()[0].Port();
    TTestSocket client = UdpSocket();
    // Lets one datagram through with an answer and leaves a second one waiting, which by now fills
    // the limit of one exchange.
    ASSERT_NO_FATAL_FAILURE(AnswerOnceThenHoldTheOnlyPlace(mapper, client, backend, "ab"));
    ASSERT_TRUE(SendDatagram(client, "dropped", port));
    ASSERT_TRUE(WaitFor([&] { return dns.Status().Dropped == 1; }));
    // The waiting exchange counts as unanswered only when its time has run out, so this takes
    // longer than the drop.
    ASSERT_TRUE(WaitFor([&] { return dns.Status().Unanswered == 1; }));
    const TReflectorStatus status = dns.Status();
    EXPECT_EQ(status.Type, refUDP);
    EXPECT_TRUE(status.Running);
    EXPECT_EQ(status.Bindings[0].Port, port);
    // The dropped datagram counts among the three received, and its bytes count too: "q",
    // "unanswered" and "dropped" are 1 + 10 + 7. The answer "ab" makes the 2 bytes out.
    EXPECT_EQ(status.Datagrams, 3u);
    EXPECT_EQ(status.Answers, 1u);
    EXPECT_EQ(status.BytesIn, 1u + 10u + 7u);
    EXPECT_EQ(status.BytesOut, 2u);
    EXPECT_EQ(status.LastError.rfind("UDP overload: 1 datagram(s) dropped", 0), 0u) << status.LastError;
}

// Bindings and mapped hosts of either family, read from the settings file as
// typed: the ones a socket can take start and log their clients as the system
// prints them; the others keep only their own reflector from starting, with
// the binding named as typed.
TEST_F(ReflectorTest, IPv6BindingsAndMappedHostsReadFromTheFile) {
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    // The IPv6 cases need a backend of their own, as the fixture's listener is reached at
    // 127.0.0.1.
    TTestSocket backend6 = ListenOn(AddressOf("::1"));
    // Brackets around an IPv6 address are accepted and do not show in the log. The two families
    // can be mixed, one on the binding and the other towards the host. A binding must be an
    // address, so the name "localhost" fails just as the malformed one does.
    const struct {
        const char* Name;
        const char* Binding;    // IP as the file has it
        const char* MappedHost; // as the file has it
        bool Ipv6Backend;
        const char* Client;  // where the client connects; nullptr: the start fails
        const char* Logged;  // the client's address in the log lines
    } cases[] = {
        {"Six", "::1", "::1", true, "::1", "::1"},
        {"Bracketed", "[::1]", "[::1]", true, "::1", "::1"},
        {"SixToFour", "::1", "127.0.0.1", false, "::1", "::1"},
        {"FourToSix", "127.0.0.1", "::1", true, "127.0.0.1", "127.0.0.1"},
        {"Broken", "1::2::3", "::1", true, nullptr, nullptr},
        {"Name", "localhost", "::1", true, nullptr, nullptr},
    };
    std::string file = "[Reflectors]\n";
    for (const auto& c : cases)
        file.append(c.Name).append("=\n");
    // Cases that can start listen on port 0, and the status tells which port they got. Those that
    // must fail have 4000, a known number for the expected message.
    for (const auto& c : cases) {
        const std::string name = c.Name;
        const std::string port = std::to_string(c.Ipv6Backend ? backend6.LocalPort() : Backend.LocalPort());
        for (const std::string& line :
             {"[" + name + "]", "MappedPort=" + port, "MappedHost=" + std::string(c.MappedHost),
              "[" + name + ".Bindings]", name + ".Bindings.0=", "[" + name + ".Bindings.0]",
              "IP=" + std::string(c.Binding), std::string(c.Client ? "Port=0" : "Port=4000")})
            file.append(line).append("\n");
    }
    const std::string folder = Data.Path() + platform::PathDelimiter() + "Tarnwick";
    std::filesystem::create_directories(platform::PathFromUtf8(folder));
    // LoadSettings takes no path: it finds reflectors.ini in the data folder that the fixture's
    // environment variable points to.
    WriteFile(folder + platform::PathDelimiter() + "reflectors.ini", file);
    TReflectors set;
    set.LoadSettings();
    ASSERT_EQ(set.Settings().size(), std::size(cases));
    // True although the last two cases cannot start, so the loop below checks them one by one.
    ASSERT_TRUE(set.Start());
    const std::vector<TReflectorStatus> statuses = set.Status();
    ASSERT_EQ(statuses.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const TReflectorStatus& status = statuses[i];
        ASSERT_EQ(status.Bindings.size(), 1u) << c.Name;
        // The status shows the address as typed, with brackets, while the log has the system's
        // form.
        EXPECT_EQ(status.Bindings[0].Address, c.Binding) << c.Name << ": the address as typed";
        if (!c.Client) {
            EXPECT_FALSE(status.Running) << c.Name;
            const std::string why = "Could not bind socket " + AddressAndPort(c.Binding, 4000) + ": Not an IP address";
            EXPECT_EQ(status.Error, why) << c.Name;
            EXPECT_EQ(Log(std::string(c.Name) + ".log"),
                      (std::vector<std::string>{"LOG|Starting " + std::string(c.Name), "ERROR|" + why}));
            continue;
        }
        ASSERT_TRUE(status.Running) << c.Name << ": " << status.Error;
        TTestSocket client = ConnectToAddress(AddressOf(c.Client, status.Bindings[0].Port));
        ASSERT_TRUE(client.Valid()) << c.Name;
        // Asked for while the client is open; the expected peer text below needs it after the
        // close.
        const std::uint16_t clientPort = client.LocalPort();
        TTestSocket server = AcceptOne(c.Ipv6Backend ? backend6 : Backend);
        ASSERT_TRUE(server.Valid()) << c.Name;
        ASSERT_TRUE(SendAll(client, "ping")) << c.Name;
        EXPECT_EQ(ReceiveUpTo(server, 4), "ping") << c.Name;
        client.Close();
        server.Close();
        const std::string file = std::string(c.Name) + ".log";
        // Each case has its own name and log file, so three lines are its start, connect and
        // disconnect.
        ASSERT_TRUE(WaitFor([&] { return Log(file).size() == 3; })) << c.Name;
        const std::string peer = std::string(c.Logged) + ": " + std::to_string(clientPort);
        EXPECT_EQ(Log(file), (std::vector<std::string>{"LOG|Starting " + std::string(c.Name), "LOG|Connect: " + peer,
                                                       "LOG|Disconnect: " + peer}));
    }
    set.Stop();
}

// Allowed clients and the connection limit of a TCP reflector: a client
// outside the list is closed before any connect to the mapped host, counted
// and logged once per interval; one inside is served as ever.
TEST_F(ReflectorTest, ATcpReflectorServesOnlyItsAllowedClients) {
    struct TCase {
        const char* List;
        bool Served;
    };
    // The client comes from 127.0.0.1. An empty list lets everybody in, and entries may be parted
    // by commas or blanks. ::1 does not admit an IPv4 loopback client.
    const TCase cases[] = {
        {"", true},          {"127.0.0.0/8", true},     {"10.9.9.9, 2001:db8::/32 127.0.0.1", true},
        {"10.9.9.9", false}, {"::1 10.0.0.0/8", false},
    };
    int index = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.List);
        const std::string name = "Web" + std::to_string(++index);
        // A new backend for each row, so that the check for an unexpected connect cannot find one
        // left over from the row before.
        TTestSocket backend = Listen(0, 16);
        auto settings = Settings(name, refTCP, backend.LocalPort(), {{"127.0.0.1", 0}});
        settings->SetAllowedClients(c.List);
        TReflector reflector;
        ASSERT_TRUE(reflector.Start(*settings));
        const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
        constexpr int Clients = 3;
        for (int i = 0; i < Clients; ++i) {
            TTestSocket client = ConnectTo(port);
            ASSERT_TRUE(client.Valid());
            if (c.Served) {
                TTestSocket server = AcceptOne(backend);
                ASSERT_TRUE(server.Valid());
                ASSERT_TRUE(SendAll(server, "answer"));
                EXPECT_EQ(ReceiveUpTo(client, 6), "answer");
            } else {
                // Refused clients see an orderly end without a byte of data.
                std::string rest;
                EXPECT_TRUE(ReceiveToEnd(client, rest));
                EXPECT_EQ(rest, "");
            }
        }
        if (!c.Served) {
            // Nothing reached the mapped host.
            EXPECT_FALSE(AcceptOne(backend, std::chrono::milliseconds(0)).Valid());
            // A client can see its end before the refusal is counted, so the count is waited for.
            ASSERT_TRUE(WaitFor([&] { return reflector.Status().NotAllowed == Clients; }));
        }
        reflector.Stop();
        // The counts can still be read after the stop.
        const TReflectorStatus status = reflector.Status();
        EXPECT_EQ(status.NotAllowed, c.Served ? 0u : Clients);
        // Refused includes the clients turned away by the list, which NotAllowed counts by
        // themselves.
        EXPECT_EQ(status.Refused, c.Served ? 0u : Clients);
        const std::vector<std::string> lines = Log(name + ".log");
        // The text leaves out the client's port. Of three refusals one is logged at once, and the
        // line at the stop carries the last and counts 3 - 2 = 1 more.
        const std::string refused = "ERROR|Client refused: 127.0.0.1 is not allowed";
        if (c.Served) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& ALine) { return ALine.rfind("ERROR|", 0) == 0; }),
                      0);
        } else {
            // One line at once, the others counted in one line at the stop.
            EXPECT_EQ(lines, (std::vector<std::string>{"LOG|Starting " + name, refused,
                                                       refused + " (" + std::to_string(Clients - 2) +
                                                           " more not logged)"}));
        }
    }
}

TEST_F(ReflectorTest, ATcpReflectorAtItsConnectionLimitRefusesTheNextClientUntilOneEnds) {
    constexpr int Limit = 2;
    auto settings = Settings("Web", refTCP, Backend.LocalPort(), {{"127.0.0.1", 0}});
    settings->SetMaxConnections(Limit);
    TReflector reflector;
    ASSERT_TRUE(reflector.Start(*settings));
    EXPECT_EQ(reflector.MappedPortTCP()->MaxConnections(), Limit);
    const std::uint16_t port = reflector.MappedPortTCP()->Bindings()[0].Port();
    std::vector<TTestSocket> clients, servers;
    // Accepting each one at the backend proves that it got through before the next one comes.
    for (int i = 0; i < Limit; ++i) {
        clients.push_back(ConnectTo(port));
        servers.push_back(AcceptOne(Backend));
        ASSERT_TRUE(servers.back().Valid()) << i;
    }
    // The reflector's own count has to reach the limit before the extra client connects, or that
    // client might still be let in.
    ASSERT_TRUE(WaitFor([&] { return reflector.Status().Active == Limit; }));
    // The one past the limit is closed at once, without a connect.
    TTestSocket over = ConnectTo(port);
    std::string rest;
    EXPECT_TRUE(ReceiveToEnd(over, rest));
    EXPECT_FALSE(AcceptOne(Backend, std::chrono::milliseconds(0)).Valid());
    // A refusal at the limit counts in Refused and not in NotAllowed, which belongs to the list.
    EXPECT_EQ(reflector.Status().Refused, 1u);
    EXPECT_EQ(reflector.Status().NotAllowed, 0u);
    // One ends; the next is served.
    clients.front() = TTestSocket();
    // Assigning an empty socket closes the old one. Both ends go, so the connection is over from
    // either side.
    servers.front() = TTestSocket();
    // The place becomes free when the reflector has noticed the end; a client connecting earlier
    // could be refused and add a second line.
    ASSERT_TRUE(WaitFor([&] { return reflector.Status().Active == Limit - 1; }));
    TTestSocket again = ConnectTo(port);
    TTestSocket server = AcceptOne(Backend);
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(SendAll(server, "answer"));
    EXPECT_EQ(ReceiveUpTo(again, 6), "answer");
    reflector.Stop();
    const std::vector<std::string> lines = Log("Web.log");
    // One refusal, one line, with nothing held back for the stop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR|Client refused: " + std::to_string(Limit) + " connections are open"),
              1);
}

// A UDP datagram from a client outside the list is dropped on arrival: no
// exchange, no session, nothing sent to the mapped host.
TEST_F(ReflectorTest, AUdpReflectorDropsTheDatagramsOfClientsNotAllowed) {
    // Both ways of forwarding must drop the datagram before they set anything up, so the same
    // checks run for each.
    for (const bool sessions : {false, true}) {
        SCOPED_TRACE(sessions ? "sessions" : "exchanges");
        TTestSocket backend = UdpSocket();
        const std::string name = sessions ? "Tunnel" : "Dns";
        auto settings = Settings(name, refUDP, backend.LocalPort(), {{"127.0.0.1", 0}});
        settings->SetUDPSessions(sessions);
        settings->SetAllowedClients("10.0.0.0/8 ::1");
        TReflector reflector;
        ASSERT_TRUE(reflector.Start(*settings));
        const std::uint16_t port = reflector.MappedPortUDP()->Bindings()[0].Port();
        TTestSocket client = UdpSocket();
        constexpr int Datagrams = 5;
        for (int i = 0; i < Datagrams; ++i)
            ASSERT_TRUE(SendDatagram(client, "q", port));
        ASSERT_TRUE(WaitFor([&] { return reflector.Status().NotAllowed == Datagrams; }));
        std::string request;
        platform::TSocketAddress from;
        // Looked at without waiting; this is meaningful because all five datagrams have already
        // been counted as not allowed.
        EXPECT_FALSE(ReceiveDatagram(backend, request, from, std::chrono::milliseconds(0)));
        reflector.Stop();
        const TReflectorStatus status = reflector.Status();
        // Such datagrams are kept out of the ordinary counts: they are neither received nor
        // dropped there, unlike those lost to overload.
        EXPECT_EQ(status.Datagrams, 0u);
        EXPECT_EQ(status.SessionsTotal, 0u);
        EXPECT_EQ(status.Dropped, 0u);
        const std::string refused = "ERROR|Client refused: 127.0.0.1 is not allowed";
        // Five refusals: one line at once, then at the stop a line that counts 5 - 2 = 3 more.
        EXPECT_EQ(
            Log(name + ".log"),
            (std::vector<std::string>{"LOG|Starting " + name, refused,
                                      refused + " (" + std::to_string(Datagrams - 2) + " more not logged)"}));
    }
}

// The same checks that guard a save also guard a start, so settings that came from a file edited
// by hand are caught. No mapper is created and no port is opened.
TEST_F(ReflectorTest, AReflectorWhoseListOrLimitCannotBeReadDoesNotStart) {
    struct TCase {
        TReflectorType Type;
        const char* List;
        std::int32_t Limit;
        const char* Error;
    };
    // 256 does not fit one part of an IPv4 address, and an IPv6 prefix ends at 128 where an IPv4
    // one ends at 32.
    const TCase cases[] = {
        {refTCP, "10.0.0.1, 10.0.0.256", 0,
         "The allowed clients of reflector \"Web\" cannot be read: \"10.0.0.256\" is not an IPv4 or IPv6 "
         "address "
         "or range"},
        {refUDP, "::1/200", 0,
         "The allowed clients of reflector \"Dns\" cannot be read: \"::1/200\" has a prefix length that is "
         "not 0 "
         "to 128"},
        {refTCP, "", -1,
         "The connection limit of reflector \"Limited\" cannot be negative (-1); 0 is no limit"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.List);
        // The names have to agree with the ones spelled out in the expected messages. The limit is
        // tested first because its row is of type TCP as well.
        const std::string name = c.Limit < 0 ? "Limited" : c.Type == refUDP ? "Dns" : "Web";
        auto settings = Settings(name, c.Type, Backend.LocalPort(), {{"127.0.0.1", 0}});
        settings->SetAllowedClients(c.List);
        settings->SetMaxConnections(c.Limit);
        TReflector reflector;
        EXPECT_FALSE(reflector.Start(*settings));
        EXPECT_EQ(reflector.StartError(), c.Error);
        // The error is logged after the start line with the text StartError returns, so the log
        // alone explains why the reflector is not running.
        EXPECT_EQ(Log(name + ".log"),
                  (std::vector<std::string>{"LOG|Starting " + name, std::string("ERROR|") + c.Error}));
        EXPECT_EQ(reflector.MappedPortTCP(), nullptr);
        EXPECT_EQ(reflector.MappedPortUDP(), nullptr);
    }
}
