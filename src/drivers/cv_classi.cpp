// Cross-validated PC-GHAL classification: the penalty is chosen by held-out
// log-loss (deviance), the model refitted on all rows, and new rows scored
// as class-1 probabilities through the cross kernel.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "basis/basis.hpp"
#include "drivers/drivers.hpp"
#include "solvers/solvers.hpp"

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

// Held-out mean log-loss of one fold at one penalty; NaN when the fold leaves
// no training or no test rows.
double fold_deviance(const VectorXd& Y, const ClassiBasis& basis, const FoldSplit& split,
                     double lambda, int max_iter, double tol, double step_factor, bool verbose,
                     bool with_pgd) {
    if (split.test.empty() || split.train.empty()) return nan_value;
    const MatrixXd Xtr = gather_rows(basis.Xtilde, split.train);
    const VectorXd ytr = gather_rows(Y, split.train);
    const MatrixXd Xte = gather_rows(basis.Xtilde, split.test);
    const VectorXd yte = gather_rows(Y, split.test);

    VectorXd alpha = logistic_ridge_init_y01(ytr, Xtr, lambda);
    if (with_pgd)
        alpha = pcghal_classi_call(plus_minus_labels(ytr), Xtr, basis.ENn, alpha, max_iter, tol,
                                   step_factor, verbose)
                    .alpha;
    const double b = calibrate_logistic_intercept(ytr, Xtr * alpha);
    return mean_log_loss(yte, Xte * alpha, b);
}

// Index of the smallest non-NaN value, earliest on ties; 0 when all are NaN.
int first_minimum(const std::vector<double>& v) {
    int best = 0;
    double best_value = std::numeric_limits<double>::infinity();
    bool found = false;
    for (int i = 0; i < static_cast<int>(v.size()); ++i) {
        if (std::isnan(v[i])) continue;
        if (!found || v[i] < best_value) {
            best = i;
            best_value = v[i];
            found = true;
        }
    }
    return best;
}

}  // namespace

ClassiBasis classi_basis(const MatrixXd& X, int maxdeg, int npc, bool center) {
    const int n = static_cast<int>(X.rows());
    // Centring removes one direction, so at most n - 1 components carry data.
    const int request = center ? (npc < n ? npc : n - 1) : std::min(npc, n);
    DesignOutput des = pchal_des(X, maxdeg, request, center);
    des.H.resize(0, 0);  // only the components are needed from here on

    const int k = std::max(0, std::min(request, static_cast<int>(des.d.size())));
    ClassiBasis basis;
    basis.U = des.U.leftCols(k);
    basis.d = des.d.head(k);
    basis.Xtilde = basis.U * basis.d.asDiagonal();
    basis.ENn = des.V.leftCols(k);
    return basis;
}

VectorXd classi_predict(const MatrixXd& X, const VectorXd& Y, const MatrixXd& predict_data,
                        int maxdeg, bool center, const ClassiBasis& basis,
                        const VectorXd& alpha) {
    if (predict_data.rows() == 0) return VectorXd();
    if (static_cast<int>(X.cols()) != static_cast<int>(predict_data.cols()))
        throw std::runtime_error("predict must have same #cols as X");
    if (alpha.size() != basis.d.size())
        throw std::runtime_error(
            "pcghal_cv_classi: no penalty gave a finite in-sample risk, so there are no "
            "coefficients to predict with");

    const MatrixXd K = kernel_cross_call(X, predict_data, maxdeg, center);
    // A component of (numerically) zero scale has a zero score column and
    // carries no signal; dropping it avoids 0 * inf = NaN in every prediction.
    const VectorXd inv_d = (basis.d.array() > 1e-12).select(basis.d.array().inverse(), 0.0);
    const VectorXd w = basis.U * alpha.cwiseProduct(inv_d);
    const double b = calibrate_logistic_intercept(Y, basis.Xtilde * alpha);
    return (1.0 + (-((K * w).array() + b)).exp()).inverse();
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
    if (npc < 0) throw std::runtime_error("pcghal_cv_classi: npc must be >= 0");
    // With 2 <= n < nfolds some folds could not get a row; refuse rather than
    // silently score nothing. n = 1 is allowed: its single fold leaves no
    // training rows, so every deviance is NaN and the first penalty is kept.
    if (nfolds >= 2 && n >= 2 && nfolds > n)
        throw std::runtime_error("pcghal_cv_classi: nfolds must not exceed the number of rows");

    const ClassiBasis basis = classi_basis(X, maxdeg, npc, center);

    CVClassiOutput out;
    out.lambdas = lambdas;
    out.deviances.assign(L, nan_value);

    if (nfolds < 2) {
        // In-sample: training log-loss per penalty, no refit.
        double best = std::numeric_limits<double>::infinity();
        out.best_lambda = lambdas[0];
        for (int i = 0; i < L; ++i) {
            LogisticFit fit = logistic_risk_y01(Y, basis.Xtilde, basis.ENn, lambdas[i], max_iter,
                                                tol, step_factor, verbose, with_pgd);
            out.deviances[i] = fit.risk;
            if (fit.risk < best) {
                best = fit.risk;
                out.best_alpha = std::move(fit.alpha);
                out.best_lambda = lambdas[i];
            }
        }
    } else {
        const std::vector<int> labels = classi_fold_labels(n, nfolds);
        const std::vector<int> folds = occupied_folds(labels);
        // Penalties outside, folds inside: the order of the optimizer's output.
        for (int i = 0; i < L; ++i) {
            double sum = 0.0;
            int count = 0;
            for (const int f : folds) {
                const double dev = fold_deviance(Y, basis, split_fold(labels, f), lambdas[i],
                                                 max_iter, tol, step_factor, verbose, with_pgd);
                if (std::isnan(dev)) continue;
                sum += dev;
                ++count;
            }
            out.deviances[i] = count > 0 ? sum / static_cast<double>(count) : nan_value;
        }
        out.best_lambda = lambdas[first_minimum(out.deviances)];
        out.best_alpha = logistic_risk_y01(Y, basis.Xtilde, basis.ENn, out.best_lambda, max_iter,
                                           tol, step_factor, verbose, with_pgd)
                             .alpha;
    }

    out.predictions = classi_predict(X, Y, predict_data, maxdeg, center, basis, out.best_alpha);
    return out;
}

}  // namespace orvel
