// Reflector states the control channel's tests answer with, on either system.
#pragma once

#include "service/ServiceStatus.h"

#include <chrono>

// A running TCP reflector with traffic and a last error.
inline TReflectorStatus SampleStatus() {
    TReflectorStatus web;
    web.Name = "Web";
    web.Running = true;
    web.Started = std::chrono::system_clock::now();
    web.Bindings = {{"127.0.0.1", 8080, true, ""}};
    web.Active = 2;
    web.Total = 17;
    web.Refused = 5;
    web.NotAllowed = 4;
    web.ConnectFailures = 3;
    web.BytesIn = 1536;
    web.BytesOut = 5 * 1048576;
    web.LastError = "Connect to 10.0.0.1:80 failed: Socket Error # 111\r\nConnection refused";
    web.LastErrorTime = web.Started;
    return web;
}

// A UDP reflector that could not bind.
inline TReflectorStatus FailedStatus() {
    TReflectorStatus dns;
    dns.Name = "Dns";
    dns.Type = refUDP;
    dns.Error = "Could not bind socket. Address and port are already in use.";
    dns.Bindings = {{"0.0.0.0", 53, false, dns.Error}};
    return dns;
}
