/*
 * Scans the loops once from the accepting loop's own count; the strict comparison keeps AHere on a
 * tie. AHere must index ALoads.
 */
#include "portmap/IdEventPlacement.h"

std::size_t PlaceConnection(std::span<const TIdLoopLoad> ALoads, std::size_t AHere) {
    std::size_t best = AHere;
    long fewest = ALoads[AHere].Connections;
    for (std::size_t i = 0; i < ALoads.size(); ++i) {
        if (ALoads[i].Connections < fewest && ALoads[i].Waiting < PlacementBehind) {
            fewest = ALoads[i].Connections;
            best = i;
        }
    }
    return best;
}
