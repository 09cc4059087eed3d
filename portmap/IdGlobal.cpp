/*
 * Turns host text into socket addresses and manages the sockets bound to them. ResolveHost tries
 * localhost, then a literal address, then the system resolver; ResolvesWithoutLookup repeats the
 * first two tests, so the two must change together. A TIdSocketHandle owns one socket:
 * AllocateAndBind drops the old one, works out the address, opens, sets options and binds, and
 * closes the new socket again if a later step fails.
 */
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
    // The cast matters: tolower is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    for (std::size_t i = 0; i < AHost.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(AHost[i])) != Name[i])
            return false;
    return true;
}

} // namespace

bool ResolvesWithoutLookup(const std::string& AHost) {
    platform::TSocketAddress address;
    return IsLocalhost(AHost) || platform::ParseIPAddress(AHost, address);
}

bool LiteralAddress(const std::string& AHost, platform::TSocketAddress& AAddress) {
    // The lookup test runs before ResolveHost, so the call below can't block and yields exactly
    // one address.
    if (AHost.find('%') != std::string::npos || !ResolvesWithoutLookup(AHost))
        return false;
    AAddress = ResolveHost(AHost).front();
    return true;
}

TIdAddresses ResolveHost(const std::string& AHost) {
    platform::TSocketAddress address;
    if (IsLocalhost(AHost)) {
        platform::ParseIPv4("127.0.0.1", address.Address);
        return {address};
    }
    if (platform::ParseIPAddress(AHost, address))
        return {address};
    TIdAddresses addresses;
    std::string text;
    const int code = platform::ResolveAddresses(AHost, addresses, text);
    if (code != 0)
        throw EIdSocketError(code, text);
    return addresses;
}

std::string AddressAndPort(const std::string& AAddress, std::uint16_t APort) {
    // A found colon proves the text isn't empty, so front() is valid. "::1" with port 80 gives
    // "[::1]:80"; text already in brackets isn't wrapped twice.
    const bool bracket = AAddress.find(':') != std::string::npos && AAddress.front() != '[';
    return (bracket ? "[" + AAddress + "]" : AAddress) + ":" + std::to_string(APort);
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
    FPeerIPPending = false;
    FPeerPort = APort;
    // Clears the previous peer first, so text that doesn't parse can't leave the old address in
    // place.
    FPeerAddress = platform::TSocketAddress{};
    platform::ParseIPAddress(AIP, FPeerAddress);
    FPeerAddress.Port = APort;
}

void TIdSocketHandle::SetPeer(const platform::TSocketAddress& APeer) {
    FPeerIP = platform::FormatAddress(APeer);
    FPeerIPPending = false;
    FPeerPort = APeer.Port;
    FPeerAddress = APeer;
}

void TIdSocketHandle::SetPeerAddress(const platform::TSocketAddress& APeer) {
    // FPeerIP still holds the former peer's text until PeerIP() sees this flag and has WritePeerIP
    // replace it.
    FPeerIPPending = true;
    FPeerPort = APeer.Port;
    FPeerAddress = APeer;
}

void TIdSocketHandle::WritePeerIP() const {
    FPeerIP = platform::FormatAddress(FPeerAddress);
    FPeerIPPending = false;
}

void TIdSocketHandle::AllocateAndBind(bool AUdp) {
    CloseSocket();
    platform::TSocketAddress address;
    // An empty address is every local address of the binding's IP version;
    // any other address brings its own.
    const bool anyAddress = FIP.empty() || FIP == "0.0.0.0";
    const std::string anyText = FIPVersion == Id_IPv6 && FIP.empty() ? "::" : "0.0.0.0";
    const std::string binding = AddressAndPort(anyAddress ? anyText : FIP, FPort);
    if (anyAddress)
        platform::ParseIPAddress(anyText, address);
    else if (!platform::ParseIPAddress(FIP, address))
        throw EIdCouldNotBindSocket(binding, "Not an IP address");
    FIPVersion = address.IPv6 ? Id_IPv6 : Id_IPv4;
    int error = 0;
    const platform::TSocket socket = platform::OpenSocket(AUdp, error, address.IPv6);
    if (socket == platform::InvalidSocket)
        throw EIdSocketError(error);
    // Stored before the options are set, so CloseSocket can release it on each failure path below.
    FHandle = socket;
    if (address.IPv6) {
        if (const int only = platform::SetIPv6Only(socket, true); only != 0) {
            CloseSocket();
            throw EIdCouldNotBindSocket(binding, platform::SystemErrorText(only));
        }
    }
    // Must come before Bind, which is when the system applies address reuse.
    if (const int reuse = ApplyReuseSocket(socket, FReuseSocket, AUdp); reuse != 0) {
        CloseSocket();
        throw EIdCouldNotBindSocket(binding, platform::SystemErrorText(reuse));
    }
    address.Port = FPort;
    if (const int bound = platform::Bind(socket, address); bound != 0) {
        CloseSocket();
        throw EIdCouldNotBindSocket(binding, platform::SystemErrorText(bound));
    }
    // With FPort 0 the system picks a port, read back here. If that query fails, FPort keeps the
    // configured value.
    platform::TSocketAddress bound;
    if (platform::LocalAddress(socket, bound) == 0)
        FPort = bound.Port;
}

// ASocket must not be the handle already held, since that one is closed first.
void TIdSocketHandle::Adopt(platform::TSocket ASocket) {
    CloseSocket();
    FHandle = ASocket;
}

void TIdSocketHandle::CloseSocket() {
    if (FHandle != platform::InvalidSocket) {
        platform::CloseSocket(FHandle);
        // Resetting the handle makes a second call, such as the destructor's, do nothing.
        FHandle = platform::InvalidSocket;
    }
}

TIdSocketHandle& TIdSocketHandles::Add() {
    // Each handle is allocated on its own, so the returned reference survives growth of the vector
    // and lasts until Clear or destruction.
    FItems.push_back(std::make_unique<TIdSocketHandle>());
    FItems.back()->SetPort(FDefaultPort);
    return *FItems.back();
}
