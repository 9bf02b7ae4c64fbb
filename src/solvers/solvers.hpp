// Component-space solvers: closed-form ridge and LASSO, the PC-GHAL optimizers,
// power-iteration eigenpairs and the logistic ridge initialiser.
#pragma once

#include <functional>
#include <string>

#include "module/records.hpp"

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

// PC-GHAL optimizer, squared-error risk: lowers the risk of Xtilde * alpha while
// holding L1(ENn * alpha) at its starting value.
OptimizerOutput pcghal_call(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                            const VectorXd& alpha0, int max_iter = 5000, double tol = 0.001,
                            double step_factor = 0.8, bool verbose = false,
                            const std::string& crit = "grad");

// The same optimizer with the logistic risk; Y holds labels coded +1 / -1.
OptimizerOutput pcghal_classi_call(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                                   const VectorXd& alpha0, int max_iter = 5000, double tol = 0.001,
                                   double step_factor = 0.8, bool verbose = false);

// r approximate leading eigenpairs of the symmetric matrix A by power iteration
// with deflation; random starts from the C library's rand().
void power_eigen_decomp(const MatrixXd& A, int r, MatrixXd& V, VectorXd& lambda);

// Ridge-penalised logistic regression without intercept, labels in [0, 1] (IRLS).
VectorXd logistic_ridge_init_y01(const VectorXd& Y, const MatrixXd& X, double lambda);

// Labels mapped to 0/1 (positive means 1), then logistic_ridge_init_y01.
VectorXd logistic_ridge_init(const VectorXd& Y, const MatrixXd& X, double lambda);

// Intercept b with sum(sigma(eta + b)) == sum(y), by Newton's method.
double calibrate_logistic_intercept(const VectorXd& y, const VectorXd& eta);

// Mean log-loss of sigma(eta + b) against labels in [0, 1], probabilities
// clamped to [1e-15, 1 - 1e-15]; NaN for zero rows.
double mean_log_loss(const VectorXd& y, const VectorXd& eta, double b);

// Labels for pcghal_classi_call: +1 where y > 0.5, else -1.
VectorXd plus_minus_labels(const VectorXd& y);

struct LogisticFit {
    VectorXd alpha;
    double risk = 0.0;
};

// Fit at one penalty (ridge start, optionally refined by pcghal_classi_call),
// calibrate the intercept, and score the mean log-loss on the fitting rows.
LogisticFit logistic_risk_y01(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                              double lambda, int max_iter, double tol, double step_factor,
                              bool verbose, bool with_pgd);

// logistic_risk_y01 with the optimizer given as refine(labels, start) -> alpha,
// labels coded +1 / -1 (the driver's operator form shares the rest).
LogisticFit logistic_risk_refined(
    const VectorXd& Y, const MatrixXd& Xtilde, double lambda, bool with_pgd,
    const std::function<VectorXd(const VectorXd&, const VectorXd&)>& refine);

}  // namespace orvel
