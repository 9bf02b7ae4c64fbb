// Case weights in component space: the weighted (and, for a fit with an
// intercept, weighted-centred) normal equations of a design, and the ridge
// and LASSO fits on them.
//
// With weights w scaled to sum to the row count n (so constant weights are the
// unweighted fit), the two objectives are
//   ridge:  (1/n) sum_i w_i (y_i - b - x_i' a)^2 + lambda ||a||^2
//   LASSO:  (1/(2n)) sum_i w_i (y_i - b - x_i' a)^2 + lambda ||a||_1
// those of the closed forms in ridge.hpp, whose orthogonal design makes them
// a division and a soft threshold. With weights the Gram matrix is not
// diagonal: ridge is one k x k solve, the LASSO coordinate descent on the
// k x k Gram. The intercept b (when fitted) is profiled out by centring x and
// y at their weighted means: b = ybar_w - xbar_w' a.
#pragma once

#include <vector>

#include "common/types.hpp"

namespace orvel {

// w scaled to sum to its length. Throws std::invalid_argument for an empty
// vector, a negative or non-finite entry, or a zero sum.
VectorXd normalised_weights(const VectorXd& w);

// The sum of w, and whether it is positive: rows of zero total weight cannot
// be fitted or measured.
bool has_weight(const VectorXd& w);

// sqrt(w_i) times row i of X centred at its weighted column means (when
// `center`; the means go to `mean`, else zeros), so that Xw' Xw = Xc' W Xc.
MatrixXd weighted_rows(const MatrixXd& X, const VectorXd& w, bool center, VectorXd& mean);

// A' A (both triangles) by one symmetric rank update.
MatrixXd gram_of_rows(const MatrixXd& A);

// The normal equations of the design X (n x k) and outcome y under weights w
// (scaled to sum n): gram = Xc' W Xc / n, rhs = Xc' W yc / n, where Xc and yc
// are centred at their weighted means when `center` (else the means are zero).
struct WeightedGram {
    MatrixXd gram;
    VectorXd rhs;
    VectorXd x_mean;
    double y_mean = 0.0;
};
WeightedGram weighted_gram(const MatrixXd& X, const VectorXd& y, const VectorXd& w, bool center);

// The normal equations of the leading `count` columns of the design of `g`
// (its leading blocks: the weighted centring is column by column).
WeightedGram leading_gram(const WeightedGram& g, Index count);

// The intercept that goes with coefficients a: ybar_w - xbar_w' a.
double weighted_intercept(const WeightedGram& g, const VectorXd& a);

// Ridge coefficients: (gram + lambda I) a = rhs, by LDLT (a pivot not above
// the smallest normal double leaves its coefficient 0, so a column that is
// zero on the weighted rows gives 0 at lambda 0).
VectorXd weighted_ridge(const WeightedGram& g, double lambda);

// Ridge coefficients at each of `lambdas`, one column each: the Gram reduced
// once to tridiagonal form (Householder), then per penalty one tridiagonal
// solve and the two transforms, O(k^2) where weighted_ridge's LDLT is
// O(k^3). A penalty too small for the reduction's rounding
// (kTridiagonalPenaltyShare of the Gram's largest diagonal entry) goes to
// weighted_ridge.
MatrixXd weighted_ridge_path(const WeightedGram& g, const std::vector<double>& lambdas);

struct LassoDescentOptions {
    // A sweep whose largest change of a coefficient, in units of the
    // gradient (gram_jj |delta a_j|), is at most tol times the largest
    // |rhs_j| (the smallest penalty that makes the fit zero) ends the descent.
    double tol = 1e-13;
    int max_sweeps = 100000;
    void check() const;
};

// LASSO coefficients by cyclic coordinate descent on the Gram; `a` holds the
// start on entry (zeros, or the solution at a nearby penalty) and the
// solution on return. A column whose diagonal is not positive keeps 0.
void weighted_lasso(const WeightedGram& g, double lambda, VectorXd& a,
                    const LassoDescentOptions& opt = {});

// The weighted ridge (l1 false) or LASSO (from zero) coefficients at one penalty.
VectorXd weighted_closed_form(const WeightedGram& g, double lambda, bool l1);

}  // namespace orvel
