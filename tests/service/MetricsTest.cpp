// The metrics endpoint: which addresses the variable accepts, the page's text,
// and the HTTP server's answers to good, bad, oversize and slow clients.

#include "NetSupport.h"
#include "service/MetricsServer.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Sends one request on a connection of its own and reads until the server closes it, so it relies
// on the server not keeping connections open. Failures come back as text in angle brackets, which
// matches no expected status line and shows up in the test's message.
std::string Exchange(std::uint16_t APort, const std::string& ARequest) {
    TTestSocket client = ConnectTo(APort);
    if (!client.Valid() || !SendAll(client, ARequest))
        return "<no connection>";
    std::string answer;
    if (!ReceiveToEnd(client, answer))
        return answer + "<timeout>";
    return answer;
}

std::string StatusLineOf(const std::string& AAnswer) {
    // Without a line end, find gives npos and the whole text is returned, so a marker from
    // Exchange is kept.
    return AAnswer.substr(0, AAnswer.find("\r\n"));
}

} // namespace

TEST(MetricsAddress, LoopbackByDefaultAndOtherAddressesOnlyWhenSaidSo) {
    const struct {
        const char* Value;
        bool Ok;
        std::uint16_t Port;
    } cases[] = {
        {"127.0.0.1:9469", true, 9469},
        {"127.1.2.3:1", true, 1},
        {"remote:0.0.0.0:9469", true, 9469},
        {"remote:127.0.0.1:65535", true, 65535},
        {"0.0.0.0:9469", false, 0},
        {"192.168.1.10:9469", false, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1:", false, 0},
        {"127.0.0.1:0", false, 0},
        {"127.0.0.1:65536", false, 0},
        {"127.0.0.1:12x", false, 0},
        {"localhost:9469", false, 0},
        {"remote:", false, 0},
        {"Remote:0.0.0.0:9469", false, 0},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that a port or message left by the one before cannot satisfy a
        // check.
        platform::TSocketAddress address;
        std::string error;
        EXPECT_EQ(ParseMetricsAddress(c.Value, address, error), c.Ok) << c.Value;
        if (c.Ok)
            EXPECT_EQ(address.Port, c.Port) << c.Value;
        else
            EXPECT_NE(error.find(c.Value), std::string::npos) << error;
    }
    platform::TSocketAddress address;
    std::string error;
    ParseMetricsAddress("0.0.0.0:9469", address, error);
    EXPECT_NE(error.find("remote:0.0.0.0:9469"), std::string::npos) << "says how to allow it: " << error;
}

TEST(MetricsText, OneFamilyPerCounterLabelledByReflector) {
    TReflectorStatus web;
    // The quotes test label escaping: in the page each one must follow a backslash, or it would
    // end the label's value early.
    web.Name = "Web \"front\"";
    web.Running = true;
    web.Started = TReflectorStatus::TTime(std::chrono::seconds(1700000000));
    web.Bindings = {{"127.0.0.1", 8080, true, ""}};
    // The counters all differ, so a value printed under the wrong metric is noticed.
    web.Active = 2;
    web.Total = 17;
    web.BytesIn = 1536;
    web.BytesOut = 42;
    web.NotAllowed = 3;
    TReflectorStatus dns;
    dns.Name = "Dns";
    dns.Type = refUDP;
    dns.Bindings = {{"0.0.0.0", 53, false, "in use"}};
    const std::string text = MetricsText({web, dns});
    // Each expected line includes its newline, so the whole value is compared: "} 1" alone would
    // also be found in "} 17".
    for (const std::string line : {
             "# TYPE tarnwick_reflector_up gauge\n",
             "tarnwick_reflector_up{reflector=\"Web \\\"front\\\"\",type=\"tcp\"} 1\n",
             "tarnwick_reflector_up{reflector=\"Dns\",type=\"udp\"} 0\n",
             "tarnwick_reflector_start_time_seconds{reflector=\"Web \\\"front\\\"\"} 1700000000.000\n",
             "tarnwick_binding_listening{reflector=\"Dns\",address=\"0.0.0.0\",port=\"53\"} 0\n",
             "# TYPE tarnwick_connections_total counter\n",
             "tarnwick_connections_active{reflector=\"Web \\\"front\\\"\"} 2\n",
             "tarnwick_connections_total{reflector=\"Web \\\"front\\\"\"} 17\n",
             "tarnwick_bytes_total{reflector=\"Web \\\"front\\\"\",direction=\"in\"} 1536\n",
             "tarnwick_bytes_total{reflector=\"Web \\\"front\\\"\",direction=\"out\"} 42\n",
             "# TYPE tarnwick_clients_not_allowed_total counter\n",
             "tarnwick_clients_not_allowed_total{reflector=\"Web \\\"front\\\"\"} 3\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A failed reflector has no counters, and no family is left empty.
    EXPECT_EQ(text.find("tarnwick_datagrams_received_total"), std::string::npos) << text;
}

TEST(MetricsServer, AnswersMetricsOnlyAndClosesBadOversizeAndSlowClients) {
    platform::SocketsStartup();
    // Port 0 lets the system choose a free port, so the test cannot clash with a running service.
    // The number chosen is known only after Start, from server.Port().
    TMetricsServer server({Loopback(), 0}, [] { return std::string("tarnwick_test 1\n"); });
    server.Start();
    ASSERT_NE(server.Port(), 0);
    // A query after the path is ignored, but a trailing slash makes it another path. The last
    // request has no blank line to end its header, so it must be refused for its size rather than
    // waited on.
    const struct {
        std::string Request, Status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\n" + std::string(TMetricsServer::MaxRequestSize + 100, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusLineOf(Exchange(server.Port(), c.Request)), c.Status) << c.Request.substr(0, 40);
    const std::string page = Exchange(server.Port(), "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << page;
    // The body begins four characters after the start of the blank line's "\r\n\r\n" and must be
    // exactly what the callback returned.
    EXPECT_EQ(page.substr(page.find("\r\n\r\n") + 4), "tarnwick_test 1\n");

    // Half a request, then nothing: closed at the time limit, and the client
    // behind it is answered.
    TTestSocket slow = ConnectTo(server.Port());
    // Connected and sent before the next client, with no blank line, so the server is left waiting
    // for the rest of the header.
    ASSERT_TRUE(SendAll(slow, "GET /met"));
    EXPECT_EQ(StatusLineOf(Exchange(server.Port(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    std::string rest;
    // True means that the server closed the connection and the wait did not run out; the empty
    // text shows that no error page was sent.
    EXPECT_TRUE(ReceiveToEnd(slow, rest));
    EXPECT_EQ(rest, "");
    server.Stop();
    EXPECT_FALSE(ConnectTo(server.Port(), std::chrono::seconds(1)).Valid());
}
