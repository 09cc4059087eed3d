/*
 * Cleans, compares and parses text, checks folders and files, and gathers fonts and local
 * addresses. Trimming, blank checks and number parsing share one test for a blank byte, so they
 * agree on what counts as empty. Addresses from the platform layer pass through the same cleaning
 * before they reach the caller's list. The font provider is the only state kept between calls,
 * guarded by a mutex, and font lookups answer false until one is registered.
 */
#include "engine/ToolsU.h"

#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Network.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The cast matters where char is signed: bytes of 0x80 and above would be negative there, pass as
// 32 or below and be trimmed out of UTF-8 text.
bool IsTrimmed(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

char FoldAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::string Trim(std::string_view AText) {
    std::size_t first = 0;
    std::size_t last = AText.size();
    while (first < last && IsTrimmed(AText[first]))
        ++first;
    while (last > first && IsTrimmed(AText[last - 1]))
        --last;
    return std::string(AText.substr(first, last - first));
}

bool IsBlank(std::string_view AText) {
    for (const char c : AText)
        if (!IsTrimmed(c))
            return false;
    return true;
}

std::string CleanWhitespace(std::string_view AText, bool AReplaceTabs, bool AReplaceLineBreaks) {
    const std::string trimmed = Trim(AText);
    std::string text;
    text.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        // Both bytes of the no-break space are consumed, hence the extra step of the index. The
        // bound check comes first because C2 may be the last byte.
        if (c == '\xC2' && i + 1 < trimmed.size() && trimmed[i + 1] == '\xA0') {
            text += ' ';
            ++i;
        } else if ((c == '\t' && AReplaceTabs) || ((c == '\n' || c == '\r') && AReplaceLineBreaks)) {
            text += ' ';
        } else {
            text += c;
        }
    }
    // Folding starts from text[0], so empty text must leave here. A lone no-break space has become
    // a plain space by now, which this trim removes.
    if (text.size() < 2)
        return Trim(text);
    std::string folded;
    folded.reserve(text.size());
    folded += text[0];
    // A space is dropped only when the byte before it is a space too, so "a", three spaces, "b"
    // keeps the first space alone.
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] != ' ' || text[i - 1] != ' ')
            folded += text[i];
    return Trim(folded);
}

std::string RemoveChars(std::string_view AText, std::string_view ACharSet) {
    std::string result;
    result.reserve(AText.size());
    for (const char c : AText) {
        const bool ascii = static_cast<unsigned char>(c) < 0x80;
        if (!ascii || ACharSet.find(c) == std::string_view::npos)
            result += c;
    }
    return result;
}

// Removal can bring two spaces together: "a : b" becomes "a", two spaces, "b". Text made only of
// forbidden characters gives an empty name.
std::string SafeFileName(std::string_view AText) {
    return RemoveChars(CleanWhitespace(AText, true, true), FileNameCharSet);
}

std::string GetSpecialFolder(int ACSIDL) {
    if (ACSIDL != CSIDL_COMMON_APPDATA_ID)
        return std::string();
    return platform::CommonAppDataFolder();
}

bool CheckDirectory(const std::string& ADirectory, bool ACreate) {
    if (ADirectory.empty()) {
        if (ACreate)
            throw EInOutError("Unable to create directory");
        return false;
    }
    const fs::path path = platform::PathFromUtf8(ADirectory);
    std::error_code error;
    // The creation error is not examined, because the check below decides: a folder that another
    // process made in the meantime still counts as success.
    if (ACreate && !fs::is_directory(path, error))
        fs::create_directories(path, error);
    return fs::is_directory(path, error);
}

std::int64_t GetFileLength(const std::string& AFileName) {
    std::error_code error;
    const fs::path path = platform::PathFromUtf8(AFileName);
    const fs::file_status status = fs::status(path, error);
    // Folders are turned away before file_size, whose result for them depends on the
    // implementation.
    if (error || !fs::exists(status) || fs::is_directory(status))
        return -1;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

namespace {
std::mutex FontsLock;
std::function<TStringList()> FontsProvider;
} // namespace

void SetInstalledFontsProvider(std::function<TStringList()> AProvider) {
    std::lock_guard lock(FontsLock);
    FontsProvider = std::move(AProvider);
}

bool IsFontInstalled(std::string_view AFontName) {
    // The provider is copied under the lock and called outside it, so a slow one does not hold up
    // registration and one that registers another cannot deadlock.
    std::function<TStringList()> provider;
    {
        std::lock_guard lock(FontsLock);
        provider = FontsProvider;
    }
    if (!provider)
        return false;
    for (const std::string& name : provider())
        if (SameTextAscii(name, AFontName))
            return true;
    return false;
}

void GetLocalIPAddresses(TStringList& AList) {
    // The destructor does the append, so it runs on a normal return and also while an exception
    // from the listing unwinds.
    struct AppendLoopback {
        TStringList& List;
        ~AppendLoopback() { List.emplace_back("127.0.0.1"); }
    } loopback{AList};
    for (const std::string& address : platform::LocalIPv4Addresses()) {
        std::string cleaned = CleanWhitespace(address, true, true);
        if (!IsBlank(cleaned))
            AList.push_back(std::move(cleaned));
    }
}

void GetLocalIPv6Addresses(TStringList& AList) {
    for (const std::string& address : platform::LocalIPv6Addresses()) {
        std::string cleaned = CleanWhitespace(address, true, true);
        if (!IsBlank(cleaned))
            AList.push_back(std::move(cleaned));
    }
}

bool TryTextToInt(std::string_view AText, std::int32_t& AValue) {
    std::size_t i = 0;
    while (i < AText.size() && IsTrimmed(AText[i]))
        ++i;
    bool negative = false;
    if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) {
        negative = AText[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < AText.size() && AText[i] == '$') {
        base = 16;
        ++i;
    } else if (i < AText.size() && (AText[i] == 'x' || AText[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < AText.size() && AText[i] == '0' && (AText[i + 1] == 'x' || AText[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches empty text, a lone sign and a prefix with no digits, such as "$" or "0x".
    if (i >= AText.size())
        return false;
    // The magnitude may reach 2^31 only for a negative value.
    const std::uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    std::uint64_t magnitude = 0;
    for (; i < AText.size(); ++i) {
        const char c = AText[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        magnitude = magnitude * base + digit;
        // Checking after each digit keeps magnitude within 2^31 before the next multiplication, so
        // 64 bits never overflow however long the text is. "$FFFFFFFF" is refused, not read as -1.
        if (magnitude > limit)
            return false;
    }
    // Negated in 64 bits, since 2147483648 does not fit the 32-bit type until it is negative.
    // AValue is written only on success.
    AValue = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                      : static_cast<std::int32_t>(magnitude);
    return true;
}

std::int32_t TextToIntDef(std::string_view AText, std::int32_t ADefault) {
    std::int32_t value;
    return TryTextToInt(AText, value) ? value : ADefault;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
    if (A.size() != B.size())
        return false;
    // Equal byte lengths keep both indexes in range. Accented letters must match byte for byte.
    for (std::size_t i = 0; i < A.size(); ++i)
        if (FoldAscii(A[i]) != FoldAscii(B[i]))
            return false;
    return true;
}
