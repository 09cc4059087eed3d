// The service program. For now it loads the settings file and lists the
// reflectors it finds.

#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"
#include "platform/Folders.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        const char delimiter = platform::PathDelimiter();
        const std::string folder =
            GetSpecialFolder(CSIDL_COMMON_APPDATA_ID) + delimiter + "Tarnwick" + delimiter;
        CheckDirectory(folder, true);
        const std::string fileName = folder + "reflectors.ini";
        TIniFile ini(fileName);
        TStringList names;
        ini.ReadSection("Reflectors", names);
        std::printf("%s: %zu reflector(s)\n", fileName.c_str(), names.size());
        for (const std::string& name : names) {
            TReflectorSettings settings;
            settings.SetReflectorName(name);
            settings.LoadFromIni(ini);
            std::printf("  %s: %s %s:%d, %zu binding(s)%s\n", name.c_str(),
                        settings.ReflectorType() == refUDP ? "UDP" : "TCP", settings.MappedHost().c_str(),
                        settings.MappedPort(), settings.Bindings().size(),
                        settings.Enabled() ? "" : " (disabled)");
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
