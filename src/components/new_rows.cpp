// Scores of new rows on a fitted state's components (see new_rows.hpp).
#include "components/new_rows.hpp"

#include "basis/hal_operator.hpp"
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

// Hc^T w, through the state's operator or one built for the call.
VectorXd basis_coefficients_of(const FitState& state, const VectorXd& w) {
    const bool built = state.hal.n == state.X.rows();
    const HalOperator fresh =
        built ? HalOperator{} : make_hal_operator(state.X, state.maxdeg, state.center);
    MatrixXd beta;
    HalWorkspace ws;
    hal_transposed_times(built ? state.hal : fresh, w, beta, ws);
    return beta.col(0);
}

}  // namespace

VectorXd basis_coefficients(const FitState& state, const VectorXd& alpha) {
    return basis_coefficients_of(state, row_weights(state.comp, alpha));
}

VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew) {
    const VectorXd w = row_weights(state.comp, alpha);
    const Eigen::Index p = state.X.cols();
    if (!has_nan(state.X, p) && !has_nan(Xnew, p)) {
        // Kc(new, train) w = (h(new) - mu)^T Hc^T w: the basis coefficients of
        // w, evaluated at the new rows.
        const MatrixXd beta = basis_coefficients_of(state, w);
        return hal_evaluate(state.X, state.maxdeg, state.center, beta, Xnew).col(0);
    }
    return cross_kernel_times(state.X, Xnew, state.maxdeg, state.center, w, kCrossKernelRows);
}

MatrixXd new_row_components(const FitState& state, const MatrixXd& Xnew) {
    const KernelBasis& c = state.comp;
    const MatrixXd W = c.U * c.inv_scale.asDiagonal();
    return cross_kernel_times(state.X, Xnew, state.maxdeg, state.center, W, kCrossKernelRows);
}

VectorXd class_probabilities(const FitState& state, const VectorXd& alpha, double b,
                             const MatrixXd& Xnew) {
    return (1.0 + (-(new_row_scores(state, alpha, Xnew).array() + b)).exp()).inverse();
}

}  // namespace orvel
