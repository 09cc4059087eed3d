#include "portmap/IdGlobal.h"

#include <cctype>

EIdSocketError::EIdSocketError(int ACode, const std::string& ADescription)
    : EIdException("Socket Error # " + std::to_string(ACode) + "\r\n" + ADescription), FLastError(ACode) {}

EIdSocketError::EIdSocketError(int ACode) : EIdSocketError(ACode, platform::SystemErrorText(ACode)) {}

namespace {

bool IsLocalhost(const std::string& AHost) {
    static const char Name[] = "localhost";
    if (AHost.size() != sizeof Name - 1)
        return false;
    for (std::size_t i = 0; i < AHost.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(AHost[i])) != Name[i])
            return false;
    return true;
}

} // namespace

bool ResolvesWithoutLookup(const std::string& AHost) {
    std::uint32_t address = 0;
    return IsLocalhost(AHost) || platform::ParseIPv4(AHost, address);
}

std::uint32_t ResolveIPv4Host(const std::string& AHost) {
    std::uint32_t address = 0;
    if (IsLocalhost(AHost)) {
        platform::ParseIPv4("127.0.0.1", address);
        return address;
    }
    if (platform::ParseIPv4(AHost, address))
        return address;
    std::string text;
    const int code = platform::ResolveIPv4(AHost, address, text);
    if (code != 0)
        throw EIdSocketError(code, text);
    return address;
}

int ApplyReuseSocket(platform::TSocket ASocket, TIdReuseSocket AReuse, bool AUdp) {
    bool on;
    switch (AReuse) {
    case rsTrue:
        on = true;
        break;
    case rsFalse:
        on = false;
        break;
    default:
        on = platform::SystemReuseAddressDefault(AUdp);
        break;
    }
    return platform::SetReuseAddress(ASocket, on);
}

TIdSocketHandle::~TIdSocketHandle() {
    CloseSocket();
}

void TIdSocketHandle::SetPeer(const std::string& AIP, std::uint16_t APort) {
    FPeerIP = AIP;
    FPeerPort = APort;
}

void TIdSocketHandle::AllocateAndBind(bool AUdp) {
    CloseSocket();
    int error = 0;
    const platform::TSocket socket = platform::OpenSocket(AUdp, error);
    if (socket == platform::InvalidSocket)
        throw EIdSocketError(error);
    FHandle = socket;
    platform::TSocketAddress address;
    const bool anyAddress = FIP.empty() || FIP == "0.0.0.0";
    const std::string binding = (anyAddress ? std::string("0.0.0.0") : FIP) + ":" + std::to_string(FPort);
    if (FIPVersion != Id_IPv4 || (!anyAddress && !platform::ParseIPv4(FIP, address.Address))) {
        CloseSocket();
        throw EIdCouldNotBindSocket(binding, "Not an IPv4 address");
    }
    if (const int reuse = ApplyReuseSocket(socket, FReuseSocket, AUdp); reuse != 0) {
        CloseSocket();
        throw EIdCouldNotBindSocket(binding, platform::SystemErrorText(reuse));
    }
    address.Port = FPort;
    if (const int bound = platform::Bind(socket, address); bound != 0) {
        CloseSocket();
        throw EIdCouldNotBindSocket(binding, platform::SystemErrorText(bound));
    }
    platform::TSocketAddress bound;
    if (platform::LocalAddress(socket, bound) == 0)
        FPort = bound.Port;
}

void TIdSocketHandle::Adopt(platform::TSocket ASocket) {
    CloseSocket();
    FHandle = ASocket;
}

void TIdSocketHandle::CloseSocket() {
    if (FHandle != platform::InvalidSocket) {
        platform::CloseSocket(FHandle);
        FHandle = platform::InvalidSocket;
    }
}

TIdSocketHandle& TIdSocketHandles::Add() {
    FItems.push_back(std::make_unique<TIdSocketHandle>());
    FItems.back()->SetPort(FDefaultPort);
    return *FItems.back();
}
