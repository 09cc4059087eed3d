#pragma once
// Helpers shared by the test executables.

#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh, empty folder removed again with the object. Path() has no trailing delimiter.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    const std::string& Path() const { return FPath; }
    // Path() + delimiter + AName.
    std::string File(std::string_view AName) const;

private:
    std::string FPath;
};

std::string ReadFile(const std::string& AFileName);
void WriteFile(const std::string& AFileName, std::string_view AContent);
bool FileExists(const std::string& AFileName);

// Sets (or with an empty value clears) an environment variable for the life of the object.
class TScopedEnv {
public:
    TScopedEnv(const char* AName, const std::string& AValue);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName;
    std::string FOld;
    bool FHadOld;
};

// The system's line break in files we write.
std::string LineBreak();

// Whether the tests run under Wine rather than Windows, for the few things
// Wine does not do as Windows does.
bool RunningUnderWine();

// Runs AWork on another thread while this (the main) thread runs the calls
// queued to it, as a program's main loop does; returns when AWork has.
void WhilePumping(const std::function<void()>& AWork);

} // namespace testsupport
