#pragma once
// A text file kept open for appending whole pieces of text, for a writer that
// appends often (a log): one open serves many appends. Other programs may read,
// write, rename and delete the file while it is open (on Windows the share
// modes allow all three); the holder asks StillNamedBy to notice a rename or a
// delete and then opens the file at its name again.
//
// One object is used by one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class TAppendFile {
public:
    // Whether an open file keeps its folder from being removed. On Windows a
    // folder cannot go while a file in it is open, even one already deleted,
    // so a holder there closes the file when it has nothing to write.
    static const bool HoldsFolder;

    TAppendFile() = default;
    // Closes the file.
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    // Opens AFileName for appending, creating it when missing; an open file is
    // closed first. Throws std::runtime_error with the system's description of
    // a failure.
    void Open(const std::string& AFileName);
    bool IsOpen() const;
    void Close();
    // True when AFileName still names the open file: false once it has been
    // renamed or deleted, when something else stands at the name, and when
    // nothing is open. When true and ASize is given, *ASize is the file's size.
    bool StillNamedBy(const std::string& AFileName, std::uint64_t* ASize = nullptr) const;
    // The size of the open file in bytes. Throws as Open does.
    std::uint64_t Size() const;
    // Appends AText whole or not at all: a write that fails part-way (a full
    // disk, a file size limit) is cut back to where the file ended, so no
    // partial text is left for the next one to be glued onto. Every holder of
    // the file (in this process or another) takes the same lock for the time
    // of an append, so appends of ours never overlap: on Linux an advisory
    // lock on the file, on Windows a lock on a byte far past any end the file
    // will reach, which keeps readers unhindered. Returns the file's size after
    // the text. Throws as Open does.
    std::uint64_t Append(std::string_view AText);

private:
#ifdef _WIN32
    void* FHandle = nullptr; // HANDLE; null when closed (INVALID_HANDLE_VALUE kept out of the header)
    std::uint32_t FVolume = 0;
    std::uint64_t FIndex = 0;
#else
    int FHandle = -1;
    std::uint64_t FDevice = 0;
    std::uint64_t FInode = 0;
#endif
};

} // namespace platform
