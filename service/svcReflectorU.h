#pragma once
// The reflector service: starting it loads the settings file and starts every
// enabled reflector; stopping it stops them all.

#include "engine/ReflectorsU.h"
#include "service/ControlChannel.h"
#include "service/ServiceFramework.h"

#include <memory>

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

private:
    void OpenControlChannel();

    std::unique_ptr<TReflectors> FReflectors;
    // Open while the reflectors run; it reads them only between their start
    // and their stop.
    std::unique_ptr<TControlChannel> FControlChannel;
};

// The program's one service object, set by the program entry.
extern TTarnwickService* TarnwickService;
