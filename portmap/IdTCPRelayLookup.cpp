// Finding the mapped host's address for a relay's outbound connect: the one
// place a relay looks a name up.
#include "portmap/IdResolver.h"
#include "portmap/IdTCPRelay.h"

#include <cstring>

// Connects to AHost's address: at once when AHost needs no lookup, else once
// the lookup has answered, unless the connection stopped connecting by then.
// Raises what the connect raises when it starts at once.
void TIdTCPRelay::Resolve(const std::string& AHost) {
    if (ResolvesWithoutLookup(AHost)) {
        ConnectToIPv4(ResolveIPv4Host(AHost));
        return;
    }
    // Off the loop, shared with every client waiting for the same name; not
    // looked up at all once this client has gone.
    auto wanted = [self = shared_from_this()] { return !self->FEnded.load(std::memory_order_relaxed); };
    TIdResolver::Shared().Resolve(
        AHost, std::move(wanted), [self = shared_from_this()](std::uint32_t address, std::exception_ptr failure) {
            self->FLoop.Post([self, address, failure] {
                if (self->FState != stConnecting)
                    return;
                if (failure) {
                    self->ConnectFailed(failure, true);
                    return;
                }
                try {
                    self->ConnectToIPv4(address);
                } catch (...) {
                    self->ConnectFailed(std::current_exception(), true);
                }
            });
        });
}

// AAddress in network order, at the mapped port.
void TIdTCPRelay::ConnectToIPv4(std::uint32_t AAddress) {
    sockaddr_storage storage{};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FContext.OutboundClient()->Port());
    std::memcpy(&address.sin_addr, &AAddress, sizeof AAddress);
    std::memcpy(&storage, &address, sizeof address);
    ConnectTo(storage, sizeof address);
}
