// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "basis/basis.hpp"
namespace orvel {
DesignOutput pchal_des(const MatrixXd&, int, int, bool) { throw std::runtime_error("not implemented"); }
MatrixXd hal_basis(const MatrixXd&, int) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
