// Closed-form fits on rows' component scores that are not a decomposition's
// own: all training rows scored on the components of a sample of knot rows.
// The scores' sums of squares are gathered once per fold, so every penalty
// grid, count and kind of penalty the cross-validation judges, and the fit on
// all rows, costs k x k work instead of another pass over the n x k scores.
//
// The fits are those of weighted_fit.hpp (case weights scaled to sum to the
// training rows' count; unit weights when none):
//   ridge:  (1/n) sum_i w_i (y_i - b - z_i' a)^2 + lambda ||a||^2
//   LASSO:  (1/(2n)) sum_i w_i (y_i - b - z_i' a)^2 + lambda ||a||_1
// on the leading `count` columns of the scores, with an intercept b when
// centring.
#pragma once

#include <vector>

#include "common/types.hpp"

namespace orvel {

// The scores split into folds, with each fold's test-side sums (of w, w z and
// w z z', z shifted by the weighted mean of all rows when centring: the
// training sums are the totals less them, without cancelling large means).
struct ScoreFolds {
    MatrixXd Z;      // the scores, shifted when centring
    VectorXd shift;  // the weighted mean subtracted from each row (zeros without centring)
    VectorXd weights;  // as given, ones when none
    bool weighted = false;
    std::vector<int> labels;
    int nfolds = 0;
    bool center = true;
    std::vector<MatrixXd> test_gram;
    std::vector<VectorXd> test_sum;
    std::vector<double> test_weight;
    MatrixXd all_gram;
    VectorXd all_sum;
    double all_weight = 0.0;
};

// Throws std::invalid_argument for labels outside 0..nfolds-1, a length
// other than Z's rows, or weights that are negative, non-finite or all zero.
ScoreFolds score_folds(MatrixXd Z, const std::vector<int>& labels, int nfolds, bool center,
                       const VectorXd* weights = nullptr);

// Test errors (weighted means under the case weights) of each fold's fits on
// its training rows: nfolds x (counts x penalties), count-major, NaN for a
// fold whose training or test rows weigh nothing. `targets` is the outcome
// (n x 1) or each fold's outcome of all rows (n x nfolds: a fold's own
// residuals, say). The LASSO path of each count is warm-started in the
// order of `lambdas`; ridge reduces each count's Gram once.
MatrixXd score_fold_errors(const ScoreFolds& folds, const MatrixXd& targets,
                           const std::vector<double>& lambdas, const std::vector<int>& counts,
                           bool l1);

// The fit on all rows at `count` components and one penalty: coefficients,
// and the intercept in `intercept` (0 without centring).
VectorXd score_full_fit(const ScoreFolds& folds, const VectorXd& y, int count, double lambda,
                        bool l1, double& intercept);

// Held-out mean log-loss (weighted under the case weights) of each fold's
// logistic ridge fit on its training rows' leading `count` scores, labels
// y01 in {0, 1}: the classifier's start (Newton's method on the centred
// scores, warm-started along `lambdas`, the intercept calibrated after).
// nfolds x penalties, NaN for a fold without training or test weight. With
// `rows` (ascending row indices) the folds are those rows' alone.
MatrixXd score_fold_log_losses(const ScoreFolds& folds, const VectorXd& y01,
                               const std::vector<double>& lambdas, int count,
                               const std::vector<int>* rows = nullptr);

// That fit on all rows: coefficients, and the intercept of the scores as
// given in `intercept`.
VectorXd score_logistic_fit(const ScoreFolds& folds, const VectorXd& y01, int count,
                            double lambda, double& intercept);

// Held-out mean Poisson deviance (weighted under the case weights, which
// are exposures) of each fold's log-link Poisson fit (poisson.hpp: IRLS,
// with an intercept when centring, warm-started along `lambdas` at each
// count) on its training rows' leading scores: nfolds x (counts x
// penalties), count-major, NaN for a fold without training or test weight
// or without a positive training outcome. With `rows` (ascending row
// indices) the folds are those rows' alone.
MatrixXd score_fold_deviances(const ScoreFolds& folds, const VectorXd& y,
                              const std::vector<double>& lambdas, const std::vector<int>& counts,
                              bool l1, const std::vector<int>* rows = nullptr);

// That fit on all rows at one count and penalty: coefficients, and the
// intercept of the log mean of the scores as given.
VectorXd score_poisson_fit(const ScoreFolds& folds, const VectorXd& y, int count, double lambda,
                           bool l1, double& intercept);

}  // namespace orvel
