// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "solvers/solvers.hpp"
namespace orvel {
VectorXd logistic_ridge_init_y01(const VectorXd&, const MatrixXd&, double) { throw std::runtime_error("not implemented"); }
VectorXd logistic_ridge_init(const VectorXd&, const MatrixXd&, double) { throw std::runtime_error("not implemented"); }
double calibrate_logistic_intercept(const VectorXd&, const VectorXd&) { throw std::runtime_error("not implemented"); }
LogisticFit logistic_risk_y01(const VectorXd&, const MatrixXd&, const MatrixXd&, double, int, double, double, bool, bool) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
