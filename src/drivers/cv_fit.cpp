// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "drivers/drivers.hpp"
namespace orvel {
CVOutput pcghal_cv_fit(const MatrixXd&, const VectorXd&, int, int, const std::vector<double>&, int, const MatrixXd&, int, double, double, bool, const std::string&, bool, bool, const std::string&) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
