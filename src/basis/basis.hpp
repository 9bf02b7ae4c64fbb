// HAL basis, its principal components, and the HAL kernel matrices.
#pragma once

#include "module/records.hpp"

namespace orvel {

// Zero-order HAL design of X up to degree maxdeg, reduced to npc principal
// components (optionally after centring the basis columns).
DesignOutput pchal_des(const MatrixXd& X, int maxdeg, int npc, bool center = true);

// n x h indicator basis: column (set s, knot r) is 1 where x_j >= X(r, j) for all j in s.
MatrixXd hal_basis(const MatrixXd& X, int maxdeg);

// Training kernel (n x n) and cross kernel (nte x ntr) of the degree-m HAL basis,
// computed from the covariates without forming the basis.
MatrixXd mkernel_call(const MatrixXd& X, int m, bool center = true);
MatrixXd kernel_cross_call(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center = true);

// --- Steps of pchal_des, shared with the drivers ---

// Validates pchal_des's arguments (dimensions, degree, column count formed in
// 64-bit so that no true count above the 32-bit limit can overflow past it);
// returns the column count of the basis.
Eigen::Index check_design_args(const MatrixXd& X, int maxdeg);

// Gram matrix Hw * Hw^T of the degree-maxdeg basis of X (Hw = basis with its
// columns centred when center is true), computed from the covariates. A basis
// function counts where it is 1 at both points, so a NaN coordinate never counts.
MatrixXd basis_gram(const MatrixXd& X, int maxdeg, bool center);

// Loadings V = Hw^T * U of the basis H (centred when center is true, the
// centring applied to the product), column l divided by d_l when d_l > 1e-12
// and zeroed otherwise.
MatrixXd basis_loadings(const MatrixXd& H, bool center, const MatrixXd& U, const VectorXd& d);

// The same loadings for H = hal_basis(X, maxdeg), equal to basis_loadings to
// rounding, computed from X through the basis operator (hal_operator.hpp)
// without reading (or needing) H.
MatrixXd design_loadings(const MatrixXd& X, int maxdeg, bool center, const MatrixXd& U,
                         const VectorXd& d);

}  // namespace orvel
