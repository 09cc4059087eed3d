/*
 * Wraps the socket calls of Winsock and Linux in one set of functions with the same results on
 * both. Addresses pass through ToSockaddr and FromSockaddr on their way to and from the system,
 * and sockets through Native. Functions that return int mostly give 0 or the system's error code,
 * while the transfer calls give a byte count, or -1 with the code in AError. Sockets are made
 * non-blocking, so "would block" is an ordinary outcome that callers test with IsWouldBlock. On
 * Linux, calls cut short by a signal are repeated here, except connect, which goes on by itself.
 */
#include "platform/Sockets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <netioapi.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

#ifdef _WIN32
using TLength = int;
#else
using TLength = socklen_t;
#endif

// AAddress as the system takes it; the result is its length.
TLength ToSockaddr(const TSocketAddress& AAddress, sockaddr_storage& AStorage) {
    // Cleared first, so the fields not set below, such as the IPv6 flow label, reach the system as
    // zero.
    AStorage = sockaddr_storage{};
    if (AAddress.IPv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(AStorage);
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, AAddress.Address6.data(), AAddress.Address6.size());
        address.sin6_port = htons(AAddress.Port);
        address.sin6_scope_id = AAddress.ScopeId;
        return static_cast<TLength>(sizeof(sockaddr_in6));
    }
    auto& address = reinterpret_cast<sockaddr_in&>(AStorage);
    address.sin_family = AF_INET;
    // Address is already in network byte order, as inet_pton leaves it, so it is copied as it is;
    // only the port is converted.
    address.sin_addr.s_addr = AAddress.Address;
    address.sin_port = htons(AAddress.Port);
    return static_cast<TLength>(sizeof(sockaddr_in));
}

TSocketAddress FromSockaddr(const sockaddr_storage& AStorage) {
    TSocketAddress result;
    if (AStorage.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(AStorage);
        result.IPv6 = true;
        std::memcpy(result.Address6.data(), &address.sin6_addr, result.Address6.size());
        result.Port = ntohs(address.sin6_port);
        result.ScopeId = address.sin6_scope_id;
        return result;
    }
    const auto& address = reinterpret_cast<const sockaddr_in&>(AStorage);
    result.Address = address.sin_addr.s_addr;
    result.Port = ntohs(address.sin_port);
    return result;
}

#ifdef _WIN32
SOCKET Native(TSocket ASocket) {
    return static_cast<SOCKET>(ASocket);
}
#else
int Native(TSocket ASocket) {
    return static_cast<int>(ASocket);
}
#endif

// Must wrap the system call directly: another call in between could overwrite the error that
// LastSocketError reads.
int Result(int ARc) {
    return ARc == 0 ? 0 : LastSocketError();
}

#ifndef _WIN32
// One datagram of a batch call: its bytes and its address.
void PrepareMessage(mmsghdr& AMessage, iovec& APart, sockaddr_storage& AAddress, socklen_t ALength,
                    void* ABuffer, std::size_t ASize) {
    // AMessage keeps pointers to APart, AAddress and ABuffer, so all three must stay in place
    // until the batch call returns. ALength is the room for the sender's address when receiving
    // and the address's true length when sending.
    APart = iovec{ABuffer, ASize};
    AMessage = mmsghdr{};
    AMessage.msg_hdr.msg_name = &AAddress;
    AMessage.msg_hdr.msg_namelen = ALength;
    AMessage.msg_hdr.msg_iov = &APart;
    AMessage.msg_hdr.msg_iovlen = 1;
}
#endif

} // namespace

void SocketsStartup() {
#ifdef _WIN32
    // Winsock refuses other calls until WSAStartup has run. The once_flag lets several threads
    // come here together: one does the work and the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
#endif
}

#ifndef _WIN32
socklen_t ToSystemAddress(const TSocketAddress& AAddress, sockaddr_storage& AStorage) {
    return ToSockaddr(AAddress, AStorage);
}
#endif

// Holds the calling thread's latest failure, so read it before any other system call.
int LastSocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string SystemErrorText(int ACode) {
#ifdef _WIN32
    wchar_t* text = nullptr;
    // The system allocates the text itself, so it must be given back with LocalFree, and only
    // after FromWide has copied it.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(ACode), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = length ? FromWide(std::wstring_view(text, length)) : std::string();
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split a log line. A code without a message
    // gives "Unknown error" and its number.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result.empty() ? "Unknown error " + std::to_string(ACode) : result;
#else
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(ACode, buffer, sizeof buffer);
    return text ? std::string(text) : std::string(buffer);
#endif
}

bool IsWouldBlock(int ACode) {
#ifdef _WIN32
    return ACode == WSAEWOULDBLOCK;
#else
    // POSIX allows the two codes to differ, so both are tested.
    return ACode == EAGAIN || ACode == EWOULDBLOCK;
#endif
}

// Tells a lack of descriptors, buffers or memory from a fault of the one socket: such a call may
// succeed later, once something has been freed.
bool IsResourceShortage(int ACode) {
#ifdef _WIN32
    return ACode == WSAEMFILE || ACode == WSAENOBUFS;
#else
    return ACode == EMFILE || ACode == ENFILE || ACode == ENOBUFS || ACode == ENOMEM;
#endif
}

int ErrorTimedOut() {
#ifdef _WIN32
    return WSAETIMEDOUT;
#else
    return ETIMEDOUT;
#endif
}

int ErrorConnectionRefused() {
#ifdef _WIN32
    return WSAECONNREFUSED;
#else
    return ECONNREFUSED;
#endif
}

// Lifts the soft limit on open descriptors to the hard one, which a process may do without
// privileges. A failure is ignored and leaves the old limit in force.
void RaiseDescriptorLimit() {
#ifndef _WIN32
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
#endif
}

// 0 stands for "no figure to go by": on Windows, after a failed query, with no limit set, or with
// one above 2147483647.
long DescriptorLimit() {
#ifdef _WIN32
    return 0;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0x7FFFFFFF)
        return 0;
    return static_cast<long>(limit.rlim_cur);
#endif
}

// Takes the plain four-part form only and leaves AAddress untouched when it fails. The result is
// in network byte order, as ToSockaddr expects it.
bool ParseIPv4(const std::string& AText, std::uint32_t& AAddress) {
    in_addr address{};
    if (inet_pton(AF_INET, AText.c_str(), &address) != 1)
        return false;
    AAddress = address.s_addr;
    return true;
}

// Every accepted client's address is printed for its log lines: by hand into
// one buffer, which fits the string's own storage, rather than as nine
// strings joined.
std::string FormatIPv4(std::uint32_t AAddress) {
    // In network byte order the first byte in memory is the first number printed, whatever the
    // processor's own order.
    const auto* b = reinterpret_cast<const unsigned char*>(&AAddress);
    // Four numbers of up to three digits, each with a dot, take 16 characters at most; the last
    // dot is cut off at the end, so no room for a terminator is needed. For 105 the digits are 105
    // / 100 = 1, 105 / 10 % 10 = 0 and 105 % 10 = 5.
    char text[16];
    char* out = text;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = b[i];
        if (v >= 100)
            *out++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *out++ = static_cast<char>('0' + v / 10 % 10);
        *out++ = static_cast<char>('0' + v % 10);
        *out++ = '.';
    }
    return std::string(text, static_cast<std::size_t>(out - text - 1));
}

namespace {
// Guards the pointer alone; the hook itself runs without the lock.
std::mutex ResolveHookLock;
std::shared_ptr<const TResolveHook> ResolveHook; // guarded by ResolveHookLock
} // namespace

// An empty AHook takes the hook away, and names go to the system's resolver again.
void SetResolveHookForTesting(TResolveHook AHook) {
    std::lock_guard lock(ResolveHookLock);
    ResolveHook = AHook ? std::make_shared<const TResolveHook>(std::move(AHook)) : nullptr;
}

int ResolveAddresses(const std::string& AHost, std::vector<TSocketAddress>& AAddresses,
                     std::string& AErrorText) {
    AAddresses.clear();
    std::shared_ptr<const TResolveHook> hook;
    {
        // The copied pointer keeps the hook alive while it runs, even if another thread replaces
        // it meanwhile. Calling it outside the lock also lets the hook set a new one without a
        // deadlock.
        std::lock_guard lock(ResolveHookLock);
        hook = ResolveHook;
    }
    if (hook)
        return (*hook)(AHost, AAddresses, AErrorText);
    SocketsStartup();
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike; they are kept in the order the system returns them.
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &result);
    if (rc == 0)
        for (const addrinfo* item = result; item; item = item->ai_next) {
            if (item->ai_family != AF_INET && item->ai_family != AF_INET6)
                continue;
            sockaddr_storage storage{};
            // Copies no more than the storage holds, whatever length the system reports.
            std::memcpy(&storage, item->ai_addr, std::min<std::size_t>(item->ai_addrlen, sizeof storage));
            AAddresses.push_back(FromSockaddr(storage));
        }
    if (result)
        freeaddrinfo(result);
    // An answer without a usable address counts as "no such name", so a 0 from the system's
    // resolver comes with at least one address.
    if (rc != 0 || AAddresses.empty()) {
#ifdef _WIN32
        const int code = rc != 0 ? WSAGetLastError() : WSAHOST_NOT_FOUND;
        AErrorText = SystemErrorText(code);
#else
        // These are getaddrinfo's own codes, not errno values, so their text comes from
        // gai_strerror and not from SystemErrorText.
        const int code = rc != 0 ? rc : EAI_NONAME;
        AErrorText = gai_strerror(code);
#endif
        AAddresses.clear();
        return code;
    }
    return 0;
}

namespace {

// An interface named in a scope: its number, or 0 when there is none.
std::uint32_t InterfaceIndex(const std::string& AName) {
    if (AName.empty())
        return 0;
    // All digits means the number itself; anything else, such as "eth0", is looked up by name,
    // which gives 0 for an unknown interface.
    if (AName.find_first_not_of("0123456789") == std::string::npos) {
        // Nine digits reach 999999999, which fits 32 bits; the cut keeps std::stoul from throwing
        // and the cast from losing digits.
        if (AName.size() > 9)
            return 0;
        return static_cast<std::uint32_t>(std::stoul(AName));
    }
    return static_cast<std::uint32_t>(if_nametoindex(AName.c_str()));
}

} // namespace

// Tries IPv4 first, then IPv6 with optional brackets and scope. "[fe80::1%3]" loses its brackets,
// gives scope 3 from the part after the percent sign, and leaves "fe80::1" for inet_pton. AAddress
// changes only on success, and its port is left alone, since the text carries none.
bool ParseIPAddress(const std::string& AText, TSocketAddress& AAddress) {
    std::uint32_t v4 = 0;
    if (ParseIPv4(AText, v4)) {
        AAddress.IPv6 = false;
        AAddress.Address = v4;
        // Clears what an earlier IPv6 address may have left in the same object.
        AAddress.Address6 = {};
        AAddress.ScopeId = 0;
        return true;
    }
    std::string text = AText;
    // Brackets come off only as a pair; a single one stays in the text and is refused below.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::uint32_t scope = 0;
    if (const std::size_t percent = text.find('%'); percent != std::string::npos) {
        scope = InterfaceIndex(text.substr(percent + 1));
        // A scope that names no interface fails the whole address, and so does "%0", because 0
        // means none.
        if (scope == 0)
            return false;
        text.resize(percent);
    }
    in6_addr address{};
    // The character test catches what is left after the steps above: "[[::1]]" loses one pair of
    // brackets and is refused for the other.
    if (text.find_first_of(" \t[]%") != std::string::npos || inet_pton(AF_INET6, text.c_str(), &address) != 1)
        return false;
    AAddress.IPv6 = true;
    AAddress.Address = 0;
    std::memcpy(AAddress.Address6.data(), &address, AAddress.Address6.size());
    AAddress.ScopeId = scope;
    return true;
}

// The text leaves out the port, for both families.
std::string FormatAddress(const TSocketAddress& AAddress) {
    if (!AAddress.IPv6)
        return FormatIPv4(AAddress.Address);
    // getnameinfo belongs to Winsock on Windows and needs it started.
    SocketsStartup();
    sockaddr_storage storage;
    const TLength length = ToSockaddr(TSocketAddress{0, 0, true, AAddress.Address6, AAddress.ScopeId}, storage);
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST keeps this from asking a name server. getnameinfo is used because it also
    // writes the scope, which inet_ntop cannot.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        return text;
    // Fallback when getnameinfo fails: the bare address without its scope.
    in6_addr address{};
    std::memcpy(&address, AAddress.Address6.data(), AAddress.Address6.size());
    char plain[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, plain, sizeof plain);
    return plain;
}

// The socket comes back non-blocking and is not inherited by child processes. AError is written
// only on failure, so look at it only after InvalidSocket.
TSocket OpenSocket(bool AUdp, int& AError, bool AIPv6) {
    SocketsStartup();
    const int family = AIPv6 ? AF_INET6 : AF_INET;
#ifdef _WIN32
    SOCKET s = WSASocketW(family, AUdp ? SOCK_DGRAM : SOCK_STREAM, AUdp ? IPPROTO_UDP : IPPROTO_TCP, nullptr,
                          0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        AError = WSAGetLastError();
        return InvalidSocket;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return static_cast<TSocket>(s);
#else
    // The flags take effect as the socket is made, so a fork and exec in another thread cannot
    // slip in before close-on-exec is set.
    const int s = ::socket(family, (AUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        AError = errno;
        return InvalidSocket;
    }
    return s;
#endif
}

void IgnoreUdpPortUnreachable(TSocket ASocket) {
#ifdef _WIN32
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
    // By default Windows lets an unreachable-port reply to an earlier send fail a later receive
    // with WSAECONNRESET, which on a socket serving many peers would let one of them disturb the
    // rest. FALSE turns that off.
    BOOL report = FALSE;
    DWORD bytes = 0;
    WSAIoctl(Native(ASocket), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr,
             nullptr);
#else
    (void)ASocket; // Linux reports port-unreachable only on connected sockets
#endif
}

// Returns the size in force as the system reports it, which may differ from ABytes, or 0 when it
// cannot be read.
int SetReceiveBufferSize(TSocket ASocket, int ABytes) {
#ifdef _WIN32
    ::setsockopt(Native(ASocket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&ABytes), sizeof ABytes);
    int granted = 0;
    int length = sizeof granted;
    if (::getsockopt(Native(ASocket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0)
        return 0;
    return granted;
#else
    // Linux doubles what it is asked for (the rest keeps its bookkeeping) and
    // reports the doubled size; ask for half so the buffer holds ABytes.
    const int asked = ABytes / 2;
    // SO_RCVBUFFORCE may pass the system-wide maximum but needs a privilege; without it the plain
    // option applies, capped at that maximum. For ABytes 1048576 the call asks for 524288, and an
    // uncapped grant reads back as 1048576.
    if (::setsockopt(Native(ASocket), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        ::setsockopt(Native(ASocket), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(Native(ASocket), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return 0;
    return granted;
#endif
}

// Gives the number of packets the system has dropped on this socket. False means there is no
// figure, and ADrops is left as it was.
bool ReceiveBufferDrops(TSocket ASocket, std::uint64_t& ADrops) {
#if defined(_WIN32) || !defined(SO_MEMINFO)
    (void)ASocket;
    (void)ADrops;
    return false;
#else
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    // A kernel may fill fewer entries than the array has. The length must reach past the drop
    // counter, or the zero read there would be the array's initial value and not a count.
    if (::getsockopt(Native(ASocket), SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof info[0])
        return false;
    ADrops = info[SK_MEMINFO_DROPS];
    return true;
#endif
}

// The result is a second handle to the same socket, not a new connection: each must be closed by
// itself, and the connection lasts until the last one is. A shutdown through either affects both.
TSocket DuplicateSocket(TSocket ASocket, int& AError) {
    AError = 0;
#ifdef _WIN32
    // Windows copies a socket by describing it for a process, here the current one, and opening a
    // new handle from that description.
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(Native(ASocket), ::GetCurrentProcessId(), &info) != 0) {
        AError = LastSocketError();
        return InvalidSocket;
    }
    const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        AError = LastSocketError();
        return InvalidSocket;
    }
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return static_cast<TSocket>(s);
#else
    // Takes the lowest free descriptor, with close-on-exec set in the same step. Non-blocking mode
    // is shared between duplicates on Linux, so it need not be set again.
    const int s = ::fcntl(Native(ASocket), F_DUPFD_CLOEXEC, 0);
    if (s < 0) {
        AError = errno;
        return InvalidSocket;
    }
    return s;
#endif
}

// Accepts InvalidSocket and does nothing, so callers can close without testing first.
void CloseSocket(TSocket ASocket) {
    if (ASocket == InvalidSocket)
        return;
#ifdef _WIN32
    closesocket(Native(ASocket));
#else
    ::close(Native(ASocket));
#endif
}

namespace {
#ifdef _WIN32
// One set of names for both systems' constants, so the three functions below need no conditions.
enum { ShutRead = SD_RECEIVE, ShutWrite = SD_SEND, ShutBoth = SD_BOTH };
#else
enum { ShutRead = SHUT_RD, ShutWrite = SHUT_WR, ShutBoth = SHUT_RDWR };
#endif
} // namespace

// Ends both directions of the connection but keeps the descriptor, so CloseSocket is still due
// afterwards.
void ShutdownSocket(TSocket ASocket) {
    ::shutdown(Native(ASocket), ShutBoth);
}

void ShutdownReceive(TSocket ASocket) {
    ::shutdown(Native(ASocket), ShutRead);
}

// The peer reads what was already sent and then the end of the stream; data from the peer can
// still be received.
void ShutdownSend(TSocket ASocket) {
    ::shutdown(Native(ASocket), ShutWrite);
}

int SetReuseAddress(TSocket ASocket, bool AOn) {
    const int value = AOn ? 1 : 0;
    return Result(setsockopt(Native(ASocket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&value),
                             sizeof value));
}

// When off, an IPv6 listener also takes IPv4 clients, whose addresses appear in mapped form. The
// option must be set before Bind.
int SetIPv6Only(TSocket ASocket, bool AOn) {
#ifdef _WIN32
    const DWORD value = AOn ? 1 : 0;
#else
    const int value = AOn ? 1 : 0;
#endif
    return Result(setsockopt(Native(ASocket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&value),
                             sizeof value));
}

// SO_REUSEADDR differs by system. On Linux it lets a TCP listener take its port again while old
// connections linger, but lets two UDP sockets share a port; on Windows it allows binding a port
// another socket is using.
bool SystemReuseAddressDefault(bool AUdp) {
#ifdef _WIN32
    (void)AUdp;
    return false;
#else
    return !AUdp;
#endif
}

// On means small writes go out at once instead of waiting until earlier data has been
// acknowledged.
int SetNoDelay(TSocket ASocket, bool AOn) {
    const int value = AOn ? 1 : 0;
    return Result(setsockopt(Native(ASocket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                             sizeof value));
}

int Bind(TSocket ASocket, const TSocketAddress& AAddress) {
    sockaddr_storage address;
    const TLength length = ToSockaddr(AAddress, address);
    return Result(::bind(Native(ASocket), reinterpret_cast<const sockaddr*>(&address), length));
}

int Listen(TSocket ASocket, int ABacklog) {
    return Result(::listen(Native(ASocket), ABacklog));
}

// AError is set only on failure and APeer only on success. With a non-blocking listener, no
// waiting client also shows as a failure, which IsWouldBlock recognises.
TSocket Accept(TSocket AListener, TSocketAddress& APeer, int& AError) {
    sockaddr_storage address{};
    TLength length = sizeof address;
#ifdef _WIN32
    SOCKET s = ::accept(Native(AListener), reinterpret_cast<sockaddr*>(&address), &length);
    if (s == INVALID_SOCKET) {
        AError = WSAGetLastError();
        return InvalidSocket;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
#else
    // On Linux an accepted socket does not take over the listener's non-blocking mode, so the
    // flags are given here.
    const int s = ::accept4(Native(AListener), reinterpret_cast<sockaddr*>(&address), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
        AError = errno;
        return InvalidSocket;
    }
#endif
    APeer = FromSockaddr(address);
    return static_cast<TSocket>(s);
}

// After a Bind to port 0 this is how the port chosen by the system is learned.
int LocalAddress(TSocket ASocket, TSocketAddress& AAddress) {
    sockaddr_storage address{};
    TLength length = sizeof address;
    if (getsockname(Native(ASocket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return LastSocketError();
    AAddress = FromSockaddr(address);
    return 0;
}

namespace {

// One connect call on ASocket: 0 when the connection is made, else the error.
int CallConnect(TSocket ASocket, const TSocketAddress& AAddress) {
    sockaddr_storage address;
    const TLength length = ToSockaddr(AAddress, address);
    if (::connect(Native(ASocket), reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return 0;
    return LastSocketError();
}

} // namespace

// Three outcomes: 0 with AInProgress false is connected at once, 0 with it true is still under
// way, and any other result is the failure.
int StartConnect(TSocket ASocket, const TSocketAddress& AAddress, bool& AInProgress) {
    const int error = CallConnect(ASocket, AAddress);
#ifdef _WIN32
    AInProgress = error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
#else
    // A connect interrupted by a signal goes on in the background, so EINTR counts as under way
    // and not as a failure.
    AInProgress = error == EINPROGRESS || error == EINTR;
#endif
    return AInProgress ? 0 : error;
}

// Asks about a started connection by calling connect again with the same address. Done shows as 0
// or as "already connected", an attempt still running sets AInProgress, and any other code is
// returned as the failure.
int CheckConnect(TSocket ASocket, const TSocketAddress& AAddress, bool& AInProgress) {
    const int error = CallConnect(ASocket, AAddress);
    AInProgress = false;
#ifdef _WIN32
    if (error == WSAEISCONN)
        return 0;
    // Winsock may report a connect still running as WSAEINVAL, as its oldest version did.
    AInProgress = error == WSAEALREADY || error == WSAEWOULDBLOCK || error == WSAEINVAL;
#else
    if (error == EISCONN)
        return 0;
    AInProgress = error == EALREADY || error == EINPROGRESS || error == EINTR;
#endif
    return AInProgress ? 0 : error;
}

// Reading SO_ERROR also clears it, so a second call no longer shows the failure. It is 0 while the
// attempt is still running too, so ask only once the socket has become ready.
int ConnectResult(TSocket ASocket) {
    int error = 0;
    TLength length = sizeof error;
    if (getsockopt(Native(ASocket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return LastSocketError();
    return error;
}

// On a stream, 0 means the peer has ended its side, provided ASize is not 0. -1 covers "nothing
// there yet" as well as real failures; AError tells them apart.
long Receive(TSocket ASocket, void* ABuffer, std::size_t ASize, int& AError) {
#ifdef _WIN32
    const int n = ::recv(Native(ASocket), static_cast<char*>(ABuffer), static_cast<int>(ASize), 0);
#else
    ssize_t n;
    do
        n = ::recv(Native(ASocket), ABuffer, ASize, 0);
    while (n < 0 && errno == EINTR);
#endif
    if (n < 0) {
        AError = LastSocketError();
        return -1;
    }
    return static_cast<long>(n);
}

// May take fewer than ASize bytes on a stream; the caller sends the rest later.
long Send(TSocket ASocket, const void* ABuffer, std::size_t ASize, int& AError, bool AMoreFollows) {
#ifdef _WIN32
    (void)AMoreFollows;
    const int n = ::send(Native(ASocket), static_cast<const char*>(ABuffer), static_cast<int>(ASize), 0);
#else
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the process. MSG_MORE holds back a partly filled packet for the data that follows.
    const int flags = AMoreFollows ? MSG_NOSIGNAL | MSG_MORE : MSG_NOSIGNAL;
    ssize_t n;
    do
        n = ::send(Native(ASocket), ABuffer, ASize, flags);
    while (n < 0 && errno == EINTR);
#endif
    if (n < 0) {
        AError = LastSocketError();
        return -1;
    }
    return static_cast<long>(n);
}

// The result is the number of bytes in ABuffer, while AReceived above ASize marks a datagram cut
// short. For 1500 bytes into a buffer of 1200, Linux gives 1200 with AReceived 1500, and Windows
// gives 1200 with AReceived 1201.
long ReceiveFrom(TSocket ASocket, void* ABuffer, std::size_t ASize, TSocketAddress& AFrom,
                 std::size_t& AReceived, int& AError) {
    sockaddr_storage address{};
    TLength length = sizeof address;
#ifdef _WIN32
    const int n = ::recvfrom(Native(ASocket), static_cast<char*>(ABuffer), static_cast<int>(ASize), 0,
                             reinterpret_cast<sockaddr*>(&address), &length);
    if (n < 0) {
        AError = WSAGetLastError();
        if (AError == WSAEMSGSIZE) {
            // Windows keeps the first ASize bytes and drops the rest without
            // telling the true length: report it as one byte too long.
            AFrom = FromSockaddr(address);
            AReceived = ASize + 1;
            return static_cast<long>(ASize);
        }
        return -1;
    }
    AReceived = static_cast<std::size_t>(n);
#else
    ssize_t n;
    do
        n = ::recvfrom(Native(ASocket), ABuffer, ASize, MSG_TRUNC, reinterpret_cast<sockaddr*>(&address),
                       &length);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        AError = errno;
        return -1;
    }
    // With MSG_TRUNC the result is the datagram's real length.
    AReceived = static_cast<std::size_t>(n);
    // The real length may exceed the buffer, so the result is cut back to the bytes actually
    // stored.
    if (AReceived > ASize)
        n = static_cast<ssize_t>(ASize);
#endif
    AFrom = FromSockaddr(address);
    return static_cast<long>(n);
}

long SendTo(TSocket ASocket, const void* ABuffer, std::size_t ASize, const TSocketAddress& ATo, int& AError) {
    sockaddr_storage address;
    const TLength length = ToSockaddr(ATo, address);
#ifdef _WIN32
    const int n = ::sendto(Native(ASocket), static_cast<const char*>(ABuffer), static_cast<int>(ASize), 0,
                           reinterpret_cast<const sockaddr*>(&address), length);
#else
    ssize_t n;
    do
        n = ::sendto(Native(ASocket), ABuffer, ASize, MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address), length);
    while (n < 0 && errno == EINTR);
#endif
    if (n < 0) {
        AError = LastSocketError();
        return -1;
    }
    return static_cast<long>(n);
}

// Returns how many entries were filled, from the first on, which may be fewer than ACount. On
// Windows it takes one datagram per call.
int ReceiveManyFrom(TSocket ASocket, TDatagram* ADatagrams, int ACount, int& AError) {
    if (ACount <= 0)
        return 0;
#ifdef _WIN32
    TDatagram& datagram = ADatagrams[0];
    if (ReceiveFrom(ASocket, datagram.Buffer, datagram.Size, datagram.Peer, datagram.Length, AError) < 0)
        return -1;
    return 1;
#else
    // Bounds the arrays on the stack; a larger ACount is cut to 64, and the caller gets the rest
    // by calling again.
    constexpr int Most = 64;
    if (ACount > Most)
        ACount = Most;
    mmsghdr messages[Most];
    iovec parts[Most];
    sockaddr_storage addresses[Most];
    for (int i = 0; i < ACount; ++i)
        PrepareMessage(messages[i], parts[i], addresses[i], sizeof addresses[i], ADatagrams[i].Buffer,
                       ADatagrams[i].Size);
    int n;
    do
        // With MSG_TRUNC each length is the datagram's real one.
        n = ::recvmmsg(Native(ASocket), messages, static_cast<unsigned>(ACount), MSG_TRUNC | MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        AError = errno;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // Length may exceed the entry's Size, which marks a datagram cut short, as in ReceiveFrom.
        ADatagrams[i].Length = messages[i].msg_len;
        ADatagrams[i].Peer = FromSockaddr(addresses[i]);
    }
    return n;
#endif
}

// Returns how many datagrams the system accepted. The error of a single failed one is not
// reported, and it does not stop those after it.
int SendManyTo(TSocket ASocket, const TDatagram* ADatagrams, int ACount) {
    int sent = 0;
#ifdef _WIN32
    for (int i = 0; i < ACount; ++i) {
        int error = 0;
        if (SendTo(ASocket, ADatagrams[i].Buffer, ADatagrams[i].Length, ADatagrams[i].Peer, error) >= 0)
            ++sent;
    }
#else
    constexpr int Most = 64;
    mmsghdr messages[Most];
    iovec parts[Most];
    sockaddr_storage addresses[Most];
    // 150 datagrams go as 64, 64 and 22. If the system takes only 10 of a batch, the next round
    // starts at the eleventh, so the messages are prepared anew each time.
    for (int first = 0; first < ACount;) {
        const int count = ACount - first < Most ? ACount - first : Most;
        for (int i = 0; i < count; ++i) {
            const TDatagram& datagram = ADatagrams[first + i];
            const socklen_t length = ToSockaddr(datagram.Peer, addresses[i]);
            PrepareMessage(messages[i], parts[i], addresses[i], length, datagram.Buffer, datagram.Length);
        }
        int n;
        do
            n = ::sendmmsg(Native(ASocket), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        // sendmmsg reports an error only when its first message fails; a later failure just
        // shortens the count and comes up first in the next round. Stepping past one datagram
        // keeps the loop moving.
        if (n <= 0) {
            ++first; // the first of them failed: it is lost, the rest still go
            continue;
        }
        sent += n;
        first += n;
    }
#endif
    return sent;
}

// Sends nothing: it fixes the peer for Send and makes the socket accept datagrams from that peer
// alone, so there is no progress to wait for.
int ConnectDatagram(TSocket ASocket, const TSocketAddress& AAddress) {
    sockaddr_storage address;
    const TLength length = ToSockaddr(AAddress, address);
    return Result(::connect(Native(ASocket), reinterpret_cast<const sockaddr*>(&address), length));
}

// Meant as a time-out for a wait: -1 waits without limit, while 500 brings the caller back twice a
// second to look at its own state.
int InterruptibleWaitMs() {
#ifdef _WIN32
    return 500;
#else
    return -1;
#endif
}

// Returns the number of ready sockets, 0 after a time-out, or -1 with AError set. A negative
// ATimeoutMs waits without limit.
int WaitSockets(const TSocket* ASockets, bool* AReady, int ACount, bool AWrite, int ATimeoutMs, int& AError) {
#ifdef _WIN32
    fd_set set;
    // Windows reports a failed connect in the exception set and not as writable, so without this
    // set such a wait would go on until the time-out.
    fd_set errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    for (int i = 0; i < ACount; ++i) {
        FD_SET(Native(ASockets[i]), &set);
        FD_SET(Native(ASockets[i]), &errors);
    }
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval timeout{ATimeoutMs / 1000, (ATimeoutMs % 1000) * 1000};
    const int rc = ::select(0, AWrite ? nullptr : &set, AWrite ? &set : nullptr, &errors,
                            ATimeoutMs < 0 ? nullptr : &timeout);
    if (rc == SOCKET_ERROR) {
        AError = WSAGetLastError();
        return -1;
    }
    int ready = 0;
    for (int i = 0; i < ACount; ++i) {
        AReady[i] = FD_ISSET(Native(ASockets[i]), &set) || FD_ISSET(Native(ASockets[i]), &errors);
        ready += AReady[i] ? 1 : 0;
    }
    return ready;
#else
    // Room for eight sockets, so ACount must not be larger.
    pollfd fds[8];
    for (int i = 0; i < ACount; ++i)
        fds[i] = pollfd{Native(ASockets[i]), static_cast<short>(AWrite ? POLLOUT : POLLIN), 0};
    int rc;
    do
        rc = ::poll(fds, static_cast<nfds_t>(ACount), ATimeoutMs);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        AError = errno;
        return -1;
    }
    // poll also reports errors and hang-ups nobody asked for; they count as ready, and the next
    // call on the socket shows the cause.
    for (int i = 0; i < ACount; ++i)
        AReady[i] = fds[i].revents != 0;
    return rc;
#endif
}

#ifdef __linux__
// Open sets both ends together, so testing one is enough.
TSplicePipe::~TSplicePipe() {
    if (FRead >= 0) {
        ::close(FRead);
        ::close(FWrite);
    }
}

// Both ends are non-blocking, so a full or empty pipe gives "would block" instead of stopping the
// thread.
bool TSplicePipe::Open(std::size_t ARoom, int& AError) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        AError = errno;
        return false;
    }
    FRead = ends[0];
    FWrite = ends[1];
    // A larger pipe moves more per call; the system's default (64 KiB) is
    // kept where a limit refuses more.
    (void)::fcntl(FWrite, F_SETPIPE_SZ, static_cast<int>(ARoom));
    return true;
}

namespace {

// One splice between two descriptors, one of them a pipe end.
long SpliceOnce(int AIn, int AOut, std::size_t ASize, int& AError) {
    ssize_t n;
    do
        n = ::splice(AIn, nullptr, AOut, nullptr, ASize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        AError = errno;
        return -1;
    }
    return static_cast<long>(n);
}

} // namespace

// Moves bytes from the socket into the pipe; 0 means the peer has ended its side. "Would block"
// can mean an empty socket or a full pipe, so the caller must keep count of what the pipe still
// holds.
long TSplicePipe::Fill(TSocket AFrom, std::size_t ASize, int& AError) {
    return SpliceOnce(Native(AFrom), FWrite, ASize, AError);
}

// May move less than Fill put in when the socket's send buffer is full; the rest stays in the pipe
// for the next call.
long TSplicePipe::Drain(TSocket ATo, std::size_t ASize, int& AError) {
    return SpliceOnce(FRead, Native(ATo), ASize, AError);
}
#endif

} // namespace platform
