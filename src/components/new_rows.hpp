// Prediction of new rows on a fitted state's components.
#pragma once

#include "components/fit_state.hpp"

namespace orvel {

// Linear predictor of new rows for coefficients alpha on the components:
// Kc(new, train) U (alpha .* inv_scale). Through the basis operators when
// neither matrix has NaN (no nnew x n matrix), else (and always for the
// every-degree kernel) through the cross kernel in row blocks.
VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew);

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
