// TarnwickGUI on Windows: runs the reflectors inside this program, shows how
// many run, and opens the configuration window while none runs. No arguments
// are read; the application title is the platform's default, the program's name.

#include "config-ui/win32/dmReflectorWin32.h"
#include "desktop/win32/ServerGUIWin32.h"

int main() {
    return win32ui::RunDesktopProgram("TarnwickGUI", [] { return std::make_unique<win32ui::TServerGUIWin32>(); });
}
