// Scores of new rows on a fitted state's components (see new_rows.hpp).
#include "components/new_rows.hpp"

#include "basis/hal_operator.hpp"
#include "basis/kernel_bits.hpp"

namespace orvel {

namespace {

// Rows of the cross kernel held at once when predicting through it.
constexpr Eigen::Index kCrossKernelRows = 512;

}  // namespace

VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew) {
    const KernelBasis& c = state.comp;
    if (alpha.size() != c.U.cols())
        throw std::invalid_argument("new_row_scores: one coefficient per component");
    const VectorXd w = c.U * alpha.cwiseProduct(c.inv_scale);
    const Eigen::Index p = state.X.cols();
    // Order 0 with NaN takes the kernel's minimum rule; orders >= 1 have
    // only the basis (a NaN covariate gives 0).
    if (state.order > 0 || (!has_nan(state.X, p) && !has_nan(Xnew, p))) {
        // Kc(new, train) w = (h(new) - mu)^T Hc^T w: the basis coefficients of
        // w, evaluated at the new rows.
        const bool built = state.hal.n == state.X.rows();
        const HalOperator fresh =
            built ? HalOperator{}
                  : make_hal_operator(state.X, state.maxdeg, state.center, state.order);
        MatrixXd beta;
        HalWorkspace ws;
        hal_transposed_times(built ? state.hal : fresh, w, beta, ws);
        return hal_evaluate(state.X, state.maxdeg, state.center, beta, Xnew, state.order).col(0);
    }
    return cross_kernel_times(state.X, Xnew, state.maxdeg, state.center, w, kCrossKernelRows);
}

VectorXd class_probabilities(const FitState& state, const VectorXd& alpha, double b,
                             const MatrixXd& Xnew) {
    return (1.0 + (-(new_row_scores(state, alpha, Xnew).array() + b)).exp()).inverse();
}

}  // namespace orvel
