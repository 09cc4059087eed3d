#pragma once
// The reflector engine: the settings of one reflector and their place in the
// settings file, one running reflector with its log, and the reflector set.

#include "engine/ToolsU.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TIniFile;
class TIdContext;
class TIdListenerThread;
class TIdMappedPortTCP;
class TIdMappedPortUDP;
class TLogWriter;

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
//                         and, only when they differ from their defaults,
//                         UDPSessions=1, UDPIdleTimeout=<seconds>,
//                         AllowedClients=<list>, MaxConnections=<number>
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
    // A UDP reflector in session mode keeps one forwarding socket per client
    // and relays every datagram of the mapped host back, instead of one
    // answer per datagram. Ignored by TCP reflectors, but kept.
    bool UDPSessions() const { return FUDPSessions; }
    void SetUDPSessions(bool AValue) { FUDPSessions = AValue; }
    // Seconds a session lives without traffic either way. Stored as given;
    // a session-mode reflector with a value outside
    // MinUDPIdleTimeout..MaxUDPIdleTimeout does not start.
    std::int32_t UDPIdleTimeout() const { return FUDPIdleTimeout; }
    void SetUDPIdleTimeout(std::int32_t AValue) { FUDPIdleTimeout = AValue; }
    // The least a NAT may keep a UDP mapping by RFC 4787 (REQ-5): a peer
    // behind such a NAT expects no shorter life.
    static constexpr std::int32_t DefaultUDPIdleTimeout = 120;
    static constexpr std::int32_t MinUDPIdleTimeout = 1;
    // A day: a session idle for longer is a socket held for nobody.
    static constexpr std::int32_t MaxUDPIdleTimeout = 86400;
    // Empty text when ASeconds is an idle timeout a session may have,
    // else why not.
    static std::string UDPIdleTimeoutError(std::int32_t ASeconds);

    // The clients the reflector serves: IPv4 and IPv6 addresses and CIDR
    // ranges separated by commas or blanks (portmap/IdAllowedClients.h);
    // empty: every client. Stored as given; a reflector whose list cannot be
    // read does not start (AllowedClientsError), and a save refuses it.
    const std::string& AllowedClients() const { return FAllowedClients; }
    void SetAllowedClients(const std::string& AValue) { FAllowedClients = AValue; }
    // The most TCP connections the reflector relays at once; 0: no limit.
    // Ignored by UDP reflectors, but kept. A negative value is refused as
    // the list is (MaxConnectionsError).
    std::int32_t MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(std::int32_t AValue) { FMaxConnections = AValue; }
    // Empty text when AText is a list of allowed clients that can be saved
    // and read, else the message refusing it, naming the first entry that is
    // not an address or a range, and the reflector (left out when
    // AReflectorName is empty).
    static std::string AllowedClientsError(const std::string& AReflectorName, const std::string& AText);
    // Empty text when AValue may be a connection limit, else why not.
    static std::string MaxConnectionsError(const std::string& AReflectorName, std::int32_t AValue);

    // Appends a binding; no check for duplicates or valid values.
    void AddBindings(const std::string& AIP, std::int32_t APort);

    // Used by the reflector set.
    void ResetDefaults(bool AKeepName);
    // The key names of the list section ASection (the list of reflectors, or a
    // reflector's list of binding sections), in file order. A reflector named
    // like a list section, saved before such names were refused, put its own
    // settings keys ("Enabled", "Type", ...) into that section: while the file
    // lists such a reflector, those keys are its settings, not list entries.
    static void ReadListSection(const TIniFile& AIniFile, const std::string& ASection, TStringList& AKeys);
    // ReflectorName must already hold the name; a blank name raises
    // "Name has not been specified" and reads nothing.
    void LoadFromIni(const TIniFile& AIniFile);
    // A blank name raises "Name has not been specified" and writes nothing;
    // so does a value refused by SettingsValueError, with its message.
    void SaveToIni(TIniFile& AIniFile) const;
    // The message refusing the first value of these settings that the file
    // cannot carry (SettingsValueError), or empty text.
    std::string ValuesError() const;

private:
    TObjectList<TReflectorBinding> FReflectorBindings;
    std::int32_t FMappedPort = 0;
    std::string FMappedHost = "localhost";
    TReflectorType FReflectorType = refTCP;
    bool FEnabled = true;
    std::string FReflectorName;
    bool FUDPSessions = false;
    std::int32_t FUDPIdleTimeout = DefaultUDPIdleTimeout;
    std::string FAllowedClients;
    std::int32_t FMaxConnections = 0;
};

// Lets at most one line of one kind through per interval, so that a flood of
// the same failure cannot fill the disk: the first goes out at once, the rest
// are counted, and the next line that goes out says how many were held back
// (" (N more not logged)"). Thread-safe.
class TErrorLineLimiter {
public:
    using TClock = std::chrono::steady_clock;
    explicit TErrorLineLimiter(std::chrono::milliseconds AInterval) : FInterval(AInterval) {}
    // True when a line for AMessage may be written at ANow; ALine is then the
    // text to write. Otherwise the message is counted and held back.
    bool Admit(const std::string& AMessage, TClock::time_point ANow, std::string& ALine);
    // True when messages were held back since the last line; ALine is then a
    // line for the last of them with the count of the others. Resets the count.
    bool Flush(std::string& ALine);

private:
    static std::string WithCount(const std::string& AMessage, int AHeldBack);
    const std::chrono::milliseconds FInterval;
    std::mutex FLock; // guards everything below
    bool FWritten = false;
    TClock::time_point FLastLine{};
    int FHeldBack = 0;
    std::string FLastHeld;
};

// The bounds a TCP reflector gives its mapper and its error lines. Each one
// keeps a single stuck or flooded mapped host from using up what the other
// reflectors of the process need; the reasons are beside the constants in
// TReflector. Tests lower them through TReflector::SetLimits.
struct TReflectorLimits {
    int ConnectTimeoutMs;
    int MaxPendingConnects;
    int HalfClosedIdleMs;
    int ErrorLineIntervalMs;
};

// One binding of a reflector as its status shows it: listening, or why not.
struct TReflectorBindingStatus {
    std::string Address;
    std::int32_t Port = 0;
    bool Listening = false;
    std::string Error;
};

// What one reflector is doing, taken at one moment. Counters run from the
// reflector's start; bytes in go from clients to the mapped host, bytes out
// the other way.
struct TReflectorStatus {
    using TTime = std::chrono::system_clock::time_point;
    std::string Name;
    TReflectorType Type = refTCP;
    bool Running = false;
    std::string Error; // why it did not start
    TTime Started{};
    std::vector<TReflectorBindingStatus> Bindings;
    // TCP
    std::uint64_t Active = 0;
    std::uint64_t Total = 0;
    std::uint64_t Refused = 0; // closed at once, for whatever reason (those not allowed too)
    std::uint64_t ConnectFailures = 0;
    // both
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;
    // UDP
    std::uint64_t Datagrams = 0;
    std::uint64_t Answers = 0;
    std::uint64_t Unanswered = 0;
    std::uint64_t Dropped = 0;
    bool Sessions = false; // in session mode
    // Both: TCP clients refused, and UDP datagrams dropped, because the
    // reflector's allowed clients leave them out.
    std::uint64_t NotAllowed = 0;
    std::uint64_t SessionsOpen = 0;
    std::uint64_t SessionsTotal = 0;
    std::string LastError; // empty when none came
    TTime LastErrorTime{};
};

// One running reflector: a TCP or UDP port mapper made from one settings entry,
// and the reflector's log.
//
// The log is the file <log folder><name>.log with one line per event,
// "yyyymmddhhnnss|KIND|message" whitespace-cleaned into one line. Before a line
// is written, a file of 1 MiB or more becomes <file>.1, the older ones moving
// up to <file>.5 (the oldest is deleted). A line that cannot be written is
// reported on the debugger channel and dropped; the reflector carries on.
// Lines are queued to the file's writer (engine/LogWriter.h), which appends
// them on a thread of its own; Start and Stop return only when every line
// they caused, and every line before, has been written (or reported lost).
class TReflector {
public:
    // The listen queue of a TCP reflector's bindings. The mapper's default of
    // 15 makes the system drop handshakes when many clients connect at once,
    // and each dropped one costs the client a second or more. 4096 is Linux's
    // default ceiling (net.core.somaxconn); the system cuts it to its own.
    static constexpr int ListenQueueLength = 4096;
    static constexpr int LogRotationSize = 1048576;
    static constexpr int LogPredecessors = 5;
    // Time limit of each outbound connect. The system's own is about two
    // minutes (135 s seen), and a mapped host that drops packets then holds
    // every client, with a thread and two descriptors, that long. 10 s lets the
    // first SYN and three retransmissions (at 1, 3 and 7 s) go out, so one lost
    // packet does not fail a connect; established proxies use 4 to 10 s
    // (HAProxy's usual "timeout connect", Envoy's 5 s default) up to nginx's 60 s.
    static constexpr int OutboundConnectTimeoutMs = 10000;
    // Clients of one reflector whose outbound connect may be pending at once;
    // one more is closed at once. A black-holed mapped host flooded with
    // clients then holds at most 256 threads and 512 descriptors until the
    // connect time-out, which leaves the rest of the descriptor table to the
    // other reflectors even at the common limit of 1024. A healthy mapped host
    // is far below it: 256 pending at once is 25,600 new clients a second at a
    // 10 ms connect, more than the mapper serves.
    static constexpr int MaxPendingConnects = 256;
    // One "ERROR" line of a kind (failed outbound connects, refused clients,
    // lost datagrams) per reflector at most this often; the next line counts
    // those held back.
    static constexpr int ErrorLineIntervalMs = 5000;
    // The mapper's own bound for half-closed connections (its reason is given
    // at TIdMappedPortTCP::DefaultHalfClosedIdleMs).
    static constexpr int HalfClosedIdleMs = 60000;
    static constexpr TReflectorLimits DefaultLimits{OutboundConnectTimeoutMs, MaxPendingConnects,
                                                    HalfClosedIdleMs, ErrorLineIntervalMs};

    TReflector();
    virtual ~TReflector();
    TReflector(const TReflector&) = delete;
    TReflector& operator=(const TReflector&) = delete;

    // Called once: true when the mapper is listening. The reasons for a false
    // result are in the log.
    bool Start(const TReflectorSettings& AReflectorSettings);
    // Ends the mapper and every connection; failures go to the log.
    void Stop();
    // Before Start only.
    void SetLimits(const TReflectorLimits& ALimits) { FLimits = ALimits; }
    // After Start, from any thread while no Start or Stop runs. The counters
    // are read as the relaying threads left them, without holding them up.
    TReflectorStatus Status() const;
    // While running: later clients and datagrams go to AHost:APort (the port
    // cut to 16 bits); the listening sockets and everything already relayed
    // stay as they are. Written to the log.
    void Retarget(const std::string& AHost, std::int32_t APort);

    const std::string& LogFile() const { return FLogFile; }
    // Why the latest Start failed (empty after a start that succeeded): the
    // error it logged, or that the type is neither TCP nor UDP.
    const std::string& StartError() const { return FStartError; }
    TIdMappedPortTCP* MappedPortTCP() const { return FIdMappedPortTCP.get(); }
    TIdMappedPortUDP* MappedPortUDP() const { return FIdMappedPortUDP.get(); }

    // The log folder, ending in a path delimiter; created when missing.
    static std::string GetLogFolder();
    static bool NeedsRotation(const std::string& AFileName);
    static void RotateLogFiles(const std::string& AFileName, int ACount);

private:
    void MappedPortConnect(TIdContext& AContext);
    void MappedPortDisconnect(TIdContext& AContext);
    void MappedPortConnectError(TIdContext& AContext, const std::exception& AException);
    void MappedPortListenError(TIdListenerThread& AThread, const std::exception& AException);
    void MappedPortUDPLoss(const std::string& AMessage);
    void MappedPortUDPDrop(TIdMappedPortUDP& AMapper, std::uint64_t ADropped, bool AOutOfSockets);
    void MappedPortUDPRefused(const std::string& AClient);
    // "ERROR" through ALimiter; at Stop what it held back is written.
    void LogLimitedError(TErrorLineLimiter& ALimiter, const std::string& AMessage);
    void FlushLimitedErrors();
    void LogError(const std::string& AMessage);
    // Keeps AMessage as the last error of the status.
    void NoteError(const std::string& AMessage);
    // AClean: AMessage is known to hold nothing the line's cleaning would change.
    void WriteLog(std::string_view AMessage, std::string_view AKind, bool AClean = false);

    std::unique_ptr<TIdMappedPortTCP> FIdMappedPortTCP;
    std::unique_ptr<TIdMappedPortUDP> FIdMappedPortUDP;
    std::string FLogFile;
    std::string FStartError;
    // Made in Start once FLogFile is known; shared with any other reflector
    // of the process logging to the same file.
    std::shared_ptr<TLogWriter> FLogWriter;
    TReflectorLimits FLimits = DefaultLimits;
    std::unique_ptr<TErrorLineLimiter> FConnectErrors;
    std::unique_ptr<TErrorLineLimiter> FRefusals;
    // Datagrams a UDP reflector lost, whatever the reason.
    std::unique_ptr<TErrorLineLimiter> FDatagramLosses;
    // The status's own parts; counters the mappers keep are read from them.
    std::string FName;
    TReflectorType FType = refTCP;
    std::vector<TReflectorBindingStatus> FBindings;
    TReflectorStatus::TTime FStarted{};
    std::atomic<std::uint64_t> FRefused{0};
    std::atomic<std::uint64_t> FNotAllowed{0}; // TCP clients; a UDP mapper counts its own
    std::atomic<std::uint64_t> FConnectFailures{0};
    mutable std::mutex FErrorLock; // guards the two below
    std::string FLastError;
    TReflectorStatus::TTime FLastErrorTime{};
};

// The longest reflector name, in bytes of UTF-8: its log file name, the name
// with ".log" and the ".5" of its oldest predecessor, must fit the 255 bytes
// a file name may have on Linux file systems (and the 255 UTF-16 units of
// Windows, which never count more than the UTF-8 bytes).
inline constexpr std::size_t MaxReflectorNameLength = 255 - 4 - 2;

// The one rule for reflector names, kept by the reflector set's save and by
// the reflector editor: the message that refuses AName beside the names of the
// other reflectors (AOtherNames, without the entry being named), or empty text
// when AName may be saved. A name is refused when it would not come back from a
// save and a load unchanged and alone: a blank name ("Name has not been
// specified"); control characters or bytes that are not UTF-8; blanks at
// either end; a first character the file reads as a section or a comment ("["
// or ";"); "=" or "]" anywhere; more than MaxReflectorNameLength bytes; the
// name of the list section, "Reflectors"; a name another reflector has (in any
// letter case); and a name that is one of another reflector's sections, or
// whose own sections another reflector's name is: N collides with M when N is
// M + ".Bindings" or M + ".Bindings." + a number, or the other way round.
std::string ReflectorNameError(const std::string& AName, const TStringList& AOtherNames);
// The same rule over the names of a whole set, each beside all the others: the
// message refusing the first refused name, in list order, or empty text.
std::string ReflectorNamesError(const TStringList& ANames);

// The rule for every text value of the settings file (the mapped host, a
// binding's address, and any text key added later), kept by the settings' save
// and by the editors. A value must come back from a save and a load as the
// same line, so it may hold no control characters (a line break would end the
// line and start a section or a key of its own) and must be UTF-8 (a line that
// is not is reread as Windows-1252). Blanks at either end are let through: the
// reader drops them, as it always has, and the editors save a host as typed.
// This is the part of the name rule that concerns the characters alone, in the
// same words; a name must also obey the rules of a section and key name, a
// value need not ("=", "[" and "]" are safe after the first "="). Returns
// the message refusing AValue, naming the field (AField, such as
// MappedHostField) and the reflector (left out when AReflectorName is empty),
// or empty text when AValue may be saved.
std::string SettingsValueError(const std::string& AReflectorName, const std::string& AField,
                               const std::string& AValue);

// Whether two settings entries are the same in every value the file holds,
// name included (in its letter case). Compared as the file would hold them, so
// a key added to the file later is compared without being named here; an
// entry the file cannot carry is never the same as another.
bool SameSettings(const TReflectorSettings& A, const TReflectorSettings& B);
// A copy of ASettings made through the file's form (so it copies every key);
// null when the file cannot carry ASettings.
std::unique_ptr<TReflectorSettings> CopySettings(const TReflectorSettings& ASettings);
// The addresses and ports a reflector of ASettings listens on ("address:port",
// the port cut to 16 bits): its bindings, or every address at its mapped port
// when it has none.
TStringList ListeningBindings(const TReflectorSettings& ASettings);

// What a reload did to one reflector.
enum TReloadAction {
    raUnchanged,  // same settings: untouched
    raStarted,    // new, enabled, or not running before: started
    raStopped,    // removed or disabled: stopped
    raRetargeted, // only its mapped host or port changed: later clients go there
    raRestarted,  // any other change: stopped and started with the new settings
    raFailed,     // should run, but did not start (Error says why)
    raDisabled    // disabled before and after: nothing to do
};
struct TReloadResult {
    std::string Name;
    TReloadAction Action = raUnchanged;
    std::string Detail; // the new destination of raRetargeted; why for raFailed
};
// The reload's word for AAction ("unchanged", "started", ...).
const char* ReloadActionText(TReloadAction AAction);
inline constexpr const char* MappedHostField = "mapped host";
inline constexpr const char* AllowedClientsField = "allowed clients";
// "address of binding N", N counted from 1 as the editor lists them.
inline std::string BindingAddressField(std::size_t AIndex) {
    return "address of binding " + std::to_string(AIndex + 1);
}

// Every reflector known to a program: the settings list, loaded from and saved
// to the settings file, and the reflectors started from its enabled entries.
// Driven by one thread at a time.
class TReflectors {
public:
    TReflectors();
    virtual ~TReflectors();
    TReflectors(const TReflectors&) = delete;
    TReflectors& operator=(const TReflectors&) = delete;

    // Callers add, edit and remove entries here; the list owns them. Edits
    // reach running reflectors only through the next Start.
    TObjectList<TReflectorSettings>& Settings() { return FReflectorSettingsList; }
    const TObjectList<TReflector>& Reflectors() const { return FReflectorList; }
    const std::string& FileName() const { return FFileName; }
    // Neither loads nor saves; a name differing only in the case of A to Z
    // changes nothing.
    void SetFileName(const std::string& AValue);

    // Stops everything, then reads the file (a missing file is an empty set).
    // A failing entry reaches the caller; the entries before it stay.
    void LoadSettings();
    // Rebuilds the file from the set alone, in set order. Every name is first
    // checked by ReflectorNameError: a refused one raises its message and
    // nothing is written. The previous file stays in place until the new one
    // is complete, so a failed save (which reaches the caller) loses nothing.
    // An empty set deletes the file (a symbolic link to it stays) and writes
    // nothing; a file that cannot be deleted raises "Unable to write to %s".
    void SaveSettings(const std::string& AFileName);
    void SaveSettings();

    // Stops everything, then starts one reflector per enabled entry; true when
    // at least one runs. Each entry that fails to start is told to the
    // handler set here (its own log has the error too).
    bool Start();
    using TStartFailedEvent = std::function<void(const TReflectorSettings& ASettings, const std::string& AError)>;
    void SetOnStartFailed(TStartFailedEvent AEvent) { FOnStartFailed = std::move(AEvent); }
    // From any thread: ends early the LoadSettings or Start that runs now, or
    // the next one to begin when none does. Loading reads no further entry;
    // starting starts no further reflector, stops those it started and returns
    // false. Start consumes the request, so a load and the start after it end
    // together. The service program calls this when a stop request comes
    // while the service still starts, which with a large file takes a while.
    void AbortStart() { FAbortStart = true; }
    // Brings the running reflectors in line with the settings file without
    // stopping the others. The whole file is read first; a file that cannot be
    // read or loaded raises, and nothing changes. Then the file's entries are
    // matched with the running reflectors by name, without regard to the case
    // of A to Z as the name rule has it (the first unmatched entry of that name
    // matches): see TReloadAction for what happens to each. Failures to start
    // go to OnStartFailed too. The settings list becomes the file's. Returns
    // one result per entry of the file, in file order, then one per reflector
    // stopped because the file no longer has it.
    std::vector<TReloadResult> Reload();
    // False only when a failure escaped while stopping.
    bool Stop();
    int RunCount() const { return static_cast<int>(FReflectorList.size()); }
    bool IsRunning() const { return RunCount() > 0; }
    // One entry per reflector the last Start tried, in set order: those
    // running, and those that failed with why. Empty after Stop. The thread
    // that drives the set, or any thread while it does not start or stop.
    std::vector<TReflectorStatus> Status() const;

    // The folder "Tarnwick" in the machine-wide application-data folder,
    // ending in a path delimiter; created when missing.
    static std::string GetDataFolder();

private:
    // Reads the file into ASettings (a missing file: none); raises as
    // LoadSettings does, and when the file exists but cannot be read.
    void ReadSettingsFile(TObjectList<TReflectorSettings>& ASettings, bool AStopOnAbort);
    // A started reflector of ASettings, or null with its failure noted.
    std::unique_ptr<TReflector> StartOne(const TReflectorSettings& ASettings, std::string& AError);

    TObjectList<TReflector> FReflectorList;
    // What each running reflector was started with, in the same order (an
    // entry is null when the file could not carry it).
    TObjectList<TReflectorSettings> FRunningSettings;
    // The reflectors that failed at the last Start, each with the number of
    // running ones started before it.
    std::vector<std::pair<std::size_t, TReflectorStatus>> FFailed;
    TObjectList<TReflectorSettings> FReflectorSettingsList;
    std::string FFileName;
    std::atomic<bool> FAbortStart{false};
    TStartFailedEvent FOnStartFailed;
};
