#pragma once
// Loopback helpers for network tests: blocking-style calls on the platform's
// non-blocking sockets, every wait bounded by a deadline.

#include "platform/Sockets.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds DefaultWait{10};

// An owned socket, closed with the object.
class TTestSocket {
public:
    TTestSocket() = default;
    explicit TTestSocket(platform::TSocket ASocket) : FSocket(ASocket) {}
    ~TTestSocket() { Close(); }
    TTestSocket(TTestSocket&& AOther) noexcept : FSocket(AOther.FSocket) {
        AOther.FSocket = platform::InvalidSocket;
    }
    TTestSocket& operator=(TTestSocket&& AOther) noexcept;
    platform::TSocket Get() const { return FSocket; }
    bool Valid() const { return FSocket != platform::InvalidSocket; }
    void Close();
    std::uint16_t LocalPort() const;

private:
    platform::TSocket FSocket = platform::InvalidSocket;
};

std::uint32_t Loopback();

// A TCP listener on 127.0.0.1 (APort 0: the system picks).
TTestSocket Listen(std::uint16_t APort = 0, int ABacklog = 64);
// Accepts one connection; an invalid socket after the wait.
TTestSocket AcceptOne(const TTestSocket& AListener, Clock::duration AWait = DefaultWait);
// Connects to 127.0.0.1:APort; an invalid socket on failure or time-out.
TTestSocket ConnectTo(std::uint16_t APort, Clock::duration AWait = DefaultWait);
// A port on 127.0.0.1 where nothing listens (bound, then released).
std::uint16_t UnusedPort();

// A listener on 127.0.0.1 whose accept queue is full and never drained. Linux
// drops a SYN to such a listener, so a connect to it stays pending as to a host
// that drops packets. Holds() tells whether that works here.
class TBlackHole {
public:
    TBlackHole();
    std::uint16_t Port() const { return FListener.LocalPort(); }
    bool Holds();

private:
    TTestSocket FListener;
    std::vector<TTestSocket> FFillers;
};

// A socket opened now and connected later: tests that leave the process
// without free descriptors open their client sockets first.
TTestSocket OpenUnconnected();
// Starts connecting AClient to 127.0.0.1:APort and waits until it is
// connected; false on failure or time-out.
bool ConnectSocket(const TTestSocket& AClient, std::uint16_t APort, Clock::duration AWait = DefaultWait);

bool SendAll(const TTestSocket& ASocket, const std::string& AData, Clock::duration AWait = DefaultWait);
// Reads until ACount bytes arrived, the peer ended the stream, or the wait ended.
std::string ReceiveUpTo(const TTestSocket& ASocket, std::size_t ACount, Clock::duration AWait = DefaultWait);
// Reads until end of stream (true) or the wait ended (false); AData gets what arrived.
bool ReceiveToEnd(const TTestSocket& ASocket, std::string& AData, Clock::duration AWait = DefaultWait);

// UDP
TTestSocket UdpSocket(std::uint16_t APort = 0);
bool SendDatagram(const TTestSocket& ASocket, const std::string& AData, std::uint16_t APort);
// One datagram, or false when none came within the wait.
bool ReceiveDatagram(const TTestSocket& ASocket, std::string& AData, platform::TSocketAddress& AFrom,
                     Clock::duration AWait = DefaultWait);

// Either family: an address from its text (platform::ParseIPAddress) and a port.
platform::TSocketAddress AddressOf(const std::string& AText, std::uint16_t APort = 0);
// Whether this machine can bind ::1 (IPv6 tests are skipped where it cannot).
bool HasIPv6Loopback();
// A TCP listener on AAddress (IPv6 only for an IPv6 address).
TTestSocket ListenOn(const platform::TSocketAddress& AAddress, int ABacklog = 64);
// Connects to AAddress; an invalid socket on failure or time-out.
TTestSocket ConnectToAddress(const platform::TSocketAddress& AAddress, Clock::duration AWait = DefaultWait);
// A datagram socket bound to AAddress.
TTestSocket UdpSocketOn(const platform::TSocketAddress& AAddress);
bool SendDatagramTo(const TTestSocket& ASocket, const std::string& AData, const platform::TSocketAddress& ATo);

// A pattern that makes misplaced, lost or repeated bytes visible.
std::string Pattern(std::size_t ASize, std::uint32_t ASeed);

// Waits until APredicate holds, looking again every millisecond; false after AWait.
template <class P> bool WaitFor(P APredicate, Clock::duration AWait = DefaultWait) {
    const auto deadline = Clock::now() + AWait;
    while (!APredicate()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
