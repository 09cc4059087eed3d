#include "portmap/IdMappedPortUDP.h"

TIdMappedPortUDP::TIdMappedPortUDP() {
    SetDefaultPort(DefaultMappedPort);
}

TIdMappedPortUDP::~TIdMappedPortUDP() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

void TIdMappedPortUDP::NotifyRequest() {
    if (FOnRequest)
        FOnRequest(*this);
}

void TIdMappedPortUDP::DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                    TIdSocketHandle& ABinding) {
    TIdUDPServer::DatagramRead(AThread, AData, ABinding);
    NotifyRequest();
    TIdUDPClient client;
    client.SetHost(FMappedHost);
    client.SetPort(FMappedPort);
    client.SetReceiveTimeout(AnswerWaitMs);
    client.SendBuffer(AData);
    TIdBytes answer;
    const std::size_t length = client.ReceiveBuffer(answer);
    if (length == 0)
        return;
    answer.resize(length);
    platform::TSocketAddress peer;
    platform::ParseIPv4(ABinding.PeerIP(), peer.Address);
    peer.Port = ABinding.PeerPort();
    int error = 0;
    platform::SendTo(ABinding.Handle(), answer.data(), answer.size(), peer,
                     error); // a failure loses the answer
}
