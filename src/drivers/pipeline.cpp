// Single-penalty PC-GHAL regression and the steps the regression drivers share:
// component count, kernel basis, starting coefficients and prediction of new rows.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "basis/basis.hpp"
#include "drivers/components.hpp"
#include "solvers/solvers.hpp"

namespace orvel {

namespace {

// An empty vector gives 0/0, which is NaN rather than an error; the results go only into the
// verbose text.
double mean_of(const VectorXd& v) { return v.sum() / static_cast<double>(v.size()); }

// The size test comes first because Eigen's maxCoeff needs at least one entry; an empty vector
// reports 0.
double max_abs_of(const VectorXd& v) { return v.size() ? v.cwiseAbs().maxCoeff() : 0.0; }

// Number of components the design keeps for a requested (already capped) count.
int kept_components(int k0, int n, bool center) {
    // Centring takes one dimension out of the n rows, so a centred kernel has at most n - 1
    // non-zero eigenvalues: with n = 10 and k0 = 10, nine components stay when centred and ten
    // otherwise.
    const int cap = center ? n - 1 : n;
    const int k = std::min(k0, cap);
    // One component is kept at the least. A single centred row gives cap = 0, and a request of
    // zero or less falls below one as well; both end at 1, so the basis has a column to work with.
    return k < 1 ? 1 : k;
}

// Eigen reads only the lower triangle of K and returns the eigenvalues in increasing order, which
// is why callers go through descending_order. A failed decomposition does not throw here; it shows
// in info() of the returned solver.
Eigen::SelfAdjointEigenSolver<MatrixXd> decompose(const MatrixXd& K) {
    return Eigen::SelfAdjointEigenSolver<MatrixXd>(K, Eigen::ComputeEigenvectors);
}

}  // namespace

// Caps the request from above only: with n = 100, npc = 100 becomes 99 when centred and stays 100
// otherwise. Zero or negative requests pass through and are raised to one later, in
// kept_components.
int effective_npc(int npc, int n, bool center) {
    if (center) return npc < n ? npc : n - 1;
    return npc <= n ? npc : n;
}

// Returns positions, not sorted values, so that eigenvalues and eigenvector columns can be read in
// the same order. For values (1, 3, 3) the result is (2, 1, 0): the equal pair comes out with the
// higher position first.
std::vector<int> descending_order(const VectorXd& values) {
    std::vector<int> order(static_cast<std::size_t>(values.size()));
    std::iota(order.begin(), order.end(), 0);
    // Equal eigenvalues keep the solver's order read from the end, so the
    // choice does not depend on the standard library's sort; NaN (from a failed
    // decomposition) goes last, which keeps the ordering a strict weak one.
    std::sort(order.begin(), order.end(), [&values](int a, int b) {
        const double va = values[a], vb = values[b];
        const bool na = std::isnan(va), nb = std::isnan(vb);
        // When exactly one of the two is NaN, a goes first only if b is the NaN.
        if (na != nb) return nb;
        // Two NaN values skip this line and are ordered by position below, like equal numbers.
        if (!na && va != vb) return va > vb;
        return a > b;
    });
    return order;
}

// Collects the k leading components, so column j of U, D2[j], scale[j] and column j of Xtilde all
// belong to the eigenvalue at order[j]. The order must hold at least k positions, as nothing is
// checked here.
KernelBasis kernel_basis_from_eigen(const MatrixXd& vectors, const VectorXd& values,
                               const std::vector<int>& order, int k) {
    KernelBasis b;
    b.U.resize(vectors.rows(), k);
    b.D2.resize(k);
    b.scale.resize(k);
    for (int j = 0; j < k; ++j) {
        const int F = order[j];
        b.U.col(j) = vectors.col(F);
        // D2 keeps the eigenvalue as the solver gave it, even when rounding made it slightly
        // negative; only the scale is clamped. A value of -1e-15 stays in D2 but gives scale 0,
        // and so a zero column in Xtilde, instead of the NaN a bare square root would give.
        b.D2[j] = values[F];
        b.scale[j] = std::sqrt(std::max(values[F], 0.0));
    }
    // Each eigenvector is stretched by the root of its eigenvalue, so Xtilde times its transpose
    // gives back the part of the kernel that the kept components carry.
    b.Xtilde = b.U * b.scale.asDiagonal();
    return b;
}

// The kernel basis alone, without loadings or timings. Here k is used as given: it must already be
// capped, because the order has just one entry per row of X.
KernelBasis build_kernel_basis(const MatrixXd& X, int maxdeg, int k, bool center) {
    const MatrixXd K = mkernel_call(X, maxdeg, center);
    const auto es = decompose(K);
    return kernel_basis_from_eigen(es.eigenvectors(), es.eigenvalues(),
                              descending_order(es.eigenvalues()), k);
}

// Runs the kernel, its decomposition and the loadings for one set of training rows. times may be
// null; otherwise each clock call is given the slot of the step that follows it, and design is
// passed twice, before the argument check and again before the loadings.
FitComponents build_fit_components(const MatrixXd& X, int maxdeg, int k0, bool center,
                                   StepTimes* times) {
    StepClock clock = start_clock(times ? &times->design : nullptr);
    // The column count is kept only to be reported as basis_cols; the basis matrix itself is not
    // formed in this function.
    const Eigen::Index h = check_design_args(X, maxdeg);
    const int n = static_cast<int>(X.rows());
    const int k = kept_components(k0, n, center);

    lap(clock, times ? &times->kernel : nullptr);
    const MatrixXd K = mkernel_call(X, maxdeg, center);

    // The one decomposition: it serves as the design's principal components
    // and as the kernel basis, so its failure is the design's failure.
    lap(clock, times ? &times->eigen : nullptr);
    const auto es = decompose(K);
    // This has to come before the eigenvalues are sorted and copied, so that no component is built
    // from a failed decomposition.
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigendecomposition failed");
    const std::vector<int> order = descending_order(es.eigenvalues());
    FitComponents c;
    c.basis = kernel_basis_from_eigen(es.eigenvectors(), es.eigenvalues(), order, k);
    // The reported eigenvalues do not depend on k: up to five are returned even if fewer
    // components are kept, and three when there are only three rows.
    const int ntop = std::min(n, 5);
    c.top_eigenvalues.resize(ntop);
    for (int j = 0; j < ntop; ++j) c.top_eigenvalues[j] = es.eigenvalues()[order[j]];

    lap(clock, times ? &times->design : nullptr);
    c.basis_rows = n;
    c.basis_cols = h;
    VectorXd d(k);
    // The loadings take roots of eigenvalues, not the eigenvalues themselves. An eigenvalue of
    // zero or below gives 0, so no NaN reaches design_loadings from a small negative one.
    for (int j = 0; j < k; ++j) d[j] = c.basis.D2[j] > 0.0 ? std::sqrt(c.basis.D2[j]) : 0.0;
    c.ENn = design_loadings(X, maxdeg, center, c.basis.U, d);
    lap(clock, nullptr);
    return c;
}

// Both starts work on the unscaled eigenvectors U with the eigenvalues D2, but the two solvers
// take their arguments in different orders. Yc must already be centred if the fit is, and the text
// of ini must match exactly; anything else throws.
VectorXd initial_alpha(const std::string& ini, const VectorXd& Yc, const MatrixXd& U,
                       const VectorXd& D2, double lambda) {
    if (ini == "1") return fast_pchal_call(U, D2, Yc, lambda);
    if (ini == "2") return ridge_call(Yc, U, D2, lambda);
    throw std::runtime_error("ini must be '1' (LASSO) or '2' (ridge), got: " + ini);
}

// Kc has one row per new row and one column per training row. The coefficients are divided by the
// component scales and carried through U, which turns them into weights on the training rows.
VectorXd predict_new_rows(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center,
                          const KernelBasis& basis, const VectorXd& alpha, double mean) {
    const MatrixXd Kc = kernel_cross_call(X, Xnew, maxdeg, center);
    // Kc * U_j / scale_j is the new rows' basis times loading column j, so the
    // reciprocal takes the loadings' guard: a component whose scale is at most
    // 1e-12 has a zero loading column and contributes nothing (instead of
    // 0 * inf = NaN in every prediction when a kept eigenvalue is zero).
    const VectorXd inv =
        basis.scale.unaryExpr([](double s) { return s > 1e-12 ? 1.0 / s : 0.0; });
    // Forming one weight per training row first leaves a single matrix-vector product with Kc. A
    // coefficient of 6 on a component of scale 2 enters as 3 times its eigenvector.
    const VectorXd w = basis.U * alpha.cwiseProduct(inv);
    VectorXd pred = Kc * w;
    if (center) pred.array() += mean;
    return pred;
}

SinglePcghalOutput single_pcghal_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                     double single_lambda, const MatrixXd& predict_data,
                                     int max_iter, double tol, double step_factor, bool verbose,
                                     const std::string& crit, bool center, bool /*approx*/,
                                     const std::string& ini) {
    const int n = static_cast<int>(X.rows());
    // Checked before the kernel is built, so a mismatch costs nothing and cannot reach the
    // products with Yc.
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and X");

    const int k0 = effective_npc(npc, n, center);
    const FitComponents comp = build_fit_components(X, maxdeg, k0, center);
    const KernelBasis& basis = comp.basis;
    // The count is read back from the basis because it can differ from k0: npc = 0 still yields
    // one component.
    const auto k = basis.U.cols();

    if (verbose) {
        std::cout << "Design matrix generated:" << std::endl;
        std::cout << "  H shape: " << comp.basis_rows << " x " << comp.basis_cols << std::endl;
        std::cout << "  U shape: " << basis.U.rows() << " x " << k << std::endl;
        std::cout << "  d size: " << k << std::endl;
        std::cout << "  Final npc: " << k << std::endl;
        std::cout << "Kernel eigendecomposition:" << std::endl;
        std::cout << "  Top 5 eigenvalues: ";
        for (Eigen::Index j = 0; j < comp.top_eigenvalues.size(); ++j)
            std::cout << comp.top_eigenvalues[j] << " ";
        std::cout << std::endl;
    }

    // Y is const, so the centring works on a copy. Without centring the mean stays 0, and that is
    // also what the verbose text prints.
    VectorXd Yc = Y;
    double mean = 0.0;
    if (center) {
        mean = Y.sum() / static_cast<double>(Y.size());
        Yc.array() -= mean;
    }
    if (verbose) {
        std::cout << "Y preprocessing:" << std::endl;
        std::cout << "  Y mean: " << mean << std::endl;
        std::cout << "  Lambda: " << single_lambda << std::endl;
        std::cout << "  Ridge regularization: " << static_cast<double>(n) * single_lambda
                  << std::endl;
    }

    // The penalty acts only through this start. pcghal_call is not given it, so fits with
    // different penalties differ by where the optimizer begins.
    const VectorXd alpha0 = initial_alpha(ini, Yc, basis.U, basis.D2, single_lambda);
    if (verbose) {
        const bool lasso = ini == "1";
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

    const OptimizerOutput res = pcghal_call(Yc, basis.Xtilde, comp.ENn, alpha0, max_iter, tol,
                                            step_factor, verbose, crit);
    if (verbose) {
        std::cout << std::endl;
        std::cout << "PC-GHAL Optimization Complete:" << std::endl;
        std::cout << "  Final risk: " << res.risk << std::endl;
        std::cout << "  Iterations: " << res.iter << std::endl;
        std::cout << "  Final alpha mean: " << mean_of(res.alpha) << std::endl;
        std::cout << "  Final alpha max abs: " << max_abs_of(res.alpha) << std::endl;
    }

    SinglePcghalOutput out;
    // Passing zero rows is the way to ask for no predictions. New data with another number of
    // columns is skipped too, without an error, and predictions then stays as constructed.
    if (predict_data.rows() > 0 && static_cast<int>(predict_data.cols()) == static_cast<int>(X.cols())) {
        out.predictions = predict_new_rows(X, predict_data, maxdeg, center, basis, res.alpha, mean);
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
