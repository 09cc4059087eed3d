#pragma once
// The platform's version test of the desktop programs' start-up.

namespace platform {

// Windows: true when the running Windows is AMajor.AMinor or later. Other
// systems: true (they have every feature the test guards).
bool CheckWin32Version(int AMajor, int AMinor);

} // namespace platform
