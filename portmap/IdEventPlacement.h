#pragma once
// Where a client accepted on one event loop is served: a choice over the
// loops' counts alone, so it can be reasoned about (and tested) apart from
// the loops themselves.

#include <cstddef>
#include <span>

// What placement knows of one loop.
struct TIdLoopLoad {
    long Connections = 0; // served there
    long Waiting = 0;     // handed to it and not yet taken up there
};

// A loop that has not yet taken up this many hand-offs is behind: a burst of
// clients handed to it would wait there with their connects not started,
// counted as pending, until the pending limit refused clients.
constexpr long PlacementBehind = 8;

// The loop of ALoads a client accepted on loop AHere is served on: AHere,
// unless another loop serves fewer connections and is not behind. Of several
// such loops the first with the fewest wins. A loop that is behind gets no
// more; the accepting loop serves them itself then, which also slows its
// taking.
std::size_t PlaceConnection(std::span<const TIdLoopLoad> ALoads, std::size_t AHere);
