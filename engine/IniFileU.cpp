#include "engine/IniFileU.h"

#include "platform/Files.h"
#include "platform/TextCodec.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace {

std::string ReadWholeFile(const std::string& AFileName) {
    std::ifstream in(platform::PathFromUtf8(AFileName), std::ios::binary);
    if (!in)
        return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TIniFile::TIniFile(std::string AFileName, bool ALoad) : FFileName(std::move(AFileName)), FModified(!ALoad) {
    if (ALoad)
        Parse(ReadWholeFile(FFileName));
}

TIniFile::~TIniFile() {
    try {
        UpdateFile();
    } catch (...) {
    }
}

void TIniFile::Parse(std::string AContent) {
    if (AContent.compare(0, 3, "\xEF\xBB\xBF") == 0)
        AContent.erase(0, 3);
    if (!platform::IsValidUtf8(AContent))
        AContent = platform::Windows1252ToUtf8(AContent);

    TSection* current = nullptr;
    std::size_t pos = 0;
    while (pos < AContent.size()) {
        std::size_t end = AContent.find('\n', pos);
        if (end == std::string::npos)
            end = AContent.size();
        const std::string line = Trim(std::string_view(AContent).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            const std::string name =
                Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            current = FindSection(name);
            if (!current) {
                FSections.push_back(TSection{name, {}});
                current = &FSections.back();
            } else {
                // A repeated section adds nothing: the first one counts.
                current = nullptr;
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!current || equals == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, equals));
        bool seen = false;
        for (const TKey& existing : current->Keys)
            seen = seen || SameTextAscii(existing.Name, key);
        if (!seen)
            current->Keys.push_back(TKey{std::move(key), Trim(line.substr(equals + 1))});
    }
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& AName) const {
    for (const TSection& section : FSections)
        if (SameTextAscii(section.Name, AName))
            return &section;
    return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(const std::string& AName) {
    return const_cast<TSection*>(std::as_const(*this).FindSection(AName));
}

const TIniFile::TKey* TIniFile::FindKey(const std::string& ASection, const std::string& AIdent) const {
    const TSection* section = FindSection(ASection);
    if (!section)
        return nullptr;
    for (const TKey& key : section->Keys)
        if (SameTextAscii(key.Name, AIdent))
            return &key;
    return nullptr;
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
    return ReadInteger(ASection, AIdent, ADefault ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& ASection, const std::string& AIdent,
                           const std::string& AValue) {
    TSection* section = FindSection(ASection);
    if (!section) {
        FSections.push_back(TSection{ASection, {}});
        section = &FSections.back();
    }
    FModified = true;
    for (TKey& key : section->Keys) {
        if (SameTextAscii(key.Name, AIdent)) {
            key.Value = AValue;
            return;
        }
    }
    section->Keys.push_back(TKey{AIdent, AValue});
}

void TIniFile::WriteInteger(const std::string& ASection, const std::string& AIdent, std::int32_t AValue) {
    WriteString(ASection, AIdent, std::to_string(AValue));
}

void TIniFile::WriteBool(const std::string& ASection, const std::string& AIdent, bool AValue) {
    WriteString(ASection, AIdent, AValue ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& ASection) {
    for (auto it = FSections.begin(); it != FSections.end(); ++it) {
        if (SameTextAscii(it->Name, ASection)) {
            FSections.erase(it);
            FModified = true;
            return;
        }
    }
}

void TIniFile::DeleteKey(const std::string& ASection, const std::string& AIdent) {
    TSection* section = FindSection(ASection);
    if (!section)
        return;
    for (auto it = section->Keys.begin(); it != section->Keys.end(); ++it) {
        if (SameTextAscii(it->Name, AIdent)) {
            section->Keys.erase(it);
            FModified = true;
            return;
        }
    }
}

std::string TIniFile::Text() const {
    std::string text;
    for (std::size_t i = 0; i < FSections.size(); ++i) {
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
    FModified = false;
}
