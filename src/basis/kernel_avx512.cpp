// AVX-512 path of the bit-count kernel (needs F, BW, DQ, VL and VPOPCNTDQ);
// compiled for that target here only and entered after a run-time CPU check.

#include <cstddef>
#include <cstdint>

#include "basis/kernel_tiles.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vpopcntdq,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx512vpopcntdq,popcnt")
#endif

namespace orvel {
namespace {

struct Avx512Ops {
    using vec = __m512i;
    using acc = __m512i;
    static constexpr int kWords = 8;
    static vec load(const std::uint64_t* p) { return _mm512_loadu_si512(p); }
    static vec band(vec a, vec b) { return _mm512_and_si512(a, b); }
    static vec bxor(vec a, vec b) { return _mm512_xor_si512(a, b); }
    static vec bandnot(vec a, vec b) { return _mm512_andnot_si512(a, b); }
    // Sum first, in place; the carry then follows from a, b and the sum alone
    // (a == b: a; else: not the sum), so neither ternary op needs a copied input.
    static void full_add(vec& s, vec a, vec b, vec& carry) {
        s = _mm512_ternarylogic_epi64(s, a, b, 0x96);
        carry = _mm512_ternarylogic_epi64(a, b, s, 0xD4);
    }
    static vec zero() { return _mm512_setzero_si512(); }
    static acc acc_zero() { return _mm512_setzero_si512(); }
    static acc acc_add(acc a, vec m) { return _mm512_add_epi64(a, _mm512_popcnt_epi64(m)); }
    static std::uint64_t total(acc a) { return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a)); }
    // Lane products and sums are integers below 2^53, so the order is exact.
    static double weighted(const acc* a, const double* w, int P) {
        __m512d s = _mm512_setzero_pd();
        for (int c = 1; c <= P; ++c)
            s = _mm512_fmadd_pd(_mm512_cvtepi64_pd(a[c - 1]), _mm512_set1_pd(w[c]), s);
        return _mm512_reduce_add_pd(s);
    }
    // Eight pairs' weighted lane vectors, transposed and summed so that lane b
    // of the result holds pair b's entry.
    static void weighted8(const acc* a, const double* g, int P, double* e) {
        __m512d s[8];
        for (int b = 0; b < 8; ++b) {
            __m512d t = _mm512_setzero_pd();
            for (int c = 1; c <= P; ++c)
                t = _mm512_fmadd_pd(_mm512_cvtepi64_pd(a[b * P + c - 1]), _mm512_set1_pd(g[c]), t);
            s[b] = t;
        }
        __m512d t[4];
        for (int b = 0; b < 4; ++b)
            t[b] = _mm512_add_pd(_mm512_unpacklo_pd(s[2 * b], s[2 * b + 1]),
                                 _mm512_unpackhi_pd(s[2 * b], s[2 * b + 1]));
        const __m512d u0 = _mm512_add_pd(_mm512_shuffle_f64x2(t[0], t[1], 0x88),
                                         _mm512_shuffle_f64x2(t[0], t[1], 0xDD));
        const __m512d u1 = _mm512_add_pd(_mm512_shuffle_f64x2(t[2], t[3], 0x88),
                                         _mm512_shuffle_f64x2(t[2], t[3], 0xDD));
        const __m512d r = _mm512_add_pd(_mm512_shuffle_f64x2(u0, u1, 0x88),
                                        _mm512_shuffle_f64x2(u0, u1, 0xDD));
        _mm512_storeu_pd(e, r);
    }
};

#include "basis/bit_count_tile.inc"

}  // namespace

void count_tile_avx512(const TileJob& job) { count_tile<Avx512Ops>(job); }

}  // namespace orvel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else  // not x86: never dispatched to (path_supported is false); defined for the link.

namespace orvel {
void count_tile_avx512(const TileJob& job) { count_tile_portable(job); }
}  // namespace orvel

#endif
