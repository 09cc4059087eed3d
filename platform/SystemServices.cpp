#include "platform/SystemServices.h"

#include "platform/Files.h"
#include "platform/Sockets.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace platform {

namespace {

// systemd's rules for the first word of ExecStart: a word with a blank is
// quoted; inside quotes a backslash and a quote are escaped; "%" and "$" are
// doubled so that no specifier or variable is expanded.
std::string SystemdQuotedPath(const std::string& APath) {
    std::string text;
    for (const char c : APath) {
        if (c == '\\' || c == '"')
            text += '\\';
        if (c == '%' || c == '$')
            text += c;
        text += c;
    }
    return APath.find_first_of(" \t") != std::string::npos ? "\"" + text + "\"" : text;
}

[[maybe_unused]] std::string WantsLink(const std::string& AName) {
    return std::string(SystemUnitFolder) + "/multi-user.target.wants/" + AName + ".service";
}

[[maybe_unused]] std::string UnitFile(const std::string& AName) {
    return std::string(SystemUnitFolder) + "/" + AName + ".service";
}

} // namespace

std::string ServiceUnitText(const std::string& ADescription, const std::string& AExecutable,
                            const std::string& AUser) {
    return "[Unit]\n"
           "Description=" +
           ADescription +
           "\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           SystemdQuotedPath(AExecutable) + "\n" + (AUser.empty() ? std::string() : "User=" + AUser + "\n") +
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

#ifdef _WIN32

std::string ExecutablePath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return FromWide(path);
}

void ReportEventError(const std::string& ASource, const std::string& AMessage) {
    HANDLE source = RegisterEventSourceW(nullptr, ToWide(ASource).c_str());
    if (!source)
        return;
    const std::wstring message = ToWide(AMessage);
    const wchar_t* strings[] = {message.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void ShowInformation(const std::string& ATitle, const std::string& AText) {
    MessageBoxW(nullptr, ToWide(AText).c_str(), ToWide(ATitle).c_str(), MB_OK | MB_ICONINFORMATION);
}

void ShowError(const std::string& ATitle, const std::string& AText) {
    MessageBoxW(nullptr, ToWide(AText).c_str(), ToWide(ATitle).c_str(), MB_OK | MB_ICONERROR);
}

int InstallServiceUnit(const std::string&, const std::string&, const std::string&, const std::string&) {
    return ERROR_NOT_SUPPORTED;
}

int UninstallServiceUnit(const std::string&) {
    return ERROR_NOT_SUPPORTED;
}

#else

std::string ExecutablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : PathToUtf8(path);
}

void ReportEventError(const std::string& ASource, const std::string& AMessage) {
    // "<3>" is the journal's priority prefix for an error.
    const char* journal = std::getenv("JOURNAL_STREAM");
    std::fprintf(stderr, "%s%s: %s\n", journal && *journal ? "<3>" : "", ASource.c_str(), AMessage.c_str());
    std::fflush(stderr);
}

void ShowInformation(const std::string&, const std::string& AText) {
    std::fprintf(stdout, "%s\n", AText.c_str());
    std::fflush(stdout);
}

void ShowError(const std::string&, const std::string& AText) {
    std::fprintf(stderr, "%s\n", AText.c_str());
    std::fflush(stderr);
}

namespace {

// Has a running systemd read its units again; without systemd nothing to do.
void ReloadSystemd() {
    std::error_code error;
    if (!fs::is_directory("/run/systemd/system", error))
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("systemctl", "systemctl", "daemon-reload", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

int InstallServiceUnit(const std::string& AName, const std::string& ADescription,
                       const std::string& AExecutable, const std::string& AUser) {
    const std::string unit = UnitFile(AName);
    const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const std::string text = ServiceUnitText(ADescription, AExecutable, AUser);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        const int failure = written ? errno : writeError;
        ::unlink(unit.c_str());
        return failure;
    }
    std::error_code error;
    fs::create_directories(fs::path(WantsLink(AName)).parent_path(), error);
    if (!error)
        fs::create_symlink(unit, WantsLink(AName), error);
    if (error) {
        ::unlink(unit.c_str());
        return error.value();
    }
    ReloadSystemd();
    return 0;
}

int UninstallServiceUnit(const std::string& AName) {
    std::error_code error;
    fs::remove(WantsLink(AName), error);
    if (::unlink(UnitFile(AName).c_str()) != 0)
        return errno;
    ReloadSystemd();
    return 0;
}

#endif

} // namespace platform
