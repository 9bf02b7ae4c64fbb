// Single-penalty PC-GHAL regression (single_pcghal_fit): components of the
// training kernel, a LASSO or ridge start, the optimizer, predictions.
#pragma once

#include "engine/fit_steps.hpp"

namespace orvel {

SinglePcghalOutput single_pcghal_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                     double single_lambda, const MatrixXd& predict_data,
                                     int max_iter = kOptimizerDefaults.max_iter,
                                     double tol = kOptimizerDefaults.tol,
                                     double step_factor = kOptimizerDefaults.step_factor,
                                     bool verbose = false, StopRule crit = StopRule::Grad,
                                     bool center = true,
                                     const StartOption& ini = start_option_of("1"));

}  // namespace orvel
