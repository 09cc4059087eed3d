/*
 * Drives the control channel over a real Unix socket, then checks the text functions that work on
 * its answers. The fixture joins a channel in a temporary folder to a fixed status of two
 * reflectors, so a request goes from Ask or a raw socket through the channel to ControlAnswer and
 * comes back as a line of JSON. Raw sockets serve for what an ordinary client would not send, such
 * as broken, oversized or unfinished requests. The fixture does not start the channel; each test
 * does so itself, because one of them first needs it absent. The last three tests use no socket.
 */
#include "TestSupport.h"
#include "service/ControlChannel.h"
#include "service/ServiceStatus.h"
#include "SampleStatus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;
using nlohmann::json;

namespace {

// A raw client: connects to APath and returns the descriptor, or -1.
int RawConnect(const std::string& APath) {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed so that the copied path ends in a zero byte. The length is not checked here: APath
    // must be shorter than sun_path, which holds 108 bytes on Linux.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, APath.data(), APath.size());
    // The descriptor is closed on failure, so a caller that gets -1 has nothing to release.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        return -1;
    }
    return client;
}

// Everything until the channel closes, waiting at most AWaitMs in all.
std::string ReadToEnd(int AClient, int AWaitMs = 10000) {
    std::string text;
    // One deadline covers the whole answer. A limit for each read would start afresh with every
    // few bytes and could wait far longer than AWaitMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWaitMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{AClient, POLLIN, 0};
        // The marker keeps a channel that stays open from passing for one that closed: "abc" and
        // then silence gives "abc<timeout>", while "abc" and a close gives "abc". A failed poll is
        // marked the same way.
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return text + "<timeout>";
        const ssize_t n = recv(AClient, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both end the
        // answer, and the text received so far is kept.
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The member order matters. Channel's path comes from Folder and its handler reads Status, so
// Channel is declared last: it is built after both and destroyed before them.
class ControlChannelTest : public ::testing::Test {
protected:
    std::string Path() const { return Folder.Path() + "/control"; }
    TTempFolder Folder;
    std::vector<TReflectorStatus> Status{SampleStatus(), FailedStatus()};
    TControlChannel Channel{Path(), [this](const std::string& ARequest) { return ControlAnswer(ARequest, Status); }};
};

} // namespace

TEST_F(ControlChannelTest, AnswersTheStatusAsOneJsonObjectWithTheCountersAndTimes) {
    Channel.Start();
    struct stat info {};
    ASSERT_EQ(stat(Path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits. The comparison is exact, so any right for the group or
    // for others fails the test.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string answer;
    ASSERT_EQ(TControlChannel::Ask(Path(), R"({"request":"status"})", answer, 5000), TControlChannel::arAnswered);
    const json document = json::parse(answer);
    ASSERT_EQ(document["reflectors"].size(), 2u);
    const json& web = document["reflectors"][0];
    EXPECT_EQ(web["name"], "Web");
    EXPECT_EQ(web["type"], "tcp");
    EXPECT_EQ(web["state"], "running");
    // No error is null, not an empty string. The document is const, and nlohmann's operator[] may
    // not be used there for a missing key, so each field read this way has to be present.
    EXPECT_EQ(web["error"], nullptr);
    EXPECT_EQ(web["bindings"], json::parse(R"([{"address":"127.0.0.1","port":8080,"listening":true,"error":null}])"));
    // The datagram counters are expected as 0 on a TCP reflector too, whereas the session fields
    // checked further down are left out for it.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"active", 2},
                                                            {"total", 17},
                                                            {"refused", 5},
                                                            {"not_allowed", 4},
                                                            {"connect_failures", 3},
                                                            {"bytes_in", 1536},
                                                            {"bytes_out", 5 * 1048576},
                                                            {"datagrams", 0},
                                                            {"answers", 0},
                                                            {"unanswered", 0},
                                                            {"dropped", 0}})
        EXPECT_EQ(web[key], value) << key;
    EXPECT_EQ(web["last_error"], SampleStatus().LastError);
    // ISO 8601 with the offset from UTC.
    EXPECT_TRUE(std::regex_match(web["started"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << web["started"];
    const json& dns = document["reflectors"][1];
    EXPECT_EQ(dns["type"], "udp");
    EXPECT_EQ(dns["state"], "failed");
    EXPECT_EQ(dns["error"], FailedStatus().Error);
    EXPECT_EQ(dns["started"], nullptr);
    EXPECT_EQ(dns["bindings"][0]["error"], FailedStatus().Error);
    // The session counters are a UDP reflector's only.
    EXPECT_EQ(dns["sessions"], false);
    // Both counters are present as 0 even though this reflector's sessions are off.
    EXPECT_EQ(dns["sessions_open"], 0);
    EXPECT_EQ(dns["sessions_total"], 0);
    EXPECT_FALSE(web.contains("sessions_open"));

    Channel.Stop();
    EXPECT_NE(access(Path().c_str(), F_OK), 0) << "removed at the stop";
    // With the socket file gone, Ask must report that nothing is running, not a failed exchange.
    EXPECT_EQ(TControlChannel::Ask(Path(), R"({"request":"status"})", answer, 5000), TControlChannel::arNotRunning);
}

TEST_F(ControlChannelTest, BadOversizeAndSlowClientsAreClosedAndTheNextIsServed) {
    Channel.Start();
    struct Case {
        std::string Request, Answer;
    } cases[] = {
        {"garbage\n", R"({"error":"Bad request"})"},
        {"[1,2]\n", R"({"error":"Bad request"})"},
        {R"({"request":"reboot"})" "\n", R"({"error":"Unknown request"})"},
        {std::string(TControlChannel::MaxRequestSize + 10, ' '), R"({"error":"Request too large"})"},
    };
    // ReadToEnd adds its marker unless the channel closes, so one comparison proves both the
    // answer and the close. "[1,2]" is valid JSON but no object, hence a bad request. The
    // oversized request has no newline, so it must be refused by its length alone.
    for (const Case& c : cases) {
        const int client = RawConnect(Path());
        ASSERT_GE(client, 0);
        // The channel may close before an oversized request is fully sent. Without MSG_NOSIGNAL
        // that would raise SIGPIPE and end the whole test program.
        send(client, c.Request.data(), c.Request.size(), MSG_NOSIGNAL);
        EXPECT_EQ(ReadToEnd(client), c.Answer + "\n") << c.Request.substr(0, 40);
        close(client);
    }
    // A client that sends half a request and then nothing is closed at the
    // request's time limit, and the one waiting behind it is answered.
    const int slow = RawConnect(Path());
    ASSERT_GE(slow, 0);
    send(slow, "{\"req", 5, MSG_NOSIGNAL);
    std::string answer;
    // The 10 seconds have to cover the slow client's time limit as well as this request, which is
    // answered only after that client is dropped.
    ASSERT_EQ(TControlChannel::Ask(Path(), R"({"request":"status"})", answer, 10000), TControlChannel::arAnswered);
    EXPECT_EQ(json::parse(answer)["reflectors"].size(), 2u);
    // An empty result means closed without an answer; a channel still open would give "<timeout>".
    EXPECT_EQ(ReadToEnd(slow), "");
    close(slow);
}

TEST_F(ControlChannelTest, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Channel.Start();
    // Opened to everyone here, so that only the peer check stands between
    // another user and the status.
    ASSERT_EQ(chmod(Path().c_str(), 0666), 0);
    // Only the forking thread lives on in the child, so the channel keeps answering from the
    // parent. The child leaves through _exit, which skips the fixture's destructors and the test
    // framework's exit work. Its exit code tells where it stopped: 2 for changing the user, 3 for
    // connecting, 5 for a wrong answer.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int client = RawConnect(Path());
        if (client < 0)
            _exit(3);
        const char request[] = "{\"request\":\"status\"}\n";
        // The channel may have answered and closed before the request is sent.
        [[maybe_unused]] const ssize_t sent = send(client, request, sizeof request - 1, MSG_NOSIGNAL);
        char buffer[256];
        std::size_t total = 0;
        ssize_t n;
        // An answer can arrive in pieces, so they are gathered until the channel closes. At most
        // 255 bytes are read, which leaves room for the terminating zero.
        while ((n = recv(client, buffer + total, sizeof buffer - 1 - total, 0)) > 0)
            total += static_cast<std::size_t>(n);
        buffer[total] = 0;
        _exit(std::strcmp(buffer, "{\"error\":\"Access denied\"}\n") == 0 ? 0 : 5);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlChannelTest, TheStatusCommandPrintsATableOrJsonAndExitsThreeWithoutAService) {
    std::ostringstream out, error;
    // Run before the channel starts: the message goes to the error stream and standard output
    // stays empty, so a script reading it gets no stray text.
    EXPECT_EQ(RunStatusCommand({"-status"}, Path(), out, error), 3);
    EXPECT_EQ(error.str(), "Tarnwick service is not running\n");
    EXPECT_EQ(out.str(), "");

    Channel.Start();
    std::ostringstream table, jsonOut, none;
    EXPECT_EQ(RunStatusCommand({"/STATUS"}, Path(), table, none), 0);
    EXPECT_EQ(table.str(),
              "NAME  TYPE  STATE    BINDINGS                    ACTIVE  TOTAL  REFUSED  NOT ALLOWED  FAILED "
              "CONNECTS  "
              "BYTES IN  BYTES OUT  LAST ERROR\n"
              "Web   TCP   running  127.0.0.1:8080              2       17     5        4            3       "
              "         "
              "1.5 KiB   5.0 MiB    Connect to 10.0.0.1:80 failed: Socket Error # 111 Connection refused\n"
              "Dns   UDP   failed   0.0.0.0:53 (not listening)  -       0      0        0            0 "
              "unanswered     "
              "0 B       0 B        Could not bind socket. Address and port are already in use.\n");
    EXPECT_EQ(RunStatusCommand({"-status", "-json"}, Path(), jsonOut, none), 0);
    // The JSON form is the channel's answer unchanged, plus a newline.
    EXPECT_EQ(jsonOut.str(), StatusAnswer(Status) + "\n");
    EXPECT_EQ(none.str(), "");
}

TEST(ReadableSizeTest, SizesReadAsTheirLargestWholeUnit) {
    // 1023 and 1024 lie on either side of a unit's border. The scaled values below ten keep one
    // decimal, so 1536 / 1024 reads 1.5 KiB, while 10 * 1024 reads 10 KiB. The ull suffix matters:
    // 3 << 30 does not fit a 32-bit int.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {10 * 1024, "10 KiB"},
        {5 * 1048576, "5.0 MiB"}, {3ull << 30, "3.0 GiB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(ReadableSize(bytes), text) << bytes;
}

TEST(ControlAnswerTest, EachRequestGoesToItsOwnHandler) {
    std::vector<std::string> asked;
    const TControlRequests requests{
        {"status",
         [&](const std::string&) {
             asked.push_back("status");
             return std::string("S");
         }},
        {"reload",
         [&](const std::string&) {
             asked.push_back("reload");
             return std::string("R");
         }},
    };
    // Names are matched with their case, and extra keys do not matter. A missing or non-string
    // request is unknown, while text that is not JSON is bad.
    const struct {
        const char* Request;
        const char* Answer;
    } cases[] = {
        {R"({"request":"reload"})", "R"},
        {R"({"request":"status","json":true})", "S"},
        {R"({"request":"Reload"})", R"({"error":"Unknown request"})"},
        {R"({"request":1})", R"({"error":"Unknown request"})"},
        {R"({})", R"({"error":"Unknown request"})"},
        {"reload", R"({"error":"Bad request"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlAnswer(c.Request, requests), c.Answer) << c.Request;
    // Two of the six requests reach a handler, in the order sent; the refused ones must leave no
    // trace here.
    EXPECT_EQ(asked, (std::vector<std::string>{"reload", "status"}));
}

TEST(StatusLineTest, CountsRunningReflectorsAndTheirConnections) {
    TReflectorStatus second = SampleStatus();
    second.Active = 15;
    TReflectorStatus one = SampleStatus();
    one.Active = 1;
    // A failed reflector counts in the total but not as running, so the last case gives 3 of 4,
    // with 2 + 15 + 2 = 19 connections. The nouns are singular for exactly one, and zero takes the
    // plural.
    const struct {
        std::vector<TReflectorStatus> Status;
        const char* Line;
    } cases[] = {
        {{}, "0 of 0 reflectors running, 0 connections"},
        {{one}, "1 of 1 reflector running, 1 connection"},
        {{SampleStatus(), FailedStatus(), second, SampleStatus()},
         "3 of 4 reflectors running, 19 connections"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusLine(c.Status), c.Line);
}

