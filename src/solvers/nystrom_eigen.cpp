// Leading eigenpairs from sampled columns (see nystrom_eigen.hpp). With
// W = Q L Q^T over its numerically non-zero values, B = C Q L^{-1/2} gives
// C W^+ C^T = B B^T, and the eigenpairs of B B^T are B P S^{-1/2}, S from the
// r x r Gram B^T B = P S P^T.
#include "solvers/nystrom_eigen.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <stdexcept>
#include <vector>

#include <Eigen/Eigenvalues>

#include "common/memory_budget.hpp"

namespace orvel {

using Eigen::Index;

namespace {

// Sampled columns per wanted pair by default: the leading k directions of
// the sample's span then carry the leading k of the operator closely.
constexpr double kDefaultLandmarkFactor = 2.0;
// Eigenvalues of W (and of B^T B) below this fraction of the largest are
// rounding: their directions are dropped rather than divided by noise.
constexpr double kRankFloor = 1e-12;
// m x m matrices held at once by one of the small decompositions.
constexpr int kSmallMatrices = 4;
// Rows per pass of the in-place products: the row block and its product stay in cache.
constexpr Index kRotationRows = 256;

// m distinct indices of 0..n-1, ascending, from a partial shuffle.
std::vector<Index> sample_indices(Index n, Index m, std::uint64_t seed) {
    std::vector<Index> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), Index{0});
    std::mt19937_64 gen(seed);
    for (Index i = 0; i < m; ++i) {
        const Index j = i + static_cast<Index>(gen() % static_cast<std::uint64_t>(n - i));
        std::swap(all[static_cast<std::size_t>(i)], all[static_cast<std::size_t>(j)]);
    }
    all.resize(static_cast<std::size_t>(m));
    std::sort(all.begin(), all.end());
    return all;
}

// Eigenpairs of the symmetric M, descending, over values above the floor.
void leading_nonzero(const MatrixXd& M, VectorXd& values, MatrixXd& vectors) {
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(M);
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigendecomposition failed");
    const Index m = M.rows();
    const double top = std::max(es.eigenvalues()[m - 1], 0.0);
    Index r = 0;
    while (r < m && es.eigenvalues()[m - 1 - r] > kRankFloor * top) ++r;
    values = es.eigenvalues().tail(r).reverse();
    vectors = es.eigenvectors().rightCols(r).rowwise().reverse();
}

// M[:, 0:Y.cols()) = M[:, 0:Y.rows()) * Y in place, a block of rows at a
// time: a row of the product depends only on the same row of M.
void rotate_columns(MatrixXd& M, const MatrixXd& Y, MatrixXd& rows) {
    const Index n = M.rows(), m = Y.rows(), p = Y.cols();
    for (Index r0 = 0; r0 < n; r0 += kRotationRows) {
        const Index rb = std::min(kRotationRows, n - r0);
        rows.noalias() = M.block(r0, 0, rb, m) * Y;
        M.block(r0, 0, rb, p) = rows;
    }
}

}  // namespace

void NystromOptions::check() const {
    if (landmarks < 0) throw std::invalid_argument("nystrom: landmarks must be >= 0");
    if (block_size < 1) throw std::invalid_argument("nystrom: block_size must be >= 1");
}

int nystrom_landmarks(Index n, int k, const NystromOptions& opts) {
    const double wanted =
        opts.landmarks > 0 ? opts.landmarks : kDefaultLandmarkFactor * std::max(k, 1);
    return static_cast<int>(std::min<double>(static_cast<double>(n), std::max<double>(wanted, k)));
}

std::uint64_t nystrom_bytes(Index n, int k, const NystromOptions& opts) {
    const Index m = nystrom_landmarks(n, k, opts);
    std::uint64_t bytes = matrix_bytes(n, m);
    bytes = add_bytes(bytes, bytes_of(matrix_bytes(n, std::min<Index>(opts.block_size, m)), 2));
    bytes = add_bytes(bytes, matrix_bytes(kRotationRows, m));
    return add_bytes(bytes, bytes_of(matrix_bytes(m, m), kSmallMatrices));
}

PartialEigenResult nystrom_eigenpairs(const BlockApply& apply, Index n, int k,
                                      const NystromOptions& opts) {
    opts.check();
    if (n < 1 || k < 1 || k > n)
        throw std::invalid_argument("nystrom: need 1 <= k <= n (k = " + std::to_string(k) +
                                    ", n = " + std::to_string(n) + ")");
    const Index m = nystrom_landmarks(n, k, opts);
    require_memory(nystrom_bytes(n, k, opts),
                   "the sampled kernel columns (" + shape_text(n, m) + ") for " +
                       std::to_string(k) + " components of " + std::to_string(n) +
                       " rows; lower n_components or fit on fewer rows");
    const std::vector<Index> S = sample_indices(n, m, opts.seed);

    // C = A[:, S], a block of selector columns at a time.
    MatrixXd C(n, m), E, out;
    const Index b = std::min<Index>(opts.block_size, m);
    PartialEigenResult res;
    for (Index j0 = 0; j0 < m; j0 += b) {
        if (opts.poll) opts.poll();
        const Index w = std::min(b, m - j0);
        E.setZero(n, w);
        for (Index j = 0; j < w; ++j) E(S[static_cast<std::size_t>(j0 + j)], j) = 1.0;
        out.resize(n, w);
        apply(E, out);
        res.applications += static_cast<int>(w);
        C.middleCols(j0, w) = out;
    }
    MatrixXd W(m, m);
    for (Index i = 0; i < m; ++i) W.row(i) = C.row(S[static_cast<std::size_t>(i)]);
    W = 0.5 * (W + W.transpose()).eval();

    VectorXd lam;
    MatrixXd Q;
    leading_nonzero(W, lam, Q);
    if (opts.poll) opts.poll();
    // B = C Q L^{-1/2} and then the eigenvectors B P S^{-1/2}, both in C's
    // own columns: no second n x m matrix.
    const MatrixXd L = Q * lam.cwiseSqrt().cwiseInverse().asDiagonal();
    MatrixXd rows;
    rotate_columns(C, L, rows);
    const Index r = L.cols();
    VectorXd sigma;
    MatrixXd P;
    leading_nonzero(C.leftCols(r).transpose() * C.leftCols(r), sigma, P);
    const Index kk = std::min<Index>(k, sigma.size());
    const MatrixXd T = P.leftCols(kk) * sigma.head(kk).cwiseSqrt().cwiseInverse().asDiagonal();
    rotate_columns(C, T, rows);
    C.conservativeResize(n, kk);
    res.values = sigma.head(kk);
    res.vectors = std::move(C);
    res.residuals = VectorXd::Zero(kk);
    res.converged = true;
    res.block_size = static_cast<int>(b);
    return res;
}

}  // namespace orvel
