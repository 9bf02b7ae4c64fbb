// Internal: the basis of smoothness order k >= 1 on the dominance plans of
// order 0 (see hal_operator.hpp). Column (s, r) is prod_{j in s} (a_j - b_j)^k
// where the row dominates the knot, a and b the row's and the knot's
// covariates less a reference per covariate. Expanded,
//   (a - b)^k = sum_e a^e C(k, e) (-b)^(k-e),
// so the product over s is a sum over the (k+1)^|s| exponent tuples e of a
// row monomial times a knot coefficient. H^T W: sources (rows) carry w times
// their monomials, each knot combines its sums with its coefficients; H B the
// other way round. Monomial e of a set is numbered sum_l e_l (k+1)^l over the
// set's covariates in order.
#pragma once

#include <vector>

#include "basis/hal_replay.hpp"

namespace orvel {
namespace hal_detail {

// The reference of each covariate: its smallest value (0 when all are NaN),
// so that the monomials of the training rows are of the size of the spread,
// not of an offset.
VectorXd smooth_reference(const MatrixXd& X);

// The rows of X (first p columns) about the reference, for the given order.
SmoothPoints smooth_points(const MatrixXd& X, const VectorXd& reference, int order);

// Knots among `points` (valid on every covariate of the set) that no point
// exceeds in every covariate of the set: their columns are zero at order >= 1.
std::vector<int> unexceeded_knots(const std::vector<std::vector<int>>& ranks,
                                  const std::vector<int>& set, const std::vector<int>& points);

// Block q of Hc^T W for the W of the last hal_load_rows, written into out
// (assign: whatever it held) or added to it.
void smooth_transposed_block(const HalOperator& op, Eigen::Index q, double* out,
                             Eigen::Index stride, HalWorkspace& ws, bool assign);

// Adds H_q B_q to out (n x m, row-major) for the rows `in` of block q of B.
void smooth_forward_set(const HalOperator& op, Eigen::Index q, InRows in, int m, double* out,
                        Eigen::Index stride, HalWorkspace& ws);

// Adds the set's part of H_new B to out (one row per query row), for plans
// whose sources are the knots and whose targets are the query rows.
void smooth_evaluate_set(const SetPlans& plans, const std::vector<int>& set,
                         const SmoothPoints& knots, const SmoothPoints& rows, InRows in, int m,
                         double* out, Eigen::Index stride, HalWorkspace& ws);

// The rows where column c is nonzero, ascending, and its values there.
void smooth_column(const HalOperator& op, Eigen::Index c, std::vector<int>& rows,
                   std::vector<double>& values);

}  // namespace hal_detail
}  // namespace orvel
