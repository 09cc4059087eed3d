#pragma once
// Linux only. The pipes of spliced relaying: bytes that no handler sees go
// from socket to socket through a pipe and never into the process.
// Internal to the event serving.

#include "platform/Sockets.h"

#ifndef __linux__
// Elsewhere bytes are always copied: a side never holds a pipe.
class TIdRelayPipe {};
#else

#include <cstddef>
#include <memory>
#include <vector>

// Whether relays that start from now on pass bytes no handler sees through a
// pipe (the default), or copy them through the process as they do for a data
// handler. Both ways must serve alike; the choice exists so that either can
// be run with every case. Any thread.
void SetRelaySplicing(bool AOn);
bool RelaySplicing();

// What one spliced move asks of a pipe: its room, where the system grants it.
constexpr std::size_t SpliceRoom = 256 * 1024;

// A pipe that knows how many bytes it holds, so that one still holding some
// is never taken for an empty one.
class TIdRelayPipe {
public:
    // A pipe with room for about SpliceRoom bytes; false with AError set when
    // the system gives none.
    bool Open(int& AError) { return FPipe.Open(SpliceRoom, AError); }
    // Moves up to SpliceRoom bytes waiting on AFrom into the pipe, which must
    // be empty: > 0 bytes, 0 end of stream, -1 with AError set (a
    // would-block code when none wait).
    long Fill(platform::TSocket AFrom, int& AError);
    // Moves what the pipe holds to ATo, as much as it takes in one call: > 0
    // bytes, 0 when the pipe turned out empty, -1 with AError set (a
    // would-block code when ATo takes no more now).
    long Drain(platform::TSocket ATo, int& AError);
    std::size_t Held() const { return FHeld; }

private:
    platform::TSplicePipe FPipe;
    std::size_t FHeld = 0;
};

// A loop's pipes that hold no bytes. A direction takes one for its turn and
// gives it back empty, so a loop needs about one however many connections it
// serves; only a direction whose receiver is slow keeps one, with the bytes
// in it, until the receiver has taken them.
class TIdPipeStock {
public:
    static constexpr std::size_t Kept = 4;
    // The calling loop thread's stock.
    static TIdPipeStock& OfThisLoop();

    // A pipe, or null when none could be opened.
    std::unique_ptr<TIdRelayPipe> Take();
    // Keeps APipe for a later Take while the stock has room. A pipe that still
    // holds bytes is closed instead: they would reach another connection.
    // True when APipe was kept.
    bool Give(std::unique_ptr<TIdRelayPipe> APipe);
    std::size_t Count() const { return FPipes.size(); }

private:
    std::vector<std::unique_ptr<TIdRelayPipe>> FPipes;
};
#endif
