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
