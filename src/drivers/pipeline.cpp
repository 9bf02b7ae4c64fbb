// PLACEHOLDER: replaced by the real implementation.
#include <stdexcept>
#include "drivers/drivers.hpp"
namespace orvel {
int effective_npc(int npc, int n, bool center) {
    if (center) return npc < n ? npc : n - 1;
    return npc <= n ? npc : n;
}
SinglePcghalOutput single_pcghal_fit(const MatrixXd&, const VectorXd&, int, int, double, const MatrixXd&, int, double, double, bool, const std::string&, bool, bool, const std::string&) { throw std::runtime_error("not implemented"); }
}  // namespace orvel
