/*
 * Makes non-blocking platform sockets behave like blocking calls with a time limit, for tests that
 * talk over loopback. Accept, send and receive try the operation first and wait in WaitOne only
 * when it reports would-block, then try again against a deadline fixed on entry. The functions
 * that set up listeners and bound UDP sockets throw when a step fails, while the connecting ones
 * return an invalid socket or false. Sockets travel as move-only TTestSocket objects, so leaving a
 * function early closes whatever it had opened.
 */
#include "NetSupport.h"

#include <stdexcept>

namespace testsupport {

namespace {

// Clamped to 0 once the deadline has passed, so a wait is never given a negative time-out. The
// cast truncates: 1.9 ms left gives 1, and 0.9 ms gives 0.
int RemainingMs(Clock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A time-out and a failed wait both come back as false, so callers give up in either case. AWrite
// picks readiness to write, which is also how a pending connect shows that it has finished.
bool WaitOne(platform::TSocket ASocket, bool AWrite, Clock::time_point ADeadline) {
    bool ready = false;
    int error = 0;
    return platform::WaitSockets(&ASocket, &ready, 1, AWrite, RemainingMs(ADeadline), error) > 0;
}

} // namespace

TTestSocket& TTestSocket::operator=(TTestSocket&& AOther) noexcept {
    // Without this test a self-move would close the handle and then keep InvalidSocket.
    if (this != &AOther) {
        Close();
        FSocket = AOther.FSocket;
        // Exactly one object may own the handle; otherwise both destructors would close it.
        AOther.FSocket = platform::InvalidSocket;
    }
    return *this;
}

void TTestSocket::Close() {
    platform::CloseSocket(FSocket);
    // Makes a later Close(), the destructor's included, pass InvalidSocket instead of a number the
    // system may have given to another socket by then.
    FSocket = platform::InvalidSocket;
}

// How a test that bound to port 0 learns which port the system picked.
std::uint16_t TTestSocket::LocalPort() const {
    platform::TSocketAddress address;
    platform::LocalAddress(FSocket, address);
    return address.Port;
}

std::uint32_t Loopback() {
    std::uint32_t address = 0;
    platform::ParseIPv4("127.0.0.1", address);
    return address;
}

TTestSocket Listen(std::uint16_t APort, int ABacklog) {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(false, error));
    // The chain stops at the first step that fails, and the throw closes the socket on its way
    // out.
    if (!socket.Valid() || platform::Bind(socket.Get(), {Loopback(), APort}) != 0 ||
        platform::Listen(socket.Get(), ABacklog) != 0)
        throw std::runtime_error("test listener failed");
    return socket;
}

TTestSocket AcceptOne(const TTestSocket& AListener, Clock::duration AWait) {
    const auto deadline = Clock::now() + AWait;
    while (true) {
        platform::TSocketAddress peer;
        int error = 0;
        const platform::TSocket socket = platform::Accept(AListener.Get(), peer, error);
        if (socket != platform::InvalidSocket)
            return TTestSocket(socket);
        // Any error but would-block ends the loop at once. After a successful wait the accept is
        // simply tried again, since the connection may be gone by then. With AWait 0 one attempt
        // is still made.
        if (!platform::IsWouldBlock(error) || Clock::now() >= deadline ||
            !WaitOne(AListener.Get(), false, deadline))
            return TTestSocket();
    }
}

TTestSocket OpenUnconnected() {
    int error = 0;
    return TTestSocket(platform::OpenSocket(false, error));
}

bool ConnectSocket(const TTestSocket& AClient, std::uint16_t APort, Clock::duration AWait) {
    bool inProgress = false;
    if (!AClient.Valid() || platform::StartConnect(AClient.Get(), {Loopback(), APort}, inProgress) != 0)
        return false;
    // A socket turns writable when its connect fails as well as when it succeeds, so ConnectResult
    // has to decide. A connect that completed at once needs neither step.
    return !inProgress || (WaitOne(AClient.Get(), true, Clock::now() + AWait) &&
                           platform::ConnectResult(AClient.Get()) == 0);
}

TTestSocket ConnectTo(std::uint16_t APort, Clock::duration AWait) {
    TTestSocket socket = OpenUnconnected();
    if (!ConnectSocket(socket, APort, AWait))
        return TTestSocket();
    return socket;
}

TBlackHole::TBlackHole() : FListener(Listen(0, 0)) {
    // The first connect fills the queue; the others stay pending.
    for (int i = 0; i < 4; ++i) {
        // The fillers are kept as members because closing them could give up their places in the
        // queue. FListener is declared before them, so Port() already works here.
        FFillers.push_back(OpenUnconnected());
        bool inProgress = false;
        // The outcome is not looked at: whether the queue really holds connects back is for
        // Holds() to find out.
        platform::StartConnect(FFillers.back().Get(), {Loopback(), Port()}, inProgress);
    }
}

bool TBlackHole::Holds() {
    TTestSocket probe = OpenUnconnected();
    bool inProgress = false;
    // A probe that fails or connects at once shows that connects are not left pending here.
    if (platform::StartConnect(probe.Get(), {Loopback(), Port()}, inProgress) != 0 || !inProgress)
        return false;
    // Still not writable after 300 ms counts as pending; an accepted or a refused connect would
    // have ended the wait earlier.
    return !WaitOne(probe.Get(), true, Clock::now() + std::chrono::milliseconds(300));
}

std::uint16_t UnusedPort() {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(false, error));
    platform::Bind(socket.Get(), {Loopback(), 0});
    // The port is read while the socket is still bound; the socket closes on return, and from then
    // on nothing reserves the number.
    return socket.LocalPort();
}

bool SendAll(const TTestSocket& ASocket, const std::string& AData, Clock::duration AWait) {
    const auto deadline = Clock::now() + AWait;
    std::size_t done = 0;
    while (done < AData.size()) {
        int error = 0;
        // A send may take only part of the data, so each round starts at the first byte not yet
        // taken. Empty data returns true without a send. After false, a part may already have gone
        // out.
        const long n = platform::Send(ASocket.Get(), AData.data() + done, AData.size() - done, error);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && platform::IsWouldBlock(error)) {
            if (!WaitOne(ASocket.Get(), true, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string ReceiveUpTo(const TTestSocket& ASocket, std::size_t ACount, Clock::duration AWait) {
    const auto deadline = Clock::now() + AWait;
    std::string data;
    char buffer[65536];
    // Each read asks for no more than is still wanted, so bytes after ACount stay in the socket
    // for the next call. For 100000 bytes the first read asks for 65536 and, if that comes in
    // full, the next for 34464. A result shorter than ACount is the only sign of an early end.
    while (data.size() < ACount) {
        int error = 0;
        const long n =
            platform::Receive(ASocket.Get(), buffer, std::min(sizeof buffer, ACount - data.size()), error);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || !platform::IsWouldBlock(error) || !WaitOne(ASocket.Get(), false, deadline))
            break;
    }
    return data;
}

bool ReceiveToEnd(const TTestSocket& ASocket, std::string& AData, Clock::duration AWait) {
    const auto deadline = Clock::now() + AWait;
    char buffer[65536];
    while (true) {
        int error = 0;
        // What arrives is appended, so AData keeps what it held before. The deadline matters only
        // when there is nothing to read.
        const long n = platform::Receive(ASocket.Get(), buffer, sizeof buffer, error);
        if (n > 0)
            AData.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return true;
        else if (!platform::IsWouldBlock(error))
            return true; // a reset also ends the stream
        else if (!WaitOne(ASocket.Get(), false, deadline))
            return false;
    }
}

TTestSocket UdpSocket(std::uint16_t APort) {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(true, error));
    if (!socket.Valid() || platform::Bind(socket.Get(), {Loopback(), APort}) != 0)
        throw std::runtime_error("test UDP socket failed");
    return socket;
}

bool SendDatagram(const TTestSocket& ASocket, const std::string& AData, std::uint16_t APort) {
    int error = 0;
    // A datagram goes out whole or not at all, so there is no loop, and would-block counts as a
    // failure.
    return platform::SendTo(ASocket.Get(), AData.data(), AData.size(), {Loopback(), APort}, error) ==
           static_cast<long>(AData.size());
}

bool ReceiveDatagram(const TTestSocket& ASocket, std::string& AData, platform::TSocketAddress& AFrom,
                     Clock::duration AWait) {
    const auto deadline = Clock::now() + AWait;
    // Larger than any UDP payload, so no datagram is cut short.
    std::string buffer(70000, '\0');
    while (true) {
        int error = 0;
        std::size_t received = 0;
        const long n =
            platform::ReceiveFrom(ASocket.Get(), buffer.data(), buffer.size(), AFrom, received, error);
        // Zero is an empty datagram and a success here, unlike on a stream, where it means the
        // end.
        if (n >= 0) {
            AData.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (!platform::IsWouldBlock(error) || !WaitOne(ASocket.Get(), false, deadline))
            return false;
    }
}

platform::TSocketAddress AddressOf(const std::string& AText, std::uint16_t APort) {
    platform::TSocketAddress address;
    if (!platform::ParseIPAddress(AText, address))
        throw std::runtime_error("not an address: " + AText);
    address.Port = APort;
    return address;
}

bool HasIPv6Loopback() {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(true, error, true));
    return socket.Valid() && platform::Bind(socket.Get(), AddressOf("::1")) == 0;
}

TTestSocket ListenOn(const platform::TSocketAddress& AAddress, int ABacklog) {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(false, error, AAddress.IPv6));
    // The IPv6-only option has to be set before Bind. With it a listener on "::" takes no IPv4
    // connections.
    if (!socket.Valid() || (AAddress.IPv6 && platform::SetIPv6Only(socket.Get(), true) != 0) ||
        platform::Bind(socket.Get(), AAddress) != 0 || platform::Listen(socket.Get(), ABacklog) != 0)
        throw std::runtime_error("test listener failed");
    return socket;
}

TTestSocket ConnectToAddress(const platform::TSocketAddress& AAddress, Clock::duration AWait) {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(false, error, AAddress.IPv6));
    bool inProgress = false;
    if (!socket.Valid() || platform::StartConnect(socket.Get(), AAddress, inProgress) != 0)
        return TTestSocket();
    if (inProgress &&
        (!WaitOne(socket.Get(), true, Clock::now() + AWait) || platform::ConnectResult(socket.Get()) != 0))
        return TTestSocket();
    return socket;
}

TTestSocket UdpSocketOn(const platform::TSocketAddress& AAddress) {
    int error = 0;
    TTestSocket socket(platform::OpenSocket(true, error, AAddress.IPv6));
    if (!socket.Valid() || platform::Bind(socket.Get(), AAddress) != 0)
        throw std::runtime_error("test UDP socket failed");
    // On Windows an ICMP port unreachable that answers an earlier send can make a later receive
    // fail, which ReceiveDatagram would return as false.
    platform::IgnoreUdpPortUnreachable(socket.Get());
    return socket;
}

bool SendDatagramTo(const TTestSocket& ASocket, const std::string& AData, const platform::TSocketAddress& ATo) {
    int error = 0;
    return platform::SendTo(ASocket.Get(), AData.data(), AData.size(), ATo, error) ==
           static_cast<long>(AData.size());
}

std::string Pattern(std::size_t ASize, std::uint32_t ASeed) {
    std::string data(ASize, '\0');
    // Unsigned arithmetic wraps, so a seed gives the same bytes everywhere, and a shorter pattern
    // is the start of a longer one. Seed 0 starts with x = 1; the first step makes it 1103527590,
    // whose top byte is 65.
    std::uint32_t x = ASeed * 2654435761u + 1;
    for (std::size_t i = 0; i < ASize; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        data[i] = static_cast<char>(x >> 24);
    }
    return data;
}

} // namespace testsupport
