#pragma once
// The local control channel of the running service: a client sends one
// request, a JSON object on one line, and gets one answer, a JSON object on
// one line, then the channel closes the connection.
//
//   {"request":"status"}   ->  {"reflectors":[...]}   (see ServiceStatus.h)
//   anything else          ->  {"error":"<why>"}
//
// On Linux it is the Unix-domain socket "control" in the data folder, mode
// 0600, for root and the service's own user only (the peer's credentials are
// checked). On Windows it is the named pipe \\.\pipe\TarnwickService, for
// local clients of SYSTEM and the Administrators group only. Its own thread
// serves it, one client at a time: a request may be MaxRequestSize bytes and
// must be complete within RequestTimeoutMs, or the client is closed; the
// reflectors' threads never wait for it. The channel carries any request:
// what each one means is its handler's business.

#include <functional>
#include <memory>
#include <string>

class TControlChannel {
public:
    static constexpr std::size_t MaxRequestSize = 4096;
    static constexpr int RequestTimeoutMs = 2000;
    // The answer to a request, on the channel's thread.
    using THandler = std::function<std::string(const std::string& ARequest)>;

    TControlChannel(std::string APath, THandler AHandler);
    // Stops.
    ~TControlChannel();
    TControlChannel(const TControlChannel&) = delete;
    TControlChannel& operator=(const TControlChannel&) = delete;

    // Makes the channel and starts serving it. Raises std::runtime_error when
    // it cannot: another service answers on APath, the folder cannot be
    // written, or the system has no such channel.
    void Start();
    // Stops serving and removes the channel.
    void Stop();

    // The channel's place: beside the settings file, or the service's pipe.
    static std::string DefaultPath();

    enum TAskResult { arAnswered, arNotRunning, arFailed };
    // A client's side: sends ARequest and waits at most ATimeoutMs for the
    // answer. arNotRunning when nothing serves APath; arFailed with AAnswer
    // saying why when the exchange failed otherwise.
    static TAskResult Ask(const std::string& APath, const std::string& ARequest, std::string& AAnswer,
                          int ATimeoutMs);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
