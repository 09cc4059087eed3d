#pragma once
// The reflector engine: the settings of one reflector and their place in the
// settings file.

#include "engine/ToolsU.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TIniFile;

class EReflectorException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An ordered list that owns its items: removing, clearing or destroying the
// list destroys them.
template <class T> using TObjectList = std::vector<std::unique_ptr<T>>;

// The kind of a reflector. Values other than these two, read from a hand-edited
// file, are kept (cut to 8 bits) and written back unchanged; such a reflector
// never starts.
enum TReflectorType : std::uint8_t { refTCP = 0, refUDP = 1 };

// One local address a reflector listens on. Values are stored as given: no
// range check and no normalisation ("0.0.0.0" means every local address).
class TReflectorBinding {
public:
    std::int32_t Port() const { return FPort; }
    void SetPort(std::int32_t AValue) { FPort = AValue; }
    const std::string& IP() const { return FIP; }
    void SetIP(const std::string& AValue) { FIP = AValue; }

private:
    std::int32_t FPort = 0;
    std::string FIP;
};

// The settings of one reflector. Ports stay signed 32-bit here and in the file;
// they are cut to 16 bits only when handed to a port mapper.
//
// In the settings file a reflector named N is stored as:
//   [Reflectors]          N=            (one key per reflector, in set order)
//   [N]                   Enabled=1|0, Type=<number>, MappedPort=<number>, MappedHost=<text>
//   [N.Bindings]          N.Bindings.0=, N.Bindings.1=, ...   (only when it has bindings)
//   [N.Bindings.<i>]      IP=<text>, Port=<number>
// Read defaults: Enabled true, Type 0, MappedPort 0, MappedHost empty (not
// "localhost"), binding IP "0.0.0.0", binding Port = the reflector's MappedPort.
class TReflectorSettings {
public:
    TReflectorSettings() = default;
    virtual ~TReflectorSettings() = default;
    TReflectorSettings(const TReflectorSettings&) = delete;
    TReflectorSettings& operator=(const TReflectorSettings&) = delete;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool AValue) { FEnabled = AValue; }
    const std::string& ReflectorName() const { return FReflectorName; }
    void SetReflectorName(const std::string& AValue) { FReflectorName = AValue; }
    TObjectList<TReflectorBinding>& Bindings() { return FReflectorBindings; }
    const TObjectList<TReflectorBinding>& Bindings() const { return FReflectorBindings; }
    TReflectorType ReflectorType() const { return FReflectorType; }
    void SetReflectorType(TReflectorType AValue) { FReflectorType = AValue; }
    const std::string& MappedHost() const { return FMappedHost; }
    void SetMappedHost(const std::string& AValue) { FMappedHost = AValue; }
    std::int32_t MappedPort() const { return FMappedPort; }
    void SetMappedPort(std::int32_t AValue) { FMappedPort = AValue; }

    // Appends a binding; no check for duplicates or valid values.
    void AddBindings(const std::string& AIP, std::int32_t APort);

    // Used by the reflector set.
    void ResetDefaults(bool AKeepName);
    // ReflectorName must already hold the name; a blank name raises
    // "Name has not been specified" and reads nothing.
    void LoadFromIni(const TIniFile& AIniFile);
    // A blank name raises "Name has not been specified" and writes nothing.
    void SaveToIni(TIniFile& AIniFile) const;

private:
    TObjectList<TReflectorBinding> FReflectorBindings;
    std::int32_t FMappedPort = 0;
    std::string FMappedHost = "localhost";
    TReflectorType FReflectorType = refTCP;
    bool FEnabled = true;
    std::string FReflectorName;
};
