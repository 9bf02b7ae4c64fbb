// Cross-validated PC-GHAL regression (pcghal_cv_fit): one set of components
// on all rows, K folds over a list of penalties, then a refit with the chosen
// one.
#pragma once

#include <vector>

#include "engine/fit_steps.hpp"
#include "engine/states.hpp"

namespace orvel {

CVOutput pcghal_cv_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                       const std::vector<double>& lambdas, int nfolds,
                       const MatrixXd& predict_data, int max_iter = kOptimizerDefaults.max_iter,
                       double tol = kOptimizerDefaults.tol,
                       double step_factor = kOptimizerDefaults.step_factor, bool verbose = false,
                       StopRule crit = StopRule::Grad, bool center = true,
                       const StartOption& ini = start_option_of("1"),
                       const DriverProbe& probe = {});

}  // namespace orvel
