// Reference forms of the basis layer's kernels, for the tests and the
// benchmarks (built into orvel._dev only).
#pragma once

#include "common/types.hpp"

namespace orvel {

// The plain triple loops, one knot count of p comparisons per pair and knot.
MatrixXd mkernel_reference(const MatrixXd& X, int m, bool center);
MatrixXd kernel_cross_reference(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center);

// The Gram matrix as the dense product of a centred copy of H: the baseline
// of basis_gram.
MatrixXd basis_gram_dense(const MatrixXd& H, bool center);

}  // namespace orvel
