#pragma once
// What the two status views show: the running reflectors of the desktop host
// window, refreshed every second while they run, and the running service's
// reflectors in the configuration window's Status tab, asked through the
// service's control channel. Toolkit-free; a front end shows the rows in a
// report list, or the message instead when there is one.

#include "engine/ReflectorsU.h"

#include <string>
#include <vector>

struct TStatusView {
    static constexpr const char* Caption = "Reflector Status";
    static constexpr const char* Columns[12] = {
        "Name",    "Type",        "State",           "Bindings", "Active",    "Total",
        "Refused", "Not allowed", "Failed connects", "Bytes in", "Bytes out", "Last error"};
    // The front ends ask again at this interval while the view is shown.
    static constexpr int RefreshInterval = 1000;
    // How long the configuration window waits for the service's answer: the
    // service answers at once, and the window must not hang on one that does not.
    static constexpr int AskTimeoutMs = 1000;

    std::vector<std::vector<std::string>> Rows;
    // Instead of the rows: why there are none.
    std::string Message;

    // The desktop host's own reflectors.
    static TStatusView OfReflectors(const TReflectors& AReflectors);
    // The service's, through its control channel at AChannelPath.
    static TStatusView OfService(const std::string& AChannelPath);
};
