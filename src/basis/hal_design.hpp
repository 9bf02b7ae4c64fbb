// The zero-order HAL design: its covariate sets, the explicit basis H, its
// Gram matrix and loadings, and pchal_des, which returns them with the
// principal components.
#pragma once

#include <cstdint>
#include <vector>

#include "common/records.hpp"

namespace orvel {

// Seconds spent by pchal_des in each of its steps (for the benchmarks).
struct DesignTimings {
    double basis = 0.0;
    double gram = 0.0;
    double eigen = 0.0;
    double loadings = 0.0;
};

// Zero-order HAL design of X up to degree maxdeg, reduced to npc principal
// components (optionally after centring the basis columns); the seconds of
// each step go to *timings when given.
DesignOutput pchal_des(const MatrixXd& X, int maxdeg, int npc, bool center = true,
                       DesignTimings* timings = nullptr);

// n x h indicator basis: column (set s, knot r) is 1 where x_j >= X(r, j) for all j in s.
MatrixXd hal_basis(const MatrixXd& X, int maxdeg);

// Validates pchal_des's arguments (dimensions, degree, column count formed in
// 64-bit so that no true count above the 32-bit limit can overflow past it);
// returns the column count of the basis.
Eigen::Index check_design_args(const MatrixXd& X, int maxdeg);

// Columns `cols` of the basis of smoothness order `order` of X (numbered as
// in hal_basis: set-major, one block of n knots per set), evaluated at the
// rows of Xnew and centred by their training means when center is true: an
// nnew x cols.size() matrix, for fits that keep a few basis functions rather
// than the whole design.
MatrixXd hal_columns_at(const MatrixXd& X, int maxdeg, bool center, int order,
                        const std::vector<Eigen::Index>& cols, const MatrixXd& Xnew);

// Gram matrix Hw * Hw^T of the degree-maxdeg basis of X (Hw = basis with its
// columns centred when center is true), computed from the covariates. A basis
// function counts where it is 1 at both points, so a NaN coordinate never counts.
MatrixXd basis_gram(const MatrixXd& X, int maxdeg, bool center);

// Loadings V = Hw^T * U of the basis H (centred when center is true, the
// centring applied to the product), column l divided by d_l when d_l >
// kScaleFloor and zeroed otherwise.
MatrixXd basis_loadings(const MatrixXd& H, bool center, const MatrixXd& U, const VectorXd& d);

// Components a decomposition of n rows keeps when npc are asked for: at most
// n - 1 when the basis is centred (centring removes one direction), n
// otherwise, and at least `at_least`.
int kept_components(int npc, int n, bool center, int at_least);

// Covariate sets of size 1..D in the basis column order: by size, then in
// lexicographic order of their ascending index lists. Each set is stored on
// its own; the list is refused with MemoryShortage when it cannot fit, before
// any of it is built. Code that meets large p and D can walk the sets with
// next_covariate_set instead.
std::vector<std::vector<int>> covariate_sets(int p, int D);

// Number of covariate sets of size 1..min(D, p): C(p, 1) + ... + C(p, D),
// saturating at UINT64_MAX.
std::uint64_t covariate_set_count(int p, int D);

// Steps s (an ascending list of covariates below p) to the next set of the
// same size in lexicographic order; false when s was the last one. Starting
// from {0, ..., d-1} this visits the sets of size d in column order.
bool next_covariate_set(std::vector<int>& s, int p);

}  // namespace orvel
