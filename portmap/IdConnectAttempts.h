#pragma once
// The outbound connect to a mapped host with several addresses (a name with
// both A and AAAA records, say): each address is tried in the order the
// resolver gave, each within the connect bound of its own, until one
// answers. When none does, the connect fails with the failure of the last
// one tried, which is the one the log names.
//
// Both ways of serving a connection keep one of these per connect: the
// thread of a connection walks it in a loop (TIdTCPClient::Connect), an
// event loop one completion at a time (TIdTCPRelay).

#include "portmap/IdGlobal.h"

#include <cstddef>
#include <cstdint>
#include <exception>

class TIdConnectAttempts {
public:
    // Starts over with AAddresses (in the order to try), all at APort.
    void Start(TIdAddresses AAddresses, std::uint16_t APort);
    // Starts over with one address, kept without a list of its own.
    void Start(const platform::TSocketAddress& AAddress, std::uint16_t APort);
    // The next address to try, with its port; false when every one was tried.
    bool Next(platform::TSocketAddress& AAddress);
    // Whether an address is left after the one being tried.
    bool More() const { return FNext < Count(); }
    // Which attempt is under way (1 for the first): a completion of an
    // earlier attempt compares it and knows it came too late.
    std::size_t Attempt() const { return FNext; }
    // The attempt under way failed with AFailure.
    void Failed(std::exception_ptr AFailure) { FLastFailure = std::move(AFailure); }
    // The failure of the last attempt; when nothing was tried at all (no
    // address), a failure saying so.
    std::exception_ptr LastFailure() const;

private:
    std::size_t Count() const { return FOnly ? 1 : FAddresses.size(); }

    TIdAddresses FAddresses;
    bool FOnly = false; // the one address is FOnlyAddress, FAddresses is empty
    platform::TSocketAddress FOnlyAddress;
    std::uint16_t FPort = 0;
    std::size_t FNext = 0;
    std::exception_ptr FLastFailure;
};

// Opens a non-blocking TCP socket of AAddress's family; raises EIdSocketError.
platform::TSocket OpenSocketFor(const platform::TSocketAddress& AAddress);
