#include "platform/SystemServices.h"

#include "platform/Files.h"
#include "platform/Sockets.h"
#include "platform/TextCodec.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace platform {

namespace {

// The unit template of resources/systemd, embedded at build time.
constexpr const char* UnitTemplate =
#include "ServiceUnitTemplate.inc"
    ;

bool HasControlCharacter(const std::string& AText) {
    for (const char c : AText)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Specifiers ("%n" and the like) are expanded in every value used here.
std::string EscapeSpecifiers(const std::string& AText) {
    std::string text;
    for (const char c : AText) {
        if (c == '%')
            text += c;
        text += c;
    }
    return text;
}

bool IsPlainAbsolutePath(const std::string& APath) {
    if (APath.size() < 2 || APath.front() != '/' || APath.back() == '/')
        return false;
    const std::string path = APath + "/";
    return path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
           path.find("/../") == std::string::npos;
}

// ExecStart= of the executable with no arguments, or why it cannot be one.
// systemd unquotes the command, undoes C escapes and then expands
// specifiers; it refuses a program path with a quote, a backslash or a control
// character however it is escaped, and reads "$" as a variable reference.
std::string ExecStartOf(const std::string& APath, std::string& ALine) {
    if (!IsPlainAbsolutePath(APath))
        return "The program's path is not an absolute path in its plain form: " + APath;
    if (!IsValidUtf8(APath))
        return "The program's path is not valid UTF-8";
    if (HasControlCharacter(APath))
        return "systemd cannot start a program whose path holds a line break, tab or other control character";
    if (APath.find_first_of("\\\"'") != std::string::npos)
        return "systemd cannot start a program whose path holds a quote or a backslash: " + APath;
    if (APath.find('$') != std::string::npos)
        return "systemd reads \"$\" in a command line as a variable, so the program's path cannot hold it: " +
               APath;
    ALine = EscapeSpecifiers(APath);
    if (APath.find(' ') != std::string::npos)
        ALine = "\"" + ALine + "\"";
    return std::string();
}

// Description= as it stands; systemd trims blanks around a value and reads a
// backslash at the end of a line as a line continuation.
std::string DescriptionOf(const std::string& AText, std::string& ALine) {
    if (!IsValidUtf8(AText))
        return "The description is not valid UTF-8";
    if (HasControlCharacter(AText))
        return "The description holds a line break, tab or other control character";
    if (!AText.empty() && (AText.front() == ' ' || AText.back() == ' '))
        return "The description begins or ends with a blank, which systemd would drop";
    if (!AText.empty() && AText.back() == '\\')
        return "The description ends with a backslash, which systemd reads as a continued line";
    ALine = EscapeSpecifiers(AText);
    return std::string();
}

// User=: a user name as systemd accepts it without complaint (letters,
// digits, "_", "." and "-", not beginning with a digit, "." or "-", at most
// 31 characters), or a numeric user ID.
std::string UserOf(const std::string& AUser) {
    const bool numeric = !AUser.empty() && AUser.size() <= 10 &&
                         AUser.find_first_not_of("0123456789") == std::string::npos &&
                         std::stoull(AUser) < 4294967295ULL;
    bool name = !AUser.empty() && AUser.size() <= 31 &&
                (std::isalpha(static_cast<unsigned char>(AUser[0])) || AUser[0] == '_');
    for (const char c : AUser)
        name = name && c > 0 && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-');
    return numeric || name ? std::string() : "systemd does not accept \"" + AUser + "\" as a user name";
}

bool IsUnitName(const std::string& AName) {
    if (AName.empty() || AName.size() > 200)
        return false;
    for (const char c : AName)
        if (!(c > 0 && std::isalnum(static_cast<unsigned char>(c))) && c != ':' && c != '_' && c != '.' &&
            c != '-')
            return false;
    return true;
}

void ReplaceAll(std::string& AText, const std::string& AFrom, const std::string& ATo) {
    for (std::size_t at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
        AText.replace(at, AFrom.size(), ATo);
}

[[maybe_unused]] std::string WantsLink(const std::string& AName) {
    return std::string(SystemUnitFolder) + "/multi-user.target.wants/" + AName + ".service";
}

[[maybe_unused]] std::string UnitFile(const std::string& AName) {
    return std::string(SystemUnitFolder) + "/" + AName + ".service";
}

TUnitResult Refused(const std::string& AReason) {
    return {EINVAL, AReason};
}

} // namespace

std::string ServiceUnitDropInFolder(const std::string& AName) {
    return UnitFile(AName) + ".d";
}

TUnitResult ServiceUnitText(const TServiceUnit& AUnit, std::string& AText) {
    if (!IsUnitName(AUnit.Name))
        return Refused("\"" + AUnit.Name + "\" cannot name a systemd unit");
    std::string execStart, description;
    std::string reason = ExecStartOf(AUnit.Executable, execStart);
    if (reason.empty())
        reason = DescriptionOf(AUnit.Description, description);
    if (reason.empty() && !AUnit.User.empty())
        reason = UserOf(AUnit.User);
    if (!reason.empty())
        return Refused(reason);
    std::string text = UnitTemplate;
    // Whole lines, each value after the one before it: no value can hold a
    // line break, so none can bring in a placeholder line of its own.
    ReplaceAll(text, "\nUser=@USER@\n",
               "\nUser=" + (AUnit.User.empty() ? std::string(DefaultServiceUser) : AUnit.User) + "\n");
    ReplaceAll(text, "\nExecStart=@EXEC_START@\n", "\nExecStart=" + execStart + "\n");
    ReplaceAll(text, "\nExecReload=@EXEC_START@ -reload\n", "\nExecReload=" + execStart + " -reload\n");
    ReplaceAll(text, "\nDescription=@DESCRIPTION@\n", "\nDescription=" + description + "\n");
    AText = std::string(InstalledUnitMarker) + "\n" + text;
    return {};
}

void ReportEventError(const std::string& ASource, const std::string& AMessage) {
    LogEvent(ASource, TEventType::Error, AMessage);
}

std::string ExecutableFileName() {
    return PathToUtf8(PathFromUtf8(ExecutablePath()).filename());
}

#ifdef _WIN32

std::string ExecutablePath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return FromWide(path);
}

void LogEvent(const std::string& ASource, TEventType AType, const std::string& AMessage) {
    HANDLE source = RegisterEventSourceW(nullptr, ToWide(ASource).c_str());
    if (!source)
        return;
    const std::wstring message = ToWide(AMessage);
    const wchar_t* strings[] = {message.c_str()};
    ReportEventW(source, static_cast<WORD>(AType), 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void ShowInformation(const std::string& ATitle, const std::string& AText) {
    MessageBoxW(nullptr, ToWide(AText).c_str(), ToWide(ATitle).c_str(), MB_OK | MB_ICONINFORMATION);
}

void ShowError(const std::string& ATitle, const std::string& AText) {
    MessageBoxW(nullptr, ToWide(AText).c_str(), ToWide(ATitle).c_str(), MB_OK | MB_ICONERROR);
}

unsigned long RaiseOpenFileLimit() {
    return 0;
}

TUnitResult InstallServiceUnit(const TServiceUnit&, bool) {
    return {ERROR_NOT_SUPPORTED, SystemErrorText(ERROR_NOT_SUPPORTED)};
}

TUnitResult UninstallServiceUnit(const std::string&, bool) {
    return {ERROR_NOT_SUPPORTED, SystemErrorText(ERROR_NOT_SUPPORTED)};
}

#else

std::string ExecutablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : PathToUtf8(path);
}

namespace {

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connects
// to standard error; a value inherited from elsewhere names another file.
bool StandardErrorIsJournal() {
    const char* journal = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    struct stat status {};
    return journal && std::sscanf(journal, "%llu:%llu%c", &device, &inode, &rest) == 2 &&
           ::fstat(STDERR_FILENO, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

} // namespace

void LogEvent(const std::string& ASource, TEventType AType, const std::string& AMessage) {
    // The journal's priority prefixes: error, warning, notice.
    const char* priority = AType == TEventType::Error ? "<3>" : AType == TEventType::Warning ? "<4>" : "<5>";
    std::fprintf(stderr, "%s%s: %s\n", StandardErrorIsJournal() ? priority : "", ASource.c_str(),
                 AMessage.c_str());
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

unsigned long RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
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

TUnitResult Failed(int ACode) {
    return {ACode, SystemErrorText(ACode)};
}

// The other folders of systemd's system unit search path (systemd.unit(5)),
// in its order; a unit of the name in any of them, or a link or mask there,
// is known to systemd.
constexpr const char* OtherUnitFolders[] = {
    "/etc/systemd/system.control", "/run/systemd/system.control", "/run/systemd/transient",
    "/run/systemd/generator.early", "/etc/systemd/system.attached", "/run/systemd/system",
    "/run/systemd/system.attached", "/run/systemd/generator", "/usr/local/lib/systemd/system",
    "/usr/lib/systemd/system",      "/lib/systemd/system",          "/run/systemd/generator.late",
};

// The first file of that name in those folders, or empty.
std::string UnitFileElsewhere(const std::string& AName) {
    for (const char* folder : OtherUnitFolders) {
        const std::string path = std::string(folder) + "/" + AName + ".service";
        std::error_code error;
        if (fs::exists(fs::symlink_status(path, error)))
            return path;
    }
    return std::string();
}

bool IsLinkTo(const std::string& ALink, const std::string& ATarget) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(ALink, error)) && fs::read_symlink(ALink, error) == ATarget &&
           !error;
}

} // namespace

TUnitResult InstallServiceUnit(const TServiceUnit& AUnit, bool AReload) {
    std::string text;
    if (TUnitResult refused = ServiceUnitText(AUnit, text); refused.Code != 0)
        return refused;
    // A unit in the folder written here would hide a packaged one of the same
    // name, and its uninstall would then leave that one disabled.
    if (const std::string other = UnitFileElsewhere(AUnit.Name); !other.empty())
        return {EEXIST, "systemd already knows " + AUnit.Name + ".service from " + other +
                            " (installed by a package?); remove that one first"};
    const std::string unit = UnitFile(AUnit.Name);
    const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Failed(errno);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        const int failure = written ? errno : writeError;
        ::unlink(unit.c_str());
        return Failed(failure);
    }
    // An enable link left behind by a unit removed by hand enables this one
    // again: it is replaced, whatever it pointed to.
    const std::string link = WantsLink(AUnit.Name);
    std::error_code error;
    fs::create_directories(fs::path(link).parent_path(), error);
    std::error_code missing; // a missing link is no error here
    if (!error && fs::is_symlink(fs::symlink_status(link, missing)))
        fs::remove(link, error);
    if (!error)
        fs::create_symlink(unit, link, error);
    if (error) {
        ::unlink(unit.c_str());
        return Failed(error.value());
    }
    if (AReload)
        ReloadSystemd();
    return {};
}

TUnitResult UninstallServiceUnit(const std::string& AName, bool AReload) {
    if (!IsUnitName(AName))
        return Refused("\"" + AName + "\" cannot name a systemd unit");
    const std::string unit = UnitFile(AName);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(unit, error);
    if (!fs::exists(status))
        return Failed(ENOENT);
    std::string firstLine;
    if (fs::is_regular_file(status)) {
        std::ifstream file(unit);
        std::getline(file, firstLine);
    }
    if (firstLine != InstalledUnitMarker)
        return {EPERM, unit + " was not installed by Tarnwick: it is left as it is"};
    if (IsLinkTo(WantsLink(AName), unit))
        fs::remove(WantsLink(AName), error);
    const std::string dropIns = ServiceUnitDropInFolder(AName);
    fs::remove(dropIns + "/" + FailureActionsDropIn, error);
    fs::remove(dropIns, error); // only when nothing else is left in it
    if (::unlink(unit.c_str()) != 0)
        return Failed(errno);
    if (AReload)
        ReloadSystemd();
    return {};
}

#endif

} // namespace platform
