// The PC-GHAL optimizer on given matrices (the loop is in optimizer.hpp, the
// model of dense Xtilde and ENn in dense_model.hpp).
#pragma once

#include "solvers/optimizer.hpp"

namespace orvel {

// Squared-error risk: lowers the risk of Xtilde * alpha while holding
// L1(ENn * alpha) at its starting value.
OptimizerOutput pcghal_call(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                            const VectorXd& alpha0, int max_iter = kOptimizerDefaults.max_iter,
                            double tol = kOptimizerDefaults.tol,
                            double step_factor = kOptimizerDefaults.step_factor,
                            bool verbose = false, StopRule rule = StopRule::Grad);

// The same optimizer with the logistic risk; Y holds labels coded +1 / -1.
OptimizerOutput pcghal_classi_call(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                                   const VectorXd& alpha0,
                                   int max_iter = kOptimizerDefaults.max_iter,
                                   double tol = kOptimizerDefaults.tol,
                                   double step_factor = kOptimizerDefaults.step_factor,
                                   bool verbose = false);

// The argument checks of both, in their order: dimensions, the start's
// length, then the sizes the loop indexes by.
void check_dense_run(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                     const VectorXd& alpha0, int max_iter);

}  // namespace orvel
