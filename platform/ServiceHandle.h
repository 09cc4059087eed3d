#pragma once
// An owned handle of the Windows service control manager (the manager's or a
// service's), closed with CloseServiceHandle when its owner ends, on every
// path. The service program's host and the service control component both
// hold their handles in it; each closes a service's handle before the
// manager's by declaring the manager's first.

#ifdef _WIN32
#include <windows.h>

#include <utility>

namespace platform {

class TScHandle {
public:
    TScHandle() = default;
    explicit TScHandle(SC_HANDLE AHandle) : FHandle(AHandle) {}
    ~TScHandle() { Close(); }
    TScHandle(TScHandle&& AOther) noexcept
        : FHandle(std::exchange(AOther.FHandle, nullptr)) {}
    TScHandle& operator=(TScHandle&& AOther) noexcept {
        if (this != &AOther) {
            Close();
            FHandle = std::exchange(AOther.FHandle, nullptr);
        }
        return *this;
    }
    TScHandle(const TScHandle&) = delete;
    TScHandle& operator=(const TScHandle&) = delete;

    SC_HANDLE Get() const { return FHandle; }
    explicit operator bool() const { return FHandle != nullptr; }
    void Close() {
        if (FHandle)
            CloseServiceHandle(std::exchange(FHandle, nullptr));
    }

private:
    SC_HANDLE FHandle = nullptr;
};

} // namespace platform
#endif
