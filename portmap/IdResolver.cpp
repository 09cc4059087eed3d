/*
 * Answers requests for a host's addresses from one table keyed by name, where the first to ask for
 * an unknown or expired name makes the lookup and later ones queue behind it. Join picks the case
 * under FLock; LookUp asks the system with the lock released, stores the answer and calls the
 * waiters it took out of the entry. Resolve posts that lookup to the pool, while ResolveNow runs
 * it on its own thread.
 */
#include "portmap/IdResolver.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <utility>

namespace {

// The system resolver may block for seconds: names are looked up here, off
// the event loops. Never destroyed, like the loops, since a lookup may still
// run while the process exits.
asio::thread_pool& LookupPool() {
    static asio::thread_pool* pool = new asio::thread_pool(TIdResolver::LookupThreads);
    return *pool;
}

// Above this many names, answers that have run out are dropped.
constexpr std::size_t PruneAbove = 64;

// The addresses of AHost, or the failure of finding them, as a waiter is told.
void AskSystem(const std::string& AHost, TIdAddresses& AAddresses, std::exception_ptr& AFailure) {
    try {
        AAddresses = ResolveHost(AHost);
    } catch (...) {
        AFailure = std::current_exception();
    }
}

} // namespace

TIdResolver& TIdResolver::Shared() {
    // Never destroyed: lookup threads may still answer while the process exits.
    static TIdResolver* resolver = new TIdResolver();
    return *resolver;
}

TIdResolver::TJoin TIdResolver::Join(const std::string& AHost, TWaiter&& AWaiter, TIdAddresses& AAddresses,
                                     std::exception_ptr& AFailure) {
    const auto now = TClock::now();
    std::lock_guard lock(FLock);
    // Pruning comes before the entry is looked up, as an erase could free the entry the reference
    // names.
    if (FEntries.size() > PruneAbove)
        Prune(now);
    TEntry& entry = FEntries[AHost];
    // An answer stored at 5000 ms serves requests up to, but not including, 6000 ms.
    if (entry.Known && now < entry.Expires) {
        AAddresses = entry.Addresses;
        AFailure = entry.Failure;
        return jnKnown;
    }
    entry.Waiters.push_back(std::move(AWaiter));
    if (entry.InFlight)
        return jnWaiting;
    entry.InFlight = true;
    return jnLookUp;
}

void TIdResolver::Prune(TClock::time_point ANow) {
    // An entry in flight stays whatever its time, because its waiters are kept in it.
    for (auto it = FEntries.begin(); it != FEntries.end();)
        it = !it->second.InFlight && ANow >= it->second.Expires ? FEntries.erase(it) : std::next(it);
}

void TIdResolver::LookUp(const std::string& AHost) {
    std::vector<TWaiter> gone;
    bool wanted = false;
    {
        std::lock_guard lock(FLock);
        TEntry& entry = FEntries[AHost];
        // Wanted runs under FLock, so it must not call back into the resolver. A waiter without
        // one counts as wanted.
        for (const TWaiter& waiter : entry.Waiters)
            if (!waiter.Wanted || waiter.Wanted()) {
                wanted = true;
                break;
            }
        if (!wanted) {
            // Known is left alone, so being skipped is not kept as an answer and the next request
            // starts a new lookup.
            gone.swap(entry.Waiters);
            entry.InFlight = false;
        } else {
            ++FLookups;
        }
    }
    if (!wanted) {
        const auto skipped = std::make_exception_ptr(EIdException("Nobody waits for the address of " + AHost));
        for (TWaiter& waiter : gone)
            waiter.Done({}, skipped);
        return;
    }
    TIdAddresses addresses;
    std::exception_ptr failure;
    AskSystem(AHost, addresses, failure);
    std::vector<TWaiter> waiters;
    {
        std::lock_guard lock(FLock);
        TEntry& entry = FEntries[AHost];
        entry.InFlight = false;
        entry.Known = true;
        entry.Addresses = addresses;
        entry.Failure = failure;
        entry.Expires = TClock::now() + std::chrono::milliseconds(CacheMs);
        // Taking the waiters in the same locked step that sets Known leaves no gap: a request is
        // either in this list or finds the answer.
        waiters.swap(entry.Waiters);
    }
    for (TWaiter& waiter : waiters) {
        try {
            waiter.Done(addresses, failure);
        } catch (...) {
            // One waiter's failure is its own; the others still get the answer.
        }
    }
}

void TIdResolver::Resolve(const std::string& AHost, TWanted AWanted, TDone ADone) {
    if (ResolvesWithoutLookup(AHost)) {
        TIdAddresses addresses;
        std::exception_ptr failure;
        AskSystem(AHost, addresses, failure);
        ADone(addresses, failure);
        return;
    }
    TIdAddresses addresses;
    std::exception_ptr failure;
    // ADone is moved into the waiter before Join tells whether the answer is known, so a copy is
    // kept for that case.
    const TDone done = ADone;
    switch (Join(AHost, TWaiter{std::move(AWanted), std::move(ADone)}, addresses, failure)) {
    case jnKnown:
        done(addresses, failure);
        break;
    case jnWaiting:
        break;
    case jnLookUp:
        // The task holds this, so the resolver must outlive it.
        asio::post(LookupPool(), [this, AHost] { LookUp(AHost); });
        break;
    }
}

TIdAddresses TIdResolver::ResolveNow(const std::string& AHost) {
    if (ResolvesWithoutLookup(AHost))
        return ResolveHost(AHost);
    std::promise<TIdAddresses> answer;
    TIdAddresses addresses;
    std::exception_ptr failure;
    const TJoin join = Join(
        AHost,
        TWaiter{nullptr,
                [&answer](const TIdAddresses& AAddresses, std::exception_ptr AFailure) {
                    if (AFailure)
                        answer.set_exception(AFailure);
                    else
                        answer.set_value(AAddresses);
                }},
        addresses, failure);
    if (join == jnKnown) {
        if (failure)
            std::rethrow_exception(failure);
        return addresses;
    }
    // After jnLookUp the promise is set by the time LookUp returns; after jnWaiting, get blocks
    // until the other lookup ends.
    if (join == jnLookUp)
        LookUp(AHost);
    return answer.get_future().get();
}

std::uint64_t TIdResolver::Lookups() {
    std::lock_guard lock(FLock);
    return FLookups;
}

void TIdResolver::Forget() {
    std::lock_guard lock(FLock);
    // Entries are not erased, since one may hold waiters; a lookup still running sets Known again
    // when it ends.
    for (auto& [host, entry] : FEntries)
        entry.Known = false;
}
