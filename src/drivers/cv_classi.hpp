// Cross-validated PC-GHAL classification (pcghal_cv_classi_fit): the
// penalty chosen by held-out log-loss (deviance), the model refitted on all
// rows, new rows scored as class-1 probabilities.
#pragma once

#include <vector>

#include "common/records.hpp"
#include "components/fit_state.hpp"
#include "solvers/optimizer.hpp"

namespace orvel {

CVClassiOutput pcghal_cv_classi_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                    const std::vector<double>& lambdas, int nfolds,
                                    const MatrixXd& predict_data,
                                    int max_iter = kOptimizerDefaults.max_iter,
                                    double tol = kOptimizerDefaults.tol,
                                    double step_factor = kOptimizerDefaults.step_factor,
                                    bool verbose = false, bool center = true,
                                    bool with_pgd = true);

// Class-1 probabilities of new rows for coefficients alpha on the state's
// components, with the intercept calibrated on all training rows.
VectorXd classi_predict(const FitState& state, const VectorXd& Y, const MatrixXd& predict_data,
                        const VectorXd& alpha);

}  // namespace orvel
