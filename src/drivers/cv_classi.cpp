// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "drivers/drivers.hpp"
namespace orvel {
CVClassiOutput pcghal_cv_classi_fit(const MatrixXd&, const VectorXd&, int, int, const std::vector<double>&, int, const MatrixXd&, int, double, double, bool, bool, bool) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
