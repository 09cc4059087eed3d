#include "platform/Files.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <string>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

std::filesystem::path PathFromUtf8(std::string_view AText) {
    return std::filesystem::path(std::u8string(AText.begin(), AText.end()));
}

std::string PathToUtf8(const std::filesystem::path& APath) {
    const std::u8string text = APath.u8string();
    return std::string(text.begin(), text.end());
}

namespace {

std::string TemporaryNameFor(const std::string& AFileName) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return AFileName + ".tmp" + std::to_string(pid) + "-" + std::to_string(counter++);
}

} // namespace

std::tm LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm result{};
#ifdef _WIN32
    localtime_s(&result, &now);
#else
    localtime_r(&now, &result);
#endif
    return result;
}

std::string FormatLocalTimeIso(std::time_t ATime) {
    std::tm local{}, utc{};
#ifdef _WIN32
    localtime_s(&local, &ATime);
    gmtime_s(&utc, &ATime);
#else
    localtime_r(&ATime, &local);
    gmtime_r(&ATime, &utc);
#endif
    // The offset from the two broken-down times; they are at most a day apart.
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year > utc.tm_year ? 1 : -1;
    const long offset = days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[96]; // room for any value the fields can hold
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

#ifdef _WIN32

const char* TextLineBreak() {
    return "\r\n";
}

bool WriteFileAtomically(const std::string& AFileName, std::string_view AContent) {
    const std::wstring target = ToWide(AFileName);
    const std::wstring temp = ToWide(TemporaryNameFor(AFileName));
    HANDLE file =
        CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < AContent.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(AContent.size() - done, 1u << 20));
        ok = WriteFile(file, AContent.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    // The attributes an administrator may set are copied here as well, since
    // not every implementation of the replace call carries them over (Wine's
    // does not). Read-only is not among them: it refuses the replace.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (ok && attributes != INVALID_FILE_ATTRIBUTES && (attributes & KeptAttributes) != 0)
        ok = SetFileAttributesW(temp.c_str(), attributes & KeptAttributes) != FALSE;
    // ReplaceFileW carries the old file's attributes and security over to the
    // new content; it refuses when there is no old file, and only then is a
    // plain rename the right call.
    if (ok && !ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                            nullptr))
        ok = GetLastError() == ERROR_FILE_NOT_FOUND &&
             MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        DeleteFileW(temp.c_str());
    return ok;
}

bool RemoveFile(const std::string& AFileName) {
    if (DeleteFileW(ToWide(AFileName).c_str()))
        return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int FileReadError(const std::string& AFileName) {
    const HANDLE file = CreateFileW(PathFromUtf8(AFileName).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : static_cast<int>(error);
    }
    CloseHandle(file);
    return 0;
}

#else

const char* TextLineBreak() {
    return "\n";
}

namespace {

// The file a path finally names, symbolic links followed, also a link that
// leads to nothing yet: replacing the link itself would cut it off from the
// file the administrator pointed it at.
std::string FollowLinks(const std::string& AFileName) {
    namespace fs = std::filesystem;
    fs::path path = PathFromUtf8(AFileName);
    // The system's own bound on a chain of links (a loop ends here too).
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error)))
            break;
        const fs::path target = fs::read_symlink(path, error);
        if (error)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return PathToUtf8(path);
}

} // namespace

bool WriteFileAtomically(const std::string& AFileName, std::string_view AContent) {
    const std::string target = FollowLinks(AFileName);
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    const std::string temp = TemporaryNameFor(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < AContent.size()) {
        const ssize_t n = ::write(fd, AContent.data() + done, AContent.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    if (ok && replacing) {
        // The owner before the mode, since a change of owner clears set-id
        // bits. Only root may give a file away: others keep at least the group
        // when they belong to it, and otherwise own the new file themselves,
        // which is no reason to lose the save.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            [[maybe_unused]] const int groupKept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk too, or a power cut may bring back the old name.
    const std::string folder = PathToUtf8(PathFromUtf8(target).parent_path());
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool RemoveFile(const std::string& AFileName) {
    return ::unlink(FollowLinks(AFileName).c_str()) == 0 || errno == ENOENT;
}

int FileReadError(const std::string& AFileName) {
    const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    // Opening a folder for reading succeeds; reading it does not.
    char probe = 0;
    const int error = ::read(fd, &probe, 1) < 0 ? errno : 0;
    ::close(fd);
    return error;
}

#endif

} // namespace platform
