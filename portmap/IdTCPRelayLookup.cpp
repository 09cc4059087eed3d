// Finding the mapped host's address for a relay's outbound connect: the one
// place a relay looks a name up.
#include "portmap/IdTCPRelay.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace {

// The system resolver may block for seconds: names are looked up here, off
// the loops. Never destroyed, like the loops, since a lookup may still run
// while the process exits.
asio::thread_pool& ResolverPool() {
    static asio::thread_pool* pool = new asio::thread_pool(2);
    return *pool;
}

} // namespace

// Connects to AHost's address: at once when AHost needs no lookup, else once
// the lookup has answered, unless the connection stopped connecting by then.
// Raises what the connect raises when it starts at once.
void TIdTCPRelay::Resolve(const std::string& AHost) {
    if (ResolvesWithoutLookup(AHost)) {
        ConnectTo(ResolveIPv4Host(AHost));
        return;
    }
    asio::post(ResolverPool(), [self = shared_from_this(), host = AHost] {
        std::uint32_t address = 0;
        std::exception_ptr failure;
        try {
            address = ResolveIPv4Host(host);
        } catch (...) {
            failure = std::current_exception();
        }
        asio::post(self->FLoop, [self, address, failure] {
            if (self->FState != stConnecting)
                return;
            if (failure) {
                self->ConnectFailed(failure, true);
                return;
            }
            try {
                self->ConnectTo(address);
            } catch (...) {
                self->ConnectFailed(std::current_exception(), true);
            }
        });
    });
}
