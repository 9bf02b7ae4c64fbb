// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "basis/basis.hpp"
namespace orvel {
MatrixXd mkernel_call(const MatrixXd&, int, bool) { throw std::runtime_error("not implemented"); }
MatrixXd kernel_cross_call(const MatrixXd&, const MatrixXd&, int, bool) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
