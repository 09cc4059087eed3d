#include "config-ui/qt/ApplicationQt.h"

#include "config-ui/dmReflectorU.h"
#include "config-ui/qt/dmReflectorQt.h"
#include "engine/ReflectorsU.h"
#include "engine/ToolsU.h"
#include "platform/MainThread.h"
#include "platform/ProgramVersion.h"
#include "platform/SystemServices.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

// pkexec's exit status when the user dismissed or failed the authentication,
// and when it could not authenticate at all (no agent, not authorised).
constexpr int PkexecDismissed = 126;
constexpr int PkexecNotAuthorised = 127;

void ElevationError(const std::string& AText) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), Q(AText), QMessageBox::Ok);
    box.exec();
}

// Restarts this program through pkexec and returns its exit status, or a
// non-zero status after telling the user why that was impossible or refused.
int RunElevated(const TDesktopProgram& AProgram, const std::string& AFolder) {
    const std::string need = std::string(AProgram.ExecutableName) +
                             " needs administrator rights to change the settings in " + AFolder + ". ";
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        ElevationError(need + "The program pkexec, which asks for them, is not installed. Start the program "
                              "as root, or set TARNWICK_COMMON_APPDATA to a folder of your own.");
        return 1;
    }
    const QString self = Q(platform::ExecutablePath());
    QStringList arguments;
    // Installed, the program has a polkit action of its own that keeps the
    // display; elsewhere pkexec's generic action runs it, and the display is
    // handed over explicitly.
    if (self != QStringLiteral(TARNWICK_INSTALLED_BINDIR "/") + AProgram.ExecutableName) {
        arguments << QStringLiteral("env");
        for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            if (const char* value = std::getenv(name))
                arguments << QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLocal8Bit(value);
    }
    arguments << self;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(pkexec, arguments);
    if (!child.waitForStarted(-1)) {
        ElevationError(need + "pkexec could not be started: " + child.errorString().toStdString());
        return 1;
    }
    child.waitForFinished(-1);
    const int status = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
    if (status == PkexecDismissed || status == PkexecNotAuthorised) {
        ElevationError(need + "They were refused, or could not be asked for (no authentication agent is "
                              "running), so the program ends.");
        return 1;
    }
    return status;
}

} // namespace

bool NeedsElevation(std::string& AFolder) {
    const char* own = std::getenv("TARNWICK_COMMON_APPDATA");
    if ((own && *own) || geteuid() == 0)
        return false;
    AFolder = TReflectors::GetDataFolder();
    return access(AFolder.c_str(), W_OK) != 0;
}

void HookSynchronizeIntoEventLoop() {
    platform::SetMainThread();
    QCoreApplication* application = QCoreApplication::instance();
    platform::SetSynchronizeWakeup([application] {
        QMetaObject::invokeMethod(
            application, [] { platform::CheckSynchronize(0); }, Qt::QueuedConnection);
    });
}

int RunDesktopProgram(int AArgc, char** AArgv, const TDesktopProgram& AProgram,
                      const std::function<QWidget*()>& ACreateMainWindow) {
    // Answered before Qt starts, so it works without a display.
    if (platform::AnswerVersion(std::vector<std::string>(AArgv + 1, AArgv + AArgc), AProgram.ExecutableName))
        return 0;
    QApplication application(AArgc, AArgv);
    HookSynchronizeIntoEventLoop();
    std::string folder;
    if (NeedsElevation(folder))
        return RunElevated(AProgram, folder);

    SetInstalledFontsProvider([] {
        TStringList names;
        for (const QString& family : QFontDatabase::families())
            names.push_back(family.toStdString());
        return names;
    });
    const std::string fontName = UIFontName();
    if (!fontName.empty()) {
        QFont font = QApplication::font();
        font.setFamily(Q(fontName));
        QApplication::setFont(font); // windows and message boxes alike
    }
    if (AProgram.ApplicationTitle)
        QApplication::setApplicationName(AProgram.ApplicationTitle);
    QApplication::setWindowIcon(TdmReflector::Instance().ProgramIcon());

    std::unique_ptr<QWidget> window;
    CallHandlerQt(nullptr, [&] { window.reset(ACreateMainWindow()); });
    if (!window)
        return 1;
    window->show();
    const int status = QApplication::exec();
    window.reset();
    platform::SetSynchronizeWakeup(nullptr);
    return status;
}
