#pragma once
// The reflector service: starting it loads the settings file and starts every
// enabled reflector; stopping it stops them all. A settings file that cannot
// be read or loaded ends the service with ConfigurationError.

#include "engine/ReflectorsU.h"
#include "service/ControlChannel.h"
#include "service/MetricsServer.h"
#include "service/ServiceFramework.h"
#include "service/ServiceStatus.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The service-specific exit code of a broken or unreadable settings file:
// EX_CONFIG of sysexits.h, which the systemd unit keeps from restarting.
inline constexpr int ConfigurationError = 78;

class TTarnwickService : public TService {
public:
    TTarnwickService();
    ~TTarnwickService() override;

    TServiceController GetServiceController() override;
    TReflectors* Reflectors() const { return FReflectors.get(); }

    void ServiceCreate(TService& ASender);
    void ServiceDestroy(TService& ASender);
    void ServiceStart(TService& ASender, bool& AStarted);
    void ServiceStop(TService& ASender, bool& AStopped);
    // Reads the settings file again and brings the reflectors in line with
    // it (TReflectors::Reload): what happened to each, or why nothing changed,
    // goes to the event log and to the control channel clients that asked.
    void ServiceParamChange(TService& ASender);
    // On the control channel's thread: queues a reload for the service thread
    // and waits for its answer.
    std::string ReloadRequest();
    // The reflectors' status, never read while a reload changes them.
    std::vector<TReflectorStatus> ReflectorsStatus();

private:
    // Loads the settings file; any failure becomes ConfigurationError, with
    // the file's name in the message.
    void LoadSettingsOrFail();
    void OpenControlChannel();
    // Keeps the service's status line current while the reflectors run.
    void StartStatusLine();
    void StopStatusLine();
    // Serves the metrics when the environment asks for them.
    void OpenMetrics();

    std::unique_ptr<TReflectors> FReflectors;
    // Held while a reload changes the running reflectors, and while the
    // control channel reads their status.
    std::mutex FReflectorsLock;
    // The control channel clients waiting for a reload, and whether the
    // service stops (then none is taken).
    std::mutex FReloadLock;
    std::vector<std::shared_ptr<std::promise<std::string>>> FReloadWaiters;
    bool FStopping = false;
    // Open while the reflectors run; it reads them only between their start
    // and their stop.
    std::unique_ptr<TControlChannel> FControlChannel;
    // What the control channel answers, by request name.
    TControlRequests FControlRequests;
    std::unique_ptr<TMetricsServer> FMetrics;
    std::thread FStatusLineThread;
    std::mutex FStatusLineLock;
    std::condition_variable FStatusLineWake;
    bool FStatusLineStop = false;
};

// The program's one service object, set by the program entry.
extern TTarnwickService* TarnwickService;
