// The dense model's two passes over ENn: the fused pair of products and the
// incremental sign subgradient (see dense_model.hpp).
#include "solvers/dense_model.hpp"

#include <algorithm>

namespace orvel {

// Columns of V per sweep: each sweep streams this many columns once and
// updates both outputs (kept in cache) once per row. The k mod 8 columns left
// over take one sweep of 4, 2 and 1 as needed, so there are at most
// k / 8 + 3 sweeps over the outputs. The first sweep starts the sums at zero
// rather than reading cleared outputs; the sums run over the columns in order
// either way.
constexpr Index kPairColumns = 8;

template <int C, bool First>
static void add_columns(const double* const* col, const double* uc, const double* ac, Index p,
                        double* __restrict d, double* __restrict b) {
    for (Index i = 0; i < p; ++i) {
        double sd = First ? 0.0 : d[i];
        double sb = First ? 0.0 : b[i];
        for (int q = 0; q < C; ++q) {
            sd += col[q][i] * uc[q];
            sb += col[q][i] * ac[q];
        }
        d[i] = sd;
        b[i] = sb;
    }
}

// Adds columns j .. j + C - 1 of V times u and a to d and b, rows i0 .. i0 + n - 1.
template <int C>
static void add_column_group(const MatrixXd& V, Index i0, Index n, Index j, const VectorXd& u,
                             const VectorXd& a, VectorXd& d, VectorXd& b) {
    const double* col[C];
    for (int q = 0; q < C; ++q) col[q] = V.data() + (j + q) * V.rows() + i0;
    if (j == 0)
        add_columns<C, true>(col, u.data() + j, a.data() + j, n, d.data() + i0, b.data() + i0);
    else
        add_columns<C, false>(col, u.data() + j, a.data() + j, n, d.data() + i0, b.data() + i0);
}

// Rows i0 .. i0 + n - 1 of d = V u and b = V a.
static void times_pair_rows(const MatrixXd& V, Index i0, Index n, const VectorXd& u,
                            const VectorXd& a, VectorXd& d, VectorXd& b) {
    const Index k = V.cols();
    Index j = 0;
    for (; j + kPairColumns <= k; j += kPairColumns)
        add_column_group<kPairColumns>(V, i0, n, j, u, a, d, b);
    if (j + 4 <= k) {
        add_column_group<4>(V, i0, n, j, u, a, d, b);
        j += 4;
    }
    if (j + 2 <= k) {
        add_column_group<2>(V, i0, n, j, u, a, d, b);
        j += 2;
    }
    if (j < k) add_column_group<1>(V, i0, n, j, u, a, d, b);
}

// A V with few columns is read in blocks of rows, all columns of a block at
// once, from the first block or the last one on alternate calls: the blocks
// read last by one call are read first by the next, while still in the cache
// (a V slightly larger than the cache would otherwise miss it entirely). A
// wide V streams one column group at a time over all rows, so that few
// streams run at once.
constexpr Index kRowBlockMaxColumns = 32;
constexpr Index kPairRowBlock = 512;

void times_pair(const DenseLoadings& L, const VectorXd& u, const VectorXd& a, VectorXd& d,
                VectorXd& b, bool backward) {
    const MatrixXd& V = *L.V;
    const Index p = V.rows();
    const Index k = V.cols();
    if (k == 0) {
        d.setZero();
        b.setZero();
        return;
    }
    if (k > kRowBlockMaxColumns) {
        times_pair_rows(V, 0, p, u, a, d, b);
        return;
    }
    const Index blocks = (p + kPairRowBlock - 1) / kPairRowBlock;
    for (Index t = 0; t < blocks; ++t) {
        const Index i0 = (backward ? blocks - 1 - t : t) * kPairRowBlock;
        times_pair_rows(V, i0, std::min(kPairRowBlock, p - i0), u, a, d, b);
    }
}

// Number of entries whose sign differs from s among beta[i0 .. i1).
static Index sign_changes(const VectorXd& beta, const VectorXd& s, Index i0, Index i1) {
    Index changed = 0;
    for (Index i = i0; i < i1; ++i) changed += sign_of(beta[i]) != s[i];
    return changed;
}

// Entries per block of the correction scan: a block without a sign change
// (nearly all of them) costs one vectorised comparison.
constexpr Index kSignBlock = 16;

void sign_subgradient(const DenseLoadings& L, const VectorXd& beta, VectorXd& s, VectorXd& h,
                      bool full) {
    const MatrixXd& V = *L.V;
    const Index p = V.rows();
    Index changed = 0;
    if (!full) {
        // A row of column-major V touches k cache lines, a full product p k / 8.
        changed = sign_changes(beta, s, 0, p);
        full = changed > p / 16;
    }
    if (full) {
        for (Index i = 0; i < p; ++i) s[i] = sign_of(beta[i]);
        h.noalias() = V.transpose() * s;
        return;
    }
    for (Index i0 = 0; changed > 0 && i0 < p; i0 += kSignBlock) {
        const Index i1 = std::min(i0 + kSignBlock, p);
        if (sign_changes(beta, s, i0, i1) == 0) continue;
        for (Index i = i0; i < i1; ++i) {
            const double si = sign_of(beta[i]);
            if (si != s[i]) {
                h.noalias() += (si - s[i]) * V.row(i).transpose();
                s[i] = si;
                --changed;
            }
        }
    }
}

}  // namespace orvel
