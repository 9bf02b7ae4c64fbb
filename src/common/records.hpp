// The six result records handed back to Python. Plain structures of public
// fields; the binding exposes each field, in declaration order, as a read-only
// attribute. A plain header that any layer may include.
#pragma once

#include <vector>

#include "common/types.hpp"

namespace orvel {

// pchal_des: the HAL basis and its principal components.
struct DesignOutput {
    MatrixXd H;  // n x h basis, uncentred
    MatrixXd U;  // n x k leading eigenvectors of the Gram matrix
    VectorXd d;  // k singular values, non-increasing
    MatrixXd V;  // h x k loadings
};

// pcghal_call and pcghal_classi_call.
struct OptimizerOutput {
    VectorXd alpha;
    MatrixXd alphaiters;
    VectorXd beta;
    double risk = 0.0;
    int iter = 0;
};

// single_pcghal_fit.
struct SinglePcghalOutput {
    VectorXd alpha;
    VectorXd predictions;
    double lambda_val = 0.0;
    double risk = 0.0;
    int iter = 0;
};

// The fields of a cross-validated regression's result.
struct CVFields {
    std::vector<double> mses;
    std::vector<double> lambdas;
    double best_lambda = 0.0;
    VectorXd best_alpha;
    VectorXd predictions;
};

// pcghal_cv_fit and fasthal_cv_fit: the same fields, two distinct Python classes.
struct CVOutput : CVFields {};
struct FastCVOutput : CVFields {};

// pcghal_cv_classi_fit.
struct CVClassiOutput {
    std::vector<double> deviances;
    std::vector<double> lambdas;
    double best_lambda = 0.0;
    VectorXd best_alpha;
    VectorXd predictions;
};

}  // namespace orvel
