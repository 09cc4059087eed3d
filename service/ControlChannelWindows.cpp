// The control channel on Windows: the named pipe \\.\pipe\TarnwickService,
// served by a thread of its own with overlapped I/O, so that every wait is
// bounded and can be ended by the stop event. One pipe instance always waits
// for the next client while one is served, so that a client never finds the
// name missing while the service runs.
//
// Only local clients of SYSTEM and the Administrators group may open it: the
// pipe rejects remote clients and carries a protected DACL with those two
// entries alone. The first instance is created as the first of its name, so
// that a process that took the name before the service is not served to.
#include "service/ControlChannel.h"

#include "platform/Sockets.h"
#include "platform/TextCodec.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

constexpr DWORD PipeBufferSize = 64 * 1024;

std::string ErrorText(DWORD ACode) {
    return platform::SystemErrorText(static_cast<int>(ACode));
}

DWORD Remaining(TClock::time_point ADeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

std::string ErrorAnswer(const std::string& AWhy) {
    // Only our own fixed texts go here: nothing to escape.
    return "{\"error\":\"" + AWhy + "\"}";
}

class THandle {
public:
    explicit THandle(HANDLE AHandle = nullptr) : FHandle(AHandle == INVALID_HANDLE_VALUE ? nullptr : AHandle) {}
    ~THandle() { Reset(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    THandle(THandle&& AOther) noexcept : FHandle(AOther.FHandle) { AOther.FHandle = nullptr; }
    THandle& operator=(THandle&& AOther) noexcept {
        if (this != &AOther) {
            Reset();
            FHandle = AOther.FHandle;
            AOther.FHandle = nullptr;
        }
        return *this;
    }
    HANDLE Get() const { return FHandle; }
    explicit operator bool() const { return FHandle != nullptr; }
    void Reset() {
        if (FHandle)
            CloseHandle(FHandle);
        FHandle = nullptr;
    }

private:
    HANDLE FHandle;
};

// One overlapped read or write of at most ASize bytes. False when it failed
// (AError says why), ADeadline passed or AStop was signalled; the operation
// is then cancelled and has ended when this returns.
bool Transfer(HANDLE APipe, bool AWrite, void* ABuffer, DWORD ASize, DWORD& ADone, HANDLE AStop,
              TClock::time_point ADeadline, DWORD& AError) {
    ADone = 0;
    AError = 0;
    THandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        AError = GetLastError();
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    BOOL ok = AWrite ? WriteFile(APipe, ABuffer, ASize, nullptr, &overlapped)
                     : ReadFile(APipe, ABuffer, ASize, nullptr, &overlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        AError = GetLastError();
        return false;
    }
    bool inTime = true;
    if (!ok) {
        HANDLE events[2] = {event.Get(), AStop};
        const DWORD waited = WaitForMultipleObjects(AStop ? 2 : 1, events, FALSE, Remaining(ADeadline));
        if (waited != WAIT_OBJECT_0) {
            inTime = false;
            CancelIoEx(APipe, &overlapped);
        }
    }
    ok = GetOverlappedResult(APipe, &overlapped, &ADone, TRUE);
    if (!ok)
        AError = GetLastError();
    else if (!inTime)
        AError = WAIT_TIMEOUT;
    return ok && inTime;
}

bool WriteAll(HANDLE APipe, const std::string& AText, HANDLE AStop, TClock::time_point ADeadline) {
    std::size_t written = 0;
    while (written < AText.size()) {
        DWORD done = 0, error = 0;
        if (!Transfer(APipe, true, const_cast<char*>(AText.data() + written),
                      static_cast<DWORD>(std::min<std::size_t>(AText.size() - written, PipeBufferSize)), done, AStop,
                      ADeadline, error))
            return false;
        written += done;
    }
    return true;
}

} // namespace

struct TControlChannel::TImpl {
    std::wstring Name;
    THandler Handler;
    THandle Stop;
    THandle Listening; // the instance that waits for the next client
    PSECURITY_DESCRIPTOR Security = nullptr;
    std::thread Thread;

    // A new instance of the pipe; an invalid handle with AError when it fails.
    THandle NewInstance(bool AFirst, DWORD& AError);
    void Serve();
    void ServeClient(HANDLE AClient);
};

TControlChannel::TControlChannel(std::string APath, THandler AHandler) : FImpl(std::make_unique<TImpl>()) {
    FImpl->Name = platform::ToWide(APath);
    FImpl->Handler = std::move(AHandler);
}

TControlChannel::~TControlChannel() {
    Stop();
}

std::string TControlChannel::DefaultPath() {
    return R"(\\.\pipe\TarnwickService)";
}

THandle TControlChannel::TImpl::NewInstance(bool AFirst, DWORD& AError) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = Security;
    attributes.bInheritHandle = FALSE;
    THandle pipe(CreateNamedPipeW(Name.c_str(),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (AFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, PipeBufferSize, PipeBufferSize, 0, &attributes));
    AError = pipe ? 0 : GetLastError();
    return pipe;
}

void TControlChannel::Start() {
    TImpl& impl = *FImpl;
    if (impl.Thread.joinable())
        return;
    // The first-instance flag below already keeps the name from a second
    // server on Windows; asking says which kind of server holds it.
    std::string answer;
    if (Ask(platform::FromWide(impl.Name), "{\"request\":\"status\"}", answer, 1000) == arAnswered)
        throw std::runtime_error("Another service answers on " + platform::FromWide(impl.Name));
    // SYSTEM and the Administrators group, full access; nobody else, and
    // nothing inherited.
    if (!impl.Security &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                              &impl.Security, nullptr))
        throw std::runtime_error("Cannot make the control channel's security descriptor: " +
                                 ErrorText(GetLastError()));
    impl.Stop = THandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl.Stop)
        throw std::runtime_error("Cannot make the control channel: " + ErrorText(GetLastError()));
    DWORD error = 0;
    impl.Listening = impl.NewInstance(true, error);
    if (!impl.Listening) {
        impl.Stop.Reset();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
            throw std::runtime_error("Another program serves the control channel " + platform::FromWide(impl.Name));
        throw std::runtime_error("Cannot make the control channel " + platform::FromWide(impl.Name) + ": " +
                                 ErrorText(error));
    }
    impl.Thread = std::thread([&impl] { impl.Serve(); });
}

void TControlChannel::Stop() {
    TImpl& impl = *FImpl;
    if (impl.Thread.joinable()) {
        SetEvent(impl.Stop.Get());
        impl.Thread.join();
    }
    impl.Listening.Reset();
    impl.Stop.Reset();
    if (impl.Security) {
        LocalFree(impl.Security);
        impl.Security = nullptr;
    }
}

void TControlChannel::TImpl::Serve() {
    for (;;) {
        if (!Listening) {
            DWORD error = 0;
            Listening = NewInstance(false, error);
            if (!Listening) {
                // Out of resources for now: try again a little later.
                if (WaitForSingleObject(Stop.Get(), 1000) != WAIT_TIMEOUT)
                    return;
                continue;
            }
        }
        THandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!connected)
            return;
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected.Get();
        bool ready = ConnectNamedPipe(Listening.Get(), &overlapped) != 0;
        DWORD error = ready ? 0 : GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            ready = true;
        } else if (error == ERROR_IO_PENDING) {
            HANDLE events[2] = {connected.Get(), Stop.Get()};
            const DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (waited != WAIT_OBJECT_0) {
                CancelIoEx(Listening.Get(), &overlapped);
                DWORD done = 0;
                GetOverlappedResult(Listening.Get(), &overlapped, &done, TRUE);
                return;
            }
            DWORD done = 0;
            ready = GetOverlappedResult(Listening.Get(), &overlapped, &done, FALSE) != 0;
        }
        THandle client = std::move(Listening);
        if (!ready)
            continue; // the client went away before it was served: a new instance
        // The next client finds an instance waiting while this one is served.
        Listening = NewInstance(false, error);
        try {
            ServeClient(client.Get());
        } catch (...) {
            // A client's failure ends only that client.
        }
        DisconnectNamedPipe(client.Get());
        if (WaitForSingleObject(Stop.Get(), 0) == WAIT_OBJECT_0)
            return;
    }
}

void TControlChannel::TImpl::ServeClient(HANDLE AClient) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(RequestTimeoutMs);
    std::string request;
    char buffer[1024];
    bool complete = false;
    while (!complete) {
        const std::size_t end = request.find('\n');
        if (end != std::string::npos) {
            request.resize(end);
            break;
        }
        if (request.size() > MaxRequestSize)
            break;
        DWORD done = 0, error = 0;
        if (!Transfer(AClient, false, buffer, sizeof buffer, done, Stop.Get(), deadline, error)) {
            if (error != ERROR_MORE_DATA)
                return; // too slow, gone, or the channel stops
        }
        request.append(buffer, done);
    }
    std::string answer;
    if (request.size() > MaxRequestSize) {
        answer = ErrorAnswer("Request too large");
    } else {
        try {
            answer = Handler(request);
        } catch (...) {
            answer = ErrorAnswer("Internal error");
        }
    }
    if (!WriteAll(AClient, answer + "\n", Stop.Get(), deadline))
        return;
    // Disconnecting drops what the client has not read yet: the answer is
    // left to it until it closes its end or the time is up.
    DWORD done = 0, error = 0;
    while (Transfer(AClient, false, buffer, sizeof buffer, done, Stop.Get(), deadline, error)) {
    }
}

TControlChannel::TAskResult TControlChannel::Ask(const std::string& APath, const std::string& ARequest,
                                                 std::string& AAnswer, int ATimeoutMs) {
    AAnswer.clear();
    const std::wstring name = platform::ToWide(APath);
    const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    THandle pipe;
    for (;;) {
        // Identification only: a program posing as the service cannot act as
        // the one who asks.
        pipe = THandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe)
            break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return arNotRunning;
        if (error == ERROR_ACCESS_DENIED) {
            AAnswer = "Access denied to the control channel: it answers the system and administrators only";
            return arFailed;
        }
        if (error != ERROR_PIPE_BUSY) {
            AAnswer = APath + ": " + ErrorText(error);
            return arFailed;
        }
        // Every instance is taken: the channel serves another client, or has
        // not made the next instance yet. Waiting returns at once on some
        // systems while none is there, hence the short turns.
        if (Remaining(deadline) == 0) {
            AAnswer = "The service did not answer in time";
            return arFailed;
        }
        if (!WaitNamedPipeW(name.c_str(), std::min<DWORD>(Remaining(deadline), 100)))
            Sleep(std::min<DWORD>(Remaining(deadline), 10));
    }
    if (!WriteAll(pipe.Get(), ARequest + "\n", nullptr, deadline)) {
        AAnswer = "The service did not take the request";
        return arFailed;
    }
    char buffer[4096];
    for (;;) {
        const std::size_t end = AAnswer.find('\n');
        if (end != std::string::npos) {
            AAnswer.resize(end);
            return arAnswered;
        }
        DWORD done = 0, error = 0;
        if (!Transfer(pipe.Get(), false, buffer, sizeof buffer, done, nullptr, deadline, error) &&
            error != ERROR_MORE_DATA) {
            if (error == ERROR_BROKEN_PIPE && !AAnswer.empty())
                return arAnswered;
            AAnswer = error == WAIT_TIMEOUT ? "The service did not answer in time"
                                            : "The service closed the control channel: " + ErrorText(error);
            return arFailed;
        }
        AAnswer.append(buffer, done);
    }
}
