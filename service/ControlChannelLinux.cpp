// The control channel on Linux: a Unix-domain stream socket served by a
// thread of its own that waits in poll() on it and on a wake-up descriptor.
#include "service/ControlChannel.h"

#include "engine/ReflectorsU.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

std::string ErrorText(int ACode) {
    return std::strerror(ACode);
}

// Returns false when APath leaves no room for the terminating zero, which the memset supplies. On
// Linux sun_path holds 108 bytes, so a path of 107 characters fits and one of 108 does not.
bool MakeAddress(const std::string& APath, sockaddr_un& AAddress) {
    std::memset(&AAddress, 0, sizeof AAddress);
    AAddress.sun_family = AF_UNIX;
    if (APath.size() >= sizeof AAddress.sun_path)
        return false;
    std::memcpy(AAddress.sun_path, APath.data(), APath.size());
    return true;
}

// Milliseconds until ADeadline, at least 0.
int Remaining(TClock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until ASocket is ready for AEvents, ADeadline passes or AWake is
// signalled; true only in the first case.
bool WaitReady(int ASocket, short AEvents, int AWake, TClock::time_point ADeadline) {
    for (;;) {
        pollfd fds[2] = {{ASocket, AEvents, 0}, {AWake, POLLIN, 0}};
        // With AWake at -1, as Ask passes it, just the first entry is polled. The remaining time
        // is worked out anew on each turn, so an interrupting signal does not lengthen the wait.
        const int n = poll(fds, AWake >= 0 ? 2 : 1, Remaining(ADeadline));
        if (n < 0 && errno == EINTR)
            continue;
        // A wake-up wins even if the socket is ready too, so that Stop is not held up by a busy
        // client.
        if (n <= 0 || (AWake >= 0 && fds[1].revents != 0))
            return false;
        // An error or hang-up counts as ready as well; the caller's next send or recv then reports
        // it.
        return fds[0].revents != 0;
    }
}

// Tries to send first and waits only when the socket's buffer is full, going on from the last byte
// taken. False may leave AText partly sent.
bool SendAll(int ASocket, const std::string& AText, int AWake, TClock::time_point ADeadline) {
    std::size_t sent = 0;
    while (sent < AText.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE.
        const ssize_t n = send(ASocket, AText.data() + sent, AText.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(ASocket, POLLOUT, AWake, ADeadline))
            continue;
        return false;
    }
    return true;
}

std::string ErrorAnswer(const std::string& AWhy) {
    // Only our own fixed texts go here: nothing to escape.
    return "{\"error\":\"" + AWhy + "\"}";
}

} // namespace

// The serving thread reads Listener, Wake and Handler without a lock: Start sets the descriptors
// before the thread begins, and Stop closes them after it has joined. A descriptor of -1 means
// there is none.
struct TControlChannel::TImpl {
    std::string Path;
    THandler Handler;
    int Listener = -1;
    int Wake = -1;
    dev_t Device = 0; // the socket file we made, so that Stop removes only that
    ino_t Inode = 0;
    std::thread Thread;

    void Serve();
    void ServeClient(int AClient);
};

TControlChannel::TControlChannel(std::string APath, THandler AHandler) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Path = std::move(APath);
    FImpl->Handler = std::move(AHandler);
}

TControlChannel::~TControlChannel() {
    Stop();
}

std::string TControlChannel::DefaultPath() {
    return TReflectors::GetDataFolder() + "control";
}

void TControlChannel::Start() {
    TImpl& impl = *FImpl;
    sockaddr_un address;
    if (!MakeAddress(impl.Path, address))
        throw std::runtime_error("Control channel path too long: " + impl.Path);
    std::string answer;
    // Any orderly end of the exchange counts as an answer, even an error or an empty text, because
    // Ask judges by the closing of the connection and not by the content.
    if (Ask(impl.Path, "{\"request\":\"status\"}", answer, 1000) == arAnswered)
        throw std::runtime_error("Another service answers on " + impl.Path);

    // Bound in a folder only we can enter and moved into place with its mode
    // already 0600, so that nobody can connect in between; the move replaces
    // what a service that ended without removing it left behind.
    const std::string folder = impl.Path.substr(0, impl.Path.find_last_of('/') + 1);
    // mkdtemp replaces the six X in place and makes the folder with mode 0700. A path without a
    // slash gives an empty folder, since npos + 1 is 0, and so a name relative to the current
    // directory.
    std::string privateFolder = folder + ".control-XXXXXX";
    if (!mkdtemp(privateFolder.data()))
        throw std::runtime_error("Cannot make the control channel in " + folder + ": " + ErrorText(errno));
    const std::string bound = privateFolder + "/control";
    sockaddr_un boundAddress;
    int error = 0;
    int listener = -1;
    // This path is 16 characters longer than a final one ending in "/control". A final path of 92
    // characters passes the first check but becomes 108 here and is refused.
    if (!MakeAddress(bound, boundAddress)) {
        error = ENAMETOOLONG;
    } else {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The chain stops at the first failure, so errno is that step's. The rename comes last:
        // whoever finds the final path meets a socket that already listens.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&boundAddress), sizeof boundAddress) != 0 ||
            chmod(bound.c_str(), 0600) != 0 || listen(listener, 16) != 0 ||
            rename(bound.c_str(), impl.Path.c_str()) != 0)
            error = errno;
    }
    // After a successful rename there is nothing left to unlink; after a failure this clears up.
    // Both calls may change errno, which is why it was saved in error before.
    unlink(bound.c_str());
    rmdir(privateFolder.c_str());
    struct stat info {};
    if (error == 0 && stat(impl.Path.c_str(), &info) != 0)
        error = errno;
    if (error == 0) {
        impl.Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (impl.Wake < 0)
            error = errno;
    }
    if (error != 0) {
        if (listener >= 0)
            close(listener);
        throw std::runtime_error("Cannot make the control channel " + impl.Path + ": " + ErrorText(error));
    }
    impl.Listener = listener;
    impl.Device = info.st_dev;
    impl.Inode = info.st_ino;
    // The thread holds a reference to the TImpl, which outlives it because the destructor joins
    // through Stop before FImpl is released.
    impl.Thread = std::thread([&impl] { impl.Serve(); });
}

// Does nothing harmful without a Start or when repeated, as each step tests its own state and
// resets it. It must not be called from the handler, which runs on the very thread joined here.
void TControlChannel::Stop() {
    TImpl& impl = *FImpl;
    if (impl.Thread.joinable()) {
        const std::uint64_t one = 1;
        // Serve and ServeClient never read the eventfd, so after this one write it stays readable
        // and ends whichever wait comes next, in either of them.
        [[maybe_unused]] const ssize_t written = write(impl.Wake, &one, sizeof one);
        impl.Thread.join();
    }
    if (impl.Listener >= 0) {
        struct stat info {};
        // Another service may have moved its own socket to this path since; a different device or
        // inode means the file is not ours to remove.
        if (stat(impl.Path.c_str(), &info) == 0 && info.st_dev == impl.Device && info.st_ino == impl.Inode)
            unlink(impl.Path.c_str());
        close(impl.Listener);
        impl.Listener = -1;
    }
    if (impl.Wake >= 0) {
        close(impl.Wake);
        impl.Wake = -1;
    }
}

void TControlChannel::TImpl::Serve() {
    for (;;) {
        pollfd fds[2] = {{Listener, POLLIN, 0}, {Wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode. Without
        // the flag here, recv in ServeClient could block past the deadline and past Stop.
        const int client = accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            continue; // gone already, or out of descriptors: the next turn tries again
        try {
            ServeClient(client);
        } catch (...) {
            // A client's failure ends only that client.
        }
        close(client);
    }
}

void TControlChannel::TImpl::ServeClient(int AClient) {
    // One deadline covers reading the request, the handler's run and sending the answer.
    const auto deadline = TClock::now() + std::chrono::milliseconds(RequestTimeoutMs);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(AClient, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        SendAll(AClient, ErrorAnswer("Access denied") + "\n", Wake, deadline);
        return;
    }
    std::string request;
    char buffer[1024];
    for (;;) {
        const std::size_t end = request.find('\n');
        if (end != std::string::npos) {
            request.resize(end);
            break;
        }
        // Tested before each read, so the buffer holds at most 4096 + 1024 bytes.
        if (request.size() > MaxRequestSize) {
            SendAll(AClient, ErrorAnswer("Request too large") + "\n", Wake, deadline);
            return;
        }
        const ssize_t n = recv(AClient, buffer, sizeof buffer, 0);
        if (n > 0) {
            request.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            break; // the request ends with the client's sending side
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitReady(AClient, POLLIN, Wake, deadline))
            return; // too slow, gone, or the channel stops
    }
    // The loop looks for the newline first, so a long line can leave it complete: 4000 bytes
    // followed by a chunk with the newline at 4500 gives a request of 4500, refused here.
    if (request.size() > MaxRequestSize) {
        SendAll(AClient, ErrorAnswer("Request too large") + "\n", Wake, deadline);
        return;
    }
    std::string answer;
    try {
        // No deadline interrupts the handler: while it runs, other clients wait and so does Stop.
        answer = Handler(request);
    } catch (...) {
        answer = ErrorAnswer("Internal error");
    }
    SendAll(AClient, answer + "\n", Wake, deadline);
}

TControlChannel::TAskResult TControlChannel::Ask(const std::string& APath, const std::string& ARequest,
                                                 std::string& AAnswer, int ATimeoutMs) {
    AAnswer.clear();
    sockaddr_un address;
    if (!MakeAddress(APath, address)) {
        AAnswer = "Control channel path too long: " + APath;
        return arFailed;
    }
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client < 0) {
        AAnswer = ErrorText(errno);
        return arFailed;
    }
    const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    TAskResult result = arFailed;
    // A non-blocking connect to a Unix socket does not wait. If the listener's queue is full it
    // fails with EAGAIN, which ends as arFailed.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // No socket file, or one nobody serves.
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)
            result = arNotRunning;
        else
            AAnswer = APath + ": " + ErrorText(error);
        close(client);
        return result;
    }
    if (!SendAll(client, ARequest + "\n", -1, deadline)) {
        AAnswer = "The service did not take the request";
        close(client);
        return arFailed;
    }
    // Closes the sending half only; the answer can still be received.
    shutdown(client, SHUT_WR);
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n > 0) {
            AAnswer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // The service closing the connection marks the answer as complete, not a newline.
        if (n == 0) {
            result = arAnswered;
            break;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitReady(client, POLLIN, -1, deadline)) {
            // Replaces any part of the answer that has already come, so a caller never takes a
            // fragment for the reason.
            AAnswer = "The service did not answer in time";
            break;
        }
    }
    close(client);
    while (result == arAnswered && !AAnswer.empty() && AAnswer.back() == '\n')
        AAnswer.pop_back();
    return result;
}
