// Prediction of new rows on a fitted state's components.
#pragma once

#include "components/fit_state.hpp"

namespace orvel {

// Linear predictor of new rows for coefficients alpha on the components:
// Kc(new, train) U (alpha .* inv_scale). Through the basis operators when
// neither matrix has NaN (no nnew x n matrix), else (and always for the
// every-degree kernel) through the cross kernel in row blocks.
VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew);

// What scoring new rows for one set of coefficients needs from the fit,
// computed once: the basis coefficients beta = Hc^T U (alpha .* inv_scale)
// and the centring term mu^T beta, with the training rows as knots. A few
// rows are then scored directly against the knots (no sorting, no operator),
// many by one sweep over knots and rows. Only where the basis's rule scores
// new rows: orders >= 1, or training rows without NaN, and not for the
// every-degree basis (see applies).
struct PredictionPlan {
    MatrixXd X;  // the training rows: the knots
    int maxdeg = 1;
    int order = 0;
    std::vector<std::vector<int>> sets;  // covariate sets, in the basis's column order
    MatrixXd beta;                       // h = sets * n basis coefficients (one column)
    double offset = 0.0;                 // mu^T beta (0 without centring)
    bool applies = false;                // false: score through the state
};

PredictionPlan prediction_plan(const FitState& state, const VectorXd& alpha);

// new_row_scores(state, alpha, Xnew) for the plan of (state, alpha), equal
// to rounding; rows with NaN at order 0 (the kernel's rule) go through the state.
VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew,
                        const PredictionPlan& plan);

// Basis coefficients of coefficients alpha on the components, ENn alpha =
// Hc^T U (alpha .* inv_scale): one per basis column (h), through the basis
// operator (built for the call when the state keeps none). The every-degree
// kernel has none: std::invalid_argument.
VectorXd basis_coefficients(const FitState& state, const VectorXd& alpha);

// Scores of new rows on every component, Kc(new, train) U diag(inv_scale)
// (nnew x k): new_row_scores is this matrix times alpha. Through the cross
// kernel in row blocks, so no h x k matrix is formed.
MatrixXd new_row_components(const FitState& state, const MatrixXd& Xnew);

// Class-1 probabilities sigma(scores + b) of new rows for coefficients alpha
// and intercept b.
VectorXd class_probabilities(const FitState& state, const VectorXd& alpha, double b,
                             const MatrixXd& Xnew);

}  // namespace orvel
