// The steps of the cross-validated fits one at a time, on a fitted state:
// the drivers run them in their fixed order, and the estimator entry points
// run the same steps (in parallel where they like), so both give the same
// numbers. A fold fit's result does not depend on which other fits it is
// batched with.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "drivers/components.hpp"
#include "solvers/pcghal_loop.hpp"
#include "solvers/solvers.hpp"

namespace orvel {

// Component states as each driver builds them (k by the driver's rule).
// (The eigen method is the pipeline's rule unless a test or benchmark names one.)
FitState regression_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                          StepTimes* times = nullptr, EigenMethod method = EigenMethod::Auto);
FitState fasthal_state(const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
                       StepTimes* times = nullptr, EigenMethod method = EigenMethod::Auto);
FitState classification_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                              EigenMethod method = EigenMethod::Auto);

// Optimizer runs advanced together: enough to share each pass over U and the
// basis sweeps, few enough that their h x runs blocks stay moderate.
constexpr int kBatchRuns = 32;

// One (fold, penalty) fit: the fold's index in a list of folds, and the penalty.
using FoldPenalty = std::pair<int, double>;

// ---- regression ----------------------------------------------------------------

// What every penalty of one fold needs, gathered once.
struct RegressionFold {
    FoldSplit split;
    VectorXd y_train;  // centred by the fold's training mean when centring
    double mean = 0.0;
    MatrixXd U_train;  // training rows of U (the starts)
    MatrixXd X_test;   // test rows of Xtilde
    VectorXd y_test;
};

RegressionFold regression_fold(const FitState& state, const VectorXd& Y,
                               const std::vector<int>& labels, int f);

// The LASSO or ridge start (ini) of a fold fit at one penalty, after the
// checks the optimizer will make (so errors come in a fold-by-fold order).
VectorXd regression_fold_start(const FitState& state, const RegressionFold& fold, double lambda,
                               const std::string& ini, const OptimizerSettings& s);

// Test MSE of each (fold, penalty) fit from its start, refined by the
// optimizer on the fold's training rows. Settings other than max_iter, tol,
// step_factor, rule and poll are the drivers' fixed ones.
std::vector<double> regression_fold_errors(const FitState& state,
                                           const std::vector<RegressionFold>& folds,
                                           const std::vector<FoldPenalty>& runs,
                                           const std::vector<VectorXd>& starts,
                                           const OptimizerSettings& s);

struct RegressionFit {
    VectorXd alpha0;  // the start
    OptimizerOutput result;
    double mean = 0.0;
};

// The optimizer on all rows from alpha0, for the centred outcome Yc.
OptimizerOutput refine_on_all_rows(const FitState& state, const VectorXd& Yc,
                                   const VectorXd& alpha0, const OptimizerSettings& s);

// The fit on all rows at one penalty (verbose as the settings say).
RegressionFit regression_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                  const std::string& ini, const OptimizerSettings& s);

// ---- classification --------------------------------------------------------------

struct ClassificationFold {
    FoldSplit split;
    MatrixXd X_train, X_test;  // rows of Xtilde
    VectorXd y_train, y_test;
};

ClassificationFold classification_fold(const FitState& state, const VectorXd& Y,
                                       const std::vector<int>& labels, int f);

// Held-out mean log-loss of each (fold, penalty) fit (NaN for a fold without
// training or test rows): the logistic ridge start, refined by the optimizer
// when with_pgd, the intercept calibrated on the training rows.
std::vector<double> classification_fold_deviances(const FitState& state,
                                                  const std::vector<ClassificationFold>& folds,
                                                  const std::vector<FoldPenalty>& runs,
                                                  bool with_pgd, const OptimizerSettings& s);

// The fit on all rows at one penalty and its mean log-loss there; the
// optimizer's iteration count goes to *iterations when given (0 without it).
LogisticFit classification_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                    bool with_pgd, const OptimizerSettings& s,
                                    int* iterations = nullptr);

// The intercept that makes the fitted probabilities sum to the labels.
double classification_intercept(const FitState& state, const VectorXd& Y, const VectorXd& alpha);

// ---- the fold fits from fold labels -----------------------------------------------
// For callers that hand out (fold, penalty) fits in any grouping: `runs` name
// the fold by its label (0 .. nfolds - 1) in `labels`. The numbers equal the
// drivers' whatever the grouping, since a fold fit does not depend on the
// fits it runs beside.

std::vector<double> regression_cv_errors(const FitState& state, const VectorXd& Y,
                                         const std::vector<int>& labels,
                                         const std::vector<std::pair<int, double>>& runs,
                                         const std::string& ini, const OptimizerSettings& s);

std::vector<double> classification_cv_deviances(const FitState& state, const VectorXd& Y,
                                                const std::vector<int>& labels,
                                                const std::vector<std::pair<int, double>>& runs,
                                                bool with_pgd, const OptimizerSettings& s);

// ---- fast closed-form fits -------------------------------------------------------

// nfolds x L test errors of the closed-form fits, NaN for folds with an empty side.
MatrixXd fasthal_fold_errors(const KernelBasis& comp, const VectorXd& Y,
                             const std::vector<int>& labels, int nfolds,
                             const std::vector<double>& lambdas, bool center, bool l1);
// The same errors by gathering rows and calling the solvers for every (penalty, fold) pair.
MatrixXd fasthal_fold_errors_direct(const KernelBasis& comp, const VectorXd& Y,
                                    const std::vector<int>& labels, int nfolds,
                                    const std::vector<double>& lambdas, bool center, bool l1);
// The closed-form coefficients on all rows, and the outcome mean they leave out.
VectorXd fasthal_full_fit(const KernelBasis& comp, const VectorXd& Y, double lambda, bool center,
                          bool l1, double& mean);

// Per-penalty mean over the non-NaN fold errors (NaN when none).
std::vector<double> nan_mean_columns(const MatrixXd& errors);

// How the penalty choice treats a NaN error: as a plain number in the
// comparisons (so it is chosen only as the first entry), or skipped (chosen
// only when every error is NaN, then the first).
enum class NanErrors { Compare, Skip };

// The penalty with the smallest error, the first of equal minima; 0 for an
// empty list.
int pick_penalty(const std::vector<double>& errors, NanErrors nan_rule);
int nan_argmin(const std::vector<double>& mses);  // pick_penalty(mses, NanErrors::Skip)

// What a traced fast cross-validation reports besides its result: step times
// and the components and folds it used, so that benchmarks can run baselines
// on the same design.
struct FastCVTrace {
    double kernel = 0.0, eigen = 0.0, cv = 0.0, predict = 0.0;  // seconds
    KernelBasis basis;
    std::vector<int> labels;
};
FastCVOutput fasthal_cv_traced(const MatrixXd& X, const VectorXd& Y, int npc,
                               const std::vector<double>& lambdas, int nfolds,
                               const MatrixXd& predict, int maxdeg, bool center, bool approx,
                               bool l1, FastCVTrace* trace,
                               EigenMethod method = EigenMethod::Auto);

// Class-1 probabilities sigma(scores + b) of new rows for coefficients alpha
// and intercept b on the state's components.
VectorXd class_probabilities(const FitState& state, const VectorXd& alpha, double b,
                             const MatrixXd& Xnew);

// Class-1 probabilities of new rows for coefficients alpha on the state's
// components, with the intercept calibrated on all training rows.
VectorXd classi_predict(const FitState& state, const VectorXd& Y, const MatrixXd& predict_data,
                        const VectorXd& alpha);

}  // namespace orvel
