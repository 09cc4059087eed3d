#pragma once
// The UDP port mapper: every datagram is sent on to MappedHost:MappedPort from
// a fresh socket; the first answer from exactly that address and port, if it
// comes within AnswerWaitMs, goes back to the sender from the binding the
// datagram arrived on. Nothing is kept between datagrams.

#include "portmap/IdUDPServer.h"

using TNotifyEvent = std::function<void(class TIdMappedPortUDP&)>;

class TIdMappedPortUDP : public TIdUDPServer {
public:
    // How long a datagram waits for its answer. Every datagram of every UDP
    // mapper in the process is handled in turn on the main thread, so an
    // unanswered one holds up all of them for this long: long enough for a
    // distant resolver or game server to answer, short enough that a silent
    // mapped host stalls the others for no more than two seconds.
    static constexpr int AnswerWaitMs = 2000;
    static constexpr std::uint16_t DefaultMappedPort = 53;

    TIdMappedPortUDP();
    ~TIdMappedPortUDP() override;

    const std::string& MappedHost() const { return FMappedHost; }
    void SetMappedHost(const std::string& AValue) { FMappedHost = AValue; }
    std::uint16_t MappedPort() const { return FMappedPort; }
    void SetMappedPort(std::uint16_t AValue) { FMappedPort = AValue; }
    void SetOnRequest(TNotifyEvent AEvent) { FOnRequest = std::move(AEvent); }

protected:
    virtual void NotifyRequest();
    void DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                      TIdSocketHandle& ABinding) override;

private:
    std::uint16_t FMappedPort = 0;
    std::string FMappedHost;
    TNotifyEvent FOnRequest;
};
