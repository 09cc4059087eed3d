#pragma once
// The process's event loops: a fixed set of threads, each running one
// TIdEventLoop, shared by every event-driven server of the process.
// A loop's thread runs everything of the connections placed on it, so a
// connection's work is never split between threads and needs no lock of its
// own. Internal to the network layer: Asio does not appear in its public
// headers.

#include "portmap/IdEventLoop.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class TIdIOEngine {
public:
    // At most this many loops, whatever the processor count: past it one more
    // loop only adds memory.
    static constexpr std::size_t MaxLoops = 8;

    // Starts the loops on first use, one per processor (at least one); they
    // then run for the rest of the process, idle in the system's wait when
    // nothing is to be done. Raises EIdSocketError when no loop thread could
    // be started. Any thread may call it.
    static TIdIOEngine& Instance();

    std::size_t LoopCount() const { return FLoops.size(); }
    TIdEventLoop& Loop(std::size_t AIndex);

    // A connection begins (+1) or ends (-1) on loop AIndex. Any thread.
    void Serving(std::size_t AIndex, int ADelta);

private:
    struct TLoop;
    TIdIOEngine() = default;
    void StartLoops(std::size_t ACount);

    std::vector<std::unique_ptr<TLoop>> FLoops; // grows only, under the instance lock
};
