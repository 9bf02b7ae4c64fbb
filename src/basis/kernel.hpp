// HAL kernel matrices, computed from the covariates without forming the
// basis, and the pieces of their definition that the bit-count kernel
// (kernel_bits.hpp) shares.
#pragma once

#include <vector>

#include "module/records.hpp"

namespace orvel {

// Training kernel (n x n) and cross kernel (nte x ntr) of the degree-m HAL basis.
MatrixXd mkernel_call(const MatrixXd& X, int m, bool center = true);
MatrixXd kernel_cross_call(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center = true);

// Effective degree: 0 for m < 0, p for m > p, else m.
int effective_degree(int m, int p);

// T[w] = C(w,0) + ... + C(w, min(t, w)) for w = 0..p, in double.
std::vector<double> subset_count_table(int p, int t);

// Double centring in place: K(a,b) - R_a - C_b + G with R the row means of K,
// C the column means of Kc and G the mean of Kc (Kc = K for a training kernel).
void double_centre(MatrixXd& K, const MatrixXd& Kc);

// Argument checks of mkernel_call and kernel_cross_call, in their order.
void check_kernel_args(const MatrixXd& X);
void check_cross_args(const MatrixXd& Xtr, const MatrixXd& Xte);

}  // namespace orvel
