// Scores of new rows on a fitted state's components (see new_rows.hpp).
#include "components/new_rows.hpp"

#include <algorithm>
#include <cmath>

#include "basis/hal_design.hpp"
#include "basis/hal_operator.hpp"
#include "basis/kernel.hpp"
#include "basis/kernel_alldeg.hpp"
#include "basis/kernel_bits.hpp"

namespace orvel {

namespace {

// Rows of the cross kernel held at once when predicting through it.
constexpr Eigen::Index kCrossKernelRows = 512;

// U (alpha .* inv_scale): the training-row weights whose kernel sums score new rows.
VectorXd row_weights(const KernelBasis& c, const VectorXd& alpha) {
    if (alpha.size() != c.U.cols())
        throw std::invalid_argument("new_row_scores: one coefficient per component");
    return c.U * alpha.cwiseProduct(c.inv_scale);
}

// Columns of the row weights whose basis coefficients are held at once when
// scoring new rows on every component of a smooth basis (an h x this block).
constexpr Eigen::Index kComponentBlock = 32;

// The state's operator, or one built for the call into `fresh`.
const HalOperator& state_operator(const FitState& state, HalOperator& fresh) {
    if (has_loadings(state)) return state.hal;
    fresh = make_hal_operator(state.X, state.maxdeg, state.center, state.order);
    return fresh;
}

// Hc^T W for the columns of W.
MatrixXd basis_coefficients_of(const HalOperator& op, const MatrixXd& W) {
    MatrixXd beta;
    HalWorkspace ws;
    hal_transposed_times(op, W, beta, ws);
    return beta;
}

MatrixXd basis_coefficients_of(const FitState& state, const MatrixXd& W) {
    HalOperator fresh;
    return basis_coefficients_of(state_operator(state, fresh), W);
}

// At most this many new rows per knot-and-set visited are scored directly
// (one pass over the knots per row); more take one sweep over knots and rows,
// whose sorting costs about this many direct visits per row.
constexpr Eigen::Index kDirectRows = 64;

// (x - knot)^Order where the row reaches the knot on this covariate, else 0.
template <int Order>
inline double hinge(double d) {
    if constexpr (Order == 0) return d >= 0.0 ? 1.0 : 0.0;
    else if constexpr (Order == 1) return d >= 0.0 ? d : 0.0;
    else return d >= 0.0 ? d * d : 0.0;
}

// Lanes of the knot loops' partial sums: independent additions the
// processor overlaps (the compiler may not reorder a single sum).
constexpr Eigen::Index kLanes = 4;

// sum_i b_i prod_l hinge(x_l - k_l[i]) over n knots, for a set of S covariates.
template <int Order, int S>
double set_sum(const double* const* k, const double* x, const double* b, Eigen::Index n) {
    double lane[kLanes] = {0.0, 0.0, 0.0, 0.0};
    Eigen::Index i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (Eigen::Index l = 0; l < kLanes; ++l) {
            if constexpr (Order == 0) {
                // A select, not a product: the indicators' products cost more.
                bool in = true;
                for (int c = 0; c < S; ++c) in &= x[c] >= k[c][i + l];
                lane[l] += in ? b[i + l] : 0.0;
            } else {
                double term = b[i + l];
                for (int c = 0; c < S; ++c) term *= hinge<Order>(x[c] - k[c][i + l]);
                lane[l] += term;
            }
        }
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (; i < n; ++i) {
        double term = b[i];
        for (int c = 0; c < S; ++c) term *= hinge<Order>(x[c] - k[c][i]);
        sum += term;
    }
    return sum;
}

// Any set size, one covariate at a time.
template <int Order>
double set_sum_any(const double* const* k, const double* x, int size, const double* b,
                   Eigen::Index n) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        double term = b[i];
        for (int c = 0; c < size && term != 0.0; ++c) term *= hinge<Order>(x[c] - k[c][i]);
        sum += term;
    }
    return sum;
}

template <int Order>
double set_sum_of_size(const double* const* k, const double* x, int size, const double* b,
                       Eigen::Index n) {
    switch (size) {
        case 1: return set_sum<Order, 1>(k, x, b, n);
        case 2: return set_sum<Order, 2>(k, x, b, n);
        case 3: return set_sum<Order, 3>(k, x, b, n);
        default: return set_sum_any<Order>(k, x, size, b, n);
    }
}

// The expansion sum_q sum_i beta_qi prod_{j in q} (x_j - X_ij)^order [x >= X_i]
// at one row x, against every knot, less the centring term.
double direct_score(const PredictionPlan& plan, const double* x) {
    const Eigen::Index n = plan.X.rows();
    double total = 0.0;
    std::vector<const double*> cols;
    std::vector<double> xs;
    for (std::size_t q = 0; q < plan.sets.size(); ++q) {
        cols.clear();
        xs.clear();
        for (int j : plan.sets[q]) {
            cols.push_back(plan.X.col(j).data());
            xs.push_back(x[j]);
        }
        const int size = static_cast<int>(cols.size());
        const double* b = plan.beta.data() + static_cast<Eigen::Index>(q) * n;
        total += plan.order == 0   ? set_sum_of_size<0>(cols.data(), xs.data(), size, b, n)
                 : plan.order == 1 ? set_sum_of_size<1>(cols.data(), xs.data(), size, b, n)
                                   : set_sum_of_size<2>(cols.data(), xs.data(), size, b, n);
    }
    return total - plan.offset;
}

}  // namespace

PredictionPlan prediction_plan(const FitState& state, const VectorXd& alpha) {
    PredictionPlan plan;
    const Eigen::Index p = state.X.cols();
    // The every-degree basis has no covariate sets to hold coefficients of.
    plan.applies = !state.every_degree() && state.maxdeg >= 1 &&
                   (state.order > 0 || !has_nan(state.X, p));
    if (!plan.applies) return plan;
    plan.X = state.X;
    plan.maxdeg = state.maxdeg;
    plan.order = state.order;
    plan.sets = covariate_sets(static_cast<int>(p), std::min<int>(state.maxdeg, static_cast<int>(p)));
    plan.beta = basis_coefficients_of(state, row_weights(state.comp, alpha));
    if (state.center)
        plan.offset =
            hal_evaluate(state.X, state.maxdeg, false, plan.beta, state.X, state.order).mean();
    return plan;
}

VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew,
                        const PredictionPlan& plan) {
    const Eigen::Index p = state.X.cols();
    if (!plan.applies || (state.order == 0 && has_nan(Xnew, p)))
        return new_row_scores(state, alpha, Xnew);
    const Eigen::Index nnew = Xnew.rows();
    if (nnew > kDirectRows) {
        VectorXd out = hal_evaluate(plan.X, plan.maxdeg, false, plan.beta, Xnew, plan.order).col(0);
        return out.array() - plan.offset;
    }
    VectorXd out(nnew);
    std::vector<double> row(static_cast<std::size_t>(p));
    for (Eigen::Index r = 0; r < nnew; ++r) {
        for (Eigen::Index j = 0; j < p; ++j) row[static_cast<std::size_t>(j)] = Xnew(r, j);
        out[r] = direct_score(plan, row.data());
    }
    return out;
}

VectorXd basis_coefficients(const FitState& state, const VectorXd& alpha) {
    if (state.every_degree())
        throw std::invalid_argument(
            "the every-degree basis has no basis coefficients: its covariate sets are never formed");
    return basis_coefficients_of(state, row_weights(state.comp, alpha)).col(0);
}

VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew) {
    const VectorXd w = row_weights(state.comp, alpha);
    if (state.every_degree())
        return every_degree_cross_times(state.X, Xnew, state.set_weight, state.order,
                                        state.kernel_means, w, kCrossKernelRows)
            .col(0);
    const Eigen::Index p = state.X.cols();
    // Order 0 with NaN takes the kernel's minimum rule; orders >= 1 have
    // only the basis (a NaN covariate gives 0).
    if (state.order > 0 || (!has_nan(state.X, p) && !has_nan(Xnew, p))) {
        // Kc(new, train) w = (h(new) - mu)^T Hc^T w: the basis coefficients of
        // w, evaluated at the new rows.
        const MatrixXd beta = basis_coefficients_of(state, w);
        return hal_evaluate(state.X, state.maxdeg, state.center, beta, Xnew, state.order).col(0);
    }
    return cross_kernel_times(state.X, Xnew, state.maxdeg, state.center, w, kCrossKernelRows);
}

MatrixXd new_row_components(const FitState& state, const MatrixXd& Xnew) {
    const KernelBasis& c = state.comp;
    const MatrixXd W = c.U * c.inv_scale.asDiagonal();
    if (state.every_degree())
        return every_degree_cross_times(state.X, Xnew, state.set_weight, state.order,
                                        state.kernel_means, W, kCrossKernelRows);
    if (state.order == 0)
        return cross_kernel_times(state.X, Xnew, state.maxdeg, state.center, W, kCrossKernelRows);
    // Smooth bases have no cross kernel: the basis coefficients of a block of
    // components at a time, evaluated at the new rows.
    HalOperator fresh;
    const HalOperator& op = state_operator(state, fresh);
    MatrixXd Z(Xnew.rows(), W.cols());
    for (Eigen::Index j = 0; j < W.cols(); j += kComponentBlock) {
        const Eigen::Index b = std::min(kComponentBlock, W.cols() - j);
        const MatrixXd beta = basis_coefficients_of(op, W.middleCols(j, b));
        Z.middleCols(j, b) =
            hal_evaluate(state.X, state.maxdeg, state.center, beta, Xnew, state.order);
    }
    return Z;
}

VectorXd class_probabilities(const FitState& state, const VectorXd& alpha, double b,
                             const MatrixXd& Xnew) {
    return (1.0 + (-(new_row_scores(state, alpha, Xnew).array() + b)).exp()).inverse();
}

}  // namespace orvel
