// Reference forms of the optimizer, for the tests and the benchmarks (built
// into orvel._dev only).
#pragma once

#include "solvers/logistic.hpp"
#include "solvers/optimizer.hpp"

namespace orvel {

// The regression optimizer with ENn reached only through the plain products
// (three passes over ENn per iteration, no progress text): the baseline of the
// benchmark, and a check that a loadings type offering just the four
// primitives runs the same iteration.
OptimizerOutput pcghal_two_product_baseline(const VectorXd& Y, const MatrixXd& Xtilde,
                                            const MatrixXd& ENn, const VectorXd& alpha0,
                                            int max_iter, double tol, double step_factor,
                                            StopRule rule);

// The classification fit at one penalty with the optimizer on dense Xtilde
// and ENn (pcghal_classi_call): the reference of the drivers' operator form.
LogisticFit logistic_risk_y01(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                              double lambda, int max_iter, double tol, double step_factor,
                              bool verbose, bool with_pgd);

}  // namespace orvel
