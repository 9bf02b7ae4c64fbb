// Closed-form ridge and LASSO fits in principal-component space.
#include "solvers/ridge.hpp"

#include <cmath>
#include <stdexcept>

namespace orvel {

namespace {

// A ridge denominator D2_j + n lambda at most this leaves the coefficient 0
// (a zero or NaN denominator gives nothing to divide by).
constexpr double kRidgeDenominatorFloor = 1e-12;

// A LASSO scale below this leaves the coefficient 0: the soft threshold
// n lambda / s would not be finite.
constexpr double kLassoScaleFloor = 1e-12;

}  // namespace

void ridge_from_projection(const VectorXd& z, const VectorXd& D2, int n, double lambda,
                           VectorXd& alpha) {
    const double nl = static_cast<double>(n) * lambda;
    for (Eigen::Index j = 0; j < D2.size(); ++j) {
        const double den = D2[j] + nl;
        const double num = D2[j] > 0.0 ? std::sqrt(D2[j]) : 0.0;
        // A NaN denominator fails the comparison and gives 0 as well.
        alpha[j] = den > kRidgeDenominatorFloor ? num * z[j] / den : 0.0;
    }
}

void lasso_from_projection(const VectorXd& z, const VectorXd& scales, int n, double lambda,
                           VectorXd& beta) {
    if (n <= 0 || scales.size() <= 0) throw std::runtime_error("Invalid matrix dimensions");
    if (lambda < 0.0) throw std::runtime_error("lambda must be non-negative");
    const double nl = static_cast<double>(n) * lambda;
    for (Eigen::Index j = 0; j < scales.size(); ++j) {
        beta[j] = 0.0;
        const double s = scales[j];  // NaN (negative D2) fails the guard
        if (s >= kLassoScaleFloor) {
            const double t = std::abs(z[j]) - nl / s;
            if (t > 0.0) beta[j] = std::copysign(t / s, z[j]);
        }
    }
}

VectorXd ridge_call(const VectorXd& Y, const MatrixXd& U, const VectorXd& D2, double lambda) {
    const int n = static_cast<int>(U.rows());
    const int k = static_cast<int>(U.cols());
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and U");
    if (static_cast<int>(D2.size()) != k) throw std::runtime_error("Dimension mismatch: D2 and U");

    const VectorXd z = U.transpose() * Y;
    VectorXd alpha(k);
    ridge_from_projection(z, D2, n, lambda, alpha);
    return alpha;
}

VectorXd fast_pchal_call(const MatrixXd& U, const VectorXd& D2, const VectorXd& Y, double lambda) {
    const int n = static_cast<int>(U.rows());
    const int k = static_cast<int>(U.cols());
    if (n <= 0 || k <= 0) throw std::runtime_error("Invalid matrix dimensions");
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch");
    if (static_cast<int>(D2.size()) != k) throw std::runtime_error("Dimension mismatch");
    if (lambda < 0.0) throw std::runtime_error("lambda must be non-negative");

    const VectorXd z = U.transpose() * Y;
    const VectorXd s = D2.array().sqrt();
    VectorXd beta(k);
    lasso_from_projection(z, s, n, lambda, beta);
    return beta;
}

}  // namespace orvel
