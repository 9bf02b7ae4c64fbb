// The optimizer's steps of the cross-validated fits one at a time, on a
// fitted state (states.hpp): the drivers run them in their fixed order, and
// the estimator entry points run the same steps (in parallel where they like), so both give the same
// numbers. A fold fit's result does not depend on which other fits it is
// batched with.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "components/fit_state.hpp"
#include "engine/folds.hpp"
#include "solvers/logistic.hpp"
#include "solvers/poisson.hpp"
#include "solvers/optimizer.hpp"
#include "solvers/weighted_fit.hpp"

namespace orvel {

// ---- options ---------------------------------------------------------------------

// The start of a regression fit in component space: the LASSO ("1") or the
// ridge ("2") solution. An option string that names neither is kept with its
// text and refused where a start is computed (in the drivers' order of
// checks), with the message that repeats it.
enum class StartRule { Lasso, Ridge };
struct StartOption {
    StartRule rule = StartRule::Lasso;
    bool known = true;
    std::string text;  // the option as given
};
StartOption start_option_of(const std::string& ini);

// The settings of runs that keep only their coefficients (no iterates, no
// basis coefficients): the fold fits', the full fits' and the estimators'.
OptimizerSettings coefficients_only(const OptimizerSettings& s);

// What the estimators' optimizer steps take, one object per kind of step,
// each with its own check (std::invalid_argument). The runs keep only their
// coefficients (coefficients_only).
struct RunOptions {
    int max_iter = kOptimizerDefaults.max_iter;
    double tol = kOptimizerDefaults.tol;
    double step_factor = kOptimizerDefaults.step_factor;
    StopRule stopping = StopRule::Grad;  // any rule but Never
    bool verbose = false;  // the optimizer's lines (the fits on all rows only)
    void check() const;
    OptimizerSettings settings() const;
};

struct RegressionOptions {
    RunOptions run;
    StartRule start = StartRule::Lasso;
    void check() const;
};

struct ClassificationOptions {
    RunOptions run;
    bool refine = true;  // the optimizer refines the logistic ridge start
    RidgeStart ridge_start = RidgeStart::Iterated;
    // With a linear part: the share of the ridge penalty its standardised
    // slopes take, and their least penalty (LinearColumns), both >= 0.
    double linear_share = 0.0;
    double linear_penalty = 0.0;
    void check() const;
};

// The start option of a known rule.
StartOption start_option(StartRule rule);

// The start for the centred outcome Yc on the components U, D2: the
// closed-form fit of its rule (closed_form_fit).
VectorXd initial_alpha(const StartOption& ini, const VectorXd& Yc, const MatrixXd& U,
                       const VectorXd& D2, double lambda);

// The start under case weights, from the weighted normal equations of the scores.
VectorXd weighted_initial_alpha(const StartOption& ini, const WeightedGram& g, double lambda);

// Optimizer runs advanced together: enough to share each pass over U and the
// basis sweeps, few enough that their h x runs blocks stay moderate.
constexpr int kBatchRuns = 32;

// One (fold, penalty) fit: the fold's index in a list of folds, and the penalty.
using FoldPenalty = std::pair<int, double>;

// ---- regression ----------------------------------------------------------------

// What every penalty of one fold needs, gathered once. With case weights the
// outcome is centred at its weighted mean, the starts come from the weighted
// normal equations of the training scores (whose means give the intercept),
// and a fold whose training or test rows weigh nothing is not usable.
struct RegressionFold {
    FoldSplit split;
    VectorXd y_train;  // centred by the fold's training mean when centring
    double mean = 0.0;
    MatrixXd U_train;  // training rows of U (the starts; unweighted)
    MatrixXd X_test;   // test rows of Xtilde
    VectorXd y_test;
    bool weighted = false;
    FoldWeights weights;
    WeightedGram gram;  // of the training scores (weighted)
    bool usable() const { return !weighted || weights.usable; }
};

// weights: the case weights of all rows as given, or null.
RegressionFold regression_fold(const FitState& state, const VectorXd& Y,
                               const std::vector<int>& labels, int f,
                               const VectorXd* weights = nullptr);

// The start of a fold fit at one penalty, after the checks the optimizer will
// make (so errors come in a fold-by-fold order).
VectorXd regression_fold_start(const FitState& state, const RegressionFold& fold, double lambda,
                               const StartOption& ini, const OptimizerSettings& s);

// Test MSE of each (fold, penalty) fit from its start, refined by the
// optimizer on the fold's training rows (weighted means for weighted folds;
// NaN for a fold that is not usable, whose start is not read). Settings other
// than max_iter, tol, step_factor, rule and poll are the drivers' fixed ones.
std::vector<double> regression_fold_errors(const FitState& state,
                                           const std::vector<RegressionFold>& folds,
                                           const std::vector<FoldPenalty>& runs,
                                           const std::vector<VectorXd>& starts,
                                           const OptimizerSettings& s);

struct RegressionFit {
    VectorXd alpha0;  // the start
    OptimizerOutput result;
    double mean = 0.0;  // the outcome mean; with weights the intercept
};

// The optimizer on all rows from alpha0, for the centred outcome Yc (under
// case weights scaled to sum n when given).
OptimizerOutput refine_on_all_rows(const FitState& state, const VectorXd& Yc,
                                   const VectorXd& alpha0, const OptimizerSettings& s,
                                   const VectorXd* weights = nullptr);

// The fit on all rows at one penalty (verbose as the settings say), under the
// case weights as given when not null.
RegressionFit regression_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                  const StartOption& ini, const OptimizerSettings& s,
                                  const VectorXd* weights = nullptr);

// ---- classification --------------------------------------------------------------

struct ClassificationFold {
    FoldSplit split;
    MatrixXd X_train, X_test;  // rows of Xtilde
    VectorXd y_train, y_test;
    bool weighted = false;
    FoldWeights weights;
    // Both sides hold rows (and, with weights, weigh something).
    bool usable() const {
        return !split.test.empty() && !split.train.empty() && (!weighted || weights.usable);
    }
    const VectorXd* train_weights() const { return weighted ? &weights.train : nullptr; }
    const VectorXd* test_weights() const { return weighted ? &weights.test : nullptr; }
};

ClassificationFold classification_fold(const FitState& state, const VectorXd& Y,
                                       const std::vector<int>& labels, int f,
                                       const VectorXd* weights = nullptr);

// Held-out mean log-loss of each (fold, penalty) fit (NaN for a fold that is
// not usable; weighted means for weighted folds): the logistic ridge start,
// refined by the optimizer when with_pgd, the intercept calibrated on the
// training rows.
std::vector<double> classification_fold_deviances(const FitState& state,
                                                  const std::vector<ClassificationFold>& folds,
                                                  const std::vector<FoldPenalty>& runs,
                                                  bool with_pgd, const OptimizerSettings& s);

// The held-out margins (linear predictor plus the calibrated intercept) of
// the same fits, one vector per run over its fold's test rows in their order
// (empty for a fold that is not usable): what a multiclass log-loss of
// one-vs-rest fits is computed from.
std::vector<VectorXd> classification_fold_margins(const FitState& state,
                                                  const std::vector<ClassificationFold>& folds,
                                                  const std::vector<FoldPenalty>& runs,
                                                  bool with_pgd, const OptimizerSettings& s);

// The fit on all rows at one penalty and its mean log-loss there; the
// optimizer's iteration count goes to *iterations when given (0 without it).
// Under the case weights as given when not null.
LogisticFit classification_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                    bool with_pgd, const OptimizerSettings& s,
                                    int* iterations = nullptr,
                                    const VectorXd* weights = nullptr,
                                    RidgeStart start = RidgeStart::Iterated);

// The intercept that makes the fitted probabilities sum to the labels
// (weighted sums under case weights).
double classification_intercept(const FitState& state, const VectorXd& Y, const VectorXd& alpha,
                                const VectorXd* weights = nullptr);

// A linear part beside the components of a logistic fit (margin = scores
// alpha + x's slopes + intercept): the covariate columns of the fit's rows
// and of its held-out rows (null when none are tested), and the share of
// the components' ridge penalty lambda its standardised slopes take, or
// at least `penalty` (per row: logistic_ridge_newton_linear's
// linear_lambda is max(share lambda, penalty)). The start is Newton's; the optimizer then
// refines alpha with the linear part's margins held fixed, and the
// intercept is calibrated again.
struct LinearColumns {
    const MatrixXd* train = nullptr;
    const MatrixXd* test = nullptr;
    double share = 0.0;
    double penalty = 0.0;
    double linear_lambda(double lambda) const { return std::max(share * lambda, penalty); }
};

// Held-out mean log-loss per penalty of the linear logits alone (margin =
// L s + b0, the slopes of the standardised columns of L penalised by n times
// the penalty, logistic_ridge_newton_linear), each from the previous
// penalty's fit; weighted fits and means under case weights of either side
// (NaN when a side weighs nothing).
std::vector<double> linear_logistic_heldout_deviances(const MatrixXd& L_train,
                                                      const VectorXd& y_train,
                                                      const MatrixXd& L_test,
                                                      const VectorXd& y_test,
                                                      const std::vector<double>& penalties,
                                                      const VectorXd* weights = nullptr,
                                                      const VectorXd* test_weights = nullptr);

struct LinearClassificationFit {
    LinearLogisticFit fit;
    double risk = 0.0;  // mean log-loss on the fit's rows
    int iterations = 0;
};

// The fit with a linear part on all rows at one penalty (under case weights
// as given when not null).
LinearClassificationFit classification_linear_full_fit(const FitState& state, const VectorXd& Y,
                                                       double lambda, bool with_pgd,
                                                       const OptimizerSettings& s,
                                                       const LinearColumns& linear,
                                                       const VectorXd* weights = nullptr);

// ---- fits on a state's own rows, tested on held-out rows ---------------------------
// For cross-validation where each fold has its own state (the components of
// its training rows): the fits at every penalty run on all of the state's
// rows, advanced together, and are tested on held-out rows whose component
// scores are Zte (new_row_components).

// With case weights of the state's rows (`weights`, as given) these fits are
// the weighted ones (start, optimizer and intercept, as on all rows), and with
// weights of the held-out rows the errors are weighted means; NaN for every
// penalty when either side weighs nothing.

// Test MSE per penalty of the regression fits from their start.
std::vector<double> regression_heldout_errors(const FitState& state, const VectorXd& y_train,
                                              const MatrixXd& Zte, const VectorXd& y_test,
                                              const std::vector<double>& lambdas,
                                              const StartOption& ini, const OptimizerSettings& s,
                                              const VectorXd* weights = nullptr,
                                              const VectorXd* test_weights = nullptr);

// Held-out mean log-loss per penalty of the logistic ridge fits (refined
// when with_pgd), the intercept calibrated on the state's rows. By Newton's
// method each penalty's ridge fit starts from the previous penalty's.
std::vector<double> classification_heldout_deviances(const FitState& state,
                                                     const VectorXd& y_train, const MatrixXd& Zte,
                                                     const VectorXd& y_test,
                                                     const std::vector<double>& lambdas,
                                                     bool with_pgd, const OptimizerSettings& s,
                                                     RidgeStart start = RidgeStart::Iterated,
                                                     const VectorXd* weights = nullptr,
                                                     const VectorXd* test_weights = nullptr,
                                                     const LinearColumns* linear = nullptr);

// The held-out margins (linear predictor plus intercept) of those fits, one
// vector over the rows of Zte per penalty (NaN when the state's rows weigh
// nothing).
// With `linear` the fits have that linear part (Newton's start whatever
// `start` says).
std::vector<VectorXd> classification_heldout_margins(const FitState& state,
                                                     const VectorXd& y_train, const MatrixXd& Zte,
                                                     const std::vector<double>& lambdas,
                                                     bool with_pgd, const OptimizerSettings& s,
                                                     RidgeStart start = RidgeStart::Iterated,
                                                     const VectorXd* weights = nullptr,
                                                     const LinearColumns* linear = nullptr);

// ---- the fold fits from fold labels -----------------------------------------------
// For callers that hand out (fold, penalty) fits in any grouping: `runs` name
// the fold by its label (0 .. nfolds - 1) in `labels`. The numbers equal the
// drivers' whatever the grouping, since a fold fit does not depend on the
// fits it runs beside. `weights` are the case weights of all rows as given,
// or null.

std::vector<double> regression_cv_errors(const FitState& state, const VectorXd& Y,
                                         const std::vector<int>& labels,
                                         const std::vector<std::pair<int, double>>& runs,
                                         const StartOption& ini, const OptimizerSettings& s,
                                         const VectorXd* weights = nullptr);

std::vector<double> classification_cv_deviances(const FitState& state, const VectorXd& Y,
                                                const std::vector<int>& labels,
                                                const std::vector<std::pair<int, double>>& runs,
                                                bool with_pgd, const OptimizerSettings& s,
                                                const VectorXd* weights = nullptr);

// The held-out margins of those fits (classification_fold_margins).
std::vector<VectorXd> classification_cv_margins(const FitState& state, const VectorXd& Y,
                                                const std::vector<int>& labels,
                                                const std::vector<std::pair<int, double>>& runs,
                                                bool with_pgd, const OptimizerSettings& s,
                                                const VectorXd* weights = nullptr);

// ---- Poisson ------------------------------------------------------------------------
// The Poisson fits: the closed-form start (the penalised IRLS fit at the
// penalty, poisson.hpp, on the component scores of the fit's rows, LASSO when
// l1 else ridge; its intercept b when the state centres), refined by the
// optimizer on the Poisson half deviance with the intercept held at b, then
// the intercept refitted to the refined linear predictor (the deviance's
// minimiser over b given it). Case weights are exposures, as given (any
// scale). A fit whose rows weigh nothing, or whose outcome is zero on every
// weighted row, has no start: NaN.

struct PoissonRefinedFit {
    VectorXd alpha0;  // the start
    double intercept0 = 0.0;
    OptimizerOutput result;
    double intercept = 0.0;  // refitted to the refined fit
};

// The fit on all rows at one penalty.
PoissonRefinedFit poisson_refined_full_fit(const FitState& state, const VectorXd& Y,
                                           double lambda, bool l1, const OptimizerSettings& s,
                                           const VectorXd* weights = nullptr);

// Held-out mean Poisson deviance per penalty of the fits on the state's own
// rows, for held-out rows of component scores Zte (the starts warm-started in
// the order of `lambdas`; weighted means under test weights).
std::vector<double> poisson_refined_heldout_deviances(const FitState& state,
                                                      const VectorXd& y_train,
                                                      const MatrixXd& Zte, const VectorXd& y_test,
                                                      const std::vector<double>& lambdas, bool l1,
                                                      const OptimizerSettings& s,
                                                      const VectorXd* weights = nullptr,
                                                      const VectorXd* test_weights = nullptr);

// Held-out mean Poisson deviance of each (fold, penalty) run on the folds of
// `labels`, the folds sharing the state's components (each run's start from
// a cold start, so that it does not depend on the runs beside it).
std::vector<double> poisson_refined_cv_deviances(const FitState& state, const VectorXd& Y,
                                                 const std::vector<int>& labels,
                                                 const std::vector<std::pair<int, double>>& runs,
                                                 bool l1, const OptimizerSettings& s,
                                                 const VectorXd* weights = nullptr);

}  // namespace orvel
