// Fold fits and full fits of the drivers, on a fitted state (see fit_steps.hpp).
#include "drivers/fit_steps.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <limits>
#include <stdexcept>

#include "basis/hal_design.hpp"
#include "components/component_model.hpp"
#include "solvers/ridge.hpp"

namespace orvel {

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// The settings a fold fit runs with: no text, only the window kept.
OptimizerSettings fold_settings(const OptimizerSettings& s) {
    OptimizerSettings f = s;
    f.keep_trajectory = false;
    f.keep_beta = false;
    return f;
}

// What the optimizer entry points refuse, in their order: an empty design,
// and a max_iter that leaves no row for the start.
void check_run(Index rows, const FitState& state, const OptimizerSettings& s) {
    // rows is the number of rows the fit trains on, which for a fold is smaller than the state's
    // row count. A max_iter of 0 passes.
    if (state.comp.U.cols() < 1 || rows < 1 || basis_columns(state.hal) < 1)
        throw std::runtime_error("Invalid dimensions");
    if (s.max_iter < 0) throw std::runtime_error("max_iter must be non-negative");
}

// Runs the optimizer for each loss (fitting the rows it names) from its
// start: up to kBatchRuns at once, taking turns in the model's slots, or one
// by one in order when they write progress text. Fold fits (batch true) use
// the wide product blocks, full fits run alone on narrow ones; either way a
// fit's numbers do not depend on its companions.
template <class Loss>
std::vector<OptimizerOutput> run_batches(const FitState& state, const std::vector<Loss>& losses,
                                         const std::vector<VectorXd>& starts,
                                         const OptimizerSettings& s, bool batch) {
    if (losses.empty()) return {};
    // With 15 losses the model gets 15 slots, or kBatchRuns if that is smaller. Verbose runs and
    // full fits get a single slot, which keeps progress text in run order.
    const int slots = s.verbose || !batch
                          ? 1
                          : static_cast<int>(std::min<std::size_t>(losses.size(), kBatchRuns));
    ComponentModel<Loss> M =
        component_model<Loss>(state, slots, batch ? kBatchBlock : kSingleBlock, s.step_factor);
    // No penalty is passed here: lambda reaches the optimizer only through the start vector
    // computed from it. Outputs come back in the order of losses, and callers index them that way.
    return run_pcghal(losses, M, starts, state.comp.U.cols(), s);
}

// Column j of the chosen U rows is multiplied by scale[j], giving the scores that coefficients
// alpha are applied to. Rows follow the order of the index list, so they line up with outcomes
// gathered by the same list.
MatrixXd scored_rows(const KernelBasis& c, const std::vector<int>& rows) {
    return gather_rows(c.U, rows) * c.scale.asDiagonal();
}

}  // namespace

// Unknown text is not refused here. It is only marked, and initial_alpha throws when the option is
// first used, so a driver's earlier argument checks report their errors first.
StartOption start_option_of(const std::string& ini) {
    StartOption o;
    o.text = ini;
    if (ini == "1")
        o.rule = StartRule::Lasso;
    else if (ini == "2")
        o.rule = StartRule::Ridge;
    else
        o.known = false;
    return o;
}

// Yc must already be centred if the state centres. U is the unscaled component matrix, with D2
// passed beside it, not the scaled scores used for prediction. The two solvers take their
// arguments in different orders, so take care when editing either call.
VectorXd initial_alpha(const StartOption& ini, const VectorXd& Yc, const MatrixXd& U,
                       const VectorXd& D2, double lambda) {
    if (!ini.known)
        throw std::runtime_error("ini must be '1' (LASSO) or '2' (ridge), got: " + ini.text);
    return ini.rule == StartRule::Lasso ? fast_pchal_call(U, D2, Yc, lambda)
                                        : ridge_call(Yc, U, D2, lambda);
}

// The regression drivers keep at least one component; the others as many as
// they asked for (npc >= 0 is their own check).
FitState regression_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                          const DriverProbe& probe) {
    ComponentOptions opt;
    opt.method = probe.method;
    // The last argument is the minimum number of components: 1 here, 0 for the fasthal and
    // classification states.
    opt.k = kept_components(npc, static_cast<int>(X.rows()), center, 1);
    return build_fit_state(X, maxdeg, center, opt, probe.times);
}

FitState fasthal_state(const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
                       const DriverProbe& probe) {
    ComponentOptions opt;
    opt.method = probe.method;
    opt.k = kept_components(npc, static_cast<int>(X.rows()), center, 0);
    opt.eigen = approx ? EigenSource::PowerIteration : EigenSource::Exact;
    opt.loadings = false;
    return build_fit_state(X, maxdeg, center, opt, probe.times);
}

FitState classification_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                              EigenMethod method) {
    ComponentOptions opt;
    opt.k = kept_components(npc, static_cast<int>(X.rows()), center, 0);
    opt.gram = GramRule::Design;
    opt.method = method;
    return build_fit_state(X, maxdeg, center, opt, nullptr);
}

// ---- regression ------------------------------------------------------------------

RegressionFold regression_fold(const FitState& state, const VectorXd& Y,
                               const std::vector<int>& labels, int f) {
    // Centring uses the training rows alone, and their mean is kept in fold.mean. y_test stays on
    // the original scale, so predictions need that mean added back before they are compared.
    // U_train is unscaled because it feeds the start solvers, while X_test is scaled because it is
    // multiplied by the final coefficients.
    RegressionFold fold;
    fold.split = split_fold(labels, f);
    fold.y_train = centred_outcome(gather_rows(Y, fold.split.train), state.center, fold.mean);
    fold.U_train = gather_rows(state.comp.U, fold.split.train);
    fold.X_test = scored_rows(state.comp, fold.split.test);
    fold.y_test = gather_rows(Y, fold.split.test);
    return fold;
}

VectorXd regression_fold_start(const FitState& state, const RegressionFold& fold, double lambda,
                               const StartOption& ini, const OptimizerSettings& s) {
    // The solvers take their n from U_train's rows: the penalty scales with ntrain.
    VectorXd start = initial_alpha(ini, fold.y_train, fold.U_train, state.comp.D2, lambda);
    // Checked after the start is computed, so an unknown ini is reported before an invalid
    // max_iter.
    check_run(fold.y_train.size(), state, s);
    return start;
}

std::vector<double> regression_fold_errors(const FitState& state,
                                           const std::vector<RegressionFold>& folds,
                                           const std::vector<FoldPenalty>& runs,
                                           const std::vector<VectorXd>& starts,
                                           const OptimizerSettings& s) {
    if (starts.size() != runs.size())
        throw std::invalid_argument("regression_fold_errors: one start per run");
    std::vector<SquaredLoss> losses;
    for (const FoldPenalty& run : runs) {
        // losses grows by one per run, so its size is the index of the current run: on the third
        // pass it is 2 and starts[2] is checked. at() rejects a bad fold index here, which lets
        // the scoring loop below use plain indexing.
        const RegressionFold& fold = folds.at(static_cast<std::size_t>(run.first));
        if (starts[losses.size()].size() != state.comp.U.cols())
            throw std::invalid_argument("regression_fold_errors: a start has the wrong length");
        // The loss holds pointers into folds, not copies, so folds must stay alive and unmoved
        // until run_batches returns. Its row list picks the training rows out of a model built on
        // the whole state.
        losses.push_back(SquaredLoss{&fold.y_train, &fold.split.train});
    }
    const std::vector<OptimizerOutput> fits =
        run_batches(state, losses, starts, fold_settings(s), true);
    std::vector<double> errors;
    errors.reserve(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const RegressionFold& fold = folds[static_cast<std::size_t>(runs[r].first)];
        // The fit predicts deviations from the training mean. With a mean of 3.0 and a fitted
        // deviation of 0.5, the value compared with y_test is 3.5.
        VectorXd yhat = fold.X_test * fits[r].alpha;
        if (state.center) yhat.array() += fold.mean;
        errors.push_back(test_mse(fold.y_test, yhat));
    }
    return errors;
}

// Both the start (alpha0) and the refined result are returned, along with the mean the caller must
// add to predictions when the state centres. Unlike a fold fit, this uses every row of Y.
RegressionFit regression_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                  const StartOption& ini, const OptimizerSettings& s) {
    RegressionFit fit;
    const VectorXd Yc = centred_outcome(Y, state.center, fit.mean);
    fit.alpha0 = initial_alpha(ini, Yc, state.comp.U, state.comp.D2, lambda);
    fit.result = refine_on_all_rows(state, Yc, fit.alpha0, s);
    return fit;
}

OptimizerOutput refine_on_all_rows(const FitState& state, const VectorXd& Yc,
                                   const VectorXd& alpha0, const OptimizerSettings& s) {
    check_run(Yc.size(), state, s);
    OptimizerSettings f = s;
    f.keep_trajectory = false;
    f.keep_beta = false;
    // The loss is given no row list, so it covers all rows. One loss yields one output, which is
    // why front() is valid.
    return run_batches(state, std::vector<SquaredLoss>{SquaredLoss{&Yc}},
                       std::vector<VectorXd>{alpha0}, f, false)
        .front();
}

// ---- classification --------------------------------------------------------------

ClassificationFold classification_fold(const FitState& state, const VectorXd& Y,
                                       const std::vector<int>& labels, int f) {
    ClassificationFold fold;
    fold.split = split_fold(labels, f);
    // A fold with an empty side returns with only its split filled in.
    // classification_fold_deviances repeats this same test before it touches the matrices.
    if (fold.split.test.empty() || fold.split.train.empty()) return fold;
    fold.X_train = scored_rows(state.comp, fold.split.train);
    fold.X_test = scored_rows(state.comp, fold.split.test);
    fold.y_train = gather_rows(Y, fold.split.train);
    fold.y_test = gather_rows(Y, fold.split.test);
    return fold;
}

// Works in three passes: a ridge logistic start for each usable run, an optional batched
// refinement of those starts, then scoring on the held-out rows. Without with_pgd the ridge
// coefficients are scored as they are. The result has one entry per run, in the order of runs.
std::vector<double> classification_fold_deviances(const FitState& state,
                                                  const std::vector<ClassificationFold>& folds,
                                                  const std::vector<FoldPenalty>& runs,
                                                  bool with_pgd, const OptimizerSettings& s) {
    std::vector<VectorXd> alphas(runs.size());
    std::vector<std::size_t> refined;
    // Sized in full before the loop because the losses below keep pointers to its elements;
    // growing it later could move them.
    std::vector<VectorXd> labels(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ClassificationFold& fold = folds.at(static_cast<std::size_t>(runs[r].first));
        if (fold.split.test.empty() || fold.split.train.empty()) continue;
        alphas[r] = logistic_ridge_init_y01(fold.y_train, fold.X_train, runs[r].second);
        if (with_pgd) {
            check_run(fold.y_train.size(), state, s);
            labels[r] = plus_minus_labels(fold.y_train);
            // refined maps batch positions back to runs. If run 1 of four is skipped, refined is
            // {0, 2, 3} and fits[1] is written back to alphas[2].
            refined.push_back(r);
        }
    }
    if (!refined.empty()) {
        std::vector<LogisticLoss> losses;
        std::vector<VectorXd> starts;
        for (const std::size_t r : refined) {
            losses.push_back(
                LogisticLoss{&labels[r], &folds[static_cast<std::size_t>(runs[r].first)].split.train});
            starts.push_back(alphas[r]);
        }
        const std::vector<OptimizerOutput> fits =
            run_batches(state, losses, starts, fold_settings(s), true);
        for (std::size_t j = 0; j < refined.size(); ++j) alphas[refined[j]] = fits[j].alpha;
    }
    // Runs on a fold with an empty side keep this NaN, so the output still has one entry for each
    // run and positions do not shift.
    std::vector<double> dev(runs.size(), quiet_nan);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ClassificationFold& fold = folds[static_cast<std::size_t>(runs[r].first)];
        if (fold.split.test.empty() || fold.split.train.empty()) continue;
        // The intercept is calibrated on the training rows only, so the held-out outcomes do not
        // influence the deviance they are used to measure.
        const double b = calibrate_logistic_intercept(fold.y_train, fold.X_train * alphas[r]);
        dev[r] = mean_log_loss(fold.y_test, fold.X_test * alphas[r], b);
    }
    return dev;
}

LogisticFit classification_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                    bool with_pgd, const OptimizerSettings& s, int* iterations) {
    const MatrixXd Xtilde = component_scores(state.comp);
    OptimizerSettings f = s;
    f.keep_trajectory = false;
    f.keep_beta = false;
    if (iterations) *iterations = 0;
    // The lambda is the refinement step handed to logistic_risk_refined: it receives labels and a
    // start and returns refined coefficients. check_run sits inside it, so those errors arise only
    // if the step is called, and *iterations stays 0 if it is not.
    return logistic_risk_refined(Y, Xtilde, lambda, with_pgd,
                                 [&](const VectorXd& labels, const VectorXd& start) {
                                     check_run(labels.size(), state, s);
                                     OptimizerOutput out =
                                         run_batches(state, std::vector<LogisticLoss>{{&labels}},
                                                     std::vector<VectorXd>{start}, f, false)
                                             .front();
                                     if (iterations) *iterations = out.iter;
                                     // out.alpha is a member of a local, which a plain return
                                     // would copy; the explicit move avoids that.
                                     return std::move(out.alpha);
                                 });
}

namespace {

// The folds the runs name, each built once, and the runs renumbered to them.
template <class Fold, class Build>
std::vector<Fold> folds_of_runs(const std::vector<std::pair<int, double>>& runs,
                                const std::vector<int>& labels, std::vector<FoldPenalty>& local,
                                Build build) {
    // Folds are numbered by first appearance. Runs (4, 0.1), (2, 0.1), (4, 0.5) build folds 4 and
    // 2 once each and give local (0, 0.1), (1, 0.1), (0, 0.5).
    std::vector<Fold> folds;
    std::vector<int> seen;
    local.clear();
    for (const auto& run : runs) {
        if (std::count(labels.begin(), labels.end(), run.first) == 0)
            throw std::invalid_argument("a run names a fold that holds no row");
        auto it = std::find(seen.begin(), seen.end(), run.first);
        if (it == seen.end()) {
            seen.push_back(run.first);
            folds.push_back(build(run.first));
            // push_back invalidates the old iterator, so it is set again to the new last element
            // before the index is computed from it.
            it = seen.end() - 1;
        }
        local.emplace_back(static_cast<int>(it - seen.begin()), run.second);
    }
    return folds;
}

void check_labels_of(const FitState& state, const VectorXd& Y, const std::vector<int>& labels) {
    if (Y.size() != state.X.rows() || static_cast<Index>(labels.size()) != state.X.rows())
        throw std::invalid_argument("Y and the fold labels need one entry per training row");
}

}  // namespace

std::vector<double> regression_cv_errors(const FitState& state, const VectorXd& Y,
                                         const std::vector<int>& labels,
                                         const std::vector<std::pair<int, double>>& runs,
                                         const StartOption& ini, const OptimizerSettings& s) {
    check_labels_of(state, Y, labels);
    std::vector<FoldPenalty> local;
    const std::vector<RegressionFold> folds = folds_of_runs<RegressionFold>(
        runs, labels, local, [&](int f) { return regression_fold(state, Y, labels, f); });
    std::vector<VectorXd> starts;
    // One start per run, in the order of local, as regression_fold_errors requires. local is
    // already filled because folds_of_runs ran first.
    for (const FoldPenalty& run : local)
        starts.push_back(regression_fold_start(state, folds[run.first], run.second, ini, s));
    return regression_fold_errors(state, folds, local, starts, s);
}

std::vector<double> classification_cv_deviances(const FitState& state, const VectorXd& Y,
                                                const std::vector<int>& labels,
                                                const std::vector<std::pair<int, double>>& runs,
                                                bool with_pgd, const OptimizerSettings& s) {
    check_labels_of(state, Y, labels);
    std::vector<FoldPenalty> local;
    const std::vector<ClassificationFold> folds = folds_of_runs<ClassificationFold>(
        runs, labels, local, [&](int f) { return classification_fold(state, Y, labels, f); });
    // Each named fold holds a row, but if all rows share one label its training side is empty, and
    // its runs return NaN instead of throwing.
    return classification_fold_deviances(state, folds, local, with_pgd, s);
}

namespace {

void check_heldout(const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
                   const VectorXd& y_test) {
    if (y_train.size() != state.X.rows())
        throw std::invalid_argument("y_train needs one entry per row of the state");
    // Zte is multiplied directly by the coefficients, so it must hold scaled component scores like
    // X_test in a fold, not raw predictor columns.
    if (Zte.cols() != state.comp.U.cols() || Zte.rows() != y_test.size())
        throw std::invalid_argument("Zte must be n_test x k, with one y_test entry per row");
}

}  // namespace

// Here the state itself is the training set: each penalty is fitted on all its rows and scored on
// the separate Zte and y_test. y_test is on the original scale, and errors follow the order of
// lambdas.
std::vector<double> regression_heldout_errors(const FitState& state, const VectorXd& y_train,
                                              const MatrixXd& Zte, const VectorXd& y_test,
                                              const std::vector<double>& lambdas,
                                              const StartOption& ini, const OptimizerSettings& s) {
    check_heldout(state, y_train, Zte, y_test);
    double mean = 0.0;
    const VectorXd Yc = centred_outcome(y_train, state.center, mean);
    std::vector<VectorXd> starts;
    for (const double lambda : lambdas)
        starts.push_back(initial_alpha(ini, Yc, state.comp.U, state.comp.D2, lambda));
    check_run(Yc.size(), state, s);
    // The losses are identical and share one outcome vector; the runs differ only in their starts.
    // With no lambdas the batch is empty and so is the result.
    const std::vector<SquaredLoss> losses(lambdas.size(), SquaredLoss{&Yc});
    const std::vector<OptimizerOutput> fits =
        run_batches(state, losses, starts, fold_settings(s), true);
    std::vector<double> errors;
    errors.reserve(fits.size());
    for (const OptimizerOutput& fit : fits) {
        VectorXd yhat = Zte * fit.alpha;
        if (state.center) yhat.array() += mean;
        errors.push_back(test_mse(y_test, yhat));
    }
    return errors;
}

std::vector<double> classification_heldout_deviances(const FitState& state,
                                                     const VectorXd& y_train, const MatrixXd& Zte,
                                                     const VectorXd& y_test,
                                                     const std::vector<double>& lambdas,
                                                     bool with_pgd, const OptimizerSettings& s) {
    check_heldout(state, y_train, Zte, y_test);
    const MatrixXd Xtilde = component_scores(state.comp);
    std::vector<VectorXd> alphas;
    for (const double lambda : lambdas)
        alphas.push_back(logistic_ridge_init_y01(y_train, Xtilde, lambda));
    // With no penalties there is nothing to refine, so the run check is skipped too and an empty
    // vector is returned.
    if (with_pgd && !lambdas.empty()) {
        check_run(y_train.size(), state, s);
        const VectorXd labels = plus_minus_labels(y_train);
        const std::vector<LogisticLoss> losses(lambdas.size(), LogisticLoss{&labels});
        const std::vector<OptimizerOutput> fits =
            run_batches(state, losses, alphas, fold_settings(s), true);
        for (std::size_t r = 0; r < fits.size(); ++r) alphas[r] = fits[r].alpha;
    }
    std::vector<double> dev;
    dev.reserve(alphas.size());
    for (const VectorXd& alpha : alphas) {
        // Calibrated after any refinement, since the intercept depends on the final coefficients,
        // and on the training outcomes only.
        const double b = calibrate_logistic_intercept(y_train, Xtilde * alpha);
        dev.push_back(mean_log_loss(y_test, Zte * alpha, b));
    }
    return dev;
}

double classification_intercept(const FitState& state, const VectorXd& Y,
                                const VectorXd& alpha) {
    // Y needs one entry per row of the state and alpha one per component. The scores are rebuilt
    // on each call, so repeated calls repeat that work.
    return calibrate_logistic_intercept(Y, component_scores(state.comp) * alpha);
}

}  // namespace orvel
