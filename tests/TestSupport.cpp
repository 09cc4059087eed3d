#include "TestSupport.h"

#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/MainThread.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace testsupport {

TTempFolder::TTempFolder() {
    // The counter separates folders within a process, the pid separates processes running
    // together, and the time stamp guards against leftovers from a process that had the same pid.
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const auto pid = _getpid();
#else
    const auto pid = getpid();
#endif
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path path =
        fs::temp_directory_path() / ("tarnwick-test-" + std::to_string(pid) + "-" + std::to_string(stamp) +
                                     "-" + std::to_string(counter++));
    fs::create_directories(path);
    FPath = platform::PathToUtf8(path);
}

TTempFolder::~TTempFolder() {
    std::error_code error;
    // A test may have taken rights away from the folder, which could stop the removal. The
    // error_code overloads keep the destructor from throwing on file errors.
    fs::permissions(platform::PathFromUtf8(FPath), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(platform::PathFromUtf8(FPath), error);
}

std::string TTempFolder::File(std::string_view AName) const {
    return FPath + platform::PathDelimiter() + std::string(AName);
}

std::string ReadFile(const std::string& AFileName) {
    std::ifstream in(platform::PathFromUtf8(AFileName), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + AFileName);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& AFileName, std::string_view AContent) {
    std::ofstream out(platform::PathFromUtf8(AFileName), std::ios::binary | std::ios::trunc);
    out.write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
    if (!out)
        throw std::runtime_error("cannot write " + AFileName);
}

bool FileExists(const std::string& AFileName) {
    std::error_code error;
    return fs::exists(platform::PathFromUtf8(AFileName), error);
}

TScopedEnv::TScopedEnv(const char* AName, const std::string& AValue) : FName(AName) {
    const char* old = std::getenv(AName);
    // Tells an unset variable from an empty one, so the destructor knows whether to set or remove
    // it.
    FHadOld = old != nullptr;
    FOld = old ? old : "";
#ifdef _WIN32
    _putenv_s(AName, AValue.c_str());
#else
    if (AValue.empty())
        unsetenv(AName);
    else
        setenv(AName, AValue.c_str(), 1);
#endif
}

TScopedEnv::~TScopedEnv() {
#ifdef _WIN32
    // On Windows an empty value removes the variable.
    _putenv_s(FName.c_str(), FHadOld ? FOld.c_str() : "");
#else
    if (FHadOld)
        setenv(FName.c_str(), FOld.c_str(), 1);
    else
        unsetenv(FName.c_str());
#endif
}

std::string LineBreak() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

bool RunningUnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function; the one in Windows does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

void WhilePumping(const std::function<void()>& AWork) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // AWork must not throw: an exception leaving the thread function ends the process.
        AWork();
        done = true;
    });
    while (!done)
        platform::CheckSynchronize(5);
    worker.join();
}

} // namespace testsupport
