// Portable path of the bit-count kernel: one 64-bit word at a time, for CPUs
// without AVX2. Compiled with the build's own flags.
#include <cstddef>
#include <cstdint>

#include "basis/kernel_tiles.hpp"

namespace orvel {
namespace {

// The popcount instruction where the build targets it, else the classic
// bit-parallel sum (inline, cheaper than a library call).
inline std::uint64_t popcount(std::uint64_t m) {
#if defined(__POPCNT__)
    return static_cast<std::uint64_t>(__builtin_popcountll(m));
#else
    m = m - ((m >> 1) & 0x5555555555555555ULL);
    m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
    m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (m * 0x0101010101010101ULL) >> 56;
#endif
}

struct WordOps {
    using vec = std::uint64_t;
    using acc = std::uint64_t;
    static constexpr int kWords = 1;
    static vec load(const std::uint64_t* p) { return *p; }
    static vec band(vec a, vec b) { return a & b; }
    static vec bxor(vec a, vec b) { return a ^ b; }
    static vec bandnot(vec a, vec b) { return ~a & b; }
    static void full_add(vec& s, vec a, vec b, vec& carry) {
        const vec ab = a ^ b;
        carry = (a & b) | (s & ab);
        s ^= ab;
    }
    static vec zero() { return 0; }
    static acc acc_zero() { return 0; }
    static acc acc_add(acc a, vec m) { return a + popcount(m); }
    static std::uint64_t total(acc a) { return a; }
    static double weighted(const acc* a, const double* w, int P) {
        double e = 0.0;
        for (int c = 1; c <= P; ++c) e += w[c] * static_cast<double>(a[c - 1]);
        return e;
    }
    static void weighted8(const acc* a, const double* g, int P, double* e) {
        for (int b = 0; b < 8; ++b) e[b] = weighted(a + b * P, g, P);
    }
};

#include "basis/bit_count_tile.inc"

}  // namespace

void count_tile_portable(const TileJob& job) { count_tile<WordOps>(job); }

}  // namespace orvel
