#include "platform/WindowsVersion.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

bool CheckWin32Version(int AMajor, int AMinor) {
#ifdef _WIN32
    // GetVersionEx lies to programs without a compatibility manifest; the
    // version comparison of VerifyVersionInfo does not.
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = static_cast<DWORD>(AMajor);
    info.dwMinorVersion = static_cast<DWORD>(AMinor);
    DWORDLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE;
#else
    (void)AMajor;
    (void)AMinor;
    return true;
#endif
}

} // namespace platform
