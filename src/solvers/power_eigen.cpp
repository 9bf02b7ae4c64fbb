// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "solvers/solvers.hpp"
namespace orvel {
void power_eigen_decomp(const MatrixXd&, int, MatrixXd&, VectorXd&) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
