// Fast HAL cross-validation (fasthal_cv_fit): closed-form LASSO or ridge
// fits in the kernel's component space, the penalty chosen by K-fold
// cross-validation.
#pragma once

#include <vector>

#include "common/records.hpp"
#include "components/fit_state.hpp"

namespace orvel {

// What a traced fast cross-validation reports besides its result: step times
// and the components and folds it used, so that benchmarks can run baselines
// on the same design.
struct FastCVTrace {
    double kernel = 0.0, eigen = 0.0, cv = 0.0, predict = 0.0;  // seconds
    KernelBasis basis;
    std::vector<int> labels;
};

FastCVOutput fasthal_cv_fit(const MatrixXd& X, const VectorXd& Y, int npc,
                            const std::vector<double>& lambdas, int nfolds,
                            const MatrixXd& predict, int maxdeg, bool center = true,
                            bool approx = false, bool l1 = true, FastCVTrace* trace = nullptr,
                            EigenMethod method = EigenMethod::Auto);

}  // namespace orvel
