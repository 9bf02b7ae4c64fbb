// Cross-validated PC-GHAL regression: one design and one kernel basis on all
// rows, K folds over a list of penalties, then a refit with the chosen one.
#include <iostream>
#include <stdexcept>
#include <string>

#include "drivers/components.hpp"
#include "solvers/solvers.hpp"

namespace orvel {

namespace {

// Adds each penalty's test error on fold f to acc. The fold's rows are gathered
// once here and shared by every penalty.
void accumulate_fold_errors(const FitComponents& comp, const VectorXd& Y,
                            const std::vector<int>& labels, int f,
                            const std::vector<double>& lambdas, int max_iter, double tol,
                            double step_factor, const std::string& crit, bool center,
                            const std::string& ini, std::vector<double>& acc) {
    const KernelBasis& basis = comp.basis;
    const FoldSplit split = split_fold(labels, f);
    const MatrixXd U_tr = gather_rows(basis.U, split.train);
    const MatrixXd X_tr = gather_rows(basis.Xtilde, split.train);
    const MatrixXd X_te = gather_rows(basis.Xtilde, split.test);
    const VectorXd y_tr = gather_rows(Y, split.train);
    const VectorXd y_te = gather_rows(Y, split.test);

    VectorXd yc_tr = y_tr;
    double mean_f = 0.0;
    if (center) {
        mean_f = y_tr.sum() / static_cast<double>(static_cast<int>(split.train.size()));
        yc_tr.array() -= mean_f;
    }

    VectorXd yhat(X_te.rows());
    for (std::size_t l = 0; l < lambdas.size(); ++l) {
        // The solvers take their n from U_tr's rows: the penalty scales with ntrain.
        const VectorXd alpha0 = initial_alpha(ini, yc_tr, U_tr, basis.D2, lambdas[l]);
        const OptimizerOutput res = pcghal_call(yc_tr, X_tr, comp.ENn, alpha0, max_iter, tol,
                                                step_factor, false, crit);
        yhat.noalias() = X_te * res.alpha;
        if (center) yhat.array() += mean_f;
        acc[l] += test_mse(y_te, yhat);
    }
}

}  // namespace

CVOutput pcghal_cv_fit_timed(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                             const std::vector<double>& lambdas, int nfolds,
                             const MatrixXd& predict_data, int max_iter, double tol,
                             double step_factor, bool verbose, const std::string& crit,
                             bool center, const std::string& ini, StepTimes* times) {
    const int n = static_cast<int>(X.rows());
    const int p = static_cast<int>(X.cols());
    const int L = static_cast<int>(lambdas.size());
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and X");
    if (lambdas.empty()) throw std::runtime_error("lambdas vector is empty");
    // Refused before any work: a zero or negative fold size would divide by
    // zero, and more folds than rows would leave folds without test rows.
    if (nfolds < 1 || nfolds > n)
        throw std::runtime_error("nfolds must be between 1 and the number of rows");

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

    const int k0 = effective_npc(npc, n, center);
    const FitComponents comp = build_fit_components(X, maxdeg, k0, center, times);
    if (verbose)
        std::cout << "Design matrix: " << comp.basis_rows << " x " << comp.basis_cols
                  << std::endl;

    StepClock clock = start_clock(times ? &times->folds : nullptr);
    const std::vector<int> labels = assign_folds(n, nfolds);
    if (verbose) std::cout << "Running " << nfolds << "-fold cross-validation..." << std::endl;

    std::vector<double> mses(lambdas.size(), 0.0);
    for (int f = 0; f < nfolds; ++f) {
        if (verbose) std::cout << "  Fold " << f + 1 << "/" << nfolds << std::endl;
        accumulate_fold_errors(comp, Y, labels, f, lambdas, max_iter, tol, step_factor, crit,
                               center, ini, mses);
    }
    for (double& m : mses) m /= static_cast<double>(nfolds);

    // Strict comparison: the first of equal minima wins.
    int best = 0;
    for (int l = 1; l < L; ++l)
        if (mses[best] > mses[l]) best = l;
    const double best_lambda = lambdas[best];
    if (verbose)
        std::cout << "Best lambda: " << best_lambda << " (MSE: " << mses[best] << ")"
                  << std::endl;

    lap(clock, times ? &times->final_fit : nullptr);
    VectorXd Yc = Y;
    double mean = 0.0;
    if (center) {
        mean = Y.sum() / static_cast<double>(n);
        Yc.array() -= mean;
    }
    const KernelBasis& basis = comp.basis;
    const VectorXd alpha0 = initial_alpha(ini, Yc, basis.U, basis.D2, best_lambda);
    const OptimizerOutput res = pcghal_call(Yc, basis.Xtilde, comp.ENn, alpha0, max_iter, tol,
                                            step_factor, verbose, crit);

    lap(clock, times ? &times->predict : nullptr);
    CVOutput out;
    if (predict_data.rows() > 0 && static_cast<int>(predict_data.cols()) == p) {
        out.predictions =
            predict_new_rows(X, predict_data, maxdeg, center, basis, res.alpha, mean);
        if (verbose)
            std::cout << "Predictions generated: " << out.predictions.size() << " points"
                      << std::endl;
    }
    lap(clock, nullptr);

    out.mses = std::move(mses);
    out.lambdas = lambdas;
    out.best_lambda = best_lambda;
    out.best_alpha = res.alpha;
    return out;
}

CVOutput pcghal_cv_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                       const std::vector<double>& lambdas, int nfolds,
                       const MatrixXd& predict_data, int max_iter, double tol,
                       double step_factor, bool verbose, const std::string& crit, bool center,
                       bool /*approx*/, const std::string& ini) {
    return pcghal_cv_fit_timed(X, Y, maxdeg, npc, lambdas, nfolds, predict_data, max_iter, tol,
                               step_factor, verbose, crit, center, ini, nullptr);
}

}  // namespace orvel
