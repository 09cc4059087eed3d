#pragma once
// The service's optional metrics endpoint: with TARNWICK_METRICS set in its
// environment the service answers "GET /metrics" over HTTP with its
// reflectors' counters in the Prometheus text format, and every other path
// with 404.
//
//   TARNWICK_METRICS=127.0.0.1:9469          a loopback address
//   TARNWICK_METRICS=remote:0.0.0.0:9469     any other address, said so on purpose
//
// The counters tell who uses which reflector how much, so they stay on the
// machine unless the administrator writes "remote:". Its own thread serves
// one client at a time; a request may be MaxRequestSize bytes and must come
// within RequestTimeoutMs, or the client is closed.

#include "engine/ReflectorsU.h"
#include "platform/Sockets.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The environment variable that asks for the endpoint.
inline constexpr const char* MetricsVariable = "TARNWICK_METRICS";

// Reads the variable's value: true with AAddress set, or false with AError
// saying why (a malformed value, or a non-loopback address without "remote:").
bool ParseMetricsAddress(const std::string& AValue, platform::TSocketAddress& AAddress, std::string& AError);

// The Prometheus text of AStatus.
std::string MetricsText(const std::vector<TReflectorStatus>& AStatus);

class TMetricsServer {
public:
    static constexpr std::size_t MaxRequestSize = 8192;
    static constexpr int RequestTimeoutMs = 2000;
    // The page's text, on the server's thread.
    using TSource = std::function<std::string()>;

    TMetricsServer(platform::TSocketAddress AAddress, TSource ASource);
    // Stops.
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    // Listens and starts serving; raises std::runtime_error when it cannot.
    void Start();
    void Stop();
    // The port listened on (the system's choice when asked for port 0).
    std::uint16_t Port() const { return FPort; }

private:
    void Serve();
    void ServeClient(platform::TSocket AClient);

    platform::TSocketAddress FAddress;
    TSource FSource;
    platform::TSocket FListener = platform::InvalidSocket;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};
