// Cross-validated PC-GHAL regression: one set of components on all rows, K
// folds over a list of penalties, then a refit with the chosen one.
#include "drivers/cv_fit.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

#include "basis/hal_design.hpp"
#include "common/step_timing.hpp"
#include "components/new_rows.hpp"
#include "engine/folds.hpp"
#include "engine/penalty.hpp"
#include "engine/states.hpp"

namespace orvel {

CVOutput pcghal_cv_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                       const std::vector<double>& lambdas, int nfolds,
                       const MatrixXd& predict_data, int max_iter, double tol,
                       double step_factor, bool verbose, StopRule crit, bool center,
                       const StartOption& ini, const DriverProbe& probe) {
    StepTimes* times = probe.times;
    const int n = static_cast<int>(X.rows());
    const int p = static_cast<int>(X.cols());
    const int L = static_cast<int>(lambdas.size());
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and X");
    if (lambdas.empty()) throw std::runtime_error("lambdas vector is empty");
    if (verbose) {
        const std::string rule(59, '=');
        std::cout << rule << std::endl;
        std::cout << "PC-GHAL Cross-Validation" << std::endl;
        std::cout << rule << std::endl;
        std::cout << "Data: n=" << n << ", p=" << p << ", nfolds=" << nfolds << std::endl;
        std::cout << "Lambda range: [" << lambdas.front() << ", " << lambdas.back() << "]"
                  << std::endl;
        std::cout << "Number of lambdas: " << L << std::endl;
    }
    const Eigen::Index h = check_design_args(X, maxdeg);
    // Refused before any work (but after the design's own errors): a zero or
    // negative fold size would divide by zero, and more folds than rows would
    // leave folds without test rows.
    check_fold_count(nfolds, n);

    const FitState state = regression_state(X, maxdeg, npc, center, kDriverOrder, probe);
    if (verbose) std::cout << "Design matrix: " << n << " x " << h << std::endl;

    StepClock clock = start_clock(times ? &times->folds : nullptr);
    const std::vector<int> labels = assign_folds(n, nfolds);
    if (verbose) std::cout << "Running " << nfolds << "-fold cross-validation..." << std::endl;

    OptimizerSettings settings =
        optimizer_settings(max_iter, tol, step_factor, false, crit);

    // Every (fold, penalty) fit at once, batched; errors added fold by fold in
    // order, as a fold-by-fold loop would.
    std::vector<RegressionFold> folds;
    std::vector<FoldPenalty> runs;
    std::vector<VectorXd> starts;
    for (int f = 0; f < nfolds; ++f) {
        if (verbose) std::cout << "  Fold " << f + 1 << "/" << nfolds << std::endl;
        folds.push_back(regression_fold(state, Y, labels, f));
        for (double lambda : lambdas) {
            runs.emplace_back(f, lambda);
            starts.push_back(regression_fold_start(state, folds.back(), lambda, ini, settings));
        }
    }
    const std::vector<double> errors =
        regression_fold_errors(state, folds, runs, starts, settings);
    // Runs are fold-major: the errors fill a penalties x folds column-major block.
    std::vector<double> mses = fold_mean_errors(
        Eigen::Map<const MatrixXd>(errors.data(), L, nfolds).transpose());

    const int best = pick_penalty(mses, NanErrors::Compare);
    const double best_lambda = lambdas[best];
    if (verbose)
        std::cout << "Best lambda: " << best_lambda << " (MSE: " << mses[best] << ")"
                  << std::endl;

    lap(clock, times ? &times->final_fit : nullptr);
    settings.verbose = verbose;
    const RegressionFit fit = regression_full_fit(state, Y, best_lambda, ini, settings);

    lap(clock, times ? &times->predict : nullptr);
    CVOutput out;
    if (predict_data.rows() > 0 && static_cast<int>(predict_data.cols()) == p) {
        out.predictions = new_row_scores(state, fit.result.alpha, predict_data);
        if (center) out.predictions.array() += fit.mean;
        if (verbose)
            std::cout << "Predictions generated: " << out.predictions.size() << " points"
                      << std::endl;
    }
    lap(clock, nullptr);

    out.mses = std::move(mses);
    out.lambdas = lambdas;
    out.best_lambda = best_lambda;
    out.best_alpha = fit.result.alpha;
    return out;
}

}  // namespace orvel
