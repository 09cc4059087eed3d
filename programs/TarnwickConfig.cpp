// TarnwickConfig: the configuration program. Its one window lists, adds, edits
// and deletes the reflectors and starts and stops the service; closing it ends
// the program. No arguments are read.

#include "config-ui/qt/ApplicationQt.h"
#include "config-ui/qt/TarnwickWindowQt.h"

int main(int argc, char** argv) {
    return RunDesktopProgram(argc, argv, {"TarnwickConfig", "Tarnwick"},
                             [] { return new TTarnwickWindowQt; });
}
