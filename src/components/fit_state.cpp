// The fitted state the drivers share: components of the training Gram
// matrix, their scales, and the loading operator (see fit_state.hpp).
#include "components/fit_state.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>

#include "basis/hal_design.hpp"
#include "basis/kernel.hpp"
#include "common/constants.hpp"
#include "common/memory_budget.hpp"
#include "common/step_timing.hpp"
#include "components/eigen_method.hpp"
#include "solvers/host_lapack.hpp"
#include "solvers/nystrom_eigen.hpp"
#include "solvers/partial_eigen.hpp"
#include "solvers/power_eigen.hpp"

namespace orvel {

namespace {

// Leading pairs reported besides the kept ones (the pipeline's report lists
// the five largest eigenvalues).
constexpr int kReportedEigenvalues = 5;

// Columns per product of the partial solver: the dense product is bound by
// reading K, so wide blocks pay; the matrix-free product costs per column,
// so narrow blocks waste fewer of them.
constexpr int kDenseBlock = 32;
constexpr int kOperatorBlock = 8;

// The matrix-free Gram as the partial solver's operator.
struct HalGramOperator {
    const HalOperator* op;
    HalWorkspace* ws;
};

void apply_block(const HalGramOperator& g, const MatrixXd& V, MatrixXd& out) {
    hal_gram_times(*g.op, V, out, *g.ws);
}

// The dense Gram of the state's rows: order 0 by bit counting, by the
// kernel's or the basis's rule; orders >= 1 by sorted power sums where every
// set has at most two covariates, else through the state's operator.
MatrixXd training_gram(const FitState& state, GramRule rule) {
    if (state.order > 0) {
        if (sweep_grams_apply(state.maxdeg, static_cast<int>(state.X.cols())))
            return sweep_grams(state.X, MatrixXd(), state.maxdeg, state.center, state.order).train;
        return hal_gram(state.hal);
    }
    return rule == GramRule::Kernel ? mkernel_call(state.X, state.maxdeg, state.center)
                                    : basis_gram(state.X, state.maxdeg, state.center);
}

void leading_pairs(const MatrixXd& K, int k, EigenSource source, KernelBasis& c) {
    const int n = static_cast<int>(K.rows());
    if (source == EigenSource::PowerIteration) {
        power_eigen_decomp(K, k, c.U, c.D2);
        c.top_eigenvalues = c.D2.head(std::min(k, std::min(n, kReportedEigenvalues)));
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
    const int ntop = std::min(n, kReportedEigenvalues);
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

}  // namespace

bool has_nan(const MatrixXd& M, Eigen::Index cols) {
    return M.leftCols(cols).array().isNaN().any();
}

void ComponentOptions::check(int n) const {
    if (k < 0 || k > n) throw std::invalid_argument("ComponentOptions: k must be in 0..n");
    if (order < 0 || order > kMaxSmoothOrder)
        throw std::invalid_argument("ComponentOptions: order must be 0, 1 or 2");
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
int partial_pairs_wanted(Eigen::Index n, int k) {
    return std::max(k, static_cast<int>(std::min<Eigen::Index>(n, kReportedEigenvalues)));
}

PartialEigenOptions partial_options(Eigen::Index n, int k, int block,
                                    const std::function<void()>& poll) {
    PartialEigenOptions po;
    po.block_size = std::min(block, partial_pairs_wanted(n, k));
    po.poll = poll;
    return po;
}

// Refuses a partial solve whose basis cannot fit before anything is built for it.
void require_partial_memory(Eigen::Index n, int k, int block) {
    const int want = partial_pairs_wanted(n, k);
    const PartialEigenOptions po = partial_options(n, k, block, {});
    require_memory(partial_eigen_bytes(n, want, po), partial_eigen_memory_text(n, want, po));
}

template <class Op>
bool partial_pairs(const Op& op, Eigen::Index n, int k, int block,
                   const std::function<void()>& poll, KernelBasis& c) {
    const int want = partial_pairs_wanted(n, k);
    const PartialEigenOptions po = partial_options(n, k, block, poll);
    const PartialEigenResult r = leading_eigenpairs_partial(op, n, want, po);
    if (!r.converged) return false;
    c.U = r.vectors.leftCols(k);
    c.D2 = r.values.head(k);
    c.top_eigenvalues = r.values.head(std::min<Eigen::Index>(n, kReportedEigenvalues));
    return true;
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
    state.order = opt.order;

    // The matrix-free Gram is the design's, so it serves the kernel's rule
    // only where the two agree: X without NaN, and a degree of at least one.
    // Orders >= 1 have no other Gram.
    const bool operator_allowed =
        maxdeg >= 1 &&
        (opt.order > 0 || opt.gram == GramRule::Design || !has_nan(X, X.cols()));
    const int p = static_cast<int>(X.cols());
    EigenMethod method =
        opt.method == EigenMethod::Auto
            ? choose_eigen_method(n, opt.k, p, maxdeg, operator_allowed, opt.order,
                                  opt.host_solver)
            : opt.method;
    if (opt.eigen == EigenSource::PowerIteration) method = EigenMethod::Full;
    if (method == EigenMethod::Nystrom && !operator_allowed)
        throw std::invalid_argument("build_fit_state: the Nystrom method needs the matrix-free Gram");
    if (method == EigenMethod::Nystrom && opt.k >= 1) {
        NystromOptions no;
        no.landmarks = opt.landmarks;
        no.poll = opt.poll;
        require_memory(nystrom_bytes(n, opt.k, no), "the sampled kernel columns for " +
                                                        std::to_string(opt.k) + " components");
        StepClock nclock = start_clock(times ? &times->design : nullptr);
        rebuild_loadings(state);
        lap(nclock, times ? &times->eigen : nullptr);
        HalWorkspace ws;
        const HalGramOperator g{&state.hal, &ws};
        const PartialEigenResult r = nystrom_eigenpairs(
            [&g](const MatrixXd& V, MatrixXd& out) { apply_block(g, V, out); }, n, opt.k, no);
        state.comp.U = r.vectors;
        state.comp.D2 = r.values;
        state.comp.top_eigenvalues =
            r.values.head(std::min<Eigen::Index>(r.values.size(), kReportedEigenvalues));
        set_scales(state.comp);
        if (!opt.loadings) state.hal = HalOperator{};
        lap(nclock, nullptr);
        return state;
    }
    if (method == EigenMethod::PartialOperator && !operator_allowed)
        throw std::invalid_argument("build_fit_state: the matrix-free Gram is not this driver's");

    if (method == EigenMethod::PartialOperator && opt.k >= 1)
        require_partial_memory(n, opt.k, kOperatorBlock);
    StepClock clock = start_clock(times ? &times->design : nullptr);
    const bool gram_by_operator =
        opt.order > 0 && !sweep_grams_apply(maxdeg, static_cast<int>(X.cols()));
    if (opt.loadings || gram_by_operator || method == EigenMethod::PartialOperator)
        rebuild_loadings(state);
    if (method == EigenMethod::PartialOperator) {
        lap(clock, times ? &times->eigen : nullptr);
        HalWorkspace ws;
        if (partial_pairs(HalGramOperator{&state.hal, &ws}, n, opt.k, kOperatorBlock, opt.poll,
                          state.comp)) {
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
    const MatrixXd K = training_gram(state, opt.gram);
    lap(clock, times ? &times->eigen : nullptr);
    state.comp = gram_components(K, opt, method);
    if (!opt.loadings) state.hal = HalOperator{};
    lap(clock, nullptr);
    return state;
}

namespace {

// The leading pairs by the host's solver; false where it has none or fails.
bool host_pairs(const MatrixXd& K, int k, KernelBasis& c) {
    const Eigen::Index n = K.rows();
    VectorXd values;
    MatrixXd vectors;
    if (!host_leading_eigenpairs(K, partial_pairs_wanted(n, k), values, vectors)) return false;
    c.U = vectors.leftCols(k);
    c.D2 = values.head(k);
    c.top_eigenvalues = values.head(std::min<Eigen::Index>(n, kReportedEigenvalues));
    return true;
}

}  // namespace

KernelBasis gram_components(const MatrixXd& K, const ComponentOptions& opt, EigenMethod method) {
    KernelBasis comp;
    if (opt.host_solver && opt.eigen == EigenSource::Exact && opt.k >= 1 &&
        method == EigenMethod::Full && host_lapack_available()) {
        // One uninterruptible call (about a second at 2,000 rows): polled
        // before and after, so a stop asked for meanwhile takes effect.
        if (opt.poll) opt.poll();
        if (host_pairs(K, opt.k, comp)) {
            if (opt.poll) opt.poll();
            set_scales(comp);
            return comp;
        }
    }
    if (method == EigenMethod::PartialDense && opt.k >= 1 &&
        partial_pairs(DenseSymmetricOperator{&K}, K.rows(), opt.k, kDenseBlock, opt.poll, comp)) {
        set_scales(comp);
        return comp;
    }
    return leading_components(K, opt.k, opt.eigen);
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
    if (state.every_degree())
        throw std::invalid_argument(
            "the every-degree basis has no loading operator: its covariate sets are never formed");
    state.hal = make_hal_operator(state.X, state.maxdeg, state.center, state.order);
}

FitState leading_state(const FitState& state, int k) {
    if (k < 0 || k > state.comp.U.cols())
        throw std::invalid_argument("leading_state: k must be between 0 and the state's components");
    FitState out;
    out.X = state.X;
    out.maxdeg = state.maxdeg;
    out.center = state.center;
    out.order = state.order;
    out.hal = state.hal;
    out.set_weight = state.set_weight;
    out.kernel_means = state.kernel_means;
    out.comp.U = state.comp.U.leftCols(k);
    out.comp.D2 = state.comp.D2.head(k);
    out.comp.scale = state.comp.scale.head(k);
    out.comp.inv_scale = state.comp.inv_scale.head(k);
    out.comp.top_eigenvalues = state.comp.top_eigenvalues;
    return out;
}

KernelBasis significant_components(const KernelBasis& comp, double relative_floor) {
    if (!valid_relative_floor(relative_floor))
        throw std::invalid_argument("significant_components: relative_floor must be in [0, 1)");
    const Index k = comp.scale.size();
    if (k == 0 || relative_floor == 0.0) return comp;
    const double cut = relative_floor * comp.scale.maxCoeff();
    std::vector<int> keep;
    for (Index j = 0; j < k; ++j)
        if (comp.scale[j] >= cut) keep.push_back(static_cast<int>(j));
    if (static_cast<Index>(keep.size()) == k) return comp;
    KernelBasis c;
    c.U = comp.U(Eigen::all, keep);
    c.D2 = comp.D2(keep);
    c.scale = comp.scale(keep);
    c.inv_scale = comp.inv_scale(keep);
    c.top_eigenvalues = comp.top_eigenvalues;
    return c;
}

MatrixXd component_scores(const KernelBasis& comp) { return comp.U * comp.scale.asDiagonal(); }

}  // namespace orvel
