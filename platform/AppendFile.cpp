#include "platform/AppendFile.h"

#include "platform/Sockets.h"

#include <algorithm>
#include <stdexcept>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {
[[noreturn]] void ThrowFileError(int ACode) {
    throw std::runtime_error(SystemErrorText(ACode));
}
} // namespace

TAppendFile::~TAppendFile() {
    Close();
}

#ifdef _WIN32

const bool TAppendFile::HoldsFolder = true;

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The one byte every appender locks: far beyond any end a log reaches, so the
// lock never stands in the way of a reader or of the text itself.
constexpr DWORD AppendLockHigh = 0x40000000;

struct TFileId {
    DWORD Volume = 0;
    std::uint64_t Index = 0;
    std::uint64_t Size = 0;
};

// A file deleted while still open stays, pending, until its last handle is
// closed; it is as good as gone.
bool DeletePending(HANDLE AFile) {
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(AFile, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

bool IdOf(HANDLE AFile, TFileId& AId) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(AFile, &info))
        return false;
    AId.Volume = info.dwVolumeSerialNumber;
    AId.Index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    AId.Size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

} // namespace

bool TAppendFile::IsOpen() const {
    return FHandle != nullptr;
}

void TAppendFile::Open(const std::string& AFileName) {
    Close();
    // Write access rather than append-only, so that a partial write can be cut back.
    HANDLE file = CreateFileW(ToWide(AFileName).c_str(), GENERIC_WRITE, ShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ThrowFileError(static_cast<int>(GetLastError()));
    TFileId id;
    if (!IdOf(file, id)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        ThrowFileError(static_cast<int>(error));
    }
    FHandle = file;
    FVolume = id.Volume;
    FIndex = id.Index;
}

void TAppendFile::Close() {
    if (FHandle != nullptr)
        CloseHandle(static_cast<HANDLE>(FHandle));
    FHandle = nullptr;
}

bool TAppendFile::StillNamedBy(const std::string& AFileName, std::uint64_t* ASize) const {
    if (FHandle == nullptr || DeletePending(static_cast<HANDLE>(FHandle)))
        return false;
    // Opened for no access at all: only to learn which file the name leads to.
    // A deleted file that is still open somewhere refuses even this.
    HANDLE named =
        CreateFileW(ToWide(AFileName).c_str(), 0, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    TFileId id;
    const bool same = IdOf(named, id) && id.Volume == FVolume && id.Index == FIndex;
    CloseHandle(named);
    if (same && ASize)
        *ASize = id.Size;
    return same;
}

std::uint64_t TAppendFile::Size() const {
    LARGE_INTEGER size{};
    if (FHandle == nullptr)
        ThrowFileError(ERROR_INVALID_HANDLE);
    if (!GetFileSizeEx(static_cast<HANDLE>(FHandle), &size))
        ThrowFileError(static_cast<int>(GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::uint64_t TAppendFile::Append(std::string_view AText) {
    if (FHandle == nullptr)
        ThrowFileError(ERROR_INVALID_HANDLE);
    HANDLE file = static_cast<HANDLE>(FHandle);
    OVERLAPPED lockAt{};
    lockAt.OffsetHigh = AppendLockHigh;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt))
        ThrowFileError(static_cast<int>(GetLastError()));
    // Other appenders of ours wait for the lock, so the end found here stays put.
    LARGE_INTEGER start{};
    DWORD failure = 0;
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &start, FILE_END))
        failure = GetLastError();
    std::size_t done = 0;
    while (failure == 0 && done < AText.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(AText.size() - done, 1u << 20));
        if (!WriteFile(file, AText.data() + done, chunk, &written, nullptr) || written == 0)
            failure = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        done += written;
    }
    if (failure != 0 && done > 0 && SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        SetEndOfFile(file);
    UnlockFileEx(file, 0, 1, 0, &lockAt);
    if (failure != 0)
        ThrowFileError(static_cast<int>(failure));
    return static_cast<std::uint64_t>(start.QuadPart) + done;
}

#else

const bool TAppendFile::HoldsFolder = false;

bool TAppendFile::IsOpen() const {
    return FHandle >= 0;
}

void TAppendFile::Open(const std::string& AFileName) {
    Close();
    const int fd = ::open(AFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        ThrowFileError(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        ThrowFileError(error);
    }
    FHandle = fd;
    FDevice = static_cast<std::uint64_t>(info.st_dev);
    FInode = static_cast<std::uint64_t>(info.st_ino);
}

void TAppendFile::Close() {
    if (FHandle >= 0)
        ::close(FHandle);
    FHandle = -1;
}

bool TAppendFile::StillNamedBy(const std::string& AFileName, std::uint64_t* ASize) const {
    struct stat named {};
    const bool same = FHandle >= 0 && ::stat(AFileName.c_str(), &named) == 0 &&
                      static_cast<std::uint64_t>(named.st_dev) == FDevice &&
                      static_cast<std::uint64_t>(named.st_ino) == FInode;
    if (same && ASize)
        *ASize = static_cast<std::uint64_t>(named.st_size);
    return same;
}

std::uint64_t TAppendFile::Size() const {
    struct stat info {};
    if (FHandle < 0)
        ThrowFileError(EBADF);
    if (::fstat(FHandle, &info) != 0)
        ThrowFileError(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t TAppendFile::Append(std::string_view AText) {
    if (FHandle < 0)
        ThrowFileError(EBADF);
    int failure = 0;
    while (::flock(FHandle, LOCK_EX) != 0) {
        if (errno != EINTR) {
            failure = errno;
            break;
        }
    }
    // Other appenders of ours wait for the lock, so the end found here stays put.
    struct stat before {};
    if (failure == 0 && ::fstat(FHandle, &before) != 0)
        failure = errno;
    std::size_t done = 0;
    while (failure == 0 && done < AText.size()) {
        const ssize_t n = ::write(FHandle, AText.data() + done, AText.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failure = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    if (failure != 0 && done > 0) {
        const int cut = ::ftruncate(FHandle, before.st_size);
        (void)cut; // when cutting back fails too, nothing more can be done
    }
    ::flock(FHandle, LOCK_UN);
    if (failure != 0)
        ThrowFileError(failure);
    return static_cast<std::uint64_t>(before.st_size) + done;
}

#endif

} // namespace platform
