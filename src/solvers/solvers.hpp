// The solvers layer: pure numerics behind their seams, knowing nothing of the
// basis. A reader starts here:
//   optimizer.hpp     the PC-GHAL iteration (problem, update, step rule,
//                     window), its settings, risks and model seam
//   dense_model.hpp   the model of given Xtilde and ENn
//   pcghal.hpp        the optimizer's entry points on given matrices
//   ridge.hpp         closed-form ridge and LASSO in component space
//   weighted_fit.hpp  the same under case weights: weighted normal equations,
//                     ridge by one k x k solve, LASSO by coordinate descent
//   logistic.hpp      logistic ridge start (IRLS), intercept, log-loss
//   poisson.hpp       log-link Poisson ridge and LASSO by penalised IRLS
//   partial_eigen.hpp leading eigenpairs by block Krylov-Schur
//   power_eigen.hpp   leading eigenpairs by power iteration
// It includes only common/ and the records.
#pragma once

#include "solvers/logistic.hpp"
#include "solvers/partial_eigen.hpp"
#include "solvers/pcghal.hpp"
#include "solvers/poisson.hpp"
#include "solvers/power_eigen.hpp"
#include "solvers/ridge.hpp"
#include "solvers/weighted_fit.hpp"
