// Approximate leading eigenpairs by power iteration with deflation.
#pragma once

#include "common/types.hpp"

namespace orvel {

// r approximate leading eigenpairs of the symmetric matrix A by power iteration
// with deflation; random starts from the C library's rand().
void power_eigen_decomp(const MatrixXd& A, int r, MatrixXd& V, VectorXd& lambda);

}  // namespace orvel
