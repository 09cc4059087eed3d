#pragma once
// Where a port mapper sends what it receives: the mapped host and port, taken
// together at the moment a connection or a datagram needs them. The pair can
// be replaced while the mapper runs (a settings reload that changes only the
// destination): what is already relayed keeps the destination it was given,
// and every later client or datagram gets the new one, never the host of one
// pair with the port of the other.

#include "portmap/IdGlobal.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct TIdMappedTarget {
    std::string Host;
    std::uint16_t Port = 0;
    // Host's one address, when Host is an address (or "localhost"): read once
    // here, not again for every connection (LiteralAddress).
    bool HasAddress = false;
    platform::TSocketAddress Address;
};

// One published pair. Readers take the current pair and keep it as long as
// they need it; a writer publishes a new pair and never changes one that was
// published. The lock is held only to copy the pointer, once per connection
// or datagram, far below the cost of the socket calls beside it.
class TIdMappedTargetCell {
public:
    TIdMappedTargetCell() : FTarget(std::make_shared<const TIdMappedTarget>()) {}

    std::shared_ptr<const TIdMappedTarget> Load() const {
        std::lock_guard lock(FLock);
        return FTarget;
    }
    void Store(std::string AHost, std::uint16_t APort) {
        TIdMappedTarget made;
        made.Host = std::move(AHost);
        made.Port = APort;
        made.HasAddress = LiteralAddress(made.Host, made.Address);
        auto target = std::make_shared<const TIdMappedTarget>(std::move(made));
        std::lock_guard lock(FLock);
        FTarget = std::move(target);
    }

private:
    mutable std::mutex FLock;
    std::shared_ptr<const TIdMappedTarget> FTarget;
};
