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
#include <memory>
#include <mutex>
#include <thread>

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
    void ServiceParamChange(TService& ASender);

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
