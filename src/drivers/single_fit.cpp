// Single-penalty PC-GHAL regression: components of the training kernel, a
// LASSO or ridge start, the optimizer, and predictions of new rows.
#include "drivers/single_fit.hpp"

#include <iostream>
#include <stdexcept>

#include "basis/hal_design.hpp"
#include "components/new_rows.hpp"
#include "engine/fit_steps.hpp"
#include "engine/states.hpp"

namespace orvel {

namespace {

// Fits one penalised regression on all rows and optionally predicts new ones. The training matrix
// becomes a component state, the outcome is centred when asked, and a LASSO or ridge start
// computed in component space is handed to the optimizer together with the same centred outcome.
// Predictions are then formed from the optimizer's coefficients, with the subtracted mean put
// back. The two small helpers serve the progress printout, which is written between the steps when
// verbose is set.
double mean_of(const VectorXd& v) { return v.sum() / static_cast<double>(v.size()); }

// Eigen's maxCoeff needs at least one coefficient, so an empty vector is reported as 0.
double max_abs_of(const VectorXd& v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

}  // namespace

// Throws std::runtime_error when Y and X differ in row count. The returned risk, iteration count
// and coefficients come from the optimizer, not from the start, and alpha applies to the centred
// outcome when center is set.
SinglePcghalOutput single_pcghal_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                     double single_lambda, const MatrixXd& predict_data,
                                     int max_iter, double tol, double step_factor, bool verbose,
                                     StopRule crit, bool center, const StartOption& ini) {
    const int n = static_cast<int>(X.rows());
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and X");

    // Called before the state is built whether or not output is wanted; the value h is used just
    // for the printout.
    const Eigen::Index h = check_design_args(X, maxdeg);
    const FitState state = regression_state(X, maxdeg, npc, center, kDriverOrder);
    const KernelBasis& basis = state.comp;
    // Taken from the columns of U rather than from npc, so the printout shows the number of
    // components the state really holds.
    const auto k = basis.U.cols();

    if (verbose) {
        std::cout << "Design matrix generated:" << std::endl;
        std::cout << "  H shape: " << n << " x " << h << std::endl;
        std::cout << "  U shape: " << basis.U.rows() << " x " << k << std::endl;
        std::cout << "  d size: " << k << std::endl;
        std::cout << "  Final npc: " << k << std::endl;
        std::cout << "Kernel eigendecomposition:" << std::endl;
        std::cout << "  Top 5 eigenvalues: ";
        // Bounded by the vector's own size, so a state with fewer eigenvalues than the heading
        // names prints what it has.
        for (Eigen::Index j = 0; j < basis.top_eigenvalues.size(); ++j)
            std::cout << basis.top_eigenvalues[j] << " ";
        std::cout << std::endl;
    }

    double mean = 0.0;
    // The start and the optimizer must both see this Yc; mean is kept because the predictions need
    // it added back.
    const VectorXd Yc = centred_outcome(Y, center, mean);
    if (verbose) {
        std::cout << "Y preprocessing:" << std::endl;
        std::cout << "  Y mean: " << mean << std::endl;
        std::cout << "  Lambda: " << single_lambda << std::endl;
        // The penalty on the scale of a sum over rows: 200 rows at a penalty of 0.01 print 2.
        std::cout << "  Ridge regularization: " << static_cast<double>(n) * single_lambda
                  << std::endl;
    }

    const VectorXd alpha0 = initial_alpha(ini, Yc, basis.U, basis.D2, single_lambda);
    if (verbose) {
        const bool lasso = ini.rule == StartRule::Lasso;
        std::cout << (lasso ? "Initial alpha (from LASSO):" : "Initial alpha (from ridge):")
                  << std::endl;
        std::cout << "  Mean: " << mean_of(alpha0) << std::endl;
        std::cout << "  Max abs: " << max_abs_of(alpha0) << std::endl;
        if (lasso)
            std::cout << "  Non-zero count: " << (alpha0.array() != 0.0).count() << std::endl;
        std::cout << "Calling PC-GHAL optimizer..." << std::endl;
        std::cout << "  max_iter: " << max_iter << std::endl;
        std::cout << "  tol: " << tol << std::endl;
        std::cout << std::endl;
    }

    // The verbose flag travels inside the settings too, so the optimizer's own output falls
    // between the blank lines printed here.
    const OptimizerSettings settings =
        optimizer_settings(max_iter, tol, step_factor, verbose, crit);
    const OptimizerOutput res = refine_on_all_rows(state, Yc, alpha0, settings);
    if (verbose) {
        std::cout << std::endl;
        std::cout << "PC-GHAL Optimization Complete:" << std::endl;
        std::cout << "  Final risk: " << res.risk << std::endl;
        std::cout << "  Iterations: " << res.iter << std::endl;
        std::cout << "  Final alpha mean: " << mean_of(res.alpha) << std::endl;
        std::cout << "  Final alpha max abs: " << max_abs_of(res.alpha) << std::endl;
    }

    SinglePcghalOutput out;
    // With no new rows, or with a column count other than that of X, this block is skipped without
    // an error and out.predictions keeps its default state.
    if (predict_data.rows() > 0 &&
        static_cast<int>(predict_data.cols()) == static_cast<int>(X.cols())) {
        out.predictions = new_row_scores(state, res.alpha, predict_data);
        // The coefficients were fitted to Y less its mean, so the scores need the mean back to be
        // on the scale of Y.
        if (center) out.predictions.array() += mean;
        if (verbose) {
            std::cout << "Predictions generated:" << std::endl;
            std::cout << "  Shape: " << out.predictions.size() << std::endl;
            std::cout << "  Mean: " << mean_of(out.predictions) << std::endl;
            std::cout << "  Range: [" << out.predictions.minCoeff() << ", "
                      << out.predictions.maxCoeff() << "]" << std::endl;
        }
    }
    out.alpha = res.alpha;
    out.lambda_val = single_lambda;
    out.risk = res.risk;
    out.iter = res.iter;
    return out;
}

}  // namespace orvel
