// The every-degree basis written out, for the tests: every nonempty
// covariate set enumerated (built into orvel._dev only).
#pragma once

#include "common/types.hpp"

namespace orvel {

// Largest p the enumeration takes: (2^p - 1) n columns.
constexpr int kMaxEnumeratedCovariates = 12;

// The basis of knots Xk at the rows of Xr: column (s, r), set-major with the
// sets by increasing bit mask (covariate j is bit j), is w^(|s|/2) times the
// product over j in s of 1{Xr(i, j) >= Xk(r, j)} (order 0) or
// (Xr(i, j) - Xk(r, j))_+ (order 1), 0 where either is NaN.
MatrixXd every_degree_basis_reference(const MatrixXd& Xk, const MatrixXd& Xr, double w,
                                      int order);

}  // namespace orvel
