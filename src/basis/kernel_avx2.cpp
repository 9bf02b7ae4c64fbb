// AVX2 path of the bit-count kernel; popcounts by nibble lookup (no vector
// popcount in AVX2). Compiled for AVX2 here only and entered after a run-time
// CPU check.

#include <cstddef>
#include <cstdint>

#include "basis/kernel_tiles.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace orvel {
namespace {

struct Avx2Ops {
    using vec = __m256i;
    using acc = __m256i;
    static constexpr int kWords = 4;
    static vec load(const std::uint64_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static vec band(vec a, vec b) { return _mm256_and_si256(a, b); }
    static vec bxor(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static vec bandnot(vec a, vec b) { return _mm256_andnot_si256(a, b); }
    static void full_add(vec& s, vec a, vec b, vec& carry) {
        const vec ab = _mm256_xor_si256(a, b);
        carry = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(s, ab));
        s = _mm256_xor_si256(s, ab);
    }
    static vec zero() { return _mm256_setzero_si256(); }
    static acc acc_zero() { return _mm256_setzero_si256(); }
    // Per-byte counts, summed to 64-bit lanes only once per pair: a byte gains
    // at most 8 per 256 knots, and a knot block holds at most 15 chunks of 512.
    static acc acc_add(acc a, vec m) {
        const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                               0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
        const __m256i low = _mm256_set1_epi8(0x0f);
        const __m256i lo = _mm256_and_si256(m, low);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(m, 4), low);
        return _mm256_add_epi8(a, _mm256_add_epi8(_mm256_shuffle_epi8(table, lo),
                                                  _mm256_shuffle_epi8(table, hi)));
    }
    static std::uint64_t total(acc a) {
        const __m256i q = _mm256_sad_epu8(a, _mm256_setzero_si256());
        const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
               static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
    }
    static double weighted(const acc* a, const double* w, int P) {
        double e = 0.0;
        for (int c = 1; c <= P; ++c) e += w[c] * static_cast<double>(total(a[c - 1]));
        return e;
    }
    static void weighted8(const acc* a, const double* g, int P, double* e) {
        for (int b = 0; b < 8; ++b) e[b] = weighted(a + b * P, g, P);
    }
};

#include "basis/bit_count_tile.inc"

}  // namespace

void count_tile_avx2(const TileJob& job) { count_tile<Avx2Ops>(job); }

}  // namespace orvel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else  // not x86: never dispatched to (path_supported is false); defined for the link.

namespace orvel {
void count_tile_avx2(const TileJob& job) { count_tile_portable(job); }
}  // namespace orvel

#endif
