// HAL kernel matrices, computed from the covariates without forming the
// basis, and the pieces of their definition that the bit-count kernel
// (kernel_bits.hpp) shares.
#pragma once

#include <vector>

#include "common/types.hpp"

namespace orvel {

// Training kernel (n x n) and cross kernel (nte x ntr) of the degree-m HAL basis.
MatrixXd mkernel_call(const MatrixXd& X, int m, bool center = true);
MatrixXd kernel_cross_call(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center = true);

// The Gram matrix Hc Hc^T of the training rows X and the cross Gram
// (H_new - 1 mu^T) Hc^T of the rows of Xnew (mu the training rows' column
// means of H when centring, else 0), for the HAL basis of smoothness order
// 0, 1 or 2 with the basis's rule (a NaN covariate gives 0; order 0's kernel
// rule for NaN is mkernel_call's): from power sums over the knots sorted on
// each covariate, O(n (n + n_new) (2k+1)^|s|) per covariate set, without a
// basis or an operator. Sets of at most two covariates (sweep_grams_apply);
// Xnew may have no rows. The training Gram is exactly symmetric.
struct HalGrams {
    MatrixXd train;  // n x n
    MatrixXd cross;  // n_new x n
};
HalGrams sweep_grams(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center, int order);

// The same pair for order 0 by bit counting (mkernel_call's rule), the
// kernels counted uncentred and centred together: kernel_cross_call's own
// centring counts the training kernel's row sums again.
HalGrams bit_count_grams(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center);
// Effective degree: 0 for m < 0, p for m > p, else m.
int effective_degree(int m, int p);

// Whether sweep_grams serves the basis of degree m on p covariates.
inline bool sweep_grams_apply(int m, int p) { return effective_degree(m, p) <= 2; }

// T[w] = C(w,0) + ... + C(w, min(t, w)) for w = 0..p, in double.
std::vector<double> subset_count_table(int p, int t);

// Double centring in place: K(a,b) - R_a - C_b + G with R the row means of K,
// C the column means of Kc and G the mean of Kc (Kc = K for a training kernel).
void double_centre(MatrixXd& K, const MatrixXd& Kc);

// Argument checks of mkernel_call and kernel_cross_call, in their order.
void check_kernel_args(const MatrixXd& X);
void check_cross_args(const MatrixXd& Xtr, const MatrixXd& Xte);

}  // namespace orvel
