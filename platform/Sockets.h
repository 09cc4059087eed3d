#pragma once
// Thin, non-throwing layer over BSD sockets and Winsock: IPv4 and IPv6, the
// calls the network layer needs and nothing else. Every socket it opens is
// non-blocking and not inherited by child processes; waits are explicit.
// Functions returning int give 0 on success or the system's socket error code.

#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace platform {

using TSocket = std::intptr_t;
inline constexpr TSocket InvalidSocket = -1;

// An address and a port in host byte order. An IPv4 address is Address in
// network byte order; an IPv6 one (IPv6 true) is Address6 with its scope
// (the interface of a link-local address, 0 for none).
struct TSocketAddress {
    std::uint32_t Address = 0;
    std::uint16_t Port = 0;
    bool IPv6 = false;
    std::array<std::uint8_t, 16> Address6{};
    std::uint32_t ScopeId = 0;
};

// Brings the socket library up once per process (WSAStartup on Windows).
void SocketsStartup();

int LastSocketError();
// The system's one-line description of any system error code: errno on
// Linux; on Windows a GetLastError or WSAGetLastError code (the two share one
// numbering and one message table).
std::string SystemErrorText(int ACode);
bool IsWouldBlock(int ACode);
// The system ran out of descriptors or buffer memory: accepting or opening a
// socket fails until some are released.
bool IsResourceShortage(int ACode);
// Codes for conditions the network layer reports by itself.
int ErrorTimedOut();
int ErrorConnectionRefused();
// Raises the process's limit on open descriptors to the most the system
// allows it (Linux: the soft limit to the hard one; Windows has no such
// limit). A server holding a socket per exchange in flight needs thousands.
void RaiseDescriptorLimit();
// The process's limit on open descriptors (Linux: the soft limit), or 0 where
// there is none worth minding (Windows, or unlimited).
long DescriptorLimit();

// Dotted-quad text only (no names, no short forms): true and AAddress set.
bool ParseIPv4(const std::string& AText, std::uint32_t& AAddress);
std::string FormatIPv4(std::uint32_t AAddress);
// The address rule of everything a user types: a dotted-quad IPv4 address,
// or an IPv6 address in the system's text form, optionally in square
// brackets, optionally followed by "%" and a scope (an interface's name or
// number). No names, no blanks. True and AAddress's address set (its port
// is left alone).
bool ParseIPAddress(const std::string& AText, TSocketAddress& AAddress);
// An address as the system prints it: dotted IPv4, or the system's IPv6
// text with its scope ("fe80::1%eth0"), without brackets or port.
std::string FormatAddress(const TSocketAddress& AAddress);
// The system resolver's addresses for AHost, both families, in the order it
// gives them; 0 or a resolver error code (AErrorText filled) on failure.
int ResolveAddresses(const std::string& AHost, std::vector<TSocketAddress>& AAddresses,
                     std::string& AErrorText);
// Tests: while set, ResolveAddresses asks AHook instead of the system
// resolver (a slow or failing name server, a name of both families, without
// leaving the machine). Not for production use.
using TResolveHook = std::function<int(const std::string& AHost, std::vector<TSocketAddress>& AAddresses,
                                       std::string& AErrorText)>;
void SetResolveHookForTesting(TResolveHook AHook);

#ifndef _WIN32
// AAddress as the system takes it; the result is its length. For the event
// loops' own connect calls.
socklen_t ToSystemAddress(const TSocketAddress& AAddress, sockaddr_storage& AStorage);
#endif

// A socket of the IPv4 family, or of the IPv6 family when AIPv6.
TSocket OpenSocket(bool AUdp, int& AError, bool AIPv6 = false);
// Whether an IPv6 socket takes IPv6 only (on) or also IPv4 clients as
// mapped addresses. Every listener of ours sets it on: the system's default
// is a setting of the machine (Linux: net.ipv6.bindv6only).
int SetIPv6Only(TSocket ASocket, bool AOn);
// A second descriptor for the same socket (non-blocking, not inherited), so
// that two owners can each close theirs: every event loop accepts on its own
// duplicate of a listening socket.
TSocket DuplicateSocket(TSocket ASocket, int& AError);
void CloseSocket(TSocket ASocket);
// A receiving datagram socket must not fail its next receive because an
// earlier answer of ours bounced (Windows reports that by default).
void IgnoreUdpPortUnreachable(TSocket ASocket);
// Asks for a receive buffer of ABytes for ASocket, beyond the system's usual
// ceiling where the process may (Linux: SO_RCVBUFFORCE); returns the size the
// system granted, or 0 when it cannot tell.
int SetReceiveBufferSize(TSocket ASocket, int ABytes);
// Datagrams the system dropped on ASocket because its receive buffer was full,
// counted since the socket was opened; false where the system keeps no such
// count for a socket (Windows).
bool ReceiveBufferDrops(TSocket ASocket, std::uint64_t& ADrops);
// Ends both directions; a thread blocked on the socket wakes up.
void ShutdownSocket(TSocket ASocket);
// Sends the peer an orderly end of stream; reading stays possible.
void ShutdownSend(TSocket ASocket);
// Ends receiving only; a thread blocked waiting to read wakes up (on Linux,
// also for a datagram socket), and the socket can still send.
void ShutdownReceive(TSocket ASocket);

int SetReuseAddress(TSocket ASocket, bool AOn);
// Whether a listening socket gets address reuse when nothing else is asked.
// Windows: never, since SO_REUSEADDR there lets another socket take over a
// port we hold. Linux: on for TCP, where SO_REUSEADDR still refuses a second
// listener on a held address and port, and lets a restarted service bind again
// at once instead of failing while old connections sit in TIME_WAIT; off for
// UDP, where it would let two sockets share one port and split its datagrams.
bool SystemReuseAddressDefault(bool AUdp);
int SetNoDelay(TSocket ASocket, bool AOn);
int Bind(TSocket ASocket, const TSocketAddress& AAddress);
int Listen(TSocket ASocket, int ABacklog);
// InvalidSocket and AError set (possibly a would-block code) when none is taken.
TSocket Accept(TSocket AListener, TSocketAddress& APeer, int& AError);
int LocalAddress(TSocket ASocket, TSocketAddress& AAddress);

// Starts a connection; AInProgress tells whether it must be awaited with
// WaitWritable and finished with ConnectResult.
int StartConnect(TSocket ASocket, const TSocketAddress& AAddress, bool& AInProgress);
int ConnectResult(TSocket ASocket);
// Asks again after StartConnect whether the connection is made (0 with
// AInProgress false), still being made (0 with AInProgress true) or failed
// (its error). On the same host the answer is there at once.
int CheckConnect(TSocket ASocket, const TSocketAddress& AAddress, bool& AInProgress);

// > 0 bytes, 0 end of stream, -1 with AError set (would-block or an error).
long Receive(TSocket ASocket, void* ABuffer, std::size_t ASize, int& AError);
// AMoreFollows: more of the stream (or its end) is sent right after, so the
// system may hold these bytes back to leave with it in one segment; where the
// system has no such hint, it is ignored.
long Send(TSocket ASocket, const void* ABuffer, std::size_t ASize, int& AError, bool AMoreFollows = false);
// Datagrams. AReceived gets the true length even when the datagram was longer
// than ASize (the rest is discarded), so callers can tell a cut datagram.
long ReceiveFrom(TSocket ASocket, void* ABuffer, std::size_t ASize, TSocketAddress& AFrom,
                 std::size_t& AReceived, int& AError);
long SendTo(TSocket ASocket, const void* ABuffer, std::size_t ASize, const TSocketAddress& ATo, int& AError);
// One datagram of a batch: the caller's buffer and its room, the true
// length (as ReceiveFrom's AReceived when receiving; the bytes to send when
// sending) and the sender or the destination.
struct TDatagram {
    void* Buffer = nullptr;
    std::size_t Size = 0;
    std::size_t Length = 0;
    TSocketAddress Peer;
};
// Receives up to ACount datagrams already waiting, in one call where the
// system has one (Linux), else one. Returns how many, or -1 with AError set
// (a would-block code when none waits).
int ReceiveManyFrom(TSocket ASocket, TDatagram* ADatagrams, int ACount, int& AError);
// Sends ACount datagrams, each Length bytes of Buffer to Peer, in as few
// calls as the system allows. One that fails is skipped (and lost); returns
// how many went.
int SendManyTo(TSocket ASocket, const TDatagram* ADatagrams, int ACount);
// Connects a datagram socket, so the system reports a port-unreachable answer
// of the peer as an error on the next receive.
int ConnectDatagram(TSocket ASocket, const TSocketAddress& AAddress);

// Waits until one of ASockets is readable (AWrite false) or writable (AWrite
// true), at most ATimeoutMs (-1: no limit). A peer's end of stream, an error
// and a local shutdown count as readable. AReady[i] tells which. Returns the
// number of ready sockets (0 on time-out) or -1 with AError set.
// How long a wait that another thread may need to interrupt should block
// before looking at its stop flag. Linux: no limit (-1), since shutting a
// socket down wakes every wait on it. Windows (and Wine) do not wake a select
// on shutdown, so waits there are cut into slices.
int InterruptibleWaitMs();

int WaitSockets(const TSocket* ASockets, bool* AReady, int ACount, bool AWrite, int ATimeoutMs, int& AError);

#ifdef __linux__
// A kernel pipe that carries a stream's bytes from one socket to another
// without their being copied into the process and back (splice). Both ends
// are non-blocking. Closed when destroyed.
class TSplicePipe {
public:
    TSplicePipe() = default;
    TSplicePipe(const TSplicePipe&) = delete;
    TSplicePipe& operator=(const TSplicePipe&) = delete;
    ~TSplicePipe();

    // Opens the pipe with room for about ARoom bytes (less where the system
    // allows less). False with AError set when no pipe could be had.
    bool Open(std::size_t ARoom, int& AError);
    // Moves up to ASize bytes waiting on AFrom into the pipe, which must be
    // empty: > 0 bytes, 0 end of stream, -1 with AError set (a would-block
    // code when none wait).
    long Fill(TSocket AFrom, std::size_t ASize, int& AError);
    // Moves up to ASize bytes of the pipe to ATo: > 0 bytes, -1 with AError
    // set (a would-block code when ATo takes no more now).
    long Drain(TSocket ATo, std::size_t ASize, int& AError);

private:
    int FRead = -1, FWrite = -1;
};
#endif

} // namespace platform
