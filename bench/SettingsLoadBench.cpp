// Times loading and saving a settings file of many reflectors, to show that
// both grow in proportion to the file's size. Not a test: run it by hand.
//   build/linux/bench/settings_load_bench [count ...]   (default 2500 5000 10000 20000 40000)
// Each reflector has one binding, as the configuration program writes them.

#include "engine/ReflectorsU.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(const std::chrono::steady_clock::duration ADuration) {
    return std::chrono::duration<double>(ADuration).count();
}

void WriteSettings(const std::string& AFileName, int ACount) {
    std::string text = "[Reflectors]\n";
    for (int i = 0; i < ACount; ++i)
        text += "Reflector " + std::to_string(i) + "=\n";
    for (int i = 0; i < ACount; ++i) {
        const std::string name = "Reflector " + std::to_string(i);
        text += "\n[" + name + "]\nEnabled=1\nType=0\nMappedPort=" + std::to_string(10000 + i % 50000) +
                "\nMappedHost=backend.example\n\n[" + name + ".Bindings]\n" + name + ".Bindings.0=\n\n[" +
                name + ".Bindings.0]\nIP=127.0.0.1\nPort=" + std::to_string(20000 + i % 40000) + "\n";
    }
    std::ofstream(AFileName, std::ios::binary) << text;
}

double CpuSeconds(const std::clock_t ATicks) {
    return static_cast<double>(ATicks) / CLOCKS_PER_SEC;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {2500, 5000, 10000, 20000, 40000};

    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("TARNWICK_COMMON_APPDATA", folder.c_str(), 1);

    // Processor time beside the wall-clock time: on a busy machine the
    // processor time is the figure that compares.
    std::printf("%10s %8s %8s %8s %8s %8s\n", "reflectors", "file MB", "load s", "cpu s", "save s", "cpu s");
    for (const int count : counts) {
        TReflectors set;
        WriteSettings(set.FileName(), count);
        const auto size = std::filesystem::file_size(set.FileName());
        const auto loadStart = std::chrono::steady_clock::now();
        const std::clock_t loadCpu = std::clock();
        set.LoadSettings();
        const auto loaded = std::chrono::steady_clock::now();
        const std::clock_t loadedCpu = std::clock();
        set.SaveSettings();
        const auto saved = std::chrono::steady_clock::now();
        const std::clock_t savedCpu = std::clock();
        if (static_cast<int>(set.Settings().size()) != count) {
            std::fprintf(stderr, "loaded %zu of %d reflectors\n", set.Settings().size(), count);
            return 1;
        }
        std::printf("%10d %8.1f %8.3f %8.3f %8.3f %8.3f\n", count, static_cast<double>(size) / 1e6,
                    Seconds(loaded - loadStart), CpuSeconds(loadedCpu - loadCpu), Seconds(saved - loaded),
                    CpuSeconds(savedCpu - loadedCpu));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
