/*
 * Parses an INI file into sections and keys held in file order, answers reads from memory and
 * writes the whole text back when something changed. Each vector has a name index beside it that
 * stores positions, so whatever adds or removes an entry must keep the two in step. Writers set
 * FModified, and UpdateFile, which the destructor also calls, acts only on that flag.
 */
#include "engine/IniFileU.h"

#include "platform/Files.h"
#include "platform/TextCodec.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <utility>

namespace {

// A file that can't be opened reads as empty text, so a missing file yields no sections instead of
// an error. Binary mode leaves the line breaks for Parse.
std::string ReadWholeFile(const std::string& AFileName) {
    std::ifstream in(platform::PathFromUtf8(AFileName), std::ios::binary);
    if (!in)
        return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Must fold exactly the letters TIniNameEqual ignores: names that compare equal have to hash
// equal, as "Port" and "PORT" do here.
std::size_t TIniNameHash::operator()(std::string_view AName) const {
    // FNV-1a over the names folded to lower case.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : AName) {
        hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        hash *= 1099511628211ull;
    }
    // Mixes the upper half in, so that a 32-bit size_t still depends on all 64 bits.
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

TIniFile::TKey& TIniFile::TSection::Key(const std::string& AIdent) {
    // Keys.size() is the position the new key is about to take. The returned reference holds only
    // until Keys grows or loses an entry.
    const auto [entry, added] = KeyIndex.try_emplace(AIdent, Keys.size());
    if (added)
        Keys.push_back(TKey{AIdent, std::string()});
    return Keys[entry->second];
}

// Without loading, the object counts as changed from the start, so even with no writes it replaces
// the file with an empty one unless DiscardChanges is called.
TIniFile::TIniFile(std::string AFileName, bool ALoad) : FFileName(std::move(AFileName)), FModified(!ALoad) {
    if (ALoad)
        Parse(platform::DecodeTextFile(ReadWholeFile(FFileName)));
}

TIniFile::~TIniFile() {
    try {
        UpdateFile();
    } catch (...) {
    }
}

void TIniFile::Parse(const std::string& AContent) {
    TSection* current = nullptr;
    std::size_t pos = 0;
    while (pos < AContent.size()) {
        // Without a further break the line runs to the end of the text, and pos then passes the
        // size and ends the loop. CR LF counts as two breaks with an empty line between them,
        // which is skipped.
        const std::size_t end = std::min(AContent.find_first_of("\r\n", pos), AContent.size());
        const std::string line = Trim(std::string_view(AContent).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        const std::size_t equals = line.find('=');
        const std::size_t close = line.find(']');
        // "[a=b]" is a header named "a=b", "[x=1" is a key line, and "[Main" with neither sign is
        // still a header, named by the rest of the line.
        if (line[0] == '[' && (close != std::string::npos || equals == std::string::npos)) {
            const std::string name =
                Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A repeated section adds nothing: the first one counts.
            current = FindSection(name) ? nullptr : &AddSection(name);
            continue;
        }
        // current is null before the first header and after a repeated one, which drops those
        // keys.
        if (!current || equals == std::string::npos)
            continue;
        // The first '=' splits the line, so "a=b=c" gives key "a" with value "b=c".
        const std::string key = Trim(line.substr(0, equals));
        if (current->KeyIndex.try_emplace(key, current->Keys.size()).second)
            current->Keys.push_back(TKey{key, Trim(line.substr(equals + 1))});
    }
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& AName) const {
    const auto entry = FSectionIndex.find(AName);
    return entry == FSectionIndex.end() ? nullptr : &FSections[entry->second];
}

TIniFile::TSection* TIniFile::FindSection(const std::string& AName) {
    // as_const selects the const overload; without it this function would call itself.
    return const_cast<TSection*>(std::as_const(*this).FindSection(AName));
}

// The name must not exist yet: emplace would keep the old position and the new section could not
// be found by name. Adding may also move the vector, which invalidates earlier section pointers.
TIniFile::TSection& TIniFile::AddSection(const std::string& AName) {
    FSectionIndex.emplace(AName, FSections.size());
    FSections.push_back(TSection{AName, {}, {}});
    return FSections.back();
}

const TIniFile::TKey* TIniFile::FindKey(const std::string& ASection, const std::string& AIdent) const {
    const TSection* section = FindSection(ASection);
    if (!section)
        return nullptr;
    const auto entry = section->KeyIndex.find(AIdent);
    return entry == section->KeyIndex.end() ? nullptr : &section->Keys[entry->second];
}

void TIniFile::ReadSection(const std::string& ASection, TStringList& AStrings) const {
    AStrings.clear();
    if (const TSection* section = FindSection(ASection))
        for (const TKey& key : section->Keys)
            AStrings.push_back(key.Name);
}

void TIniFile::ReadSections(TStringList& AStrings) const {
    AStrings.clear();
    for (const TSection& section : FSections)
        AStrings.push_back(section.Name);
}

bool TIniFile::SectionExists(const std::string& ASection) const {
    return FindSection(ASection) != nullptr;
}

bool TIniFile::ValueExists(const std::string& ASection, const std::string& AIdent) const {
    return FindKey(ASection, AIdent) != nullptr;
}

std::string TIniFile::ReadString(const std::string& ASection, const std::string& AIdent,
                                 const std::string& ADefault) const {
    const TKey* key = FindKey(ASection, AIdent);
    return key ? key->Value : ADefault;
}

std::int32_t TIniFile::ReadInteger(const std::string& ASection, const std::string& AIdent,
                                   std::int32_t ADefault) const {
    const TKey* key = FindKey(ASection, AIdent);
    return key ? TextToIntDef(key->Value, ADefault) : ADefault;
}

bool TIniFile::ReadBool(const std::string& ASection, const std::string& AIdent, bool ADefault) const {
    // Any number but 0 is true; a text such as "yes" is no number and gives ADefault.
    return ReadInteger(ASection, AIdent, ADefault ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& ASection, const std::string& AIdent,
                           const std::string& AValue) {
    TSection* section = FindSection(ASection);
    if (!section)
        section = &AddSection(ASection);
    // Set even when the value stays the same, so each write call leads to a rewrite of the file.
    FModified = true;
    section->Key(AIdent).Value = AValue;
}

void TIniFile::WriteInteger(const std::string& ASection, const std::string& AIdent, std::int32_t AValue) {
    WriteString(ASection, AIdent, std::to_string(AValue));
}

void TIniFile::WriteBool(const std::string& ASection, const std::string& AIdent, bool AValue) {
    WriteString(ASection, AIdent, AValue ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& ASection) {
    const auto entry = FSectionIndex.find(ASection);
    if (entry == FSectionIndex.end())
        return;
    FSections.erase(FSections.begin() + static_cast<std::ptrdiff_t>(entry->second));
    // Erasing shifts the later sections down, so their stored positions are stale: with section 1
    // of four gone, 2 and 3 become 1 and 2.
    FSectionIndex.clear();
    for (std::size_t i = 0; i < FSections.size(); ++i)
        FSectionIndex.emplace(FSections[i].Name, i);
    FModified = true;
}

void TIniFile::DeleteKey(const std::string& ASection, const std::string& AIdent) {
    TSection* section = FindSection(ASection);
    if (!section)
        return;
    const auto entry = section->KeyIndex.find(AIdent);
    if (entry == section->KeyIndex.end())
        return;
    // The same shift applies to keys, hence the rebuilt index. A section that loses its last key
    // stays and is written as a bare header.
    section->Keys.erase(section->Keys.begin() + static_cast<std::ptrdiff_t>(entry->second));
    section->KeyIndex.clear();
    for (std::size_t i = 0; i < section->Keys.size(); ++i)
        section->KeyIndex.emplace(section->Keys[i].Name, i);
    FModified = true;
}

std::string TIniFile::Text() const {
    std::string text;
    for (std::size_t i = 0; i < FSections.size(); ++i) {
        // Puts a blank line between sections, which Parse skips on the next read. Comment lines
        // were never stored, so they are absent from this text.
        if (i > 0)
            text += platform::TextLineBreak();
        text += "[" + FSections[i].Name + "]" + platform::TextLineBreak();
        for (const TKey& key : FSections[i].Keys)
            text += key.Name + "=" + key.Value + platform::TextLineBreak();
    }
    return text;
}

void TIniFile::UpdateFile() {
    if (!FModified)
        return;
    if (!platform::WriteFileAtomically(FFileName, Text()))
        throw EIniFileException("Unable to write to " + FFileName);
    // Cleared only after a successful write, so after a failure the changes stay pending and a
    // later call or the destructor tries again.
    FModified = false;
}
