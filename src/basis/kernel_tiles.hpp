// The tile of the bit-count HAL kernel, one definition per instruction set
// (kernel_portable.cpp, kernel_avx2.cpp, kernel_avx512.cpp); kernel_bits.cpp
// drives them. For covariate l and point x, the bit row B_l(x) marks the
// knots r with Xk(r, l) <= x_l. These are nested: B_l(x) is a
// prefix of the knots in the order of their l-values. So the knots below
// min(u_l, v_l) are the bit row of whichever point holds the minimum, picked
// per pair by comparing value ranks; a pair's knot count is the column sum of
// the p picked rows, added per knot with bit-plane adders, and popcounts of
// the planes give the sum of T[c] - 1 over the knots. Entries are integer
// counts, so every path equals the plain loop exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel {

// Knot chunks are 512 bits (8 words) on every path; bit rows are padded to
// whole chunks with zero bits.
constexpr int kChunkWords = 8;

// Knot chunks handled by one tile call: bounded so that per-byte popcount
// accumulators cannot overflow (15 * 512 bits, at most 8 per byte per 256 bits).
constexpr int kMaxBlockChunks = 15;

// One tile of pair entries: u-points [x0, x1), v-points [y0, y1), knot chunks
// [chunk0, chunk1). Each point's bits are p rows of `words` words. Entry
// (x, y) = sum over c >= 1 of w[c] * #{knots with count c}, written (or added,
// for later knot blocks) to out[x * sx + y * sy]. tri: 0 all pairs, 1 only
// x <= y, 2 only x >= y.
struct TileJob {
    const std::uint64_t* ubits;
    const std::uint64_t* vbits;
    // Value ranks, p per point: the pair takes u's row for covariate l when
    // urank < vrank, else v's row (see rank_values in the driver).
    const int* urank;
    const int* vrank;
    int p;
    int words;
    int chunk0, chunk1;
    int x0, x1, y0, y1;
    int tri;
    const double* w;
    double* out;
    std::ptrdiff_t sx, sy;
    bool accumulate;
    // Optional running sums of the entries (exact: they are integers). With
    // tri != 0 the pairs stand for a symmetric matrix and sums[x], sums[y]
    // receive its row sums; with tri == 0 sums[y] receives the sum over x.
    double* sums;
    // With tri != 0, also write each entry to its mirror place out[y * sx + x * sy].
    bool mirror;
};

void count_tile_portable(const TileJob& job);
void count_tile_avx2(const TileJob& job);
void count_tile_avx512(const TileJob& job);

}  // namespace orvel
