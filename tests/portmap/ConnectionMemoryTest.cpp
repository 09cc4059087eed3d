#include "portmap/IdConnectionMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct TPiece {
    void* Pointer;
    std::size_t Size;
};

// Fills each piece with its own byte, so a piece handed out twice, or one
// overlapping another, shows as a wrong byte.
void Fill(const TPiece& APiece, std::size_t AIndex) {
    std::memset(APiece.Pointer, static_cast<int>(AIndex & 0xff), APiece.Size);
}
bool Intact(const TPiece& APiece, std::size_t AIndex) {
    const auto* bytes = static_cast<const unsigned char*>(APiece.Pointer);
    for (std::size_t i = 0; i < APiece.Size; ++i)
        if (bytes[i] != (AIndex & 0xff))
            return false;
    return true;
}

} // namespace

// A burst of connections' objects, of the sizes they have, freed in an order
// unlike the one they came in: every piece stays its own while held, and
// when all are gone at most one block per size is left.
TEST(ConnectionMemory, PiecesStayApartAndBlocksGoBackWhenTheBurstEnds) {
    const std::size_t sizes[] = {1, 72, 700, 1500, 8 * 1024, 8 * 1024 + 1};
    const std::size_t before = TIdConnectionMemory::Blocks();
    std::vector<TPiece> pieces;
    for (std::size_t i = 0; i < 6000; ++i) {
        const std::size_t size = sizes[i % std::size(sizes)];
        pieces.push_back({TIdConnectionMemory::Allocate(size), size});
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces.back().Pointer) % alignof(std::max_align_t), 0u);
        Fill(pieces.back(), i);
    }
    EXPECT_GT(TIdConnectionMemory::Blocks(), before);
    // Every other one first, then the rest from the end.
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
        EXPECT_TRUE(Intact(pieces[i], i)) << i;
        TIdConnectionMemory::Release(pieces[i].Pointer, pieces[i].Size);
    }
    // Freed slots are handed out again without disturbing held ones.
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
        pieces[i].Pointer = TIdConnectionMemory::Allocate(pieces[i].Size);
        Fill(pieces[i], i);
    }
    for (std::size_t i = pieces.size(); i-- > 0;) {
        EXPECT_TRUE(Intact(pieces[i], i)) << i;
        TIdConnectionMemory::Release(pieces[i].Pointer, pieces[i].Size);
    }
    const std::size_t blockSizes = 5; // the largest size is the general heap's
    EXPECT_LE(TIdConnectionMemory::Blocks(), before + blockSizes);
}

// Connections are made on one loop and may end on another.
TEST(ConnectionMemory, ThreadsTakeAndGiveBackAtOnce) {
    constexpr int Threads = 4, Rounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> broken(Threads, 0);
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &broken] {
            std::vector<TPiece> held;
            for (int i = 0; i < Rounds; ++i) {
                held.push_back({TIdConnectionMemory::Allocate(640), 640});
                Fill(held.back(), static_cast<std::size_t>(t));
                if (i % 3 == 2) {
                    for (auto& piece : held) {
                        broken[t] += !Intact(piece, static_cast<std::size_t>(t));
                        TIdConnectionMemory::Release(piece.Pointer, piece.Size);
                    }
                    held.clear();
                }
            }
            for (auto& piece : held)
                TIdConnectionMemory::Release(piece.Pointer, piece.Size);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(broken[t], 0) << "thread " << t;
}

// A loop thread keeps slots it was given back for its next connections: they
// are handed out again whole and apart from the ones held, and when the loop
// ends the blocks they were in can go back to the system.
TEST(ConnectionMemory, ALoopKeepsSlotsForItsNextConnectionsAndGivesThemBack) {
    constexpr std::size_t Size = 1500;
    const std::size_t before = TIdConnectionMemory::Blocks();
    int broken = 0;
    std::thread loop([&] {
        TIdConnectionMemory::KeepSlotsOnThisThread();
        std::vector<TPiece> held;
        for (std::size_t round = 0; round < 20; ++round) {
            // Bursts of connections that start together and end in another
            // order, over several blocks.
            const std::size_t burst = 1 + round * 37 % 300;
            for (std::size_t i = 0; i < burst; ++i) {
                held.push_back({TIdConnectionMemory::Allocate(Size), Size});
                Fill(held.back(), i);
            }
            for (std::size_t i = 0; i < held.size(); ++i)
                broken += !Intact(held[i], i);
            // One of every 40 first, so what is kept lies in many blocks.
            for (std::size_t i = 0; i < held.size(); i += 40)
                TIdConnectionMemory::Release(held[i].Pointer, held[i].Size);
            for (std::size_t i = 0; i < held.size(); ++i)
                if (i % 40 != 0)
                    TIdConnectionMemory::Release(held[i].Pointer, held[i].Size);
            held.clear();
        }
        TIdConnectionMemory::StopKeepingSlots();
    });
    loop.join();
    EXPECT_EQ(broken, 0);
    EXPECT_LE(TIdConnectionMemory::Blocks(), before + 1);
}
