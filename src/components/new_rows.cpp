// Scores of new rows on a fitted state's components (see new_rows.hpp).
#include "components/new_rows.hpp"

#include <algorithm>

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

}  // namespace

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
