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

}  // namespace orvel
