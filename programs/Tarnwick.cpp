// The service program: runs the configured reflectors as a service, or with
// the switch INSTALL or UNINSTALL registers or removes that service.

#include "service/ServiceStatus.h"
#include "service/svcReflectorU.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ProgramVersion.h"
#include "platform/SystemServices.h"

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (platform::AnswerVersion(arguments, "Tarnwick"))
        return 0;
    if (AsksForStatus(arguments))
        return RunStatusCommand(arguments, TControlChannel::DefaultPath(), std::cout, std::cerr);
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
