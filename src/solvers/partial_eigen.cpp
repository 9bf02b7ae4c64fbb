// Thick-restart block Krylov-Schur iteration for the leading eigenpairs of a
// symmetric positive semi-definite operator.
//
// The basis V keeps the relation A V_m = V_m H_m + Q B, where Q (the pending
// block) is orthonormal and orthogonal to V_m. Each step applies A to Q, splits
// the images into their part in the basis (a new block column of H) and a new
// orthonormal block (full re-orthogonalisation, block Gram-Schmidt twice). The
// Ritz pairs of the symmetric part of H_m give the eigenpair estimates, and
// ||B y|| their residual norms. When the basis is full it is compressed to the
// leading Ritz vectors (a Krylov-Schur restart), which keeps the relation with
// H diagonal plus the coupling to the unchanged pending block.
#include "solvers/partial_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>

#include "common/memory_budget.hpp"

namespace orvel {

using Eigen::Index;

namespace {

// A Gram-Schmidt pass that keeps less than 1/sqrt(2) of a column's norm lost
// digits to cancellation, so the column is projected once more (DGKS test).
constexpr double kReorthRatio = 0.70710678118654752;
// Further passes after block Gram-Schmidt twice; one is almost always enough.
constexpr int kMaxExtraPasses = 3;
// A remainder below this fraction of tolerance * ||A|| changes no residual the
// tolerance can see: the column is treated as inside the basis.
constexpr double kDependentFraction = 1e-3;
// Ritz values closer than this (relative to the largest) count as one tied
// cluster: a block of b columns reaches at most b copies of an eigenvalue.
constexpr double kTieFraction = 1e-8;
// Random draws tried for a direction outside the basis before giving up.
constexpr int kRandomTries = 8;
// Rows per pass of the in-place basis rotation at a restart: the row block of
// the basis and its product stay in cache.
constexpr Index kRotationRows = 256;
// Default budget, in full bases' worth of operator columns.
constexpr int kBudgetBases = 20;
// m x m matrices a Rayleigh-Ritz step holds at once: the symmetric part, the
// solver's eigenvectors and work copy, and the reordered vectors.
constexpr int kRitzMatrices = 4;

// Uniform on [-1, 1) from the top 53 bits, identical on every platform.
double uniform_pm1(std::mt19937_64& gen) {
    return static_cast<double>(gen() >> 11) * 0x1.0p-52 - 1.0;
}

// Column-wise (BLAS-2) projection of w against V[:, 0:cols), coefficients added to c.
void project_out(const MatrixXd& V, Index cols, Eigen::Ref<VectorXd> w, Eigen::Ref<VectorXd> c) {
    if (cols == 0) return;
    const VectorXd r = V.leftCols(cols).transpose() * w;
    w.noalias() -= V.leftCols(cols) * r;
    c += r;
}

// Writes a random unit column orthogonal to V[:, 0:cols) into V.col(cols).
// False when no such direction could be found (the basis spans the space).
bool random_orthogonal_column(MatrixXd& V, Index cols, std::mt19937_64& gen) {
    const Index n = V.rows();
    if (cols >= n) return false;
    VectorXd z(n), c(cols);
    for (int attempt = 0; attempt < kRandomTries; ++attempt) {
        for (Index i = 0; i < n; ++i) z[i] = uniform_pm1(gen);
        const double start = z.norm();
        double prev = start;
        double cur = start;
        for (int pass = 0; pass < 2 + kMaxExtraPasses; ++pass) {
            c.setZero();
            project_out(V, cols, z, c);
            cur = z.norm();
            if (pass >= 1 && cur >= kReorthRatio * prev) break;
            prev = cur;
        }
        // A random vector keeps about sqrt((n - cols) / n) of its norm; far
        // less means the remaining space is numerically empty.
        if (cur > 1e-8 * start) {
            V.col(cols) = z / cur;
            return true;
        }
    }
    return false;
}

// Continues the orthonormal basis V[:, 0:cols) with the images W (n x bq) of
// its last bq columns: G.topRows(cols) receives their coefficients in the
// basis, and up to `room` new orthonormal columns go to V[:, cols...) with
// their coefficients in the rows of G below. A column whose remainder is below
// drop_norm is numerically inside the basis: its slot gets a random direction
// (coefficient 0), so the block keeps its width and the search leaves an
// invariant subspace instead of stalling in it. Returns the number of new columns.
Index extend_basis(MatrixXd& V, Index cols, MatrixXd& W, MatrixXd& G, MatrixXd& C2, Index room,
                   double drop_norm, std::mt19937_64& gen) {
    const Index bq = W.cols();
    G.setZero(cols + room, bq);
    auto basis = V.leftCols(cols);
    // Block classical Gram-Schmidt, twice.
    G.topRows(cols).noalias() = basis.transpose() * W;
    W.noalias() -= basis * G.topRows(cols);
    const Eigen::RowVectorXd first_pass = W.colwise().norm();
    C2.noalias() = basis.transpose() * W;
    W.noalias() -= basis * C2;
    G.topRows(cols) += C2;

    Index added = 0;
    for (Index j = 0; j < bq; ++j) {
        auto w = W.col(j);
        auto g = G.col(j);
        const double after_basis = w.norm();
        // Against the columns this block has added so far, twice.
        for (int pass = 0; pass < 2 && added > 0; ++pass) {
            const VectorXd r = V.middleCols(cols, added).transpose() * w;
            w.noalias() -= V.middleCols(cols, added) * r;
            g.segment(cols, added) += r;
        }
        double cur = w.norm();
        bool suspect = after_basis < kReorthRatio * first_pass[j] || cur < kReorthRatio * after_basis;
        for (int extra = 0; suspect && cur > drop_norm && extra < kMaxExtraPasses; ++extra) {
            project_out(V, cols + added, w, g.head(cols + added));
            const double next = w.norm();
            suspect = next < kReorthRatio * cur;
            cur = next;
        }
        if (added == room) continue;  // the space is full: the remainder is rounding
        if (cur > drop_norm) {
            V.col(cols + added) = w / cur;
            g[cols + added] = cur;
            ++added;
        } else if (random_orthogonal_column(V, cols + added, gen)) {
            ++added;
        } else {
            room = added;
        }
    }
    return added;
}

// Adds up to `count` random orthonormal columns after V[:, 0:cols); returns how many.
Index append_random_columns(MatrixXd& V, Index cols, Index count, std::mt19937_64& gen) {
    Index added = 0;
    while (added < count && random_orthogonal_column(V, cols + added, gen)) ++added;
    return added;
}

// V[:, 0:p) = V[:, 0:m) * Y (m x p, p <= m) in place, one block of rows at a
// time: each row of the result depends only on the same row of V, so the
// rotation needs an rb x p buffer instead of a second n x p basis.
void rotate_basis(MatrixXd& V, Index m, const Eigen::Ref<const MatrixXd>& Y, MatrixXd& rows) {
    const Index n = V.rows(), p = Y.cols();
    for (Index r0 = 0; r0 < n; r0 += kRotationRows) {
        const Index rb = std::min(kRotationRows, n - r0);
        rows.noalias() = V.block(r0, 0, rb, m) * Y;
        V.block(r0, 0, rb, p) = rows;
    }
}

struct RitzPairs {
    VectorXd values;     // descending
    MatrixXd vectors;    // m x m, columns in the order of values
    VectorXd residuals;  // ||B y|| per pair
};

// Ritz pairs of the symmetric part of H[0:m, 0:m], with the residual norms
// from the coupling rows H[m:m+bq, 0:m] of the pending block.
RitzPairs rayleigh_ritz(const MatrixXd& H, Index m, Index bq) {
    MatrixXd S = H.topLeftCorner(m, m);
    S = 0.5 * (S + S.transpose()).eval();
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(S);
    RitzPairs r;
    r.values = es.eigenvalues().reverse();
    r.vectors = es.eigenvectors().rowwise().reverse();
    if (bq > 0)
        r.residuals = (H.block(m, 0, bq, m) * r.vectors).colwise().norm().transpose();
    else
        r.residuals = VectorXd::Zero(m);
    return r;
}

// Block size needed so that no tied eigenvalue may have copies the search
// cannot reach: a block of b columns holds at most b copies of an eigenvalue, so
// a cluster of c >= b tied Ritz values that ends inside the k wanted ones may be
// missing copies that belong there. Clusters at the null level are exempt (any
// null vectors will do). Returns b when nothing needs to change.
Index block_for_ties(const VectorXd& values, int k, Index b, double tie_gap, double null_level) {
    const Index m = values.size();
    Index needed = b;
    for (Index i = 0; i < k && i < m;) {
        Index j = i;
        while (j + 1 < m && values[j] - values[j + 1] <= tie_gap) ++j;
        const Index copies = j - i + 1;
        if (values[i] > null_level && copies >= b && i + copies < k)
            needed = std::max(needed, copies + b);
        i = j + 1;
    }
    return needed;
}

// Basis size for k pairs with blocks of b columns: about 2k, and room for a
// few blocks beyond the wanted pairs so a restart keeps its guard vectors.
Index basis_capacity(Index n, int k, Index b, int requested) {
    const Index wanted = requested > 0 ? requested : std::max<Index>(2 * k, k + 4 * b) + b;
    return std::min(n, std::max(wanted, k + 2 * b));
}

}  // namespace

std::uint64_t partial_eigen_bytes(Index n, int k, const PartialEigenOptions& opts) {
    if (n < 1 || k < 1) return 0;
    const Index b = std::min<Index>(std::max(opts.block_size, 1), n);
    const Index m_max = basis_capacity(n, k, b, opts.max_basis);
    std::uint64_t bytes = matrix_bytes(n, m_max + b);           // basis and pending block
    bytes = add_bytes(bytes, bytes_of(matrix_bytes(n, b), 2));  // the block and its images
    bytes = add_bytes(bytes, matrix_bytes(n, k));               // the result's vectors
    bytes = add_bytes(bytes, matrix_bytes(m_max + b, m_max));   // projected matrix
    bytes = add_bytes(bytes, bytes_of(matrix_bytes(m_max, m_max), kRitzMatrices));
    return add_bytes(bytes, matrix_bytes(kRotationRows, m_max));
}

std::string partial_eigen_memory_text(Index n, int k, const PartialEigenOptions& opts) {
    const Index b = std::min<Index>(std::max(opts.block_size, 1), std::max<Index>(n, 1));
    const Index cols = basis_capacity(n, k, b, opts.max_basis) + b;
    return "the eigen-solver's Krylov basis (" + shape_text(n, cols) + ") and work blocks for " +
           std::to_string(k) + " components of " + std::to_string(n) +
           " rows; lower n_components or fit on fewer rows";
}

void PartialEigenOptions::check() const {
    if (block_size < 1) throw std::invalid_argument("partial eigen: block_size must be >= 1");
    if (max_basis < 0) throw std::invalid_argument("partial eigen: max_basis must be >= 0");
    if (max_operator_applications < 0)
        throw std::invalid_argument("partial eigen: max_operator_applications must be >= 0");
    if (!(tolerance > 0.0) || !(tolerance < 1.0))
        throw std::invalid_argument("partial eigen: tolerance must lie in (0, 1)");
}

PartialEigenResult leading_eigenpairs_blocks(const BlockApply& apply, Index n, int k,
                                             const PartialEigenOptions& opts) {
    opts.check();
    if (n < 1 || k < 1 || k > n)
        throw std::invalid_argument("partial eigen: need 1 <= k <= n (k = " + std::to_string(k) +
                                    ", n = " + std::to_string(n) + ")");
    require_memory(partial_eigen_bytes(n, k, opts), partial_eigen_memory_text(n, k, opts));
    Index b = std::min<Index>(opts.block_size, n);
    const Index b_limit = std::max<Index>(b, k);
    const long long budget = opts.max_operator_applications > 0
                                 ? opts.max_operator_applications
                                 : static_cast<long long>(kBudgetBases) *
                                       basis_capacity(n, k, b, opts.max_basis);

    std::mt19937_64 gen(opts.seed);
    MatrixXd V, H;                  // basis then the pending block; projected matrix
    MatrixXd block, images, rotated_rows, G, C2;
    Index m_max = 0, m = 0, bq = 0, check_every = 0, next_check = 0;
    double anorm_seen = 0.0;
    PartialEigenResult out;
    RitzPairs ritz;

    // A fresh search with blocks of width b from a random start.
    auto begin = [&](Index width) {
        b = width;
        m_max = basis_capacity(n, k, b, opts.max_basis);
        V.resize(n, m_max + b);
        H.setZero(m_max + b, m_max);
        m = 0;
        bq = append_random_columns(V, 0, b, gen);
        check_every = std::max<Index>(b, (m_max - k) / 4);
        next_check = std::min<Index>(m_max, std::max<Index>(k, b));
    };

    auto finish = [&](bool converged) {
        out.block_size = static_cast<int>(b);
        out.converged = converged && m >= k;
        if (m == 0) return out;
        ritz = rayleigh_ritz(H, m, bq);
        const Index kk = std::min<Index>(k, m);
        out.values = ritz.values.head(kk);
        out.residuals = ritz.residuals.head(kk);
        out.vectors.noalias() = V.leftCols(m) * ritz.vectors.leftCols(kk);
        return out;
    };

    begin(b);
    for (;;) {
        const bool full = m + bq > m_max;
        if (bq == 0 && m >= k) return finish(true);  // invariant subspace: exact
        if (m >= k && (full || m >= next_check || bq == 0)) {
            ritz = rayleigh_ritz(H, m, bq);
            const double anorm = std::max(anorm_seen, std::abs(ritz.values[0]));
            const double tol_abs = opts.tolerance * anorm;
            if ((ritz.residuals.head(k).array() <= tol_abs).all()) {
                const Index wider = std::min(
                    b_limit, block_for_ties(ritz.values, k, b, kTieFraction * anorm, tol_abs));
                if (wider == b) return finish(true);
                // Copies of a tied value may be missing. They would only come
                // in through new random directions, which then lag behind the
                // converged ones and could pass the test unconverged; a search
                // from scratch with the wider block finds all copies together.
                ++out.restarts;
                begin(wider);
                continue;
            }
            if (full) {
                // Keep the wanted pairs and half the rest as guard vectors, and
                // leave room for at least one block.
                const Index p = std::max<Index>(k, std::min<Index>(k + (m - k) / 2, m - bq));
                rotate_basis(V, m, ritz.vectors.leftCols(p), rotated_rows);
                if (bq > 0) {
                    // Through the block buffer: the ranges may overlap, and a
                    // temporary would take fresh pages at every restart.
                    block = V.middleCols(m, bq);
                    V.middleCols(p, bq) = block;
                }
                const MatrixXd coupling = H.block(m, 0, bq, m) * ritz.vectors.leftCols(p);
                H.setZero();
                H.topLeftCorner(p, p).diagonal() = ritz.values.head(p);
                H.block(p, 0, bq, p) = coupling;
                m = p;
                ++out.restarts;
            }
            next_check = m + std::max(bq, check_every);
        }
        if (bq == 0 || out.applications + bq > budget) return finish(false);

        if (opts.poll) opts.poll();
        block = V.middleCols(m, bq);
        images.resize(n, bq);
        apply(block, images);
        out.applications += static_cast<int>(bq);
        if (images.rows() != n || images.cols() != bq)
            throw std::runtime_error("partial eigen: the operator returned a block of the wrong size");
        if (!images.allFinite()) return finish(false);
        anorm_seen = std::max(anorm_seen, images.colwise().norm().maxCoeff());

        const Index cols = m + bq;
        const Index room = std::min<Index>(b, n - cols);
        const double drop = kDependentFraction * opts.tolerance * anorm_seen;
        const Index added = extend_basis(V, cols, images, G, C2, room, drop, gen);
        H.block(0, m, cols + added, bq) = G.topRows(cols + added);
        m = cols;
        bq = added;
    }
}

}  // namespace orvel
