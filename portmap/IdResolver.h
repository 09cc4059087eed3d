#pragma once
// Names of mapped hosts, looked up once for everyone who needs them at the
// same time and kept for a short while.
//
// A mapped host given by name was looked up once per client, each lookup on
// its own: with a name server answering in 300 ms, a burst of clients queued
// lookups faster than they ended, and clients waited (or gave up) behind the
// lookups of clients that had given up long before. Here every request for a
// name that is being looked up waits for that one lookup, and its answer (an
// address or a failure) serves every request for CacheMs after it came.
//
// Names that need no lookup (ResolvesWithoutLookup: "localhost", IPv4 and
// IPv6 addresses) are answered at once and never reach the lookup threads, so a
// slow name server holds up only the reflectors whose mapped host is a name.

#include "portmap/IdGlobal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TIdResolver {
public:
    // How long an answer serves. The system resolver does not tell a
    // record's time to live, so the answer is kept for less than any a name
    // server sensibly gives (they are seconds to days): a name moved to
    // another address is followed within this time. It is long enough that a
    // burst of clients, or a busy UDP reflector, costs one lookup a second
    // rather than one per client or datagram.
    static constexpr int CacheMs = 1000;
    // Lookups of different names that may run at the same time. One name
    // never takes more than one of them.
    static constexpr int LookupThreads = 4;

    // (the addresses in the resolver's order, or the failure of the lookup)
    using TDone = std::function<void(const TIdAddresses& AAddresses, std::exception_ptr AFailure)>;
    // Whether whoever asked still waits for the answer; asked on a lookup
    // thread, so it must be safe to call from any thread.
    using TWanted = std::function<bool()>;

    // The one resolver of the process: every mapper shares its answers.
    static TIdResolver& Shared();

    // ADone gets AHost's addresses or the failure of its lookup: at once, on
    // this thread, when the answer is known; otherwise on a lookup thread,
    // when the lookup ends. When a lookup's turn comes and none of those
    // waiting for it is wanted any more, it is not started: ADone then gets
    // an EIdException saying so. ADone is called exactly once.
    void Resolve(const std::string& AHost, TWanted AWanted, TDone ADone);
    // The same, waiting on this thread; raises as the lookup did. A lookup
    // this call has to make runs on this thread.
    TIdAddresses ResolveNow(const std::string& AHost);

    // Lookups the system resolver was asked for so far.
    std::uint64_t Lookups();
    // Forgets every answer, so the next request looks the name up again.
    void Forget();

private:
    using TClock = std::chrono::steady_clock;
    struct TWaiter {
        TWanted Wanted;
        TDone Done;
    };
    struct TEntry {
        bool InFlight = false;
        bool Known = false;
        TIdAddresses Addresses;
        std::exception_ptr Failure;
        TClock::time_point Expires;
        std::vector<TWaiter> Waiters;
    };
    enum TJoin { jnKnown, jnWaiting, jnLookUp };

    // Adds AWaiter to AHost's waiters unless the answer is known (then in
    // AAddresses, AFailure); jnLookUp when the caller must start the lookup.
    TJoin Join(const std::string& AHost, TWaiter&& AWaiter, TIdAddresses& AAddresses, std::exception_ptr& AFailure);
    // Looks AHost up, if anyone still wants it, and answers every waiter.
    void LookUp(const std::string& AHost);
    // Drops answers nobody has asked for lately. Under FLock.
    void Prune(TClock::time_point ANow);

    std::mutex FLock;
    std::unordered_map<std::string, TEntry> FEntries; // guarded by FLock
    std::uint64_t FLookups = 0;                       // guarded by FLock
};
