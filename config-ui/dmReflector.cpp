/*
 * Picks the user-interface font's name from a version result and a font test passed in; the
 * overload without arguments supplies the system's own.
 */
#include "config-ui/dmReflectorU.h"
#include "engine/ToolsU.h"
#include "platform/WindowsVersion.h"

std::string UIFontName(bool AVersionAtLeast6, const std::function<bool(std::string_view)>& AIsFontInstalled) {
    std::string name;
    if (!AVersionAtLeast6)
        return name;
    // The loop runs on after a hit, so the later name wins.
    for (const char* candidate : {"Segoe UI", "Roboto Lt"})
        if (AIsFontInstalled(candidate))
            name = candidate;
    return name;
}

std::string UIFontName() {
    return UIFontName(platform::CheckWin32Version(6, 0),
                      [](std::string_view AName) { return IsFontInstalled(AName); });
}
