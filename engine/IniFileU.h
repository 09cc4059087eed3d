#pragma once
// A small INI file: sections "[Name]" holding "Key=Value" lines.
//
// Reading rules (also what a hand-edited file may hold):
// - the text forms of platform::DecodeTextFile: UTF-16 with a byte-order mark,
//   UTF-8 with or without one, a line that is not UTF-8 read as Windows-1252;
// - CR LF, LF and CR line breaks are all read;
// - section names, key names and values are trimmed of blanks;
// - a line starting with '[' is a section header when it holds a ']'; the name
//   is what stands between them. Without a ']' it is read as a key line when
//   it holds '=': that is what a key whose name starts with '[' leaves, and
//   taking it for a header would move every key after it into a section of
//   its own;
// - blank lines, lines starting with ';' and lines without '=' are skipped, as
//   are key lines before the first section;
// - section and key names compare without regard to the case of A to Z;
// - when a section or key appears twice, the first one counts.
//
// Writing: keys keep their order, a changed key is replaced in place, a new key
// goes to the end of its section and a new section to the end of the file. The
// object reads the file once and writes it back, whole, only when something
// changed: on UpdateFile and when it is destroyed. The write replaces the file
// atomically, so a failed write leaves the previous file as it was. The file is
// UTF-8 without byte-order mark, with CR LF line breaks on Windows and LF elsewhere.

#include "engine/ToolsU.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Hashing and comparing section and key names without regard to the case of A
// to Z, as the file compares them.
struct TIniNameHash {
    std::size_t operator()(std::string_view AName) const;
};
struct TIniNameEqual {
    bool operator()(std::string_view A, std::string_view B) const { return SameTextAscii(A, B); }
};
template <class T> using TIniNameMap = std::unordered_map<std::string, T, TIniNameHash, TIniNameEqual>;

class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    // With ALoad false the current file is ignored: the object starts empty and
    // its first write replaces the file whole.
    explicit TIniFile(std::string AFileName, bool ALoad = true);
    // Writes pending changes; a failure here is swallowed (destructors must not
    // throw), so callers that care call UpdateFile first.
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& FileName() const { return FFileName; }

    // Missing section or file: an empty list.
    void ReadSection(const std::string& ASection, TStringList& AStrings) const;
    void ReadSections(TStringList& AStrings) const;
    bool SectionExists(const std::string& ASection) const;
    bool ValueExists(const std::string& ASection, const std::string& AIdent) const;
    std::string ReadString(const std::string& ASection, const std::string& AIdent,
                           const std::string& ADefault) const;
    // ADefault when the key is missing, empty or not a number (TryTextToInt).
    std::int32_t ReadInteger(const std::string& ASection, const std::string& AIdent,
                             std::int32_t ADefault) const;
    bool ReadBool(const std::string& ASection, const std::string& AIdent, bool ADefault) const;

    void WriteString(const std::string& ASection, const std::string& AIdent, const std::string& AValue);
    void WriteInteger(const std::string& ASection, const std::string& AIdent, std::int32_t AValue);
    void WriteBool(const std::string& ASection, const std::string& AIdent, bool AValue);
    void EraseSection(const std::string& ASection);
    void DeleteKey(const std::string& ASection, const std::string& AIdent);

    // Writes pending changes; raises EIniFileException "Unable to write to %s".
    void UpdateFile();

    // Forgets pending changes, so that nothing is written on release.
    void DiscardChanges() { FModified = false; }

    // The file as it would be written now.
    std::string Text() const;

private:
    struct TKey {
        std::string Name;
        std::string Value;
    };
    // Keys in file order, with an index by name, so that a section of tens of
    // thousands of keys (the list of reflectors) is read and written in time
    // proportional to its size.
    struct TSection {
        std::string Name;
        std::vector<TKey> Keys;
        TIniNameMap<std::size_t> KeyIndex;
        // The key named AIdent; appended (with an empty value) when missing.
        TKey& Key(const std::string& AIdent);
    };

    const TSection* FindSection(const std::string& AName) const;
    TSection* FindSection(const std::string& AName);
    TSection& AddSection(const std::string& AName);
    const TKey* FindKey(const std::string& ASection, const std::string& AIdent) const;
    void Parse(const std::string& AContent);

    std::string FFileName;
    std::vector<TSection> FSections;
    TIniNameMap<std::size_t> FSectionIndex;
    bool FModified = false;
};
