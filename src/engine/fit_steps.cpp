// Fold fits and full fits on a fitted state (see fit_steps.hpp).
#include "engine/fit_steps.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <limits>
#include <stdexcept>

#include "basis/hal_operator.hpp"
#include "common/rows.hpp"
#include "components/component_model.hpp"
#include "engine/closed_form.hpp"
#include "solvers/weighted_fit.hpp"

namespace orvel {

// Fits coefficients on a state's component scores for squared, logistic and Poisson loss, and
// measures the fits on held-out rows. A path computes a start, refines it with the optimizer
// through run_batches (by choice for classification), sets the intercept from the training rows,
// and only then predicts the test rows. Fold paths pick rows of one shared state by label;
// held-out paths take a state of the training rows alone and the other rows' scores Zte. Runs that
// cannot be fitted keep their place in the results, as NaN or an empty vector.
OptimizerSettings coefficients_only(const OptimizerSettings& s) {
    OptimizerSettings f = s;
    f.keep_trajectory = false;
    f.keep_beta = false;
    return f;
}

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// The state with its loading operator: `state` itself, or `copy` given one
// (fold states scored for a search keep none until the optimizer needs it).
const FitState& with_loadings(const FitState& state, FitState& copy) {
    // The result refers either to `state` or to the caller's `copy`, so `copy` has to outlive it.
    // A state without training rows is handed back as it is, having nothing to rebuild from, and
    // is left to check_run.
    if (state.X.rows() < 1 || has_loadings(state)) return state;
    // The state is const, so the operator goes into a full copy; callers pay for it only when the
    // loadings are absent.
    copy = state;
    rebuild_loadings(copy);
    return copy;
}

// What the optimizer entry points refuse, in their order: an empty design,
// and a max_iter that leaves no row for the start.
void check_run(Index rows, const FitState& state, const OptimizerSettings& s) {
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
    // Returns before the slot count is taken, which would be 0 here. The fold paths get this far
    // with no losses when none of their runs has a usable fold.
    if (losses.empty()) return {};
    // One slot for progress text or a full fit, otherwise the smaller of the run count and
    // kBatchRuns: three fold fits never take more than three slots.
    const int slots = s.verbose || !batch
                          ? 1
                          : static_cast<int>(std::min<std::size_t>(losses.size(), kBatchRuns));
    ComponentModel<Loss> M =
        component_model<Loss>(state, slots, batch ? kBatchBlock : kSingleBlock, s.step_factor);
    // The losses hold pointers to outcomes, row lists and weights, so callers must keep those
    // vectors alive and in place until this returns.
    return run_pcghal(losses, M, starts, state.comp.U.cols(), s);
}

MatrixXd scored_rows(const KernelBasis& c, const std::vector<int>& rows) {
    // Column j of U is multiplied by scale j: a row (0.5, -0.2) with scales (4, 1) becomes (2,
    // -0.2). The rows are gathered first, so only the chosen ones are scaled.
    return gather_rows(c.U, rows) * c.scale.asDiagonal();
}

}  // namespace

void RunOptions::check() const {
    if (max_iter < 0) throw std::invalid_argument("max_iter must be >= 0");
    // An enum can hold a value cast from outside its named ones, so the accepted rules are
    // compared one by one.
    if (stopping != StopRule::Grad && stopping != StopRule::Risk &&
        stopping != StopRule::RelativeRisk)
        throw std::invalid_argument("stopping must be the gradient, risk or relative rule");
}

OptimizerSettings RunOptions::settings() const {
    // Checking first makes a negative max_iter fail here as an invalid argument, before check_run
    // would refuse it as a runtime error at the first fit.
    check();
    return coefficients_only(optimizer_settings(max_iter, tol, step_factor, verbose, stopping));
}

void RegressionOptions::check() const {
    run.check();
    if (start != StartRule::Lasso && start != StartRule::Ridge)
        throw std::invalid_argument("start must be the LASSO or the ridge fit");
}

void ClassificationOptions::check() const {
    run.check();
    if (ridge_start != RidgeStart::Iterated && ridge_start != RidgeStart::Newton
        && ridge_start != RidgeStart::NewtonIntercept)
        throw std::invalid_argument("ridge_start must be the iterated or Newton's");
    // Written as a negated >= so that NaN is refused as well; a test for < 0 would let it through.
    if (!(linear_share >= 0.0)) throw std::invalid_argument("linear_share must be >= 0");
    if (!(linear_penalty >= 0.0)) throw std::invalid_argument("linear_penalty must be >= 0");
}

// Sets the text along with the rule, in the codes that start_option_of reads: "1" for the LASSO
// and "2" for the ridge fit. `known` keeps its default.
StartOption start_option(StartRule rule) {
    StartOption o;
    o.rule = rule;
    o.text = rule == StartRule::Lasso ? "1" : "2";
    return o;
}

// Does not throw on a text it does not know. It stores the text and clears `known`, and the error
// comes from initial_alpha or weighted_initial_alpha once a start is needed. The match is exact,
// so "01" is unknown.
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

VectorXd initial_alpha(const StartOption& ini, const VectorXd& Yc, const MatrixXd& U,
                       const VectorXd& D2, double lambda) {
    if (!ini.known)
        throw std::runtime_error("ini must be '1' (LASSO) or '2' (ridge), got: " + ini.text);
    // The closed form is not told about centring, so Yc has to arrive already centred if the state
    // is, with one entry per row of U.
    return closed_form_fit(U, D2, Yc, lambda, ini.rule == StartRule::Lasso);
}

VectorXd weighted_initial_alpha(const StartOption& ini, const WeightedGram& g, double lambda) {
    if (!ini.known)
        throw std::runtime_error("ini must be '1' (LASSO) or '2' (ridge), got: " + ini.text);
    // Outcome, weights and centring all went into the Gram when it was built, so only the penalty
    // and the rule are left to choose.
    return weighted_closed_form(g, lambda, ini.rule == StartRule::Lasso);
}

// ---- regression ------------------------------------------------------------------

RegressionFold regression_fold(const FitState& state, const VectorXd& Y,
                               const std::vector<int>& labels, int f, const VectorXd* weights) {
    RegressionFold fold;
    fold.split = split_fold(labels, f);
    // The test side is filled before the weights are looked at, so a fold that turns out unusable
    // still has its test scores and outcome.
    fold.X_test = scored_rows(state.comp, fold.split.test);
    fold.y_test = gather_rows(Y, fold.split.test);
    if (weights) {
        fold.weighted = true;
        fold.weights = fold_weights(*weights, fold.split);
        // An unusable fold leaves here without Gram, mean or y_train. Whoever reads those has to
        // ask fold.usable() first.
        if (!fold.weights.usable) return fold;
        const VectorXd y = gather_rows(Y, fold.split.train);
        // Under weights the components are no longer orthogonal, so D2 cannot serve as the Gram's
        // diagonal. The Gram is formed from the training rows' scores instead, and serves both the
        // starts and the intercepts of this fold.
        fold.gram = weighted_gram(scored_rows(state.comp, fold.split.train), y,
                                  fold.weights.train, state.center);
        fold.mean = fold.gram.y_mean;
        // The optimizer sees the outcome less the same mean the Gram used, so that the start and
        // its refinement solve for the same centred outcome.
        fold.y_train = y.array() - fold.mean;
        return fold;
    }
    // fold.mean is set by this call, from the training rows alone; the test outcome must not enter
    // it, or the fold's error would be measured on data the fit has seen.
    fold.y_train = centred_outcome(gather_rows(Y, fold.split.train), state.center, fold.mean);
    // U_train keeps the unscaled rows because initial_alpha takes U and D2 separately. X_test
    // above holds scaled scores, which is what the coefficients are multiplied with.
    fold.U_train = gather_rows(state.comp.U, fold.split.train);
    return fold;
}

VectorXd regression_fold_start(const FitState& state, const RegressionFold& fold, double lambda,
                               const StartOption& ini, const OptimizerSettings& s) {
    // The empty vector holds the run's place. regression_fold_errors skips unusable folds before
    // it compares lengths, so it is never taken for a start.
    if (!fold.usable()) return VectorXd();
    // The solvers take their n from U_train's rows: the penalty scales with ntrain.
    VectorXd start = fold.weighted
                         ? weighted_initial_alpha(ini, fold.gram, lambda)
                         : initial_alpha(ini, fold.y_train, fold.U_train, state.comp.D2, lambda);
    // Comes after the start, so an unknown `ini` is reported ahead of an empty design or a
    // negative max_iter.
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
    // Runs of usable folds only (all of them without weights).
    std::vector<SquaredLoss> losses;
    // These three lists run in parallel, one entry per run that is really fitted, and fitted[j] is
    // that run's place in `runs`. If the middle one of three runs has an unusable fold, `fitted`
    // is {0, 2} and the second fit's error lands in errors[2].
    std::vector<VectorXd> usable_starts;
    std::vector<std::size_t> fitted;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // runs[r].first is a position in `folds`, not a fold label. at() throws on a bad position,
        // negative ones included since the cast makes them huge, which is why the loop after the
        // fits can index without a check.
        const RegressionFold& fold = folds.at(static_cast<std::size_t>(runs[r].first));
        if (!fold.usable()) continue;
        if (starts[r].size() != state.comp.U.cols())
            throw std::invalid_argument("regression_fold_errors: a start has the wrong length");
        // y_train has one entry per row listed in split.train, and that list names rows of the
        // shared state. All three addresses lie inside `folds`, which must stay unchanged until
        // the batch is done.
        losses.push_back(SquaredLoss{&fold.y_train, &fold.split.train,
                                     fold.weighted ? &fold.weights.train : nullptr});
        usable_starts.push_back(starts[r]);
        fitted.push_back(r);
    }
    // The state is used as it comes. The held-out fits rebuild a loading operator that is absent,
    // but the fold fits do not, so the caller has to bring a state that has one.
    const std::vector<OptimizerOutput> fits =
        run_batches(state, losses, usable_starts, coefficients_only(s), true);
    // Filled with NaN first, so a skipped run reads as having no error rather than an error of 0.
    std::vector<double> errors(runs.size(), quiet_nan);
    for (std::size_t j = 0; j < fitted.size(); ++j) {
        const std::size_t r = fitted[j];
        const RegressionFold& fold = folds[static_cast<std::size_t>(runs[r].first)];
        VectorXd yhat = fold.X_test * fits[j].alpha;
        if (fold.weighted) {
            // The weighted intercept depends on the coefficients, so it is worked out for each
            // refined fit. The unweighted branch only adds back the mean that was taken off
            // y_train.
            yhat.array() += weighted_intercept(fold.gram, fits[j].alpha);
            errors[r] = test_mse(fold.y_test, yhat, &fold.weights.test);
            continue;
        }
        if (state.center) yhat.array() += fold.mean;
        errors[r] = test_mse(fold.y_test, yhat);
    }
    return errors;
}

RegressionFit regression_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                  const StartOption& ini, const OptimizerSettings& s,
                                  const VectorXd* weights) {
    RegressionFit fit;
    if (weights) {
        // The optimizer's loss points to `w`, so it has to stay in scope until refine_on_all_rows
        // has returned.
        const VectorXd w = normalised_weights(*weights);
        const WeightedGram g = weighted_gram(component_scores(state.comp), Y, w, state.center);
        const VectorXd Yc = Y.array() - g.y_mean;
        fit.alpha0 = weighted_initial_alpha(ini, g, lambda);
        fit.result = refine_on_all_rows(state, Yc, fit.alpha0, s, &w);
        // Taken from the refined coefficients, not from alpha0; an intercept from the start would
        // not belong to the returned fit.
        fit.mean = weighted_intercept(g, fit.result.alpha);
        return fit;
    }
    // This call also sets fit.mean. Without weights that mean is reported unchanged, whatever the
    // optimizer does to the coefficients.
    const VectorXd Yc = centred_outcome(Y, state.center, fit.mean);
    fit.alpha0 = initial_alpha(ini, Yc, state.comp.U, state.comp.D2, lambda);
    fit.result = refine_on_all_rows(state, Yc, fit.alpha0, s);
    return fit;
}

OptimizerOutput refine_on_all_rows(const FitState& state, const VectorXd& Yc,
                                   const VectorXd& alpha0, const OptimizerSettings& s,
                                   const VectorXd* weights) {
    check_run(Yc.size(), state, s);
    // The null row list means all rows of the state in their order, so Yc and the weights need one
    // entry for each. With a single loss the result is the first output, copied out before the
    // temporary vector ends.
    return run_batches(state, std::vector<SquaredLoss>{SquaredLoss{&Yc, nullptr, weights}},
                       std::vector<VectorXd>{alpha0}, coefficients_only(s), false)
        .front();
}

// ---- classification --------------------------------------------------------------

ClassificationFold classification_fold(const FitState& state, const VectorXd& Y,
                                       const std::vector<int>& labels, int f,
                                       const VectorXd* weights) {
    ClassificationFold fold;
    fold.split = split_fold(labels, f);
    if (weights) {
        fold.weighted = true;
        // Has to be set before usable() is asked, since under weights the answer depends on them.
        fold.weights = fold_weights(*weights, fold.split);
    }
    // An unusable fold keeps only its split and weights. Its scores and outcomes stay empty, so
    // later steps test usable() before they touch them.
    if (!fold.usable()) return fold;
    // Both sides are kept as scaled scores, unlike in RegressionFold: the logistic and Poisson
    // starts take a score matrix, not U and D2.
    fold.X_train = scored_rows(state.comp, fold.split.train);
    fold.X_test = scored_rows(state.comp, fold.split.test);
    fold.y_train = gather_rows(Y, fold.split.train);
    fold.y_test = gather_rows(Y, fold.split.test);
    return fold;
}

std::vector<VectorXd> classification_fold_margins(const FitState& state,
                                                  const std::vector<ClassificationFold>& folds,
                                                  const std::vector<FoldPenalty>& runs,
                                                  bool with_pgd, const OptimizerSettings& s) {
    std::vector<VectorXd> alphas(runs.size());
    std::vector<std::size_t> refined;
    // Sized for all runs at once and not grown later, because the logistic losses keep the
    // addresses of its elements.
    std::vector<VectorXd> labels(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ClassificationFold& fold = folds.at(static_cast<std::size_t>(runs[r].first));
        if (!fold.usable()) continue;
        // The ridge fit works on 0/1 labels. It is the whole fit when with_pgd is false, and
        // otherwise the optimizer's start.
        alphas[r] = logistic_ridge_init_y01(fold.y_train, fold.X_train, runs[r].second,
                                            fold.train_weights());
        if (with_pgd) {
            check_run(fold.y_train.size(), state, s);
            // The optimizer's logistic loss wants -1/+1 labels. They are stored under the run's
            // index, so two runs on one fold each hold their own copy.
            labels[r] = plus_minus_labels(fold.y_train);
            refined.push_back(r);
        }
    }
    if (!refined.empty()) {
        std::vector<LogisticLoss> losses;
        std::vector<VectorXd> starts;
        for (const std::size_t r : refined) {
            const ClassificationFold& fold = folds[static_cast<std::size_t>(runs[r].first)];
            losses.push_back(LogisticLoss{&labels[r], &fold.split.train, fold.train_weights()});
            starts.push_back(alphas[r]);
        }
        const std::vector<OptimizerOutput> fits =
            run_batches(state, losses, starts, coefficients_only(s), true);
        // The fits come back in the order of `refined`, so fit j replaces the start of run
        // refined[j].
        for (std::size_t j = 0; j < refined.size(); ++j) alphas[refined[j]] = fits[j].alpha;
    }
    std::vector<VectorXd> margins(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ClassificationFold& fold = folds[static_cast<std::size_t>(runs[r].first)];
        if (!fold.usable()) continue;
        // The intercept is set last, for the final coefficients and on the training rows only.
        // Setting it before the refinement would leave it matched to the start.
        const double b = calibrate_logistic_intercept(fold.y_train, fold.X_train * alphas[r],
                                                      fold.train_weights());
        margins[r] = (fold.X_test * alphas[r]).array() + b;
    }
    return margins;
}

std::vector<double> classification_fold_deviances(const FitState& state,
                                                  const std::vector<ClassificationFold>& folds,
                                                  const std::vector<FoldPenalty>& runs,
                                                  bool with_pgd, const OptimizerSettings& s) {
    const std::vector<VectorXd> margins = classification_fold_margins(state, folds, runs,
                                                                      with_pgd, s);
    // Runs on unusable folds have an empty margin vector that cannot be compared with y_test, so
    // they are passed over and keep this NaN.
    std::vector<double> dev(runs.size(), quiet_nan);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ClassificationFold& fold = folds[static_cast<std::size_t>(runs[r].first)];
        // The margin holds the intercept: adding 0 leaves its bits as they are.
        if (fold.usable()) dev[r] = mean_log_loss(fold.y_test, margins[r], 0.0,
                                                  fold.test_weights());
    }
    return dev;
}

LogisticFit classification_full_fit(const FitState& state, const VectorXd& Y, double lambda,
                                    bool with_pgd, const OptimizerSettings& s, int* iterations,
                                    const VectorXd* weights, RidgeStart start) {
    const MatrixXd Xtilde = component_scores(state.comp);
    VectorXd w;
    if (weights) w = normalised_weights(*weights);
    // Points to the local `w`, or is null for an unweighted fit. The callback below uses it too,
    // which works because it runs before this method returns.
    const VectorXd* cases = weights ? &w : nullptr;
    const OptimizerSettings f = coefficients_only(s);
    // Cleared up front, so the caller reads 0 when the optimizer is not run.
    if (iterations) *iterations = 0;
    // The solver gets the optimizer as a callback and calls it with its labels and a start. Inside
    // the callback `start` is that coefficient vector and hides the outer `start`, the ridge rule,
    // which is the call's last argument.
    return logistic_risk_refined(Y, Xtilde, lambda, with_pgd,
                                 [&](const VectorXd& labels, const VectorXd& start) {
                                     check_run(labels.size(), state, s);
                                     OptimizerOutput out =
                                         run_batches(state,
                                                     std::vector<LogisticLoss>{
                                                         {&labels, nullptr, cases}},
                                                     std::vector<VectorXd>{start}, f, false)
                                             .front();
                                     if (iterations) *iterations = out.iter;
                                     // A member of a local object is not moved on return by
                                     // itself; without std::move the coefficients would be copied.
                                     return std::move(out.alpha);
                                 },
                                 cases, start);
}

namespace {

// The folds the runs name, each built once, and the runs renumbered to them.
template <class Fold, class Build>
std::vector<Fold> folds_of_runs(const std::vector<std::pair<int, double>>& runs,
                                const std::vector<int>& labels, std::vector<FoldPenalty>& local,
                                Build build) {
    // Runs carry fold labels, while the steps above want positions in the fold list. Runs (4,
    // 0.1), (2, 0.1), (4, 0.01) build the folds 4 and 2 once each and give the local runs (0,
    // 0.1), (1, 0.1), (0, 0.01).
    std::vector<Fold> folds;
    std::vector<int> seen;
    local.clear();
    for (const auto& run : runs) {
        // A label that no row has would make a fold with an empty test side, so it is refused
        // before anything is built.
        if (std::count(labels.begin(), labels.end(), run.first) == 0)
            throw std::invalid_argument("a run names a fold that holds no row");
        auto it = std::find(seen.begin(), seen.end(), run.first);
        if (it == seen.end()) {
            seen.push_back(run.first);
            // Growing this vector can move the folds already in it, so no loss may take an address
            // inside one until the whole list is built.
            folds.push_back(build(run.first));
            // The push_back above may have moved the storage of `seen`, so the old iterator cannot
            // be used for the distance below.
            it = seen.end() - 1;
        }
        local.emplace_back(static_cast<int>(it - seen.begin()), run.second);
    }
    return folds;
}

void check_labels_of(const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
                     const VectorXd* weights) {
    // One row number picks from Y, the labels, the weights and the state's U alike, so all must
    // have the state's row count before a fold is split.
    if (Y.size() != state.X.rows() || static_cast<Index>(labels.size()) != state.X.rows())
        throw std::invalid_argument("Y and the fold labels need one entry per training row");
    if (weights && weights->size() != state.X.rows())
        throw std::invalid_argument("the weights need one entry per training row");
}

// The classification folds the runs name (checked), the runs renumbered to
// them in `local`.
std::vector<ClassificationFold> classification_folds_of_runs(
    const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
    const std::vector<std::pair<int, double>>& runs, const VectorXd* weights,
    std::vector<FoldPenalty>& local) {
    // The lengths are tested first, since building a fold already picks rows by the labels.
    check_labels_of(state, Y, labels, weights);
    return folds_of_runs<ClassificationFold>(
        runs, labels, local,
        [&](int f) { return classification_fold(state, Y, labels, f, weights); });
}

}  // namespace

std::vector<double> regression_cv_errors(const FitState& state, const VectorXd& Y,
                                         const std::vector<int>& labels,
                                         const std::vector<std::pair<int, double>>& runs,
                                         const StartOption& ini, const OptimizerSettings& s,
                                         const VectorXd* weights) {
    check_labels_of(state, Y, labels, weights);
    std::vector<FoldPenalty> local;
    const std::vector<RegressionFold> folds = folds_of_runs<RegressionFold>(
        runs, labels, local,
        [&](int f) { return regression_fold(state, Y, labels, f, weights); });
    std::vector<VectorXd> starts;
    // Each run gets an entry, an empty one if its fold is unusable, because regression_fold_errors
    // insists on as many starts as runs.
    for (const FoldPenalty& run : local)
        starts.push_back(regression_fold_start(state, folds[run.first], run.second, ini, s));
    return regression_fold_errors(state, folds, local, starts, s);
}

std::vector<double> classification_cv_deviances(const FitState& state, const VectorXd& Y,
                                                const std::vector<int>& labels,
                                                const std::vector<std::pair<int, double>>& runs,
                                                bool with_pgd, const OptimizerSettings& s,
                                                const VectorXd* weights) {
    std::vector<FoldPenalty> local;
    const std::vector<ClassificationFold> folds =
        classification_folds_of_runs(state, Y, labels, runs, weights, local);
    // `local` keeps the order of `runs`, so entry r of the result belongs to runs[r] even where
    // several runs share a fold.
    return classification_fold_deviances(state, folds, local, with_pgd, s);
}

std::vector<VectorXd> classification_cv_margins(const FitState& state, const VectorXd& Y,
                                                const std::vector<int>& labels,
                                                const std::vector<std::pair<int, double>>& runs,
                                                bool with_pgd, const OptimizerSettings& s,
                                                const VectorXd* weights) {
    std::vector<FoldPenalty> local;
    const std::vector<ClassificationFold> folds =
        classification_folds_of_runs(state, Y, labels, runs, weights, local);
    // Entry r has one margin per test row of its fold, in the order of the fold's split, so
    // lengths differ between folds.
    return classification_fold_margins(state, folds, local, with_pgd, s);
}

namespace {

void check_heldout(const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
                   const VectorXd& y_test) {
    if (y_train.size() != state.X.rows())
        throw std::invalid_argument("y_train needs one entry per row of the state");
    // Only the shape can be tested. That Zte was scored on this very state's components is up to
    // the caller; scores from another decomposition with the same k would pass.
    if (Zte.cols() != state.comp.U.cols() || Zte.rows() != y_test.size())
        throw std::invalid_argument("Zte must be n_test x k, with one y_test entry per row");
}

void check_heldout_weights(const FitState& state, const MatrixXd& Zte, const VectorXd* weights,
                           const VectorXd* test_weights) {
    if (weights && weights->size() != state.X.rows())
        throw std::invalid_argument("weights need one entry per row of the state");
    if (test_weights && test_weights->size() != Zte.rows())
        throw std::invalid_argument("test_weights need one entry per row of Zte");
}

// Whether a held-out fit has rows to fit and rows to test (always without
// weights).
bool weighs_something(const VectorXd* weights, const VectorXd* test_weights) {
    return (!weights || has_weight(*weights)) && (!test_weights || has_weight(*test_weights));
}

}  // namespace

std::vector<double> regression_heldout_errors(const FitState& state, const VectorXd& y_train,
                                              const MatrixXd& Zte, const VectorXd& y_test,
                                              const std::vector<double>& lambdas,
                                              const StartOption& ini, const OptimizerSettings& s,
                                              const VectorXd* weights,
                                              const VectorXd* test_weights) {
    check_heldout(state, y_train, Zte, y_test);
    check_heldout_weights(state, Zte, weights, test_weights);
    // Decided before the weights are normalised, as weights that are all 0 have no sum to scale
    // by. One NaN per penalty keeps the result aligned with `lambdas`.
    if (!weighs_something(weights, test_weights)) return std::vector<double>(lambdas.size(), quiet_nan);
    double mean = 0.0;
    VectorXd Yc;
    VectorXd w;
    WeightedGram gram;
    std::vector<VectorXd> starts;
    if (weights) {
        // As the weighted fit on all rows: the start from the weighted normal
        // equations of the scores, the outcome centred at its weighted mean.
        w = normalised_weights(*weights);
        gram = weighted_gram(component_scores(state.comp), y_train, w, state.center);
        Yc = y_train.array() - gram.y_mean;
        for (const double lambda : lambdas)
            starts.push_back(weighted_initial_alpha(ini, gram, lambda));
    } else {
        // Also sets `mean`, which is added back to the predictions below when the state is
        // centred.
        Yc = centred_outcome(y_train, state.center, mean);
        for (const double lambda : lambdas)
            starts.push_back(initial_alpha(ini, Yc, state.comp.U, state.comp.D2, lambda));
    }
    // Declared out here because run_state may refer to it until the last fit is done. The starts
    // above use only the components, so the loadings are rebuilt no earlier than the optimizer
    // needs them.
    FitState copy;
    const FitState& run_state = with_loadings(state, copy);
    check_run(Yc.size(), run_state, s);
    // The same loss is repeated for every penalty: lambda enters only through the start. Runs
    // therefore differ in where they begin, not in what they minimise.
    const std::vector<SquaredLoss> losses(lambdas.size(),
                                          SquaredLoss{&Yc, nullptr, weights ? &w : nullptr});
    const std::vector<OptimizerOutput> fits =
        run_batches(run_state, losses, starts, coefficients_only(s), true);
    std::vector<double> errors;
    errors.reserve(fits.size());
    for (const OptimizerOutput& fit : fits) {
        VectorXd yhat = Zte * fit.alpha;
        if (weights)
            yhat.array() += weighted_intercept(gram, fit.alpha);
        else if (state.center)
            yhat.array() += mean;
        errors.push_back(test_mse(y_test, yhat, test_weights));
    }
    return errors;
}

namespace {

void check_linear_columns(const FitState& state, const MatrixXd& Zte,
                          const LinearColumns& linear) {
    // The training columns are required and the held-out ones optional at this point, since the
    // full fit has none. Callers that predict new rows ask for them on their own.
    if (!linear.train || linear.train->rows() != state.X.rows())
        throw std::invalid_argument("the linear columns need one row per row of the state");
    if (linear.test &&
        (linear.test->rows() != Zte.rows() || linear.test->cols() != linear.train->cols()))
        throw std::invalid_argument(
            "the held-out linear columns need one row per row of Zte and the same columns");
    if (!(linear.share >= 0.0) || !(linear.penalty >= 0.0))
        throw std::invalid_argument("linear_share and linear_penalty must be >= 0");
}

// The linear part's margins of a fit on rows L (intercept included).
VectorXd linear_margins(const MatrixXd& L, const LinearLogisticFit& fit) {
    VectorXd out = L * fit.slopes;
    out.array() += fit.intercept;
    return out;
}

// The optimizer from each fit's alpha with its linear part's margins on the
// state's rows held fixed (batched as the held-out fits are when `batched`),
// then each intercept calibrated to the refined margins.
void refine_linear_fits(const FitState& state, const VectorXd& y01, const MatrixXd& L,
                        std::vector<LinearLogisticFit>& fits, const OptimizerSettings& s,
                        const VectorXd* cases, bool with_pgd, bool batched,
                        int* iterations = nullptr) {
    // Needed even when the optimizer is not run, for the intercepts at the end.
    const MatrixXd Xtilde = component_scores(state.comp);
    if (with_pgd && !fits.empty()) {
        FitState copy;
        const FitState& run_state = with_loadings(state, copy);
        check_run(y01.size(), run_state, s);
        const VectorXd labels = plus_minus_labels(y01);
        std::vector<VectorXd> offsets, starts;
        offsets.reserve(fits.size());  // the losses point into it
        for (const LinearLogisticFit& fit : fits) {
            // The offset holds slopes and intercept together, so the optimizer moves alpha alone
            // and the linear slopes stay as Newton's steps left them.
            offsets.push_back(linear_margins(L, fit));
            starts.push_back(fit.alpha);
        }
        std::vector<LogisticLoss> losses;
        for (const VectorXd& offset : offsets)
            losses.push_back(LogisticLoss{&labels, nullptr, cases, &offset});
        const std::vector<OptimizerOutput> out =
            run_batches(run_state, losses, starts, coefficients_only(s), batched);
        for (std::size_t r = 0; r < fits.size(); ++r) {
            fits[r].alpha = out[r].alpha;
            // With several fits this reports the largest iteration count, and never less than the
            // value the caller passed in.
            if (iterations) *iterations = std::max(*iterations, out[r].iter);
        }
    }
    for (LinearLogisticFit& fit : fits) {
        // From the start's intercept: Newton's steps on the intercept alone
        // are undamped, and the linear part's margins are not centred.
        const VectorXd eta = (Xtilde * fit.alpha + L * fit.slopes).array() + fit.intercept;
        // `eta` already contains the intercept, so the calibration returns a correction to it, not
        // a new value. An intercept of 1.5 with a correction of -0.2 becomes 1.3.
        fit.intercept += calibrate_logistic_intercept(y01, eta, cases);
    }
}

}  // namespace

LinearClassificationFit classification_linear_full_fit(const FitState& state, const VectorXd& Y,
                                                       double lambda, bool with_pgd,
                                                       const OptimizerSettings& s,
                                                       const LinearColumns& linear,
                                                       const VectorXd* weights) {
    if (Y.size() != state.X.rows() || (weights && weights->size() != Y.size()))
        throw std::invalid_argument("Y and the weights need one entry per row of the state");
    const MatrixXd Xtilde = component_scores(state.comp);
    // There are no held-out rows here, so the training scores take the place of Zte; test columns,
    // if given all the same, would have to match the training rows.
    check_linear_columns(state, Xtilde, linear);
    VectorXd w;
    if (weights) w = normalised_weights(*weights);
    const VectorXd* cases = weights ? &w : nullptr;
    // A list of one, because refine_linear_fits works on lists. The null pointer says that there
    // is no earlier penalty's fit to start from.
    std::vector<LinearLogisticFit> fits{
        logistic_ridge_newton_linear(Y, Xtilde, *linear.train, lambda, linear.linear_lambda(lambda),
                                     nullptr,
                                     cases)};
    LinearClassificationFit out;
    refine_linear_fits(state, Y, *linear.train, fits, s, cases, with_pgd, false,
                       &out.iterations);
    // The fit is moved out of the list, so the risk below has to read out.fit and not `fits`.
    out.fit = std::move(fits.front());
    // Computed after the refinement and the new intercept, on the training rows and under the
    // normalised weights, so it is the risk of the returned fit.
    out.risk = mean_log_loss(Y, Xtilde * out.fit.alpha + *linear.train * out.fit.slopes,
                             out.fit.intercept, cases);
    return out;
}

std::vector<VectorXd> classification_heldout_margins(const FitState& state,
                                                     const VectorXd& y_train, const MatrixXd& Zte,
                                                     const std::vector<double>& lambdas,
                                                     bool with_pgd, const OptimizerSettings& s,
                                                     RidgeStart start, const VectorXd* weights,
                                                     const LinearColumns* linear) {
    if (y_train.size() != state.X.rows() || Zte.cols() != state.comp.U.cols())
        throw std::invalid_argument("y_train needs one entry per row of the state, Zte k columns");
    check_heldout_weights(state, Zte, weights, nullptr);
    if (linear) {
        check_linear_columns(state, Zte, *linear);
        // check_linear_columns lets the test columns be absent, but the margins below multiply
        // them with the slopes.
        if (!linear->test) throw std::invalid_argument("held-out fits need the held-out columns");
    }
    // Training rows without weight give full-length vectors of NaN, one per penalty. The fold
    // margins differ here: they leave an empty vector for an unusable fold.
    if (!weighs_something(weights, nullptr))
        return std::vector<VectorXd>(lambdas.size(), VectorXd::Constant(Zte.rows(), quiet_nan));
    VectorXd w;
    if (weights) w = normalised_weights(*weights);
    const VectorXd* cases = weights ? &w : nullptr;
    const MatrixXd Xtilde = component_scores(state.comp);
    // With linear columns the fit is always Newton's, and `start` is not read in this branch.
    if (linear) {
        std::vector<LinearLogisticFit> fits;
        // The pointer to the last fit is used up before push_back can move the list, since the new
        // fit is complete by then.
        for (const double lambda : lambdas)  // each from the previous penalty's fit
            fits.push_back(logistic_ridge_newton_linear(y_train, Xtilde, *linear->train, lambda,
                                                        linear->linear_lambda(lambda),
                                                        fits.empty() ? nullptr : &fits.back(),
                                                        cases));
        refine_linear_fits(state, y_train, *linear->train, fits, s, cases, with_pgd, true);
        std::vector<VectorXd> margins;
        margins.reserve(fits.size());
        for (const LinearLogisticFit& fit : fits)
            margins.push_back(Zte * fit.alpha + linear_margins(*linear->test, fit));
        return margins;
    }
    std::vector<VectorXd> alphas;
    for (const double lambda : lambdas) {
        // Newton's from the previous penalty's fit (the grid runs from large
        // to small): the same fits in fewer steps.
        alphas.push_back(start == RidgeStart::Iterated
                             ? logistic_ridge_init_y01(y_train, Xtilde, lambda, cases)
                             : logistic_ridge_newton_y01(y_train, Xtilde, lambda,
                                                         alphas.empty() ? nullptr : &alphas.back(),
                                                         cases,
                                                         start == RidgeStart::NewtonIntercept));
    }
    // Without penalties there is nothing to refine, and the state is not copied for its loadings.
    if (with_pgd && !lambdas.empty()) {
        FitState copy;
        const FitState& run_state = with_loadings(state, copy);
        check_run(y_train.size(), run_state, s);
        const VectorXd labels = plus_minus_labels(y_train);
        const std::vector<LogisticLoss> losses(lambdas.size(),
                                               LogisticLoss{&labels, nullptr, cases});
        const std::vector<OptimizerOutput> fits =
            run_batches(run_state, losses, alphas, coefficients_only(s), true);
        for (std::size_t r = 0; r < fits.size(); ++r) alphas[r] = fits[r].alpha;
    }
    std::vector<VectorXd> margins;
    margins.reserve(alphas.size());
    for (const VectorXd& alpha : alphas) {
        // Calibrated on the training margins of the coefficients as they now stand, refined or
        // not. Zte enters only in the next line.
        const double b = calibrate_logistic_intercept(y_train, Xtilde * alpha, cases);
        margins.push_back((Zte * alpha).array() + b);
    }
    return margins;
}

std::vector<double> classification_heldout_deviances(const FitState& state,
                                                     const VectorXd& y_train, const MatrixXd& Zte,
                                                     const VectorXd& y_test,
                                                     const std::vector<double>& lambdas,
                                                     bool with_pgd, const OptimizerSettings& s,
                                                     RidgeStart start, const VectorXd* weights,
                                                     const VectorXd* test_weights,
                                                     const LinearColumns* linear) {
    check_heldout(state, y_train, Zte, y_test);
    check_heldout_weights(state, Zte, weights, test_weights);
    // Tests both sides, where the margins below know only the training weights. Test rows without
    // weight thus end here, before any fit is made.
    if (!weighs_something(weights, test_weights))
        return std::vector<double>(lambdas.size(), quiet_nan);
    std::vector<double> dev;
    dev.reserve(lambdas.size());
    // The loop holds on to the returned list until it ends, so the margins may be taken by
    // reference.
    for (const VectorXd& margin : classification_heldout_margins(
             state, y_train, Zte, lambdas, with_pgd, s, start, weights, linear))
        dev.push_back(mean_log_loss(y_test, margin, 0.0, test_weights));
    return dev;
}

std::vector<double> linear_logistic_heldout_deviances(const MatrixXd& L_train,
                                                      const VectorXd& y_train,
                                                      const MatrixXd& L_test,
                                                      const VectorXd& y_test,
                                                      const std::vector<double>& penalties,
                                                      const VectorXd* weights,
                                                      const VectorXd* test_weights) {
    if (y_train.size() != L_train.rows() || y_test.size() != L_test.rows() ||
        L_test.cols() != L_train.cols())
        throw std::invalid_argument(
            "the labels need one entry per row of their columns, both sides the same columns");
    if ((weights && weights->size() != y_train.size()) ||
        (test_weights && test_weights->size() != y_test.size()))
        throw std::invalid_argument("the weights need one entry per row of their side");
    for (const double penalty : penalties)
        if (!(penalty >= 0.0)) throw std::invalid_argument("penalties must be >= 0");
    if (!weighs_something(weights, test_weights))
        return std::vector<double>(penalties.size(), quiet_nan);
    VectorXd w;
    if (weights) w = normalised_weights(*weights);
    const VectorXd* cases = weights ? &w : nullptr;
    // A matrix without columns takes the place of the component scores, so the same Newton solver
    // fits the linear columns alone. The component penalty of 0.0 then has no coefficient to act
    // on.
    const MatrixXd none(L_train.rows(), 0);
    std::vector<double> dev;
    dev.reserve(penalties.size());
    LinearLogisticFit fit;
    for (std::size_t l = 0; l < penalties.size(); ++l) {
        // `fit` is both the warm start and the target. The solver reads the previous penalty's fit
        // through the pointer, and the assignment replaces it only after the new one is returned.
        fit = logistic_ridge_newton_linear(y_train, none, L_train, 0.0, penalties[l],
                                           l > 0 ? &fit : nullptr, cases);
        dev.push_back(mean_log_loss(y_test, L_test * fit.slopes, fit.intercept, test_weights));
    }
    return dev;
}

double classification_intercept(const FitState& state, const VectorXd& Y, const VectorXd& alpha,
                                const VectorXd* weights) {
    if (!weights) return calibrate_logistic_intercept(Y, component_scores(state.comp) * alpha);
    const VectorXd w = normalised_weights(*weights);
    // The coefficients belong to the scaled scores, not to U, so the margins are formed from
    // component_scores. The weights are normalised as they are for the fits.
    return calibrate_logistic_intercept(Y, component_scores(state.comp) * alpha, &w);
}

// ---- Poisson ------------------------------------------------------------------------

namespace {

// The intercept minimising the Poisson deviance of the linear predictors
// z + b under the weights w (null: all 1): log(sum w y / sum w exp(z)),
// exp taken relative to the largest z of a weighted row.
double poisson_intercept(const VectorXd& y, const VectorXd& z, const VectorXd* w) {
    // With `top` taken out, the largest exponent is 0: exp cannot overflow, and `means` is at
    // least that row's weight, so its logarithm exists. For y = (1, 3) and z = (0, log 2) the sums
    // are 4 and 0.5 + 1 = 1.5, and log 4 - log 1.5 - log 2 = log(4/3), just as 4 over 1 + 2 gives
    // directly.
    double top = -std::numeric_limits<double>::infinity();
    for (Index i = 0; i < z.size(); ++i)
        if (!w || (*w)[i] != 0.0) top = std::max(top, z[i]);
    double counts = 0.0, means = 0.0;
    for (Index i = 0; i < z.size(); ++i) {
        const double wi = w ? (*w)[i] : 1.0;
        // Skipped, not multiplied by 0: `top` ignores such rows, so their exp could be infinite,
        // and 0 times infinity is NaN.
        if (wi == 0.0) continue;
        counts += wi * y[i];
        means += wi * std::exp(z[i] - top);
    }
    // A total count of 0 would give minus infinity. The held-out and fold paths rule that out with
    // poisson_fittable before they fit.
    return std::log(counts) - std::log(means) - top;
}

// Whether a Poisson fit of y under w (null: all 1) has a start: some weight,
// and some count on a weighted row.
bool poisson_fittable(const VectorXd& y, const VectorXd* w) {
    // With weights, a count helps only where its row weighs something: y = (0, 5) under w = (1, 0)
    // sums to 0 and is refused.
    return w ? has_weight(*w) && w->dot(y) > 0.0 : y.sum() > 0.0;
}

// The optimizer's losses of Poisson runs whose intercepts are held at b_r:
// the outcome over exp(b_r) under the weights (scaled to sum to the rows)
// times exp(b_r), the same mean half deviance as a function of the linear
// predictor without b_r. Add every run first: the losses point into the
// vectors kept here.
struct PoissonRuns {
    // One entry per run in each list; a null entry in `rows` means that the run uses all rows of
    // the state.
    std::vector<VectorXd> y, w;
    std::vector<const std::vector<int>*> rows;
    void add(const VectorXd& y_run, const VectorXd* w_run, double b,
             const std::vector<int>* rows_run) {
        // With exp(b) = 2, a count of 6 with weight 1 is stored as 3 with weight 2. The gradient
        // in the linear predictor z is then 2 * (exp(z) - 3) = exp(z + b) - 6, as if b had stayed
        // in the predictor.
        const double shift = std::exp(b);
        y.push_back(y_run / shift);
        // Unweighted runs need a weight vector too, because the factor exp(b) can only enter
        // through the weights.
        w.push_back(w_run ? VectorXd(normalised_weights(*w_run) * shift)
                          : VectorXd::Constant(y_run.size(), shift));
        rows.push_back(rows_run);
    }
    std::vector<PoissonLoss> losses() const {
        std::vector<PoissonLoss> out;
        for (std::size_t r = 0; r < y.size(); ++r) out.push_back(PoissonLoss{&y[r], rows[r], &w[r]});
        return out;
    }
};

// The IRLS start of a fit of y (under w, null: all 1) on the scores Z.
PoissonFit poisson_start(const MatrixXd& Z, const VectorXd& y, const VectorXd* w, bool center,
                         double lambda, bool l1, const PoissonFit* warm = nullptr) {
    // poisson_fit takes a vector where the rest of this code passes a pointer, so null is turned
    // into ones.
    return poisson_fit(Z, y, w ? *w : VectorXd::Ones(y.size()), center, lambda, l1, warm);
}

}  // namespace

PoissonRefinedFit poisson_refined_full_fit(const FitState& state, const VectorXd& Y,
                                           double lambda, bool l1, const OptimizerSettings& s,
                                           const VectorXd* weights) {
    if (Y.size() != state.X.rows() || (weights && weights->size() != Y.size()))
        throw std::invalid_argument("Y and the weights need one entry per row of the state");
    check_poisson_outcome(Y, weights);
    const MatrixXd Xtilde = component_scores(state.comp);
    const PoissonFit start = poisson_start(Xtilde, Y, weights, state.center, lambda, l1);
    PoissonRefinedFit fit;
    // The start is reported next to the refined fit, with the intercept it was solved with.
    fit.alpha0 = start.coef;
    fit.intercept0 = start.intercept;
    FitState copy;
    const FitState& run_state = with_loadings(state, copy);
    check_run(Y.size(), run_state, s);
    PoissonRuns runs;
    // The optimizer keeps the intercept at the start's value and moves only the coefficients, so a
    // new intercept is needed afterwards.
    runs.add(Y, weights, start.intercept, nullptr);
    fit.result = run_batches(run_state, runs.losses(), std::vector<VectorXd>{start.coef},
                             coefficients_only(s), false)
                     .front();
    // The weights go in as given: a common factor in them cancels between the two logarithms. A
    // state that is not centred has no intercept, hence 0.
    fit.intercept = state.center ? poisson_intercept(Y, Xtilde * fit.result.alpha, weights) : 0.0;
    return fit;
}

std::vector<double> poisson_refined_heldout_deviances(const FitState& state,
                                                      const VectorXd& y_train,
                                                      const MatrixXd& Zte, const VectorXd& y_test,
                                                      const std::vector<double>& lambdas, bool l1,
                                                      const OptimizerSettings& s,
                                                      const VectorXd* weights,
                                                      const VectorXd* test_weights) {
    check_heldout(state, y_train, Zte, y_test);
    check_heldout_weights(state, Zte, weights, test_weights);
    std::vector<double> dev(lambdas.size(), quiet_nan);
    // Each of these returns the NaN vector, which already has one entry per penalty. An empty grid
    // stops here too, before the state might be copied for its loadings.
    if (lambdas.empty() || !weighs_something(weights, test_weights) ||
        !poisson_fittable(y_train, weights))
        return dev;
    const MatrixXd Xtilde = component_scores(state.comp);
    PoissonRuns runs;
    std::vector<VectorXd> starts;
    // Lives outside the loop because each penalty is warm-started from the one before; the new fit
    // replaces it only after it has been solved.
    PoissonFit start;
    for (std::size_t l = 0; l < lambdas.size(); ++l) {
        // Each penalty's start from the last one's: the same fits in fewer steps.
        start = poisson_start(Xtilde, y_train, weights, state.center, lambdas[l], l1,
                              l > 0 ? &start : nullptr);
        // Each penalty has its own fixed intercept, so the scaled outcome and weights are stored
        // once per penalty. The squared and logistic fits can repeat a single loss instead.
        runs.add(y_train, weights, start.intercept, nullptr);
        starts.push_back(start.coef);
    }
    FitState copy;
    const FitState& run_state = with_loadings(state, copy);
    check_run(y_train.size(), run_state, s);
    const std::vector<OptimizerOutput> fits =
        run_batches(run_state, runs.losses(), starts, coefficients_only(s), true);
    for (std::size_t l = 0; l < fits.size(); ++l) {
        const VectorXd& alpha = fits[l].alpha;
        // Set from the training rows for the refined coefficients, replacing the value at which
        // the optimizer held it.
        const double b =
            state.center ? poisson_intercept(y_train, Xtilde * alpha, weights) : 0.0;
        const VectorXd eta = (Zte * alpha).array() + b;
        dev[l] = mean_poisson_deviance(y_test, eta, test_weights);
    }
    return dev;
}

std::vector<double> poisson_refined_cv_deviances(const FitState& state, const VectorXd& Y,
                                                 const std::vector<int>& labels,
                                                 const std::vector<std::pair<int, double>>& runs,
                                                 bool l1, const OptimizerSettings& s,
                                                 const VectorXd* weights) {
    check_poisson_outcome(Y, weights);
    std::vector<FoldPenalty> local;
    // The classification steps' folds hold what these need: each side's
    // scores, outcome and weights.
    const std::vector<ClassificationFold> folds =
        classification_folds_of_runs(state, Y, labels, runs, weights, local);
    PoissonRuns fitted_runs;
    std::vector<VectorXd> starts;
    std::vector<std::size_t> fitted;
    for (std::size_t r = 0; r < local.size(); ++r) {
        const ClassificationFold& fold = folds[static_cast<std::size_t>(local[r].first)];
        // Two reasons leave a run at NaN: a side of the fold without weight, or training rows
        // without a weighted count, for which no finite intercept exists.
        if (!fold.usable() || !poisson_fittable(fold.y_train, fold.train_weights())) continue;
        // No earlier fit is passed as a start: neighbouring runs may belong to different folds and
        // so to different training rows.
        const PoissonFit start = poisson_start(fold.X_train, fold.y_train, fold.train_weights(),
                                               state.center, local[r].second, l1);
        check_run(fold.y_train.size(), state, s);
        // The row list is kept by address. `folds` is complete and const by now, so the address
        // holds until the fits are done.
        fitted_runs.add(fold.y_train, fold.train_weights(), start.intercept, &fold.split.train);
        starts.push_back(start.coef);
        fitted.push_back(r);
    }
    const std::vector<OptimizerOutput> fits =
        run_batches(state, fitted_runs.losses(), starts, coefficients_only(s), true);
    std::vector<double> dev(local.size(), quiet_nan);
    // Fit j belongs to run fitted[j], whose entry in `local` leads back to its fold; runs that
    // were skipped are not visited and keep their NaN.
    for (std::size_t j = 0; j < fitted.size(); ++j) {
        const ClassificationFold& fold = folds[static_cast<std::size_t>(local[fitted[j]].first)];
        const VectorXd& alpha = fits[j].alpha;
        const double b = state.center ? poisson_intercept(fold.y_train, fold.X_train * alpha,
                                                          fold.train_weights())
                                      : 0.0;
        const VectorXd eta = (fold.X_test * alpha).array() + b;
        dev[fitted[j]] = mean_poisson_deviance(fold.y_test, eta, fold.test_weights());
    }
    return dev;
}

}  // namespace orvel
