// Cross-validated PC-GHAL classification: the penalty is chosen by held-out
// log-loss (deviance), the model refitted on all rows, and new rows scored
// as class-1 probabilities through the cross kernel.
#include "drivers/cv_classi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "basis/hal_design.hpp"
#include "components/new_rows.hpp"
#include "engine/fit_steps.hpp"
#include "engine/folds.hpp"
#include "engine/penalty.hpp"
#include "engine/states.hpp"

namespace orvel {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Labels may sit a hair outside [0, 1]; values clearly between the two ends
// are soft labels, which the +/-1 optimizer cannot use.
void check_labels(const VectorXd& Y, bool with_pgd) {
    bool soft = false;
    for (Eigen::Index i = 0; i < Y.size(); ++i) {
        const double y = Y[i];
        if (std::isnan(y) || y < -1e-12 || y > 1.000000000001)
            throw std::runtime_error("pcghal_cv_classi: Y must be in [0,1]");
        if (y > 1e-12 && y < 0.999999999999) soft = true;
    }
    if (soft && with_pgd)
        throw std::runtime_error(
            "pcghal_cv_classi: soft labels (Y in (0,1)) are not implemented for norm='sv'; use "
            "norm='1' or norm='2'.");
}

// Fold labels 0 .. nfolds-1 (fold f + 1 in one-based numbering). A single row
// goes to the last fold without forming n / nfolds, so any nfolds >= 2 works
// and nothing is sized by nfolds.
std::vector<int> classi_fold_labels(int n, int nfolds) {
    if (n == 1) return std::vector<int>(1, nfolds - 1);
    return assign_folds(n, nfolds);
}

// Folds that hold at least one row, ascending; at most n of them. Empty folds
// would be skipped anyway and leave no trace in the result.
std::vector<int> occupied_folds(std::vector<int> labels) {
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

}  // namespace

VectorXd classi_predict(const FitState& state, const VectorXd& Y, const MatrixXd& predict_data,
                        const VectorXd& alpha) {
    if (predict_data.rows() == 0) return VectorXd();
    if (static_cast<int>(state.X.cols()) != static_cast<int>(predict_data.cols()))
        throw std::runtime_error("predict must have same #cols as X");
    if (alpha.size() != state.comp.U.cols())
        throw std::runtime_error(
            "pcghal_cv_classi: no penalty gave a finite in-sample risk, so there are no "
            "coefficients to predict with");
    return class_probabilities(state, alpha, classification_intercept(state, Y, alpha),
                               predict_data);
}

CVClassiOutput pcghal_cv_classi_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                    const std::vector<double>& lambdas, int nfolds,
                                    const MatrixXd& predict_data, int max_iter, double tol,
                                    double step_factor, bool verbose, bool center,
                                    bool with_pgd) {
    const int n = static_cast<int>(X.rows());
    if (n != static_cast<int>(Y.size()))
        throw std::runtime_error("pcghal_cv_classi: length(Y) != nrow(X)");
    check_labels(Y, with_pgd);
    const int L = static_cast<int>(lambdas.size());
    if (L <= 0) throw std::runtime_error("pcghal_cv_classi: lambdas must be non-empty");
    check_design_args(X, maxdeg);
    if (npc < 0) throw std::runtime_error("pcghal_cv_classi: npc must be >= 0");
    check_classi_fold_count(nfolds, n);

    const FitState state = classification_state(X, maxdeg, npc, center, kDriverOrder);
    const OptimizerSettings settings =
        optimizer_settings(max_iter, tol, step_factor, verbose, StopRule::Grad);

    CVClassiOutput out;
    out.lambdas = lambdas;
    out.deviances.assign(L, nan_value);

    if (nfolds < 2) {
        // In-sample: training log-loss per penalty, no refit.
        double best = std::numeric_limits<double>::infinity();
        out.best_lambda = lambdas[0];
        for (int i = 0; i < L; ++i) {
            LogisticFit fit = classification_full_fit(state, Y, lambdas[i], with_pgd, settings);
            out.deviances[i] = fit.risk;
            if (fit.risk < best) {
                best = fit.risk;
                out.best_alpha = std::move(fit.alpha);
                out.best_lambda = lambdas[i];
            }
        }
    } else {
        const std::vector<int> labels = classi_fold_labels(n, nfolds);
        const std::vector<int> occupied = occupied_folds(labels);
        std::vector<ClassificationFold> folds;
        for (const int f : occupied) folds.push_back(classification_fold(state, Y, labels, f));
        // Penalties outside, folds inside: the order of the optimizer's output.
        std::vector<FoldPenalty> runs;
        for (int i = 0; i < L; ++i)
            for (int j = 0; j < static_cast<int>(folds.size()); ++j) runs.emplace_back(j, lambdas[i]);
        const std::vector<double> dev =
            classification_fold_deviances(state, folds, runs, with_pgd, settings);
        // dev holds the folds of each penalty together: a folds x L matrix.
        out.deviances = nan_mean_columns(
            Eigen::Map<const MatrixXd>(dev.data(), static_cast<Index>(folds.size()), L));
        out.best_lambda = lambdas[pick_penalty(out.deviances, NanErrors::Skip)];
        out.best_alpha =
            classification_full_fit(state, Y, out.best_lambda, with_pgd, settings).alpha;
    }

    out.predictions = classi_predict(state, Y, predict_data, out.best_alpha);
    return out;
}

}  // namespace orvel
