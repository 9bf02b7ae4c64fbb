// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "drivers/drivers.hpp"
namespace orvel {
FastCVOutput fasthal_cv_fit(const MatrixXd&, const VectorXd&, int, const std::vector<double>&, int, const MatrixXd&, int, bool, bool, bool) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
