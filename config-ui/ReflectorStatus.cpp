/*
 * Turns a status answer into table rows, or a message saying why there are none. The in-process
 * path and the service path both end in FromAnswer, so both views parse the same text form and
 * differ in the message for an empty list.
 */
#include "config-ui/ReflectorStatusU.h"

#include "service/ControlChannel.h"
#include "service/ServiceStatus.h"

namespace {

TStatusView FromAnswer(const std::string& AAnswer, const char* ANone) {
    TStatusView view;
    try {
        // If StatusRows throws, Rows stays empty and the message stands alone.
        view.Rows = StatusRows(AAnswer);
        view.Rows.erase(view.Rows.begin()); // the command line's heads
    } catch (const std::exception&) {
        view.Message = "The service's answer is not a status: " + AAnswer;
        return view;
    }
    if (view.Rows.empty())
        view.Message = ANone;
    return view;
}

} // namespace

TStatusView TStatusView::OfReflectors(const TReflectors& AReflectors) {
    return FromAnswer(StatusAnswer(AReflectors.Status()), "No reflector is running");
}

TStatusView TStatusView::OfService(const std::string& AChannelPath) {
    std::string answer;
    switch (TControlChannel::Ask(AChannelPath, R"({"request":"status"})", answer, AskTimeoutMs)) {
    case TControlChannel::arNotRunning: {
        TStatusView view;
        view.Message = "Tarnwick service is not running";
        return view;
    }
    case TControlChannel::arFailed: {
        TStatusView view;
        // On failure, Ask's answer text serves as the message.
        view.Message = answer;
        return view;
    }
    default:
        return FromAnswer(answer, "The service runs no reflector");
    }
}
