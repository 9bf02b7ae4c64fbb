// The log-link Poisson fit on a design of component scores: penalised
// iteratively reweighted least squares (IRLS), each step the weighted ridge
// or LASSO of weighted_fit.hpp on the working response.
//
// With case weights w scaled to sum to the row count n (constant weights are
// the unweighted fit; a weight is an exposure, as for scikit-learn's
// PoissonRegressor), eta = b + x' a and mu = exp(eta), the objectives are
//   ridge:  (1/(2n)) sum_i w_i d(y_i, mu_i) + (lambda/2) ||a||^2
//   LASSO:  (1/(2n)) sum_i w_i d(y_i, mu_i) + lambda ||a||_1
// with the unit deviance d(y, mu) = 2 (y log(y / mu) - y + mu): half the
// squared-error objectives of ridge.hpp and weighted_fit.hpp when d is the
// squared error, and scikit-learn's PoissonRegressor objective at
// alpha = lambda for the ridge. The intercept b (when fitted) is not
// penalised.
#pragma once

#include "solvers/weighted_fit.hpp"

namespace orvel {

struct PoissonOptions {
    // Newton steps: each is one weighted k x k fit; from a warm start along
    // a penalty path two or three suffice, from a cold start ten to twenty.
    int max_iter = 100;
    // A step that moves no linear predictor eta_i (the log of the mean, so
    // a relative change of mu) by more than this ends the iteration.
    double tol = 1e-10;
    LassoDescentOptions descent;
    void check() const;
};

struct PoissonFit {
    VectorXd coef;
    double intercept = 0.0;
    int iterations = 0;
    bool converged = false;
};

// Throws std::invalid_argument unless y is finite and non-negative and, under
// the weights w (any scale, as given), has a positive weighted sum: for an
// outcome zero on every weighted row the fit's intercept goes to minus
// infinity.
void check_poisson_outcome(const VectorXd& y, const VectorXd* w = nullptr);

// The fit of y (non-negative) on the design Z (n x k) under weights w (any
// positive-sum non-negative weights; scaled to sum n here) at one penalty.
// `start` (its coefficients and intercept) warm-starts the iteration; with
// none it starts from a = 0 and, with an intercept, b = log of the weighted
// mean of y.
PoissonFit poisson_fit(const MatrixXd& Z, const VectorXd& y, const VectorXd& w, bool intercept,
                       double lambda, bool l1, const PoissonFit* start = nullptr,
                       const PoissonOptions& opt = {});

// Mean unit deviance of the linear predictors eta for y, weighted by w (any
// scale) when given: sum w_i d(y_i, exp(eta_i)) / sum w_i, NaN for no rows or
// a zero weight sum.
double mean_poisson_deviance(const VectorXd& y, const VectorXd& eta, const VectorXd* w = nullptr);

}  // namespace orvel
