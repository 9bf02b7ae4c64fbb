// The component pipeline shared by the fitting drivers (see components.hpp).
#include "drivers/components.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "basis/basis.hpp"
#include "basis/kernel_internal.hpp"
#include "solvers/solvers.hpp"

namespace orvel {

namespace {

// Rows of the cross kernel held at once when predicting through it.
constexpr Eigen::Index kCrossKernelRows = 512;

MatrixXd training_gram(const MatrixXd& X, int maxdeg, bool center, GramRule rule) {
    return rule == GramRule::Kernel ? mkernel_call(X, maxdeg, center)
                                    : basis_gram(X, maxdeg, center);
}

void leading_pairs(const MatrixXd& K, int k, EigenSource source, KernelBasis& c) {
    const int n = static_cast<int>(K.rows());
    if (source == EigenSource::PowerIteration) {
        power_eigen_decomp(K, k, c.U, c.D2);
        c.top_eigenvalues = c.D2.head(std::min(k, std::min(n, 5)));
        return;
    }
    const Eigen::SelfAdjointEigenSolver<MatrixXd> es(K, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigendecomposition failed");
    const std::vector<int> order = descending_order(es.eigenvalues());
    c.U.resize(n, k);
    c.D2.resize(k);
    for (int j = 0; j < k; ++j) {
        c.U.col(j) = es.eigenvectors().col(order[j]);
        c.D2[j] = es.eigenvalues()[order[j]];
    }
    const int ntop = std::min(n, 5);
    c.top_eigenvalues.resize(ntop);
    for (int j = 0; j < ntop; ++j) c.top_eigenvalues[j] = es.eigenvalues()[order[j]];
}

void set_scales(KernelBasis& c) {
    const Eigen::Index k = c.D2.size();
    c.scale.resize(k);
    c.inv_scale.resize(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        // NaN (from a power iteration that met one) fails the test and gives 0.
        c.scale[j] = c.D2[j] > 0.0 ? std::sqrt(c.D2[j]) : 0.0;
        c.inv_scale[j] = c.scale[j] > kScaleFloor ? 1.0 / c.scale[j] : 0.0;
    }
}

bool has_nan(const MatrixXd& M, Eigen::Index cols) {
    return M.leftCols(cols).array().isNaN().any();
}

}  // namespace

void ComponentOptions::check(int n) const {
    if (k < 0 || k > n) throw std::invalid_argument("ComponentOptions: k must be in 0..n");
}

int kept_components(int k0, int n, bool center) {
    const int cap = center ? n - 1 : n;
    const int k = std::min(k0, cap);
    return k < 1 ? 1 : k;
}

std::vector<int> descending_order(const VectorXd& values) {
    std::vector<int> order(static_cast<std::size_t>(values.size()));
    std::iota(order.begin(), order.end(), 0);
    // Equal eigenvalues keep the solver's order read from the end, so the
    // choice does not depend on the standard library's sort; NaN (from a failed
    // decomposition) goes last, which keeps the ordering a strict weak one.
    std::sort(order.begin(), order.end(), [&values](int a, int b) {
        const double va = values[a], vb = values[b];
        const bool na = std::isnan(va), nb = std::isnan(vb);
        if (na != nb) return nb;
        if (!na && va != vb) return va > vb;
        return a > b;
    });
    return order;
}

FitState build_fit_state(const MatrixXd& X, int maxdeg, bool center, const ComponentOptions& opt,
                         StepTimes* times) {
    opt.check(static_cast<int>(X.rows()));
    FitState state;
    state.X = X;
    state.maxdeg = maxdeg;
    state.center = center;

    StepClock clock = start_clock(times ? &times->kernel : nullptr);
    const MatrixXd K = training_gram(X, maxdeg, center, opt.gram);
    lap(clock, times ? &times->eigen : nullptr);
    state.comp = leading_components(K, opt.k, opt.eigen);
    lap(clock, times ? &times->design : nullptr);
    if (opt.loadings) rebuild_loadings(state);
    lap(clock, nullptr);
    return state;
}

KernelBasis leading_components(const MatrixXd& K, int k, EigenSource source) {
    KernelBasis c;
    leading_pairs(K, k, source, c);
    set_scales(c);
    return c;
}

KernelBasis kernel_basis_of(const MatrixXd& U, const VectorXd& D2) {
    KernelBasis c;
    c.U = U;
    c.D2 = D2;
    set_scales(c);
    return c;
}

void rebuild_loadings(FitState& state) {
    state.hal = make_hal_operator(state.X, state.maxdeg, state.center);
}

MatrixXd component_scores(const KernelBasis& comp) { return comp.U * comp.scale.asDiagonal(); }

VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew) {
    const KernelBasis& c = state.comp;
    if (alpha.size() != c.U.cols())
        throw std::invalid_argument("new_row_scores: one coefficient per component");
    const VectorXd w = c.U * alpha.cwiseProduct(c.inv_scale);
    const Eigen::Index p = state.X.cols();
    if (!has_nan(state.X, p) && !has_nan(Xnew, p)) {
        // Kc(new, train) w = (h(new) - mu)^T Hc^T w: the basis coefficients of
        // w, evaluated at the new rows.
        const bool built = state.hal.n == state.X.rows();
        const HalOperator fresh =
            built ? HalOperator{} : make_hal_operator(state.X, state.maxdeg, state.center);
        MatrixXd beta;
        HalWorkspace ws;
        hal_transposed_times(built ? state.hal : fresh, w, beta, ws);
        return hal_evaluate(state.X, state.maxdeg, state.center, beta, Xnew).col(0);
    }
    return cross_kernel_times(state.X, Xnew, state.maxdeg, state.center, w, kCrossKernelRows);
}

}  // namespace orvel
