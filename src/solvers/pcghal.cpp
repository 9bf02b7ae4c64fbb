// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "solvers/solvers.hpp"
namespace orvel {
OptimizerOutput pcghal_call(const VectorXd&, const MatrixXd&, const MatrixXd&, const VectorXd&, int, double, double, bool, const std::string&) { throw std::runtime_error("not implemented"); }
OptimizerOutput pcghal_classi_call(const VectorXd&, const MatrixXd&, const MatrixXd&, const VectorXd&, int, double, double, bool) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
