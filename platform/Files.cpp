#include "platform/Files.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/Sockets.h"

#include <stdexcept>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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

namespace {
[[noreturn]] void ThrowFileError(int ACode) {
    throw std::runtime_error(SocketErrorText(ACode));
}
} // namespace

#ifdef _WIN32

const char* TextLineBreak() {
    return "\r\n";
}

void AppendToFileExclusively(const std::string& AFileName, std::string_view AText) {
    HANDLE file = CreateFileW(ToWide(AFileName).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ThrowFileError(static_cast<int>(GetLastError()));
    std::size_t done = 0;
    DWORD failure = 0;
    while (failure == 0 && done < AText.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(AText.size() - done, 1u << 20));
        if (!WriteFile(file, AText.data() + done, chunk, &written, nullptr) || written == 0)
            failure = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        done += written;
    }
    if (!CloseHandle(file) && failure == 0)
        failure = GetLastError();
    if (failure != 0)
        ThrowFileError(static_cast<int>(failure));
}

bool WriteFileAtomically(const std::string& AFileName, std::string_view AContent) {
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
    ok = ok && MoveFileExW(temp.c_str(), ToWide(AFileName).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        DeleteFileW(temp.c_str());
    return ok;
}

#else

const char* TextLineBreak() {
    return "\n";
}

void AppendToFileExclusively(const std::string& AFileName, std::string_view AText) {
    const int fd = ::open(AFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        ThrowFileError(errno);
    int failure = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        failure = errno == EWOULDBLOCK ? EBUSY : errno;
    std::size_t done = 0;
    while (failure == 0 && done < AText.size()) {
        const ssize_t n = ::write(fd, AText.data() + done, AText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    // Closing releases the lock.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0)
        ThrowFileError(failure);
}

bool WriteFileAtomically(const std::string& AFileName, std::string_view AContent) {
    const std::string temp = TemporaryNameFor(AFileName);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), AFileName.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk too, or a power cut may bring back the old name.
    const std::string folder = PathToUtf8(PathFromUtf8(AFileName).parent_path());
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

#endif

} // namespace platform
