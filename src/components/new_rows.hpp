// Prediction of new rows on a fitted state's components.
#pragma once

#include "components/fit_state.hpp"

namespace orvel {

// Linear predictor of new rows for coefficients alpha on the components:
// Kc(new, train) U (alpha .* inv_scale). Through the basis operators when
// neither matrix has NaN (no nnew x n matrix), else through the cross kernel
// in row blocks.
VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew);

// Class-1 probabilities sigma(scores + b) of new rows for coefficients alpha
// and intercept b.
VectorXd class_probabilities(const FitState& state, const VectorXd& alpha, double b,
                             const MatrixXd& Xnew);

}  // namespace orvel
