// Products with the HAL basis H (n x h) without forming it.
//
// Column (s, r) of H marks the rows that dominate knot r on the covariates of
// s (x_j >= X(r, j) for every j in s; a comparison with NaN is false). So
// (H^T w)(s, r) sums w over the rows that dominate knot r, and (H b)_i sums b
// over the knots of each set that row i dominates: both are dominance sums,
// computed by sweeps planned once for the fixed points and replayed for every
// new vector:
//   one covariate:   a running sum in decreasing order of the value, O(n);
//   two covariates:  a sweep in decreasing order of the first with a Fenwick
//                    tree over the second, O(n log n);
//   more:            divide and conquer on the first covariate down to two,
//                    O(n log^(d-1) n), with tiny subproblems as explicit pairs.
// Centring acts on the row side: Hc = P H with P = I - 1 1^T / n, so
// Hc^T w = H^T (P w) and Hc b = P (H b).
//
// Smoothness order k in {1, 2}: column (s, r) is prod_{j in s} (x_j - X(r, j))_+^k
// instead, nonzero only where the indicator is 1. With a = x less a reference
// per covariate (its training minimum, so that the expansion does not cancel
// an offset) the product expands into the (k+1)^|s| monomials of a_j, so each
// set takes that many dominance sums over the same plans: sources carry their
// values times their monomials, targets combine their sums with their own
// coefficients (hal_smooth.cpp). The functions below serve every order.
#pragma once

#include <utility>
#include <vector>

#include "common/types.hpp"

namespace orvel {

// One replayable dominance sum: out[target] += sum of in[source] over the
// sources that are >= the target in every planned coordinate.
struct DominancePlan {
    enum Kind { Pairs, Running, Fenwick };
    Kind kind = Pairs;
    int tree_size = 0;                      // Fenwick: number of sources
    std::vector<std::pair<int, int>> runs;  // Running: (inserts, queries) in sweep order
    std::vector<int> source;                // Running: sources in sweep order; Pairs: one per pair
    std::vector<int> target;                // Running: targets in sweep order; Pairs: one per pair
    // Fenwick: the sweep as one stream, with the point each event names: an
    // insert as its tree position (1-based, by decreasing second coordinate),
    // a query as ~(the number of sources >= the target in that coordinate).
    std::vector<int> event, item;
};

// The plans of one covariate set; their sums add up to the set's block.
using SetPlans = std::vector<DominancePlan>;

// Orders >= 1: the points' covariates less a reference per covariate, one
// covariate after another (a = shifted[j * points + i], NaN where X(i, j)
// is), from which the sums form their monomials as they need them; and the
// covariates themselves, for single columns from exact differences.
struct SmoothPoints {
    int order = 0;
    Eigen::Index points = 0;
    std::vector<double> shifted;
    MatrixXd covariates;
};

// Highest smoothness order offered.
constexpr int kMaxSmoothOrder = 2;

// H of the training rows, ready to apply: per set, the plans of H^T (sources
// the rows, targets the knots) and of H (sources the knots, targets the rows).
struct HalOperator {
    Eigen::Index n = 0;
    Eigen::Index sets = 0;  // column blocks of n knots each: h = sets * n
    bool center = false;
    std::vector<SetPlans> transposed;
    std::vector<SetPlans> forward;
    // Per set, the knots every row dominates: their columns of H are all ones,
    // so centred they are exactly zero (not the rounding noise of a sum of
    // centred values, whose sign would otherwise reach the optimizer).
    std::vector<std::vector<int>> full_knots;
    // Per set, whether its H^T plan is one sweep reaching every knot once, so
    // that a block can be written without clearing it first.
    std::vector<char> transposed_covers;
    // Dense ranks of each covariate (-1 for NaN) and the covariates of each
    // set: single columns of H without a sweep.
    std::vector<std::vector<int>> ranks;
    std::vector<std::vector<int>> set_covariates;
    // Per set, the knot behind each position of its blocks where the
    // operator numbers them in sweep order (empty: the knots' own order).
    std::vector<std::vector<int>> knot_of;
    // Smoothness order (0: the indicator basis) and, from order 1 on, the
    // shifted training rows and, per set, the knots whose column is
    // identically zero (no row exceeds them in every covariate of the set):
    // their sums are exact zeros, not rounding noise whose sign would reach
    // the optimizer.
    int order = 0;
    SmoothPoints smooth;
    std::vector<std::vector<int>> zero_knots;
};

// order in 0..kMaxSmoothOrder (std::invalid_argument otherwise).
HalOperator make_hal_operator(const MatrixXd& X, int maxdeg, bool center, int order = 0);

inline Eigen::Index basis_columns(const HalOperator& op) { return op.sets * op.n; }

// Scratch space of the products, kept by a caller that applies them often so
// that no product allocates once its sizes are reached.
struct HalWorkspace {
    std::vector<double> tree;
    RowBlock rows;  // n x m inputs or outputs, one row per training row
    std::vector<char> marks;  // per row, all 0 between calls
    // Orders >= 1: the sources' values (times their monomials, or a group of
    // their columns), the targets' monomial sums, and the block a visit
    // hands out knot by knot.
    RowBlock terms, sums, block;
};

// out (h x m) = Hc^T W for W (n x m).
void hal_transposed_times(const HalOperator& op, const MatrixXd& W, MatrixXd& out,
                          HalWorkspace& ws);
// out (n x m) = Hc B for B (h x m).
void hal_times(const HalOperator& op, const MatrixXd& B, MatrixXd& out, HalWorkspace& ws);
// out (n x m) = Hc Hc^T V for V (n x m): the training kernel of the basis
// (centred when the operator is) applied without an n x n or h x m matrix.
void hal_gram_times(const HalOperator& op, const MatrixXd& V, MatrixXd& out, HalWorkspace& ws);
// The dense training Gram Hc Hc^T (n x n, exactly symmetric) through the
// operator, a block of identity columns at a time: for orders >= 1, which
// have no bit-count kernel.
MatrixXd hal_gram(const HalOperator& op);

// The rows (ascending) where column c of H is 1: those that dominate the
// column's knot (at orders >= 1: where it is nonzero, the rows that exceed
// the knot). O(n) per column, for callers that need a few columns rather
// than a product. Column c of Hc is this indicator less its mean when
// centring (exactly zero when every row dominates).
void hal_column_rows(const HalOperator& op, Eigen::Index c, std::vector<int>& rows);
// Any order: the rows (ascending) where column c of H is nonzero and its
// values there (all 1 at order 0). O(n |s|) per column. Column c of Hc is
// this less its mean when centring (exactly zero for the columns of
// full_knots at order 0 and of zero_knots at orders >= 1).
void hal_column(const HalOperator& op, Eigen::Index c, std::vector<int>& rows,
                std::vector<double>& values);

// The fast forms for callers that keep h-space blocks row-major: element
// (i, c) of an h x m block at base[i * stride + c]. Each column's sums are
// formed in the same order whatever m is.
// out block (h x m) = Hc^T W for W (n x m, column-major).
void hal_transposed_rows(const HalOperator& op, const MatrixXd& W, double* out,
                         Eigen::Index stride, HalWorkspace& ws);
// out (n x m, column-major) = Hc B for the h x m block B.
void hal_rows(const HalOperator& op, const double* in, Eigen::Index stride, int m, MatrixXd& out,
              HalWorkspace& ws);

// Block by block, for callers that use each block of Hc^T W while it is in
// cache: load W (n x m) once, then add block q (n x width: the knots of set
// q) of Hc^T W into out (row-major, stride). Loading pads W with zero columns
// up to `width` (when larger than m), so that one sweep serves a fixed width.
void hal_load_rows(const HalOperator& op, const Eigen::Ref<const MatrixXd>& W, HalWorkspace& ws,
                   Eigen::Index width = 0);
void hal_transposed_block(const HalOperator& op, Eigen::Index q, double* out, Eigen::Index stride,
                          HalWorkspace& ws);
// The same block written into out (n x width) whatever it held: no need to
// clear it first.
void hal_transposed_block_into(const HalOperator& op, Eigen::Index q, double* out,
                               Eigen::Index stride, HalWorkspace& ws);

// The operator with the knots of every set whose H^T plan is one sweep
// reaching each knot once renumbered in the order that sweep reaches them:
// blocks of Hc^T W then come out front to back, and a caller that consumes
// them as they are formed (hal_transposed_block_visit, hal_visit.hpp) walks
// its own h-space blocks in memory order. Products are the same numbers with
// the knots of each set permuted; hal_column_rows takes the new numbering.
HalOperator hal_sweep_ordered(const HalOperator& op);

// Whether block q of Hc^T is formed front to back, one knot at a time.
inline bool hal_block_visitable(const HalOperator& op, Eigen::Index q) {
    return !op.knot_of.empty() && !op.knot_of[q].empty();
}

// The knot behind column c (in the operator's numbering), or -1 where it has
// NaN on the set's covariates (an all-zero column).
inline Eigen::Index hal_column_knot(const HalOperator& op, Eigen::Index c) {
    const Eigen::Index q = c / op.n;
    const Eigen::Index r = hal_block_visitable(op, q) ? op.knot_of[q][c % op.n] : c % op.n;
    for (int j : op.set_covariates[q])
        if (op.ranks[j][r] < 0) return -1;
    return r;
}

// Loadings Hc^T U diag(1/d) of the basis of X (centred when center is true),
// column l zeroed where d_l <= kScaleFloor: equal to basis_loadings on
// hal_basis(X, maxdeg) to rounding, computed through the operator without
// reading (or needing) H.
MatrixXd design_loadings(const MatrixXd& X, int maxdeg, bool center, const MatrixXd& U,
                         const VectorXd& d);

// (H_new - 1 mu^T) B for new rows, mu the training column means of H when
// centring (else 0): the basis expansion with coefficients B (h x m) at the
// rows of Xnew, whose first p columns are read, for the basis of the given
// smoothness order. New rows may lie outside the training range.
MatrixXd hal_evaluate(const MatrixXd& X, int maxdeg, bool center, const MatrixXd& B,
                      const MatrixXd& Xnew, int order = 0);

// The same expansion for one coefficient vector beta (h), split by covariate
// set: column q (sets in covariate_sets order) is set q's part
// (H_new,q - 1 mu_q^T) beta_q, centred at its training mean when centring;
// the columns add up to hal_evaluate's to rounding. One sweep per set, as
// hal_evaluate's, with nnew x sets numbers out and no larger scratch.
MatrixXd hal_evaluate_sets(const MatrixXd& X, int maxdeg, bool center, const VectorXd& beta,
                           const MatrixXd& Xnew, int order = 0);

// Per covariate set q, the variance over the training rows of X of set q's
// part H_q beta_q of the expansion (centred or not: the same), without
// holding more than one set's values.
VectorXd hal_set_variances(const MatrixXd& X, int maxdeg, const VectorXd& beta, int order = 0);

}  // namespace orvel
