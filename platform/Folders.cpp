/*
 * Chooses the machine-wide data folder: a non-empty environment override wins, and without one
 * Windows is asked for its own folder while other systems get a fixed path.
 */
#include "platform/Folders.h"

#include <cstdlib>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#include <shlobj.h>
#endif

namespace platform {

namespace {

std::string EnvironmentOverride() {
#ifdef _WIN32
    // _wgetenv, not getenv: the narrow environment is in the ANSI code page.
    const wchar_t* value = _wgetenv(L"TARNWICK_COMMON_APPDATA");
    return value ? FromWide(value) : std::string();
#else
    const char* value = std::getenv("TARNWICK_COMMON_APPDATA");
    return value ? std::string(value) : std::string();
#endif
}

} // namespace

std::string CommonAppDataFolder() {
    std::string overridden = EnvironmentOverride();
    if (!overridden.empty()) {
        // Strips repeated trailing delimiters but stops at one character, so "/data//" becomes
        // "/data" while "/" stays the root. On Windows both slashes count.
        while (overridden.size() > 1 && (overridden.back() == '/' || overridden.back() == PathDelimiter()))
            overridden.pop_back();
        return overridden;
    }
#ifdef _WIN32
    wchar_t path[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::string();
    return FromWide(path);
#else
    return "/var/lib";
#endif
}

char PathDelimiter() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

} // namespace platform
