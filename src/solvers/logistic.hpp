// The pieces of the classification fit outside the PC-GHAL optimizer: the
// logistic ridge start (IRLS), the intercept calibration, the mean log-loss,
// and the fit at one penalty with the optimizer plugged in.
#pragma once

#include <functional>

#include "common/types.hpp"

namespace orvel {

// Ridge-penalised logistic regression without intercept, labels in [0, 1]
// (IRLS). Case weights w (scaled to sum to the rows; null: all 1) weight each
// row's loss, as repeating it would.
VectorXd logistic_ridge_init_y01(const VectorXd& Y, const MatrixXd& X, double lambda,
                                 const VectorXd* w = nullptr);

// The same fit by Newton's method on loss + n lambda ||beta||^2 (the loss
// weighted by w as above): the stationary point logistic_ridge_init_y01
// iterates towards, whose damped steps take hundreds of iterations where the
// rows are nearly separable and stop at their cap short of it; Newton takes
// tens. With `intercept` the fit also has an unpenalised intercept (not
// returned: calibrate_logistic_intercept gives it again at the optimum), so
// that centred columns of unbalanced classes need not carry the classes'
// shares.
VectorXd logistic_ridge_newton_y01(const VectorXd& Y, const MatrixXd& X, double lambda,
                                   const VectorXd* start = nullptr,
                                   const VectorXd* w = nullptr, bool intercept = false);

// A logistic fit with a linear part: margin = X alpha + L slopes + intercept.
struct LinearLogisticFit {
    VectorXd alpha;   // on the penalised columns X
    VectorXd slopes;  // on the linear columns L, in their units
    double intercept = 0.0;
};

// Newton's fit of that margin on loss + n lambda ||alpha||^2 + rho_L ||s||^2,
// where s are the slopes of the columns of L standardised on these rows and
// rho_L = n max(linear_lambda, a small floor that keeps them finite on
// separable classes), the intercept unpenalised; from `start` when given,
// under case weights w as above. X may have no columns (a linear logit).
LinearLogisticFit logistic_ridge_newton_linear(const VectorXd& Y, const MatrixXd& X,
                                               const MatrixXd& L, double lambda,
                                               double linear_lambda,
                                               const LinearLogisticFit* start = nullptr,
                                               const VectorXd* w = nullptr);

// Which the ridge start of a classification fit takes: the drivers'
// iteration, Newton's (the estimators' per-fold search), or Newton's with an
// unpenalised intercept.
enum class RidgeStart { Iterated, Newton, NewtonIntercept };

// Labels mapped to 0/1 (positive means 1), then logistic_ridge_init_y01.
VectorXd logistic_ridge_init(const VectorXd& Y, const MatrixXd& X, double lambda);

// Intercept b with sum(w sigma(eta + b)) == sum(w y), by Newton's method (w
// as for the start; null: all 1).
double calibrate_logistic_intercept(const VectorXd& y, const VectorXd& eta,
                                    const VectorXd* w = nullptr);

// Mean log-loss of sigma(eta + b) against labels in [0, 1], probabilities
// clamped to [1e-15, 1 - 1e-15]; NaN for zero rows. With weights w (any
// scale) the weighted mean sum(w loss) / sum(w), NaN for a zero sum.
double mean_log_loss(const VectorXd& y, const VectorXd& eta, double b,
                     const VectorXd* w = nullptr);

// Labels for the logistic optimizer: +1 where y > 0.5, else -1.
VectorXd plus_minus_labels(const VectorXd& y);

struct LogisticFit {
    VectorXd alpha;
    double risk = 0.0;
};

// The fit at one penalty: the logistic ridge start, refined when with_pgd by
// refine(labels, start) -> alpha (labels coded +1 / -1), the intercept
// calibrated, and the mean log-loss on the fitting rows; every step under the
// case weights w when given (scaled to sum to the rows).
LogisticFit logistic_risk_refined(
    const VectorXd& Y, const MatrixXd& Xtilde, double lambda, bool with_pgd,
    const std::function<VectorXd(const VectorXd&, const VectorXd&)>& refine,
    const VectorXd* w = nullptr, RidgeStart start = RidgeStart::Iterated);

}  // namespace orvel
