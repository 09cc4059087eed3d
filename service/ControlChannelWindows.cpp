// The control channel on Windows is not there yet: the service runs without
// it, and a client is told so.
#include "service/ControlChannel.h"

#include <stdexcept>

struct TControlChannel::TImpl {};

TControlChannel::TControlChannel(std::string, THandler) : FImpl(std::make_unique<TImpl>()) {}

TControlChannel::~TControlChannel() = default;

void TControlChannel::Start() {
    throw std::runtime_error("The control channel is not available on this system");
}

void TControlChannel::Stop() {}

TControlChannel::TAskResult TControlChannel::Ask(const std::string&, const std::string&, std::string& AAnswer, int) {
    AAnswer = "The control channel is not available on this system";
    return arFailed;
}
