// TarnwickConfig on Windows: the configuration program. Its one window lists,
// adds, edits and deletes the reflectors and starts and stops the service;
// closing it ends the program. No arguments are read.

#include "config-ui/dmReflectorU.h"
#include "config-ui/win32/TarnwickWindowWin32.h"
#include "config-ui/win32/dmReflectorWin32.h"

int main() {
    return win32ui::RunDesktopProgram(::ApplicationTitle, [] { return std::make_unique<win32ui::TTarnwickWindowWin32>(); });
}
