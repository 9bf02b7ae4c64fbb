// The component pipeline shared by the fitting drivers (see components.hpp).
#include "drivers/components.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "basis/basis.hpp"
#include "basis/kernel_internal.hpp"
#include "basis/memory_budget.hpp"
#include "solvers/partial_eigen.hpp"
#include "solvers/solvers.hpp"

namespace orvel {

namespace {

// Rows of the cross kernel held at once when predicting through it.
constexpr Eigen::Index kCrossKernelRows = 512;

// Leading pairs reported besides the kept ones (the pipeline's report lists
// the five largest eigenvalues).
constexpr int kReportedEigenvalues = 5;

// Columns per product of the partial solver: the dense product is bound by
// reading K, so wide blocks pay; the matrix-free product costs per column,
// so narrow blocks waste fewer of them.
constexpr int kDenseBlock = 32;
constexpr int kOperatorBlock = 8;

// Cost model behind choose_eigen_method: nanoseconds per unit of work,
// measured on the development machine (benchmarks/bench_eigen.py prints the
// measured times beside the model's choice). Only the choice depends on them.
constexpr double kKernelNs = 1.0;       // per n^3 p / 64: building the dense Gram
constexpr double kFullSolveNs = 0.6;    // per n^3: every eigenpair of it
constexpr double kDenseColumnNs = 0.1;  // per n^2: one column of the dense product
constexpr double kSingleSetNs = 0.2;    // per n: one column, one covariate set of one
constexpr double kPairSetNs = 1.2;      // per n log2 n: a set of two
constexpr double kDeepSetNs = 0.6;      // per n log2^2 n: a set of three or more
// Columns the partial solver applies for k pairs (about 3 to 4 k plus a start),
// and its own work per applied column and row for each wanted pair
// (orthogonalisation and restarts against a basis of about 2k columns).
constexpr double kColumnsPerPair = 3.0;
constexpr double kColumnsStart = 150.0;
constexpr double kBasisNs = 2.0;
// Below this many rows every method takes milliseconds; the full solve keeps
// the eigenvectors' signs those of the design's own decomposition.
constexpr Eigen::Index kPartialMinRows = 300;
// The dense Gram (with the decomposition's n x n eigenvectors) is chosen only
// while it takes at most this share of the memory the process can have.
constexpr double kDenseGramShare = 0.25;

// The matrix-free Gram as the partial solver's operator.
struct HalGramOperator {
    const HalOperator* op;
    HalWorkspace* ws;
};

void apply_block(const HalGramOperator& g, const MatrixXd& V, MatrixXd& out) {
    hal_gram_times(*g.op, V, out, *g.ws);
}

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

namespace {

// The k leading pairs (and the reported eigenvalues) from a partial solve;
// false when the solver did not converge within its budget.
template <class Op>
bool partial_pairs(const Op& op, Eigen::Index n, int k, int block, KernelBasis& c) {
    const int want = std::max(k, static_cast<int>(std::min<Eigen::Index>(n, kReportedEigenvalues)));
    PartialEigenOptions po;
    po.block_size = std::min(block, want);
    const PartialEigenResult r = leading_eigenpairs_partial(op, n, want, po);
    if (!r.converged) return false;
    c.U = r.vectors.leftCols(k);
    c.D2 = r.values.head(k);
    c.top_eigenvalues = r.values.head(std::min<Eigen::Index>(n, kReportedEigenvalues));
    return true;
}

bool gram_fits_in_memory(Eigen::Index n) {
    return 2.0 * static_cast<double>(matrix_bytes(n, n)) <=
           kDenseGramShare * static_cast<double>(memory_budget());
}

}  // namespace

FitState build_fit_state(const MatrixXd& X, int maxdeg, bool center, const ComponentOptions& opt,
                         StepTimes* times) {
    const Eigen::Index n = X.rows();
    opt.check(static_cast<int>(n));
    FitState state;
    state.X = X;
    state.maxdeg = maxdeg;
    state.center = center;

    // The matrix-free Gram is the design's, so it serves the kernel's rule
    // only where the two agree: X without NaN, and a degree of at least one.
    const bool operator_allowed =
        maxdeg >= 1 && (opt.gram == GramRule::Design || !has_nan(X, X.cols()));
    const int p = static_cast<int>(X.cols());
    EigenMethod method = opt.method == EigenMethod::Auto
                             ? choose_eigen_method(n, opt.k, p, maxdeg, operator_allowed)
                             : opt.method;
    if (opt.eigen == EigenSource::PowerIteration) method = EigenMethod::Full;
    if (method == EigenMethod::PartialOperator && !operator_allowed)
        throw std::invalid_argument("build_fit_state: the matrix-free Gram is not this driver's");

    StepClock clock = start_clock(times ? &times->design : nullptr);
    if (opt.loadings || method == EigenMethod::PartialOperator) rebuild_loadings(state);
    if (method == EigenMethod::PartialOperator) {
        lap(clock, times ? &times->eigen : nullptr);
        HalWorkspace ws;
        if (partial_pairs(HalGramOperator{&state.hal, &ws}, n, opt.k, kOperatorBlock, state.comp)) {
            set_scales(state.comp);
            if (!opt.loadings) state.hal = HalOperator{};
            lap(clock, nullptr);
            return state;
        }
        // Not converged within its budget: the dense solve, where it fits.
        if (!gram_fits_in_memory(n)) throw std::runtime_error("Eigendecomposition failed");
        method = EigenMethod::Full;
    }
    lap(clock, times ? &times->kernel : nullptr);
    // The full solve keeps the Gram, its n x n eigenvectors and a work copy.
    require_memory(bytes_of(matrix_bytes(n, n), method == EigenMethod::Full ? 3 : 1),
                   "the training kernel (n x n) and its eigen-decomposition");
    const MatrixXd K = training_gram(X, maxdeg, center, opt.gram);
    lap(clock, times ? &times->eigen : nullptr);
    if (method == EigenMethod::PartialDense && opt.k >= 1 &&
        partial_pairs(DenseSymmetricOperator{&K}, n, opt.k, kDenseBlock, state.comp)) {
        set_scales(state.comp);
    } else {
        state.comp = leading_components(K, opt.k, opt.eigen);
    }
    if (!opt.loadings) state.hal = HalOperator{};
    lap(clock, nullptr);
    return state;
}

EigenMethod choose_eigen_method(Eigen::Index n, int k, int p, int maxdeg, bool operator_allowed) {
    const double nd = static_cast<double>(n), L = std::log2(std::max(nd, 2.0));
    const double kernel = kKernelNs * nd * nd * nd * p / 64.0;
    const double columns = kColumnsPerPair * std::max(k, 1) + kColumnsStart;
    double sets_work = 0.0, sets_of_size = 1.0;
    for (int s = 1; s <= std::min(maxdeg, p); ++s) {
        sets_of_size = sets_of_size * (p - s + 1) / s;  // C(p, s)
        sets_work += sets_of_size * (s == 1 ? kSingleSetNs : s == 2 ? kPairSetNs * L : kDeepSetNs * L * L);
    }
    const double basis = columns * nd * std::max(k, 1) * kBasisNs;
    const double cost_full = kernel + kFullSolveNs * nd * nd * nd;
    const double cost_dense = kernel + columns * kDenseColumnNs * nd * nd + basis;
    const double cost_operator = columns * nd * sets_work + basis;
    if (!gram_fits_in_memory(n))
        return operator_allowed ? EigenMethod::PartialOperator : EigenMethod::Full;
    // The partial solver needs a pair to look for and room beside it.
    if (n < kPartialMinRows || k < 1 || 2 * static_cast<Eigen::Index>(k) >= n)
        return EigenMethod::Full;
    if (operator_allowed && cost_operator < std::min(cost_full, cost_dense))
        return EigenMethod::PartialOperator;
    return cost_full <= cost_dense ? EigenMethod::Full : EigenMethod::PartialDense;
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
