// Build tool: writes the systemd unit of the service program for the place a
// package installs it, with the same text "Tarnwick -install" writes, so the
// package and the install switch share one source.
//
// usage: tarnwick_unit_text <installed program path> <unit file to write>

#include "platform/SystemServices.h"
#include "service/svcReflectorU.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <installed program path> <unit file>\n", argv[0]);
        return 2;
    }
    // The service object carries the display name the install switch writes.
    const TTarnwickService service;
    std::string text;
    const platform::TUnitResult result =
        platform::ServiceUnitText({service.Name(), service.DisplayName(), argv[1], std::string()}, text);
    if (result.Code != 0) {
        std::fprintf(stderr, "%s\n", result.Text.c_str());
        return 1;
    }
    // The marker tells "Tarnwick -uninstall" a unit it wrote itself; the
    // package's unit belongs to the package.
    const std::string marker = std::string(platform::InstalledUnitMarker) + "\n";
    if (text.compare(0, marker.size(), marker) == 0)
        text.erase(0, marker.size());
    std::ofstream unit(argv[2], std::ios::binary | std::ios::trunc);
    unit << text;
    unit.close();
    if (!unit) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
