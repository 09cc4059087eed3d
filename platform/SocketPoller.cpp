/*
 * Lets one thread sleep until one of many sockets is readable, with one implementation per system
 * behind the same class. Open makes the state and registers a wake-up source through Add like a
 * socket, but under a reserved key; Wait turns ready entries into the callers' keys and swallows
 * that one. The state has no lock, so apart from Wake the calls belong to the owning thread, after
 * a successful Open.
 */
#include "platform/SocketPoller.h"

#ifdef _WIN32
#include <unordered_map>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace platform {

namespace {
// Reserved for the wake-up source: Wait filters it out, so a socket added under this key would
// never be reported.
constexpr std::uint64_t WakeKey = ~std::uint64_t{0};
} // namespace

#ifdef _WIN32

// Fds and Keys run in parallel, slot for slot, because WSAPoll takes a bare array with no room for
// a key. Index finds a socket's slot; all three must change together.
struct TSocketPoller::TState {
    std::vector<WSAPOLLFD> Fds;
    std::vector<std::uint64_t> Keys;
    std::unordered_map<TSocket, std::size_t> Index;
    TSocket WakeSocket = InvalidSocket;
};

TSocketPoller::TSocketPoller() = default;

TSocketPoller::~TSocketPoller() {
    if (FState)
        CloseSocket(FState->WakeSocket);
}

int TSocketPoller::Open() {
    auto state = std::make_unique<TState>();
    int error = 0;
    state->WakeSocket = OpenSocket(true, error);
    if (state->WakeSocket == InvalidSocket)
        return error;
    // Connected to its own address, it hears only itself: a wake-up is one
    // datagram sent to itself.
    TSocketAddress self;
    ParseIPv4("127.0.0.1", self.Address);
    // The port is known only after Bind, so it is read back before the socket connects to it.
    if ((error = Bind(state->WakeSocket, self)) != 0 || (error = LocalAddress(state->WakeSocket, self)) != 0 ||
        (error = ConnectDatagram(state->WakeSocket, self)) != 0) {
        CloseSocket(state->WakeSocket);
        return error;
    }
    FState = std::move(state);
    return Add(FState->WakeSocket, WakeKey);
}

int TSocketPoller::Add(TSocket ASocket, std::uint64_t AKey) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(ASocket);
    entry.events = POLLRDNORM;
    FState->Index[ASocket] = FState->Fds.size();
    FState->Fds.push_back(entry);
    FState->Keys.push_back(AKey);
    return 0;
}

void TSocketPoller::Remove(TSocket ASocket) {
    const auto found = FState->Index.find(ASocket);
    if (found == FState->Index.end())
        return;
    const std::size_t index = found->second;
    FState->Index.erase(found);
    const std::size_t last = FState->Fds.size() - 1;
    // The last entry fills the gap: removing slot 1 of 4 moves slot 3 into it and sets that
    // socket's Index to 1.
    if (index != last) {
        FState->Fds[index] = FState->Fds[last];
        FState->Keys[index] = FState->Keys[last];
        FState->Index[static_cast<TSocket>(FState->Fds[index].fd)] = index;
    }
    FState->Fds.pop_back();
    FState->Keys.pop_back();
}

void TSocketPoller::CloseWatched(TSocket ASocket) {
    // Out of the set first, so that WSAPoll is not handed a closed socket.
    Remove(ASocket);
    CloseSocket(ASocket);
}

int TSocketPoller::Wait(int ATimeoutMs, std::vector<std::uint64_t>& AReady) {
    AReady.clear();
    const int rc = WSAPoll(FState->Fds.data(), static_cast<ULONG>(FState->Fds.size()), ATimeoutMs);
    if (rc == SOCKET_ERROR)
        return WSAGetLastError();
    for (std::size_t i = 0; i < FState->Fds.size() && AReady.size() < static_cast<std::size_t>(rc); ++i) {
        if (FState->Fds[i].revents == 0)
            continue;
        if (FState->Keys[i] == WakeKey) {
            char byte;
            int error = 0;
            // Empties the socket, so many wake-ups count as one and the next Wait can sleep again.
            while (Receive(FState->WakeSocket, &byte, 1, error) >= 0) {
            }
            continue;
        }
        AReady.push_back(FState->Keys[i]);
    }
    return 0;
}

void TSocketPoller::Wake() {
    if (!FState)
        return;
    const char byte = 0;
    int error = 0;
    Send(FState->WakeSocket, &byte, 1, error); // a full buffer means a wake-up is pending anyway
}

#else

// Events has room for 256 entries a call; further ready sockets are reported by a later Wait.
struct TSocketPoller::TState {
    int Epoll = -1;
    int WakeEvent = -1;
    std::vector<epoll_event> Events = std::vector<epoll_event>(256);
};

TSocketPoller::TSocketPoller() = default;

TSocketPoller::~TSocketPoller() {
    if (!FState)
        return;
    // Open may have stopped halfway, so each descriptor is tested by itself.
    if (FState->WakeEvent >= 0)
        ::close(FState->WakeEvent);
    if (FState->Epoll >= 0)
        ::close(FState->Epoll);
}

int TSocketPoller::Open() {
    FState = std::make_unique<TState>();
    FState->Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (FState->Epoll < 0)
        return errno;
    FState->WakeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FState->WakeEvent < 0)
        return errno;
    return Add(FState->WakeEvent, WakeKey);
}

int TSocketPoller::Add(TSocket ASocket, std::uint64_t AKey) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = AKey;
    return epoll_ctl(FState->Epoll, EPOLL_CTL_ADD, static_cast<int>(ASocket), &event) == 0 ? 0 : errno;
}

void TSocketPoller::Remove(TSocket ASocket) {
    epoll_ctl(FState->Epoll, EPOLL_CTL_DEL, static_cast<int>(ASocket), nullptr);
}

void TSocketPoller::CloseWatched(TSocket ASocket) {
    // The socket has no other descriptor, so closing it also leaves the set.
    CloseSocket(ASocket);
}

int TSocketPoller::Wait(int ATimeoutMs, std::vector<std::uint64_t>& AReady) {
    AReady.clear();
    const int n = epoll_wait(FState->Epoll, FState->Events.data(), static_cast<int>(FState->Events.size()),
                             ATimeoutMs);
    // A signal looks like a time-out to the caller: 0 with no keys.
    if (n < 0)
        return errno == EINTR ? 0 : errno;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = FState->Events[static_cast<std::size_t>(i)].data.u64;
        if (key == WakeKey) {
            std::uint64_t count;
            // Reading resets the counter to zero; left unread, it would make each later Wait
            // return at once.
            [[maybe_unused]] const ssize_t r = ::read(FState->WakeEvent, &count, sizeof count);
            continue;
        }
        AReady.push_back(key);
    }
    return 0;
}

void TSocketPoller::Wake() {
    if (!FState)
        return;
    // Adds to the eventfd's counter, which keeps a wake-up sent before Wait begins.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(FState->WakeEvent, &one, sizeof one);
}

#endif

} // namespace platform
