// Closed-form ridge and LASSO fits in principal-component space: the design
// U * diag(sqrt(D2)), with the penalty scaled by the row count.
#pragma once

#include "common/types.hpp"

namespace orvel {

// Ridge coefficients for the design U * diag(sqrt(D2)); penalty scaled by rows(U).
VectorXd ridge_call(const VectorXd& Y, const MatrixXd& U, const VectorXd& D2, double lambda);

// Soft-thresholded (LASSO) coefficients for the same design.
VectorXd fast_pchal_call(const MatrixXd& U, const VectorXd& D2, const VectorXd& Y, double lambda);

// The same coefficients from the projection z = U^T Y and the row count n, into
// a vector of length k: for callers that reuse one projection for many
// penalties. The LASSO form takes the scales sqrt(D2) and checks n, k and
// lambda as fast_pchal_call does.
void ridge_from_projection(const VectorXd& z, const VectorXd& D2, int n, double lambda,
                           VectorXd& alpha);
void lasso_from_projection(const VectorXd& z, const VectorXd& scales, int n, double lambda,
                           VectorXd& beta);

}  // namespace orvel
