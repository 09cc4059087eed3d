// Finding the mapped host's address for a relay's outbound connect: the one
// place a relay looks a name up.
#include "portmap/IdResolver.h"
#include "portmap/IdTCPRelay.h"

// Connects to AHost's addresses: at once when AHost needs no lookup, else once
// the lookup has answered, unless the connection stopped connecting by then.
// Raises what the connect raises when it starts at once.
void TIdTCPRelay::Resolve(const std::string& AHost, const TIdMappedTarget& ATarget) {
    if (ATarget.HasAddress && AHost == ATarget.Host) {
        ConnectTo(ATarget.Address);
        return;
    }
    if (ResolvesWithoutLookup(AHost)) {
        ConnectTo(ResolveHost(AHost));
        return;
    }
    // Off the loop, shared with every client waiting for the same name; not
    // looked up at all once this client has gone.
    auto wanted = [self = shared_from_this()] { return !self->FEnded.load(std::memory_order_relaxed); };
    TIdResolver::Shared().Resolve(
        AHost, std::move(wanted),
        [self = shared_from_this()](const TIdAddresses& addresses, std::exception_ptr failure) {
            self->FLoop.Post([self, addresses, failure] {
                if (self->FState != stConnecting)
                    return;
                if (failure) {
                    self->ConnectFailed(failure, true);
                    return;
                }
                try {
                    self->ConnectTo(addresses);
                } catch (...) {
                    self->ConnectFailed(std::current_exception(), true);
                }
            });
        });
}
