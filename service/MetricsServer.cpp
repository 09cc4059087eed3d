/*
 * Publishes the state of the reflectors as metrics text through a small HTTP server that has its
 * own thread and handles one client, with one request, at a time. A setting is first parsed into
 * an address, which is refused unless it is loopback or marked as remote. Start binds it and
 * launches the accept loop; for each client the loop reads the request header, checks path and
 * method, and sends the text that FSource returns at that moment. Turning status records into that
 * text is a separate function without shared state. FStopping links Stop to the thread: the waits
 * look at it, and the listener is closed after the thread has been joined.
 */
#include "service/MetricsServer.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so with 0.9 ms left the result is 0 and WaitReady takes the
// deadline as passed.
int Remaining(TClock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for ASocket, in slices so that AStopping is seen; true when ready.
bool WaitReady(platform::TSocket ASocket, bool AWrite, TClock::time_point ADeadline,
               const std::atomic<bool>& AStopping) {
    for (;;) {
        if (AStopping)
            return false;
        int wait = Remaining(ADeadline);
        if (wait == 0)
            return false;
        // A negative InterruptibleWaitMs means the wait need not be cut. Otherwise a slice limits
        // how long a change of AStopping can go unseen: with slices of 250, a wait of 2000 looks
        // at it about eight times.
        if (platform::InterruptibleWaitMs() >= 0 && wait > platform::InterruptibleWaitMs())
            wait = platform::InterruptibleWaitMs();
        bool ready = false;
        int error = 0;
        // A result of 0 is just the end of a slice; the loop then checks the flag and the deadline
        // again.
        const int n = platform::WaitSockets(&ASocket, &ready, 1, AWrite, wait, error);
        if (n < 0)
            return false;
        if (n > 0 && ready)
            return true;
    }
}

// Sends first and waits only when the socket would block. False means failure, the deadline or a
// stop, and part of AText may have gone out.
bool SendAll(platform::TSocket ASocket, const std::string& AText, TClock::time_point ADeadline,
             const std::atomic<bool>& AStopping) {
    std::size_t sent = 0;
    while (sent < AText.size()) {
        int error = 0;
        const long n = platform::Send(ASocket, AText.data() + sent, AText.size() - sent, error);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && platform::IsWouldBlock(error) && WaitReady(ASocket, true, ADeadline, AStopping))
            continue;
        return false;
    }
    return true;
}

// Content-Length counts the bytes of the body: "Not found\n" gives 10. The status and type go in
// unescaped, so they must be fixed texts without line breaks.
std::string Response(const char* AStatus, const char* AType, const std::string& ABody) {
    return std::string("HTTP/1.1 ") + AStatus + "\r\nContent-Type: " + AType +
           "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" + ABody;
}

// A label value as the text format writes it.
std::string Label(const std::string& AText) {
    std::string text;
    // Each character is looked at once, so an added backslash is not escaped again: a"b becomes
    // a\"b, and a single backslash becomes two.
    for (const char c : AText) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '"')
            text += "\\\"";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

// Gives Unix time as long as the clock behind TTime counts from the Unix epoch.
double Seconds(TReflectorStatus::TTime ATime) {
    return std::chrono::duration<double>(ATime.time_since_epoch()).count();
}

// Fixed notation with milliseconds: 1700000000.5 becomes 1700000000.500, with no exponent.
std::string Number(double AValue) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", AValue);
    return text;
}

// The value is in network byte order, so the first byte in memory is the first number of the
// dotted form on any machine. The whole 127 block counts as loopback.
bool IsLoopback(std::uint32_t ANetworkAddress) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ANetworkAddress);
    return bytes[0] == 127;
}

} // namespace

// On false, AError holds the message and AAddress is left unchanged.
bool ParseMetricsAddress(const std::string& AValue, platform::TSocketAddress& AAddress, std::string& AError) {
    std::string text = AValue;
    const std::string remote = "remote:";
    const bool anyAddress = text.compare(0, remote.size(), remote) == 0;
    if (anyAddress)
        text.erase(0, remote.size());
    const std::size_t colon = text.rfind(':');
    std::uint32_t address = 0;
    unsigned long port = 0;
    const std::string portText = colon == std::string::npos ? "" : text.substr(colon + 1);
    // These tests come before std::stoul so that it cannot throw: an empty text, a sign or a space
    // is refused, and five digits always fit. "70000" passes here and fails the range check below.
    bool portOk = !portText.empty() && portText.size() <= 5 &&
                  portText.find_first_not_of("0123456789") == std::string::npos;
    if (portOk) {
        port = std::stoul(portText);
        portOk = port >= 1 && port <= 65535;
    }
    if (colon == std::string::npos || !platform::ParseIPv4(text.substr(0, colon), address) || !portOk) {
        AError = std::string(MetricsVariable) + "=" + AValue +
                 ": expected ADDRESS:PORT, such as 127.0.0.1:9469 (or remote:ADDRESS:PORT for another address than "
                 "loopback)";
        return false;
    }
    // No prefix was given in this case, so "remote:" plus text is exactly the value the user would
    // have to write. A loopback address with the prefix is accepted too.
    if (!anyAddress && !IsLoopback(address)) {
        AError = std::string(MetricsVariable) + "=" + AValue +
                 ": not a loopback address; write remote:" + text + " to serve the metrics to other hosts";
        return false;
    }
    AAddress.Address = address;
    AAddress.Port = static_cast<std::uint16_t>(port);
    return true;
}

// Samples are gathered per family over all reflectors and joined at the end, because the text
// format wants the lines of one metric together under their HELP and TYPE lines. An empty AStatus
// gives an empty text.
std::string MetricsText(const std::vector<TReflectorStatus>& AStatus) {
    struct TFamily {
        const char* Name;
        const char* Type;
        const char* Help;
        std::string Samples;
    };
    TFamily up{"tarnwick_reflector_up", "gauge", "Whether the reflector runs (1) or failed to start (0).", ""};
    TFamily started{"tarnwick_reflector_start_time_seconds", "gauge",
                    "When the reflector started, in seconds since the Unix epoch.", ""};
    TFamily listening{"tarnwick_binding_listening", "gauge", "Whether the binding listens (1) or failed to bind (0).",
                      ""};
    TFamily active{"tarnwick_connections_active", "gauge", "TCP connections open now.", ""};
    TFamily total{"tarnwick_connections_total", "counter", "TCP connections accepted.", ""};
    TFamily refused{"tarnwick_connections_refused_total", "counter",
                    "TCP connections refused: pending bound, descriptor shortage or client limits.", ""};
    TFamily notAllowed{"tarnwick_clients_not_allowed_total", "counter",
                       "TCP connections refused and UDP datagrams dropped because the client is not allowed.",
                       ""};
    TFamily failures{"tarnwick_connect_failures_total", "counter", "Failed connects to the mapped host.", ""};
    TFamily bytes{"tarnwick_bytes_total", "counter",
                  "Bytes relayed: in from the clients to the mapped host, out from the mapped host to the clients.",
                  ""};
    TFamily datagrams{"tarnwick_datagrams_received_total", "counter", "UDP datagrams received from clients.", ""};
    TFamily answers{"tarnwick_answers_relayed_total", "counter", "UDP answers relayed to clients.", ""};
    TFamily unanswered{"tarnwick_datagrams_unanswered_total", "counter",
                       "UDP datagrams the mapped host did not answer in time.", ""};
    TFamily dropped{"tarnwick_datagrams_dropped_total", "counter", "UDP datagrams dropped at the bound.", ""};
    TFamily lastError{"tarnwick_last_error_time_seconds", "gauge",
                      "When the reflector's last error came, in seconds since the Unix epoch.", ""};
    // ALabels goes in as it is, so values must have passed through Label before. A result looks
    // like tarnwick_reflector_up{reflector="web",type="tcp"} 1.
    auto add = [](TFamily& AFamily, const std::string& ALabels, const std::string& AValue) {
        AFamily.Samples += std::string(AFamily.Name) + "{" + ALabels + "} " + AValue + "\n";
    };
    for (const TReflectorStatus& status : AStatus) {
        const std::string name = "reflector=\"" + Label(status.Name) + "\"";
        const bool udp = status.Type == refUDP;
        add(up, name + ",type=\"" + (udp ? "udp" : "tcp") + "\"", status.Running ? "1" : "0");
        // A default time means that none was recorded; the sample is left out rather than reported
        // as the epoch.
        if (status.Started != TReflectorStatus::TTime{})
            add(started, name, Number(Seconds(status.Started)));
        // Written before the Running test, so a reflector that failed to start still shows the
        // state of its bindings.
        for (const TReflectorBindingStatus& binding : status.Bindings)
            add(listening,
                name + ",address=\"" + Label(binding.Address) + "\",port=\"" + std::to_string(binding.Port) + "\"",
                binding.Listening ? "1" : "0");
        // A reflector that does not run gets no traffic samples at all, instead of zeros that
        // would look like measured values.
        if (!status.Running)
            continue;
        if (!udp) {
            add(active, name, std::to_string(status.Active));
            add(total, name, std::to_string(status.Total));
            add(refused, name, std::to_string(status.Refused));
            add(failures, name, std::to_string(status.ConnectFailures));
        } else {
            add(datagrams, name, std::to_string(status.Datagrams));
            add(answers, name, std::to_string(status.Answers));
            add(unanswered, name, std::to_string(status.Unanswered));
            add(dropped, name, std::to_string(status.Dropped));
        }
        add(notAllowed, name, std::to_string(status.NotAllowed));
        add(bytes, name + ",direction=\"in\"", std::to_string(status.BytesIn));
        add(bytes, name + ",direction=\"out\"", std::to_string(status.BytesOut));
        if (status.LastErrorTime != TReflectorStatus::TTime{})
            add(lastError, name, Number(Seconds(status.LastErrorTime)));
    }
    std::string text;
    // This list fixes the order of the output. A new family must be added here as well, or its
    // samples are collected and never written.
    for (const TFamily* family :
         {&up, &started, &listening, &active, &total, &refused, &notAllowed, &failures, &bytes, &datagrams,
          &answers, &unanswered, &dropped, &lastError}) {
        // With UDP reflectors alone, for example, the TCP families vanish together with their HELP
        // and TYPE lines.
        if (family->Samples.empty())
            continue;
        text += std::string("# HELP ") + family->Name + " " + family->Help + "\n# TYPE " + family->Name + " " +
                family->Type + "\n" + family->Samples;
    }
    return text;
}

TMetricsServer::TMetricsServer(platform::TSocketAddress AAddress, TSource ASource)
    : FAddress(AAddress), FSource(std::move(ASource)) {}

TMetricsServer::~TMetricsServer() {
    Stop();
}

// On failure the listener is closed and reset before the exception leaves, so no thread runs and
// Start may be tried again.
void TMetricsServer::Start() {
    platform::SocketsStartup();
    int error = 0;
    FListener = platform::OpenSocket(false, error);
    platform::TSocketAddress local;
    if (FListener != platform::InvalidSocket) {
        // Has to come before Bind, which is where address reuse takes effect.
        if (platform::SystemReuseAddressDefault(false))
            platform::SetReuseAddress(FListener, true);
        error = platform::Bind(FListener, FAddress);
        if (error == 0)
            error = platform::Listen(FListener, 16);
        // Asks for the address really bound, so that FPort is right even when port 0 let the
        // system choose.
        if (error == 0)
            error = platform::LocalAddress(FListener, local);
    }
    if (error != 0) {
        if (FListener != platform::InvalidSocket)
            platform::CloseSocket(FListener);
        FListener = platform::InvalidSocket;
        throw std::runtime_error("Metrics on " + platform::FormatIPv4(FAddress.Address) + ":" +
                                 std::to_string(FAddress.Port) + ": " + platform::SystemErrorText(error));
    }
    FPort = local.Port;
    // Must be cleared before the thread starts: left true by an earlier Stop, it would make Serve
    // return at once.
    FStopping = false;
    FThread = std::thread([this] { Serve(); });
}

void TMetricsServer::Stop() {
    if (FThread.joinable()) {
        // The flag is set before the shutdown, so that a thread woken by it already sees the
        // reason. Closing waits until after the join, because Serve still uses the handle. FSource
        // runs on that thread and so must not call Stop.
        FStopping = true;
        platform::ShutdownSocket(FListener);
        FThread.join();
    }
    if (FListener != platform::InvalidSocket) {
        platform::CloseSocket(FListener);
        FListener = platform::InvalidSocket;
    }
}

void TMetricsServer::Serve() {
    while (!FStopping) {
        // An exception that left the thread's function would end the whole process. The inner try
        // makes sure that the client's socket is closed even when ServeClient throws.
        try {
            bool ready = false;
            int error = 0;
            const int n = platform::WaitSockets(&FListener, &ready, 1, false, platform::InterruptibleWaitMs(), error);
            if (FStopping)
                return;
            if (n <= 0 || !ready)
                continue;
            platform::TSocketAddress peer;
            const platform::TSocket client = platform::Accept(FListener, peer, error);
            if (client == platform::InvalidSocket)
                continue; // gone already, or out of descriptors: the next turn tries again
            try {
                ServeClient(client);
            } catch (...) {
                // A client's failure ends only that client.
            }
            platform::CloseSocket(client);
        } catch (...) {
        }
    }
}

void TMetricsServer::ServeClient(platform::TSocket AClient) {
    // One deadline for reading and sending, since a slow client keeps the others waiting in the
    // listen queue.
    const auto deadline = TClock::now() + std::chrono::milliseconds(RequestTimeoutMs);
    std::string request;
    char buffer[2048];
    // The header ends at an empty line, with CRLF or bare LF line ends. A body, if one follows, is
    // not waited for.
    while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos) {
        // Tested before each read, so request never grows beyond MaxRequestSize + 2048 bytes.
        if (request.size() > MaxRequestSize) {
            SendAll(AClient, Response("431 Request Header Fields Too Large", "text/plain", "Request too large\n"),
                    deadline, FStopping);
            return;
        }
        int error = 0;
        const long n = platform::Receive(AClient, buffer, sizeof buffer, error);
        if (n > 0) {
            request.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || !platform::IsWouldBlock(error) || !WaitReady(AClient, false, deadline, FStopping))
            return; // gone, too slow, or the service stops
    }
    // Only the request line matters; the other header lines are ignored.
    const std::string line = request.substr(0, request.find_first_of("\r\n"));
    const std::size_t space = line.find(' ');
    // A missing first space is carried on as npos, so both "GET" and "GET /metrics" without a
    // version end in the 400 answer.
    const std::size_t secondSpace = space == std::string::npos ? space : line.find(' ', space + 1);
    if (secondSpace == std::string::npos) {
        SendAll(AClient, Response("400 Bad Request", "text/plain", "Bad request\n"), deadline, FStopping);
        return;
    }
    const std::string method = line.substr(0, space);
    // For "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the path starts at 4 and has 12 -
    // 3 - 1 = 8 characters.
    std::string path = line.substr(space + 1, secondSpace - space - 1);
    // Drops a query: "/metrics?x=1" becomes "/metrics". Without a "?" find gives npos and the path
    // stays whole.
    path = path.substr(0, path.find('?'));
    // The path is tested before the method, so a POST to an unknown path gets 404 and not 405.
    if (path != "/metrics") {
        SendAll(AClient, Response("404 Not Found", "text/plain", "Not found\n"), deadline, FStopping);
        return;
    }
    if (method != "GET" && method != "HEAD") {
        SendAll(AClient, Response("405 Method Not Allowed", "text/plain", "Method not allowed\n"), deadline,
                FStopping);
        return;
    }
    // FSource runs on the server's thread, for HEAD as well, so that Content-Length matches what
    // GET would send. If it throws, Serve closes the connection without an answer.
    std::string answer = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", FSource());
    // The first empty line ends the header; the 4 keeps its CRLF CRLF and cuts off just the body.
    if (method == "HEAD")
        answer.resize(answer.find("\r\n\r\n") + 4);
    SendAll(AClient, answer, deadline, FStopping);
    // Ends the sending side first, so the client sees the end of the answer before Serve closes
    // the socket.
    platform::ShutdownSend(AClient);
}
