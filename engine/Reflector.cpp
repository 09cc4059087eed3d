#include "engine/ReflectorsU.h"

#include "engine/LogWriter.h"
#include "platform/Debugger.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Sockets.h"
#include "portmap/IdMappedPortTCP.h"
#include "portmap/IdMappedPortUDP.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The local time as the log writes it, "yyyymmddhhnnss": digits only. A
// connection's lines come thousands a second: the text is made once a second
// per thread, and the lines of that second take it as it is.
std::string_view Timestamp() {
    struct TCache {
        std::time_t Second = -1;
        char Text[16] = {};
        int Length = 0;
    };
    thread_local TCache cache;
    const std::time_t second = std::time(nullptr);
    if (second != cache.Second) {
        const std::tm now = platform::LocalTimeNow();
        cache.Length = std::snprintf(cache.Text, sizeof cache.Text, "%04d%02d%02d%02d%02d%02d", now.tm_year + 1900,
                                     now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
        cache.Second = second;
    }
    return std::string_view(cache.Text, static_cast<std::size_t>(std::max(cache.Length, 0)));
}

// Whether CleanWhitespace would change ALine; most lines have nothing to
// clean, and are spared its copies. ALine's first AClean bytes are digits,
// which it would not change, and are not looked at again.
bool NeedsCleaning(std::string_view ALine, std::size_t AClean) {
    const auto trimmed = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    if (ALine.empty() || trimmed(ALine.front()) || trimmed(ALine.back()))
        return true;
    for (std::size_t i = AClean; i < ALine.size(); ++i) {
        const auto c = static_cast<unsigned char>(ALine[i]);
        // Nearly every byte is neither whitespace nor the start of a no-break space.
        if (c > ' ' && c != 0xC2)
            continue;
        if (c == '\t' || c == '\n' || c == '\r')
            return true;
        if (i + 1 < ALine.size() && ((c == ' ' && ALine[i + 1] == ' ') || (c == 0xC2 && ALine[i + 1] == '\xA0')))
            return true;
    }
    return false;
}

bool FileExists(const std::string& AFileName) {
    std::error_code error;
    return fs::exists(platform::PathFromUtf8(AFileName), error);
}

// Never replaces an existing file; a failure is ignored, as rotation asks.
void RenameIfFree(const std::string& AFrom, const std::string& ATo) {
    if (FileExists(ATo))
        return;
    std::error_code error;
    fs::rename(platform::PathFromUtf8(AFrom), platform::PathFromUtf8(ATo), error);
}

template <class TMapper> void FillBindings(TMapper& AMapper, const TReflectorSettings& ASettings) {
    AMapper.SetMappedHost(ASettings.MappedHost());
    AMapper.SetMappedPort(static_cast<std::uint16_t>(ASettings.MappedPort()));
    if (ASettings.Bindings().empty()) {
        TIdSocketHandle& binding = AMapper.Bindings().Add();
        binding.SetIP("0.0.0.0");
        binding.SetPort(static_cast<std::uint16_t>(ASettings.MappedPort()));
        return;
    }
    for (const auto& setting : ASettings.Bindings()) {
        TIdSocketHandle& binding = AMapper.Bindings().Add();
        binding.SetIP(setting->IP());
        binding.SetPort(static_cast<std::uint16_t>(setting->Port()));
    }
}

static_assert(TReflector::HalfClosedIdleMs == TIdMappedPortTCP::DefaultHalfClosedIdleMs);

// The folder part of a log file's name, up to and including its last delimiter.
std::string FolderOf(const std::string& AFileName) {
    const std::size_t slash = AFileName.find_last_of(platform::PathDelimiter());
    return slash == std::string::npos ? std::string() : AFileName.substr(0, slash + 1);
}

// How a reflector's log file is kept, for its writer.
const TLogWriter::TRules& LogRules() {
    static const TLogWriter::TRules rules{
        [](const std::string& AFileName) {
            const std::string folder = FolderOf(AFileName);
            if (!CheckDirectory(folder, true))
                throw EReflectorException("Failed to create log file \"" + folder + "\"");
        },
        [](const std::string& AFileName) { return TReflector::NeedsRotation(AFileName); },
        TReflector::LogRotationSize,
        [](const std::string& AFileName) { TReflector::RotateLogFiles(AFileName, TReflector::LogPredecessors); },
    };
    return rules;
}

// The client of a connection as its log lines name it: "address: port".
// What a connection's line says: AWhat, then the client's address and port,
// "Connect: 10.0.0.1: 5000". Built in ABuffer, without a string of its own.
// AClean: the text needs no cleaning, which holds for every address but one
// with a scope, whose interface name is the system's to choose.
std::string_view PeerText(std::string_view AWhat, TIdContext& AContext, char (&ABuffer)[128], bool& AClean) {
    const TIdSocketHandle& binding = AContext.Binding();
    // An address is an IPv4 or IPv6 address's text (with its scope), far
    // shorter than the buffer.
    const std::string_view ip(binding.PeerIP().data(),
                              std::min(binding.PeerIP().size(), sizeof ABuffer - AWhat.size() - 8));
    char* out = ABuffer;
    char* const end = ABuffer + sizeof ABuffer;
    out = std::copy(AWhat.begin(), AWhat.end(), out);
    out = std::copy(ip.begin(), ip.end(), out);
    *out++ = ':';
    *out++ = ' ';
    out = std::to_chars(out, end, binding.PeerPort()).ptr;
    AClean = ip.find('%') == std::string_view::npos;
    return std::string_view(ABuffer, static_cast<std::size_t>(out - ABuffer));
}

} // namespace

std::string TErrorLineLimiter::WithCount(const std::string& AMessage, int AHeldBack) {
    return AHeldBack > 0 ? AMessage + " (" + std::to_string(AHeldBack) + " more not logged)" : AMessage;
}

bool TErrorLineLimiter::Admit(const std::string& AMessage, TClock::time_point ANow, std::string& ALine) {
    std::lock_guard lock(FLock);
    if (FWritten && ANow - FLastLine < FInterval) {
        ++FHeldBack;
        FLastHeld = AMessage;
        return false;
    }
    ALine = WithCount(AMessage, FHeldBack);
    FWritten = true;
    FLastLine = ANow;
    FHeldBack = 0;
    FLastHeld.clear();
    return true;
}

bool TErrorLineLimiter::Flush(std::string& ALine) {
    std::lock_guard lock(FLock);
    if (FHeldBack == 0)
        return false;
    // The line stands for the last one held back; the count is of the others.
    ALine = WithCount(FLastHeld, FHeldBack - 1);
    FHeldBack = 0;
    FLastHeld.clear();
    return true;
}

TReflector::TReflector() = default;

TReflector::~TReflector() {
    Stop();
}

bool TReflector::Start(const TReflectorSettings& AReflectorSettings) {
    bool result = false;
    FStartError.clear();
    std::string failedBinding; // "address:port" of the binding that could not be bound
    FName = AReflectorSettings.ReflectorName();
    FType = AReflectorSettings.ReflectorType();
    FStarted = std::chrono::system_clock::now();
    FBindings.clear();
    if (AReflectorSettings.Bindings().empty())
        FBindings.push_back({"0.0.0.0", AReflectorSettings.MappedPort() & 0xFFFF, false, {}});
    for (const auto& binding : AReflectorSettings.Bindings())
        FBindings.push_back({binding->IP(), binding->Port() & 0xFFFF, false, {}});
    try {
        const std::string& name = AReflectorSettings.ReflectorName();
        FLogFile = GetLogFolder() + SafeFileName(name + ".log");
        FLogWriter = TLogWriter::ForFile(FLogFile, LogRules());
        WriteLog("Starting " + name, "LOG");
        // Read once here, so each client costs a few compares. A list that
        // cannot be read keeps the reflector from starting: running without
        // it would serve every client it was meant to keep out.
        std::shared_ptr<TIdAllowedClients> allowed;
        if (const std::string refusal =
                TReflectorSettings::AllowedClientsError(name, AReflectorSettings.AllowedClients());
            !refusal.empty())
            throw EReflectorException(refusal);
        if (!IsBlank(AReflectorSettings.AllowedClients())) {
            allowed = std::make_shared<TIdAllowedClients>();
            std::string ignored;
            allowed->Parse(AReflectorSettings.AllowedClients(), ignored);
        }
        if (const std::string refusal =
                TReflectorSettings::MaxConnectionsError(name, AReflectorSettings.MaxConnections());
            !refusal.empty() && AReflectorSettings.ReflectorType() == refTCP)
            throw EReflectorException(refusal);
        FRefusals =
            std::make_unique<TErrorLineLimiter>(std::chrono::milliseconds(FLimits.ErrorLineIntervalMs));
        switch (AReflectorSettings.ReflectorType()) {
        case refTCP:
            FIdMappedPortTCP = std::make_unique<TIdMappedPortTCP>();
            // The process's event loops serve every connection: a thread per
            // connection cost three times a peer's processor time and 18 KB
            // per idle connection.
            FIdMappedPortTCP->SetEventDriven(true);
            FIdMappedPortTCP->SetOnConnect([this](TIdContext& AContext) { MappedPortConnect(AContext); });
            FIdMappedPortTCP->SetOnDisconnect(
                [this](TIdContext& AContext) { MappedPortDisconnect(AContext); });
            FIdMappedPortTCP->SetListenQueue(ListenQueueLength);
            FConnectErrors =
                std::make_unique<TErrorLineLimiter>(std::chrono::milliseconds(FLimits.ErrorLineIntervalMs));
            FIdMappedPortTCP->SetMaxConnections(AReflectorSettings.MaxConnections());
            FIdMappedPortTCP->SetAllowedClients(allowed);
            FIdMappedPortTCP->SetOnOutboundConnectError(
                [this](TIdContext& AContext, const std::exception& AException) {
                    MappedPortConnectError(AContext, AException);
                });
            FIdMappedPortTCP->SetOnListenException(
                [this](TIdListenerThread& AThread, const std::exception& AException) {
                    MappedPortListenError(AThread, AException);
                });
            FIdMappedPortTCP->SetConnectTimeout(FLimits.ConnectTimeoutMs);
            FIdMappedPortTCP->SetMaxPendingConnects(FLimits.MaxPendingConnects);
            FIdMappedPortTCP->SetHalfClosedIdleTimeout(FLimits.HalfClosedIdleMs);
            FillBindings(*FIdMappedPortTCP, AReflectorSettings);
            FIdMappedPortTCP->SetActive(true);
            result = FIdMappedPortTCP->Active();
            break;
        case refUDP:
            FIdMappedPortUDP = std::make_unique<TIdMappedPortUDP>();
            // Exchanges run concurrently on the receiving threads: one
            // unanswered datagram must not hold up the others, nor wait on
            // this program's main thread.
            FIdMappedPortUDP->SetThreadedEvent(true);
            if (AReflectorSettings.UDPSessions()) {
                const std::string refusal =
                    TReflectorSettings::UDPIdleTimeoutError(AReflectorSettings.UDPIdleTimeout());
                if (!refusal.empty())
                    throw EReflectorException(refusal);
                FIdMappedPortUDP->SetSessions(true);
                FIdMappedPortUDP->SetSessionIdleTimeoutMs(AReflectorSettings.UDPIdleTimeout() * 1000);
            }
            FIdMappedPortUDP->SetAllowedClients(allowed);
            FIdMappedPortUDP->SetOnClientRefused([this](TIdMappedPortUDP&, const TIdSocketHandle& ABinding) {
                MappedPortUDPRefused(ABinding.PeerIP());
            });
            FIdMappedPortUDP->SetOnDrop(
                [this](TIdMappedPortUDP& AMapper, std::uint64_t ADropped, bool AOutOfSockets) {
                    MappedPortUDPDrop(AMapper, ADropped, AOutOfSockets);
                });
            // Every datagram the mapper loses (a mapped host that cannot be
            // resolved or reached, a datagram too long, a full receive
            // buffer) would otherwise leave no trace at all.
            FDatagramLosses =
                std::make_unique<TErrorLineLimiter>(std::chrono::milliseconds(FLimits.ErrorLineIntervalMs));
            FIdMappedPortUDP->SetOnUDPException(
                [this](TIdUDPListenerThread&, TIdSocketHandle&, const std::string& AMessage, const std::string&) {
                    MappedPortUDPLoss(AMessage);
                });
            FillBindings(*FIdMappedPortUDP, AReflectorSettings);
            FIdMappedPortUDP->SetActive(true);
            result = FIdMappedPortUDP->Active();
            break;
        default:
            FStartError = "Type " + std::to_string(static_cast<int>(AReflectorSettings.ReflectorType())) +
                          " is neither TCP (0) nor UDP (1)";
            break;
        }
    } catch (const EIdCouldNotBindSocket& e) {
        // Which binding, and the system's reason, which may well not be the
        // "already in use" of the message.
        FStartError = e.Binding().empty() ? std::string(e.what())
                                          : "Could not bind socket " + e.Binding() + ": " + e.Reason();
        failedBinding = e.Binding();
        LogError(FStartError);
        result = false;
    } catch (const std::exception& e) {
        FStartError = e.what();
        LogError(FStartError);
        result = false;
    }
    if (!result && FStartError.empty())
        FStartError = "The port mapper did not become active";
    // A port of 0 is the one the system chose.
    if (result && FIdMappedPortTCP)
        for (std::size_t i = 0; i < FBindings.size() && i < FIdMappedPortTCP->Bindings().Count(); ++i)
            FBindings[i].Port = FIdMappedPortTCP->Bindings()[i].Port();
    if (result && FIdMappedPortUDP)
        for (std::size_t i = 0; i < FBindings.size() && i < FIdMappedPortUDP->Bindings().Count(); ++i)
            FBindings[i].Port = FIdMappedPortUDP->Bindings()[i].Port();
    // The binding that failed is named where it is known; the others were
    // given up with it.
    const bool named = std::any_of(FBindings.begin(), FBindings.end(), [&](const TReflectorBindingStatus& ABinding) {
        return AddressAndPort(ABinding.Address, static_cast<std::uint16_t>(ABinding.Port)) == failedBinding;
    });
    for (TReflectorBindingStatus& binding : FBindings) {
        binding.Listening = result;
        if (!result)
            binding.Error = !named || AddressAndPort(binding.Address, static_cast<std::uint16_t>(binding.Port)) ==
                                          failedBinding
                                ? FStartError
                                : "Not bound: another binding of the reflector failed";
    }
    // Whoever started the reflector finds its start, or why it failed, in the file.
    if (FLogWriter)
        FLogWriter->Drain();
    return result;
}

void TReflector::Stop() {
    try {
        if (FIdMappedPortTCP) {
            FIdMappedPortTCP->SetActive(false);
            FIdMappedPortTCP.reset();
            FlushLimitedErrors();
        }
        if (FIdMappedPortUDP) {
            FIdMappedPortUDP->SetActive(false);
            FIdMappedPortUDP.reset();
            FlushLimitedErrors();
        }
    } catch (const std::exception& e) {
        LogError(e.what());
    }
    // The last disconnect lines are in the file before the stop returns.
    if (FLogWriter)
        FLogWriter->Drain();
}

void TReflector::MappedPortConnect(TIdContext& AContext) {
    char buffer[128];
    bool clean;
    const std::string_view text = PeerText("Connect: ", AContext, buffer, clean);
    WriteLog(text, "LOG", clean);
}

void TReflector::MappedPortDisconnect(TIdContext& AContext) {
    char buffer[128];
    bool clean;
    const std::string_view text = PeerText("Disconnect: ", AContext, buffer, clean);
    WriteLog(text, "LOG", clean);
}

void TReflector::MappedPortConnectError(TIdContext&, const std::exception& AException) {
    FConnectFailures.fetch_add(1, std::memory_order_relaxed);
    LogLimitedError(*FConnectErrors, "Connect to " +
                                         AddressAndPort(FIdMappedPortTCP->MappedHost(),
                                                        FIdMappedPortTCP->MappedPort()) +
                                         " failed: " + AException.what());
}

void TReflector::MappedPortListenError(TIdListenerThread&, const std::exception& AException) {
    const bool refused = dynamic_cast<const EIdClientRefused*>(&AException) != nullptr;
    if (refused)
        FRefused.fetch_add(1, std::memory_order_relaxed);
    if (dynamic_cast<const EIdClientNotAllowed*>(&AException))
        FNotAllowed.fetch_add(1, std::memory_order_relaxed);
    LogLimitedError(*FRefusals, (refused ? "Client refused: " : "Accepting a client failed: ") +
                                    std::string(AException.what()));
}

void TReflector::MappedPortUDPRefused(const std::string& AClient) {
    LogLimitedError(*FRefusals, "Client refused: " + AClient + " is not allowed");
}

void TReflector::MappedPortUDPLoss(const std::string& AMessage) {
    LogLimitedError(*FDatagramLosses, AMessage);
}

void TReflector::MappedPortUDPDrop(TIdMappedPortUDP& AMapper, std::uint64_t ADropped, bool AOutOfSockets) {
    if (AOutOfSockets) {
        const long limit = platform::DescriptorLimit();
        LogError("UDP overload: " + std::to_string(ADropped) +
                 " datagram(s) dropped: the process has no socket left" +
                 (limit > 0 ? " (its limit is " + std::to_string(limit) + " descriptors)" : std::string()));
        return;
    }
    if (AMapper.Sessions()) {
        LogError("UDP overload: " + std::to_string(ADropped) + " datagram(s) of new clients dropped at the limit of " +
                 std::to_string(AMapper.MaxSessions()) + " sessions");
        return;
    }
    LogError("UDP overload: " + std::to_string(ADropped) + " datagram(s) dropped at the limit of " +
             std::to_string(AMapper.MaxExchanges()) + " exchanges in flight");
}

void TReflector::LogLimitedError(TErrorLineLimiter& ALimiter, const std::string& AMessage) {
    // A line held back is still the last error.
    NoteError(AMessage);
    std::string line;
    if (ALimiter.Admit(AMessage, TErrorLineLimiter::TClock::now(), line))
        LogError(line);
}

void TReflector::FlushLimitedErrors() {
    for (TErrorLineLimiter* limiter : {FConnectErrors.get(), FRefusals.get(), FDatagramLosses.get()}) {
        std::string line;
        if (limiter && limiter->Flush(line))
            LogError(line);
    }
}

void TReflector::LogError(const std::string& AMessage) {
    NoteError(AMessage);
    WriteLog(AMessage, "ERROR");
}

void TReflector::NoteError(const std::string& AMessage) {
    try {
        const std::lock_guard lock(FErrorLock);
        FLastError = AMessage;
        FLastErrorTime = std::chrono::system_clock::now();
    } catch (...) {
        // Without memory for the text the status keeps the previous one.
    }
}

TReflectorStatus TReflector::Status() const {
    TReflectorStatus status;
    status.Name = FName;
    status.Type = FType;
    status.Error = FStartError;
    status.Started = FStarted;
    status.Bindings = FBindings;
    status.Refused = FRefused.load(std::memory_order_relaxed);
    status.ConnectFailures = FConnectFailures.load(std::memory_order_relaxed);
    status.NotAllowed = FNotAllowed.load(std::memory_order_relaxed);
    if (TIdMappedPortTCP* tcp = FIdMappedPortTCP.get()) {
        status.Running = tcp->Active();
        status.Active = tcp->ConnectionCount();
        status.Total = tcp->Traffic().Total(ctConnections);
        status.BytesIn = tcp->Traffic().Total(ctBytesIn);
        status.BytesOut = tcp->Traffic().Total(ctBytesOut);
    } else if (const TIdMappedPortUDP* udp = FIdMappedPortUDP.get()) {
        status.Running = udp->Active();
        status.Datagrams = udp->Traffic().Total(ctDatagrams);
        status.Answers = udp->Traffic().Total(ctAnswers);
        status.Unanswered = udp->Traffic().Total(ctUnanswered);
        status.Dropped = udp->DroppedDatagrams();
        status.Sessions = udp->Sessions();
        status.NotAllowed = udp->NotAllowedDatagrams();
        status.SessionsOpen = static_cast<std::uint64_t>(udp->SessionsOpen());
        status.SessionsTotal = udp->SessionsTotal();
        status.BytesIn = udp->Traffic().Total(ctBytesIn);
        status.BytesOut = udp->Traffic().Total(ctBytesOut);
    }
    if (!status.Running && status.Error.empty() && (FIdMappedPortTCP || FIdMappedPortUDP))
        status.Error = "Not listening";
    const std::lock_guard lock(FErrorLock);
    status.LastError = FLastError;
    status.LastErrorTime = FLastErrorTime;
    return status;
}

void TReflector::WriteLog(std::string_view AMessage, std::string_view AKind, bool AClean) {
    // A connection's line is made in this buffer, without a string of its
    // own; a longer line, or one to be cleaned, gets one.
    char buffer[256];
    std::string heldLine;
    std::string_view line;
    try {
        const std::string_view timestamp = Timestamp();
        const std::size_t size = timestamp.size() + AKind.size() + AMessage.size() + 2;
        char* out = buffer;
        if (size > sizeof buffer) {
            heldLine.resize(size);
            out = heldLine.data();
        }
        line = std::string_view(out, size);
        out = std::copy(timestamp.begin(), timestamp.end(), out);
        *out++ = '|';
        out = std::copy(AKind.begin(), AKind.end(), out);
        *out++ = '|';
        std::copy(AMessage.begin(), AMessage.end(), out);
        if (!AClean && NeedsCleaning(line, timestamp.size())) {
            heldLine = CleanWhitespace(line, true, true);
            line = heldLine;
        }
        if (!FLogWriter)
            throw EReflectorException("Failed to create log file \"" + FolderOf(FLogFile) + "\"");
        // The folder check, the rotation, the append and the report of a
        // failure follow on the writer's thread.
        FLogWriter->Add(line);
    } catch (const std::exception& e) {
        platform::OutputDebugText(std::string(e.what()) + ", LogFile: " + FLogFile + ", Message:" + std::string(line));
    } catch (...) {
        platform::OutputDebugText("Unknown failure, LogFile: " + FLogFile + ", Message:" + std::string(line));
    }
}

std::string TReflector::GetLogFolder() {
    const std::string folder = TReflectors::GetDataFolder() + "log" + platform::PathDelimiter();
    CheckDirectory(folder, true);
    return folder;
}

bool TReflector::NeedsRotation(const std::string& AFileName) {
    return GetFileLength(AFileName) >= LogRotationSize;
}

void TReflector::RotateLogFiles(const std::string& AFileName, int ACount) {
    try {
        for (int i = ACount; i >= 1; --i) {
            const std::string name = AFileName + "." + std::to_string(i);
            if (!FileExists(name))
                continue;
            if (i < ACount) {
                RenameIfFree(name, AFileName + "." + std::to_string(i + 1));
            } else {
                std::error_code error;
                fs::remove(platform::PathFromUtf8(name), error);
            }
        }
        if (FileExists(AFileName))
            RenameIfFree(AFileName, AFileName + ".1");
    } catch (...) {
        // A rotation that cannot finish leaves the live file to grow; the
        // next line tries again.
    }
}

void TReflector::Retarget(const std::string& AHost, std::int32_t APort) {
    const auto port = static_cast<std::uint16_t>(APort);
    if (FIdMappedPortTCP)
        FIdMappedPortTCP->SetMappedTarget(AHost, port);
    if (FIdMappedPortUDP)
        FIdMappedPortUDP->SetMappedTarget(AHost, port);
    WriteLog("Mapped host changed to " + AHost + ":" + std::to_string(port), "LOG");
    if (FLogWriter)
        FLogWriter->Drain();
}
