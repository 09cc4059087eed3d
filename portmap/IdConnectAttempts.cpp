/*
 * Steps through the addresses of one connect and remembers the latest failure. A caller calls
 * Start, then Next for each try, reporting with Failed, and takes LastFailure once Next returns
 * false.
 */
#include "portmap/IdConnectAttempts.h"

#include <utility>

void TIdConnectAttempts::Start(TIdAddresses AAddresses, std::uint16_t APort) {
    FAddresses = std::move(AAddresses);
    FOnly = false;
    FPort = APort;
    FNext = 0;
    // Otherwise LastFailure could report an error from an earlier connect.
    FLastFailure = nullptr;
}

void TIdConnectAttempts::Start(const platform::TSocketAddress& AAddress, std::uint16_t APort) {
    FAddresses.clear();
    FOnly = true;
    FOnlyAddress = AAddress;
    FPort = APort;
    FNext = 0;
    FLastFailure = nullptr;
}

bool TIdConnectAttempts::Next(platform::TSocketAddress& AAddress) {
    if (FNext >= Count())
        return false;
    AAddress = FOnly ? FOnlyAddress : FAddresses[FNext];
    // Counted up as the address is handed out, so FNext is the number of the attempt under way.
    ++FNext;
    // Replaces whatever port the stored address carried.
    AAddress.Port = FPort;
    return true;
}

std::exception_ptr TIdConnectAttempts::LastFailure() const {
    if (FLastFailure)
        return FLastFailure;
    return std::make_exception_ptr(EIdException("The mapped host has no address"));
}

platform::TSocket OpenSocketFor(const platform::TSocketAddress& AAddress) {
    int error = 0;
    const platform::TSocket socket = platform::OpenSocket(false, error, AAddress.IPv6);
    if (socket == platform::InvalidSocket)
        throw EIdSocketError(error);
    return socket;
}
