// Driver of the bit-count kernel: builds the knot bit rows, picks the
// instruction path at run time, and walks the pairs in cache-sized tiles.
#include "basis/kernel_bits.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "basis/hal_design.hpp"
#include "basis/kernel.hpp"
#include "basis/kernel_tiles.hpp"
#include "common/memory_budget.hpp"

namespace orvel {

namespace {

// Bit rows of a set of query points against a set of knots: point i,
// covariate l occupies `words` words at data + (i * p + l) * words.
struct KnotBits {
    std::vector<std::uint64_t> store;
    std::size_t offset = 0;  // first word on a 64-byte boundary
    int points = 0;
    int p = 0;
    int words = 0;
};

int chunk_count(int knots) { return (knots + 64 * kChunkWords - 1) / (64 * kChunkWords); }

KnotBits alloc_bits(int points, int p, int knots) {
    KnotBits b;
    b.points = points;
    b.p = p;
    b.words = chunk_count(knots) * kChunkWords;
    // Room to start on a 64-byte boundary.
    b.store.assign(static_cast<std::size_t>(points) * p * b.words + kChunkWords, 0);
    const auto addr = reinterpret_cast<std::uintptr_t>(b.store.data());
    b.offset = ((64 - addr % 64) % 64) / sizeof(std::uint64_t);
    return b;
}

std::uint64_t* bit_row(KnotBits& b, int i, int l) {
    return b.store.data() + b.offset + (static_cast<std::size_t>(i) * b.p + l) * b.words;
}

const std::uint64_t* bits_begin(const KnotBits& b) { return b.store.data() + b.offset; }

// Bytes of alloc_bits(points, p, knots) and of one set of value ranks of the
// points (knots = 0: the ranks alone).
std::uint64_t point_bytes(int points, int p, int knots) {
    const std::uint64_t words = static_cast<std::uint64_t>(chunk_count(knots)) * kChunkWords;
    const std::uint64_t rows = bytes_of(static_cast<std::uint64_t>(points), p);
    const std::uint64_t bit_words = add_bytes(bytes_of(rows, words), kChunkWords);
    return add_bytes(bytes_of(bit_words, sizeof(std::uint64_t)), bytes_of(rows, sizeof(int)));
}


// A kernel of zeros (degree 0), checked like any other result.
MatrixXd zero_kernel(Eigen::Index rows, Eigen::Index cols) {
    require_memory(matrix_bytes(rows, cols), "the HAL kernel (" + shape_text(rows, cols) + ")");
    return MatrixXd::Zero(rows, cols);
}

// B_l(i) = knots r with Xk(r, l) <= Xq(i, l); a NaN on either side never
// compares true, so NaN knots are never set and a NaN query gets no knots.
// One sweep per covariate over knots and queries in increasing order.
KnotBits knot_bits(const MatrixXd& Xk, const MatrixXd& Xq, int p) {
    const int nk = static_cast<int>(Xk.rows()), nq = static_cast<int>(Xq.rows());
    KnotBits b = alloc_bits(nq, p, nk);
    std::vector<int> korder, qorder;
    std::vector<std::uint64_t> running(b.words);
    for (int l = 0; l < p; ++l) {
        const double* xk = Xk.col(l).data();
        const double* xq = Xq.col(l).data();
        korder.clear();
        qorder.clear();
        for (int r = 0; r < nk; ++r)
            if (!std::isnan(xk[r])) korder.push_back(r);
        for (int i = 0; i < nq; ++i)
            if (!std::isnan(xq[i])) qorder.push_back(i);
        std::sort(korder.begin(), korder.end(), [xk](int a, int c) { return xk[a] < xk[c]; });
        std::sort(qorder.begin(), qorder.end(), [xq](int a, int c) { return xq[a] < xq[c]; });
        std::fill(running.begin(), running.end(), 0);
        std::size_t kp = 0;
        for (int i : qorder) {
            while (kp < korder.size() && xk[korder[kp]] <= xq[i]) {
                const int r = korder[kp++];
                running[r >> 6] |= std::uint64_t{1} << (r & 63);
            }
            std::copy(running.begin(), running.end(), bit_row(b, i, l));
        }
    }
    return b;
}

// Ranks of the values of each covariate over the points of Xu and Xv together:
// equal values share a rank, the smallest value has rank 1. A pair (u, v)
// takes u's bit row where rank_u < rank_v, else v's. A NaN in v gets 0, so v's
// (empty) row is taken. A NaN in u gets nan_u: INT_MAX under the minimum rule
// (min(u_l, v_l) is then v_l: v's row), 0 when a NaN on either side must count
// nothing (u's empty row, unless v's is empty too).
struct ValueRanks {
    std::vector<int> u;  // p per point of Xu
    std::vector<int> v;  // p per point of Xv
};

ValueRanks rank_values(const MatrixXd& Xu, const MatrixXd& Xv, int p, int nan_u) {
    const Eigen::Index nu = Xu.rows(), nv = Xv.rows();
    ValueRanks r;
    r.u.resize(static_cast<std::size_t>(nu) * p);
    r.v.resize(static_cast<std::size_t>(nv) * p);
    std::vector<double> vals;
    for (int l = 0; l < p; ++l) {
        vals.clear();
        for (Eigen::Index i = 0; i < nu; ++i)
            if (!std::isnan(Xu(i, l))) vals.push_back(Xu(i, l));
        for (Eigen::Index i = 0; i < nv; ++i)
            if (!std::isnan(Xv(i, l))) vals.push_back(Xv(i, l));
        std::sort(vals.begin(), vals.end());
        vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
        auto rank = [&vals](double x) {
            return static_cast<int>(std::lower_bound(vals.begin(), vals.end(), x) - vals.begin()) + 1;
        };
        for (Eigen::Index i = 0; i < nu; ++i)
            r.u[static_cast<std::size_t>(i) * p + l] = std::isnan(Xu(i, l)) ? nan_u : rank(Xu(i, l));
        for (Eigen::Index i = 0; i < nv; ++i)
            r.v[static_cast<std::size_t>(i) * p + l] = std::isnan(Xv(i, l)) ? 0 : rank(Xv(i, l));
    }
    return r;
}

using TileFn = void (*)(const TileJob&);

TileFn tile_function(KernelPath path) {
    switch (resolve_path(path)) {
        case KernelPath::Avx512: return count_tile_avx512;
        case KernelPath::Avx2: return count_tile_avx2;
        default: return count_tile_portable;
    }
}

// Fills out[x * sx + y * sy] with the kernel entry of u-point x and v-point y
// for the pairs selected by tri (out may be null when only sums are wanted).
// Knots are taken in blocks and points in tiles so that one tile's bit rows
// stay in the first-level cache.
void count_pairs(const KnotBits& ub, const KnotBits& vb, const ValueRanks& ranks, int tri,
                 const std::vector<double>& w, double* out, std::ptrdiff_t sx, std::ptrdiff_t sy, double* sums, bool mirror,
                 KernelPath path, int block_chunks) {
    const TileFn fn = tile_function(path);
    const int p = ub.p;
    const int chunks = ub.words / kChunkWords;
    // One point's bits for one knot block: p * block * 64 bytes, at most ~4 KB
    // and at most kMaxBlockChunks chunks; a tile of v-points about 24 KB, half
    // the first-level data cache.
    const std::int64_t point_chunk_bytes = std::int64_t{8} * kChunkWords * p;
    int block = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>({chunks, kMaxBlockChunks, 4096 / point_chunk_bytes})));
    if (block_chunks > 0) block = std::min({chunks, kMaxBlockChunks, block_chunks});
    const int tile =
        static_cast<int>(std::max<std::int64_t>(4, 24576 / (point_chunk_bytes * block)));
    TileJob job{};
    job.ubits = bits_begin(ub);
    job.vbits = bits_begin(vb);
    job.urank = ranks.u.data();
    job.vrank = ranks.v.data();
    job.p = p;
    job.words = ub.words;
    job.tri = tri;
    job.w = w.data();
    job.out = out;
    job.sx = sx;
    job.sy = sy;
    job.sums = sums;
    job.mirror = mirror;
    for (int c0 = 0; c0 < chunks; c0 += block) {
        job.chunk0 = c0;
        job.chunk1 = std::min(chunks, c0 + block);
        job.accumulate = c0 > 0;
        for (int y0 = 0; y0 < vb.points; y0 += tile) {
            job.y0 = y0;
            job.y1 = std::min(vb.points, y0 + tile);
            job.x0 = tri == 2 ? y0 : 0;
            job.x1 = tri == 1 ? std::min(ub.points, job.y1) : ub.points;
            if (job.x0 < job.x1) fn(job);
        }
    }
}

std::vector<double> pair_weights(int p, int t) {
    std::vector<double> w = subset_count_table(p, t);
    for (double& v : w) v -= 1.0;
    return w;
}

// Double-centres a symmetric integer matrix given its row sums (which equal
// its column sums exactly): K(a, b) - R_a - C_b + G in that order of operations.
void centre_symmetric(MatrixXd& K, const VectorXd& row_sums) {
    const Eigen::Index n = K.rows();
    const VectorXd C = row_sums / static_cast<double>(n);
    const double G = row_sums.sum() / (static_cast<double>(n) * static_cast<double>(n));
    for (Eigen::Index b = 0; b < n; ++b) {
        double* k = K.col(b).data();
        const double cb = C(b);
        for (Eigen::Index a = 0; a < n; ++a) k[a] = k[a] - C(a) - cb + G;
    }
}

// Training kernel: the entry of rows a <= b takes u = row a, under the
// minimum rule (min_rule) or with a NaN on either side counting nothing.
MatrixXd train_kernel(const MatrixXd& X, const std::vector<double>& w, bool min_rule,
                      bool center, KernelPath path, int block_chunks) {
    const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
    // The bit rows take n * p * n / 8 bytes, more than K itself once p > 64.
    require_memory(add_bytes(matrix_bytes(n, n),
                             add_bytes(point_bytes(n, p, n), point_bytes(n, p, 0))),
                   "the HAL kernel (" + shape_text(n, n) + ") and its knot bits (" +
                       shape_text(n, p) + " rows of " + std::to_string(n) + " bits)");
    const KnotBits bits = knot_bits(X, X, p);
    const ValueRanks ranks = rank_values(X, X, p, min_rule ? INT_MAX : 0);
    MatrixXd K(n, n);
    VectorXd sums;
    if (center) sums = VectorXd::Zero(n);
    count_pairs(bits, bits, ranks, 1, w, K.data(), n, 1, center ? sums.data() : nullptr, true,
                path, block_chunks);
    if (center) centre_symmetric(K, sums);
    return K;
}

}  // namespace

bool path_supported(KernelPath path) {
    switch (path) {
        case KernelPath::Avx512:
#if defined(__x86_64__) || defined(__i386__)
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
        case KernelPath::Avx2:
#if defined(__x86_64__) || defined(__i386__)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        default: return true;
    }
}

KernelPath resolve_path(KernelPath path) {
    if (path == KernelPath::Auto) {
        if (path_supported(KernelPath::Avx512)) return KernelPath::Avx512;
        if (path_supported(KernelPath::Avx2)) return KernelPath::Avx2;
        return KernelPath::Portable;
    }
    if (!path_supported(path))
        throw std::runtime_error("instruction path not supported by this CPU: " + path_name(path));
    return path;
}

std::string path_name(KernelPath path) {
    switch (path) {
        case KernelPath::Avx512: return "avx512";
        case KernelPath::Avx2: return "avx2";
        case KernelPath::Portable: return "portable";
        default: return "auto";
    }
}

MatrixXd mkernel_on_path(const MatrixXd& X, int m, bool center, KernelPath path,
                         int block_chunks) {
    check_kernel_args(X);
    const int p = static_cast<int>(X.cols());
    const int t = effective_degree(m, p);
    resolve_path(path);
    if (t == 0) return zero_kernel(X.rows(), X.rows());
    return train_kernel(X, pair_weights(p, t), true, center, path, block_chunks);
}

namespace {

// Row sums of the training kernel as the cross kernel's centring takes it:
// its upper entry (a, b) takes u = row b, v = row a.
VectorXd cross_training_sums(const KnotBits& tb, const MatrixXd& Xtr, int p,
                             const std::vector<double>& w, KernelPath path, int block_chunks,
                             int nan_u) {
    VectorXd S = VectorXd::Zero(Xtr.rows());
    count_pairs(tb, tb, rank_values(Xtr, Xtr, p, nan_u), 2, w, nullptr, 0, 0, S.data(), false,
                path, block_chunks);
    return S;
}

// Uncentred cross kernel of the new rows (entry (i, j): u = training row j,
// v = new row i), with its row sums when R is given.
MatrixXd cross_block(const KnotBits& tb, const MatrixXd& Xtr, const MatrixXd& Xte, int p,
                     const std::vector<double>& w, VectorXd* R, KernelPath path,
                     int block_chunks, int nan_u) {
    const int ntr = static_cast<int>(Xtr.rows()), nte = static_cast<int>(Xte.rows());
    const KnotBits nb = knot_bits(Xtr, Xte, p);
    MatrixXd Kx(nte, ntr);
    if (R) R->setZero(nte);
    count_pairs(tb, nb, rank_values(Xtr, Xte, p, nan_u), 0, w, Kx.data(), nte, 1,
                R ? R->data() : nullptr, false, path, block_chunks);
    return Kx;
}

// Kx(i, j) - R_i / ntr - S_j / ntr + G, in that order of operations.
void centre_cross(MatrixXd& Kx, const VectorXd& R, const VectorXd& S) {
    const Eigen::Index ntr = Kx.cols(), nte = Kx.rows();
    const double ntr_d = static_cast<double>(ntr);
    const double G = S.sum() / (ntr_d * ntr_d);
    const VectorXd Rm = R / ntr_d;
    for (Eigen::Index j = 0; j < ntr; ++j) {
        double* k = Kx.col(j).data();
        const double cj = S(j) / ntr_d;
        for (Eigen::Index i = 0; i < nte; ++i) k[i] = k[i] - Rm(i) - cj + G;
    }
}

}  // namespace

MatrixXd kernel_cross_on_path(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center,
                              KernelPath path, int block_chunks) {
    check_cross_args(Xtr, Xte);
    const int p = static_cast<int>(Xtr.cols());
    const int t = effective_degree(m, p);
    resolve_path(path);
    if (t == 0) return zero_kernel(Xte.rows(), Xtr.rows());
    return count_cross_on_path(Xtr, Xte, pair_weights(p, t), NanRule::Minimum, center, path,
                               block_chunks);
}

MatrixXd cross_kernel_times(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center,
                            const MatrixXd& W, Eigen::Index block_rows) {
    check_cross_args(Xtr, Xte);
    if (W.rows() != Xtr.rows())
        throw std::invalid_argument("cross_kernel_times: W must have one row per training row");
    const int p = static_cast<int>(Xtr.cols());
    const int t = effective_degree(m, p);
    if (t == 0) return MatrixXd::Zero(Xte.rows(), W.cols());
    return count_cross_times(Xtr, Xte, pair_weights(p, t), NanRule::Minimum, center, W,
                             block_rows);
}

MatrixXd basis_gram_on_path(const MatrixXd& X, int maxdeg, bool center, KernelPath path,
                            int block_chunks) {
    const int p = static_cast<int>(X.cols());
    const int t = effective_degree(maxdeg, p);
    resolve_path(path);
    if (t == 0) return zero_kernel(X.rows(), X.rows());
    // A basis function counts where it is 1 at both points: plain AND, no min rule.
    return train_kernel(X, pair_weights(p, t), false, center, path, block_chunks);
}

namespace {

// The ranks a NaN of the u-point takes under each rule (see rank_values).
int nan_rank(NanRule rule) { return rule == NanRule::Minimum ? INT_MAX : 0; }

void check_count_weights(const std::vector<double>& wc, int p) {
    if (static_cast<int>(wc.size()) != p + 1 || wc[0] != 0.0)
        throw std::invalid_argument("count weights: p + 1 of them, the first 0");
}

// Memory of a cross kernel of nte x ntr with the bit rows and ranks of both
// sets of points and those of the training points again (the centring sums).
void require_cross_memory(Eigen::Index ntr, Eigen::Index nte, int p) {
    const int nt = static_cast<int>(ntr), nn = static_cast<int>(nte);
    require_memory(add_bytes(add_bytes(matrix_bytes(nte, ntr), point_bytes(nt, p, nt)),
                             add_bytes(point_bytes(nn, p, nt), point_bytes(nt, p, 0))),
                   "the HAL cross kernel (" + shape_text(nte, ntr) + ") and its knot bits (" +
                       shape_text(static_cast<std::int64_t>(ntr) + nte, p) + " rows of " +
                       std::to_string(ntr) + " bits)");
}

}  // namespace

MatrixXd count_kernel_on_path(const MatrixXd& X, const std::vector<double>& wc, NanRule rule,
                              bool center, KernelPath path, int block_chunks) {
    check_kernel_args(X);
    check_count_weights(wc, static_cast<int>(X.cols()));
    resolve_path(path);
    return train_kernel(X, wc, rule == NanRule::Minimum, center, path, block_chunks);
}

MatrixXd count_cross_on_path(const MatrixXd& Xtr, const MatrixXd& Xte,
                             const std::vector<double>& wc, NanRule rule, bool center,
                             KernelPath path, int block_chunks) {
    check_cross_args(Xtr, Xte);
    const int p = static_cast<int>(Xtr.cols());
    check_count_weights(wc, p);
    resolve_path(path);
    require_cross_memory(Xtr.rows(), Xte.rows(), p);
    const KnotBits tb = knot_bits(Xtr, Xtr, p);
    VectorXd R;
    MatrixXd Kx = cross_block(tb, Xtr, Xte, p, wc, center ? &R : nullptr, path, block_chunks,
                              nan_rank(rule));
    // Only the row sums of the training kernel are needed (its column sums, by symmetry).
    if (center)
        centre_cross(Kx, R,
                     cross_training_sums(tb, Xtr, p, wc, path, block_chunks, nan_rank(rule)));
    return Kx;
}

MatrixXd count_cross_times(const MatrixXd& Xtr, const MatrixXd& Xte,
                           const std::vector<double>& wc, NanRule rule, bool center,
                           const MatrixXd& W, Eigen::Index block_rows) {
    check_cross_args(Xtr, Xte);
    if (W.rows() != Xtr.rows())
        throw std::invalid_argument("count_cross_times: W must have one row per training row");
    const int p = static_cast<int>(Xtr.cols());
    check_count_weights(wc, p);
    const Eigen::Index nte = Xte.rows();
    const KernelPath path = resolve_path(KernelPath::Auto);
    const KnotBits tb = knot_bits(Xtr, Xtr, p);
    VectorXd S;
    if (center) S = cross_training_sums(tb, Xtr, p, wc, path, 0, nan_rank(rule));
    MatrixXd out(nte, W.cols());
    VectorXd R;
    for (Eigen::Index i0 = 0; i0 < nte; i0 += block_rows) {
        const Eigen::Index rows = std::min(block_rows, nte - i0);
        MatrixXd Kx = cross_block(tb, Xtr, Xte.middleRows(i0, rows), p, wc,
                                  center ? &R : nullptr, path, 0, nan_rank(rule));
        if (center) centre_cross(Kx, R, S);
        out.middleRows(i0, rows).noalias() = Kx * W;
    }
    return out;
}

}  // namespace orvel
