// The fast cross-validation's fold errors by gathering rows and calling the
// solvers for every (penalty, fold) pair: the reference of
// fasthal_fold_errors (built into orvel._dev only).
#pragma once

#include <vector>

#include "components/fit_state.hpp"

namespace orvel {

MatrixXd fasthal_fold_errors_direct(const KernelBasis& comp, const VectorXd& Y,
                                    const std::vector<int>& labels, int nfolds,
                                    const std::vector<double>& lambdas, bool center, bool l1);

}  // namespace orvel
