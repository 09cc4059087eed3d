#pragma once
// Shared pieces of the network layer: byte blocks, the exception family with
// the texts callers and logs rely on, socket bindings, and name resolution.

#include "platform/Sockets.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Growing a byte buffer to receive into leaves the new bytes as they are:
// zero-filling 32 KiB before every receive cost more than the receive itself.
template <class T> struct TNoInitAllocator : std::allocator<T> {
    template <class U> struct rebind { using other = TNoInitAllocator<U>; };
    TNoInitAllocator() = default;
    template <class U> TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    template <class U> void construct(U* APointer) noexcept { ::new (static_cast<void*>(APointer)) U; }
    template <class U, class... A> void construct(U* APointer, A&&... AArgs) {
        ::new (static_cast<void*>(APointer)) U(std::forward<A>(AArgs)...);
    }
};

// Stack of an accepting or receiving thread, which needs little.
inline constexpr std::size_t ListenerStackSize = 256 * 1024;

using TIdBytes = std::vector<std::uint8_t, TNoInitAllocator<std::uint8_t>>;

enum TIdIPVersion { Id_IPv4, Id_IPv6 };

// Address reuse of a socket before it is bound. rsOSDependent follows the
// system's convention (see ApplyReuseSocket).
enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

class EIdException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Socket Error # <code>" CR LF <the system's description>.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int ACode, const std::string& ADescription);
    explicit EIdSocketError(int ACode);
    int LastError() const { return FLastError; }

private:
    int FLastError;
};

// Raised for every bind failure, whatever its cause. The message stays the
// same; the binding and the system's reason travel beside it for the logs.
class EIdCouldNotBindSocket : public EIdException {
public:
    EIdCouldNotBindSocket() : EIdException("Could not bind socket. Address and port are already in use.") {}
    EIdCouldNotBindSocket(std::string ABinding, std::string AReason)
        : EIdCouldNotBindSocket() {
        FBinding = std::move(ABinding);
        FReason = std::move(AReason);
    }
    // "address:port" as configured ("0.0.0.0" for every local address), and
    // why the system refused; both empty when not known.
    const std::string& Binding() const { return FBinding; }
    const std::string& Reason() const { return FReason; }

private:
    std::string FBinding;
    std::string FReason;
};

// The orderly-close condition: the peer ended the stream.
class EIdConnClosedGracefully : public EIdException {
public:
    EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

class EIdConnectTimeout : public EIdException {
public:
    EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

// Indy's text for a read that waited longer than it may.
class EIdReadTimeout : public EIdException {
public:
    EIdReadTimeout() : EIdException("Read timed out.") {}
};

// A client the server took off its accept queue and closed at once instead of
// serving; the message says why.
class EIdClientRefused : public EIdException {
public:
    using EIdException::EIdException;
};

// A client refused because the mapper's allowed clients leave it out.
class EIdClientNotAllowed : public EIdClientRefused {
public:
    using EIdClientRefused::EIdClientRefused;
};

class EIdHostRequired : public EIdException {
public:
    EIdHostRequired() : EIdException("A Host is required") {}
};

class EIdPortRequired : public EIdException {
public:
    EIdPortRequired() : EIdException("A Port is required") {}
};

// The addresses of a host, in the order they are to be tried.
using TIdAddresses = std::vector<platform::TSocketAddress>;

// "localhost" in any letter case is 127.0.0.1 without a lookup; a dotted IPv4
// address and an IPv6 address (platform::ParseIPAddress: brackets and a scope
// allowed) are used as they stand; anything else goes to the system resolver,
// whose addresses of both families are taken in its order. Nothing is
// cached. Never empty; raises EIdSocketError.
TIdAddresses ResolveHost(const std::string& AHost);
// Whether ResolveHost answers AHost without asking the system resolver (so it
// cannot block).
bool ResolvesWithoutLookup(const std::string& AHost);
// True, with AAddress set to ResolveHost's one address, when AHost needs no
// lookup and its address stays what it is: not for an address with a scope,
// whose interface may be numbered anew while a mapper runs.
bool LiteralAddress(const std::string& AHost, platform::TSocketAddress& AAddress);
// "address:port" of a binding or a peer as logs name it: an IPv6 address in
// brackets ("[::1]:80"), so the port stays apart from it.
std::string AddressAndPort(const std::string& AAddress, std::uint16_t APort);

// Sets the address-reuse option of a socket about to be bound; rsOSDependent
// takes the system's convention (platform::SystemReuseAddressDefault).
int ApplyReuseSocket(platform::TSocket ASocket, TIdReuseSocket AReuse, bool AUdp);

// One local address of a server: where it listens, and, while a connection or
// datagram is handled, who the peer is.
class TIdSocketHandle {
public:
    TIdSocketHandle() = default;
    ~TIdSocketHandle();
    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

    const std::string& IP() const { return FIP; }
    void SetIP(const std::string& AValue) { FIP = AValue; }
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t AValue) { FPort = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    const std::string& PeerIP() const {
        if (FPeerIPPending)
            WritePeerIP();
        return FPeerIP;
    }
    std::uint16_t PeerPort() const { return FPeerPort; }
    // The peer as the system gave it, to send back to.
    const platform::TSocketAddress& PeerAddress() const { return FPeerAddress; }
    void SetPeer(const std::string& AIP, std::uint16_t APort);
    // PeerIP as the system prints the address (platform::FormatAddress).
    void SetPeer(const platform::TSocketAddress& APeer);
    // As SetPeer, with PeerIP written out only once it is asked for: a
    // datagram server sets its peer for every datagram, and most datagrams
    // are relayed without anyone reading the text. Only for a binding whose
    // peer is read on the thread that sets it, or while that thread waits.
    void SetPeerAddress(const platform::TSocketAddress& APeer);

    platform::TSocket Handle() const { return FHandle; }
    bool HandleAllocated() const { return FHandle != platform::InvalidSocket; }
    // Opens a socket and binds it to IP and Port (empty IP or "0.0.0.0": every
    // local IPv4 address; "::" every local IPv6 address); afterwards Port
    // holds the port actually bound. The family is the address's: an IPv6
    // socket takes IPv6 only, so "::" and "0.0.0.0" on one port bind side by
    // side. Any bind failure raises EIdCouldNotBindSocket; failing to open
    // one, EIdSocketError.
    void AllocateAndBind(bool AUdp);
    // Sets the handle of an accepted or connected socket, taking ownership.
    void Adopt(platform::TSocket ASocket);
    void CloseSocket();

private:
    std::string FIP;
    std::uint16_t FPort = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    void WritePeerIP() const;
    mutable std::string FPeerIP;
    mutable bool FPeerIPPending = false;
    std::uint16_t FPeerPort = 0;
    platform::TSocketAddress FPeerAddress;
    platform::TSocket FHandle = platform::InvalidSocket;
};

// The ordered bindings of a server. Add presets the new binding's port to the
// server's default port.
class TIdSocketHandles {
public:
    explicit TIdSocketHandles(std::uint16_t ADefaultPort = 0) : FDefaultPort(ADefaultPort) {}
    TIdSocketHandle& Add();
    std::size_t Count() const { return FItems.size(); }
    TIdSocketHandle& operator[](std::size_t AIndex) { return *FItems[AIndex]; }
    const TIdSocketHandle& operator[](std::size_t AIndex) const { return *FItems[AIndex]; }
    std::uint16_t DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(std::uint16_t AValue) { FDefaultPort = AValue; }
    void Clear() { FItems.clear(); }

private:
    std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
    std::uint16_t FDefaultPort;
};
