#pragma once
// The start-up both desktop programs share: the application object, the queue
// of calls to the main thread driven by the event loop, the administrator
// rights the default data folder needs, the UI font and the shared images.

#include <functional>
#include <string>

class QWidget;

struct TDesktopProgram {
    const char* ExecutableName;   // "TarnwickConfig", "TarnwickGUI"
    const char* ApplicationTitle; // null: the platform's default
};

// Runs the program: creates the application, elevates when needed (see
// NeedsElevation), chooses the font, creates the main window with
// ACreateMainWindow, shows it and runs the event loop until it closes.
// Returns the program's exit status.
int RunDesktopProgram(int AArgc, char** AArgv, const TDesktopProgram& AProgram,
                      const std::function<QWidget*()>& ACreateMainWindow);

// Makes the Qt event loop run the calls other threads queue to the main thread
// (the UDP mapper's datagrams), without polling. Call on the main thread once
// the application object exists.
void HookSynchronizeIntoEventLoop();

// The stand-in for the administrator manifest: true when the program must
// restart itself with administrator rights, that is when it does not run as
// root, no data folder of one's own is set (TARNWICK_COMMON_APPDATA) and the
// default data folder cannot be written.
bool NeedsElevation(std::string& AFolder);
