// TarnwickGUI: runs the reflectors inside this program, for use without the
// service; its Config action opens the configuration window while none runs.
// No arguments are read.

#include "config-ui/qt/ApplicationQt.h"
#include "desktop/qt/ServerGUIQt.h"

int main(int argc, char** argv) {
    return RunDesktopProgram(argc, argv, {"TarnwickGUI", nullptr}, [] { return new TServerGUIQt; });
}
