// The service program: runs the configured reflectors as a service, or with
// the switch INSTALL or UNINSTALL registers or removes that service.

#include "service/svcReflectorU.h"

#include <exception>
#include <string>
#include <vector>

#include "platform/SystemServices.h"

int main(int argc, char* argv[]) {
    TServiceApplication application;
    int status = 1;
    try {
        application.Initialize();
        application.SetTitle("TarnwickService");
        auto service = std::make_unique<TTarnwickService>();
        TarnwickService = service.get();
        application.CreateForm(std::move(service));
        status = application.Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        platform::ReportEventError(platform::ExecutableFileName(), e.what());
        status = 1;
    }
    application.Release();
    TarnwickService = nullptr;
    return status;
}
