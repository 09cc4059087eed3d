// The service program: runs the configured reflectors as a service, or with
// the switch INSTALL or UNINSTALL registers or removes that service; the
// switches of CommandLine.h ask the running service or check the settings.

#include "service/CommandLine.h"
#include "service/ServiceReload.h"
#include "service/ServiceStatus.h"
#include "service/SettingsCheck.h"
#include "service/svcReflectorU.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/ProgramVersion.h"
#include "platform/SystemServices.h"

namespace {
// Named, not made: showing the usage creates nothing.
std::string DataFolderName() {
    return GetSpecialFolder(CSIDL_COMMON_APPDATA_ID) + platform::PathDelimiter() + "Tarnwick" +
           platform::PathDelimiter();
}
} // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (platform::AnswerVersion(arguments, "Tarnwick"))
        return 0;
    if (AsksForHelp(arguments)) {
        std::cout << UsageText(DataFolderName());
        return 0;
    }
    if (servicehost::RefusesUnknownSwitches()) {
        if (const std::string unknown = UnknownSwitch(arguments); !unknown.empty()) {
            std::cerr << "Tarnwick: unknown switch " << unknown << "\n\n" << UsageText(DataFolderName());
            return 2;
        }
    }
    if (AsksForStatus(arguments))
        return RunStatusCommand(arguments, TControlChannel::DefaultPath(), std::cout, std::cerr);
    if (FindCmdLineSwitch(arguments, "reload"))
        return RunReloadCommand(TControlChannel::DefaultPath(), std::cout, std::cerr);
    if (FindCmdLineSwitch(arguments, "check"))
        return RunCheckCommand(TReflectors().FileName(), TControlChannel::DefaultPath(), std::cout);
    TServiceApplication application;
    int status = 1;
    try {
        application.Initialize();
        application.SetTitle("TarnwickService");
        auto service = std::make_unique<TTarnwickService>();
        TarnwickService = service.get();
        application.CreateForm(std::move(service));
        status = application.Run(arguments);
    } catch (const std::exception& e) {
        platform::ReportEventError(platform::ExecutableFileName(), e.what());
        status = 1;
    }
    application.Release();
    TarnwickService = nullptr;
    return status;
}
