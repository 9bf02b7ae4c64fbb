// Penalised IRLS for the log-link Poisson fit (see poisson.hpp).
#include "solvers/poisson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvel {

namespace {

// The working response divides by mu; a mean that underflowed is read as
// this one, whose row then weighs (w_i mu_i) next to nothing.
constexpr double kMinMean = 1e-300;
// A step whose objective is not below the last one is halved this many times
// at most: the penalised objective is convex, so a failed line search means
// the iterate is at the optimum to rounding.
constexpr int kMaxHalvings = 30;
// Rounding of a mean of n terms: a step whose objective exceeds the last one
// by less than this share is a tie and taken.
constexpr double kObjectiveSlack = 1e-13;

double penalty_of(const VectorXd& a, double lambda, bool l1) {
    return l1 ? lambda * a.lpNorm<1>() : 0.5 * lambda * a.squaredNorm();
}

// (1/n) sum w_i (mu_i - y_i eta_i) + penalty: the objective less a constant.
double objective(const VectorXd& y, const VectorXd& w, const VectorXd& eta, const VectorXd& a,
                 double lambda, bool l1) {
    const double n = static_cast<double>(y.size());
    double total = 0.0;
    for (Index i = 0; i < y.size(); ++i)
        if (w[i] != 0.0) total += w[i] * (std::exp(eta[i]) - y[i] * eta[i]);
    return total / n + penalty_of(a, lambda, l1);
}

}  // namespace

void PoissonOptions::check() const {
    if (max_iter < 1) throw std::invalid_argument("PoissonOptions: max_iter must be >= 1");
    if (!(tol > 0.0)) throw std::invalid_argument("PoissonOptions: tol must be positive");
    descent.check();
}

void check_poisson_outcome(const VectorXd& y, const VectorXd* w) {
    double total = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
        if (!std::isfinite(y[i]) || y[i] < 0.0)
            throw std::invalid_argument("the Poisson loss needs a finite, non-negative outcome");
        total += (w ? (*w)[i] : 1.0) * y[i];
    }
    if (!(total > 0.0))
        throw std::invalid_argument(
            "the Poisson loss needs an outcome that is positive on some row of positive "
            "weight: for an outcome zero everywhere its fit is undefined");
}

double mean_poisson_deviance(const VectorXd& y, const VectorXd& eta, const VectorXd* w) {
    if (y.size() != eta.size() || (w && w->size() != y.size()))
        throw std::invalid_argument("mean_poisson_deviance: y, eta and w need the same length");
    double total = 0.0, weight = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
        const double wi = w ? (*w)[i] : 1.0;
        if (wi == 0.0) continue;
        const double mu = std::exp(eta[i]);
        const double d = y[i] > 0.0 ? 2.0 * (y[i] * (std::log(y[i]) - eta[i]) - y[i] + mu)
                                    : 2.0 * mu;
        total += wi * d;
        weight += wi;
    }
    return weight > 0.0 ? total / weight : std::numeric_limits<double>::quiet_NaN();
}

PoissonFit poisson_fit(const MatrixXd& Z, const VectorXd& y, const VectorXd& w, bool intercept,
                       double lambda, bool l1, const PoissonFit* start,
                       const PoissonOptions& opt) {
    opt.check();
    const Index n = Z.rows(), k = Z.cols();
    if (y.size() != n || w.size() != n)
        throw std::invalid_argument("poisson_fit: Z, y and w need the same rows");
    if (!(lambda >= 0.0)) throw std::invalid_argument("lambda must be non-negative");
    if (start && start->coef.size() != k)
        throw std::invalid_argument("poisson_fit: the start has the wrong length");
    const VectorXd wn = normalised_weights(w);
    check_poisson_outcome(y, &wn);
    const double nd = static_cast<double>(n);

    PoissonFit fit;
    if (start) {
        fit.coef = start->coef;
        fit.intercept = intercept ? start->intercept : 0.0;
    } else {
        fit.coef = VectorXd::Zero(k);
        fit.intercept = intercept ? std::log(wn.dot(y) / nd) : 0.0;
    }
    VectorXd eta = Z * fit.coef;
    eta.array() += fit.intercept;
    double obj = objective(y, wn, eta, fit.coef, lambda, l1);
    if (!std::isfinite(obj)) {
        // A start whose means overflow: begin again from the intercept alone.
        fit.coef.setZero();
        fit.intercept = intercept ? std::log(wn.dot(y) / nd) : 0.0;
        eta.setConstant(fit.intercept);
        obj = objective(y, wn, eta, fit.coef, lambda, l1);
    }

    VectorXd working(n), v(n), trial_eta(n);
    for (int it = 0; it < opt.max_iter; ++it) {
        // The Newton step is the weighted least-squares fit of the working
        // response eta + (y - mu) / mu under the weights w mu.
        for (Index i = 0; i < n; ++i) {
            const double mu = std::exp(eta[i]);
            v[i] = wn[i] * mu;
            working[i] = eta[i] + (y[i] - mu) / std::max(mu, kMinMean);
        }
        const double s = v.sum() / nd;
        if (!(s > 0.0) || !std::isfinite(s)) break;
        // weighted_gram takes weights summing to n; the objective's scale
        // moves to the penalty.
        const WeightedGram g = weighted_gram(Z, working, v / s, intercept);
        VectorXd next;
        if (l1) {
            next = fit.coef;
            weighted_lasso(g, lambda / s, next, opt.descent);
        } else {
            next = weighted_ridge(g, lambda / s);
        }
        const double next_b = intercept ? weighted_intercept(g, next) : 0.0;

        // Halve the step until the objective does not rise.
        double t = 1.0;
        bool taken = false;
        VectorXd trial;
        double trial_b = 0.0, trial_obj = obj;
        for (int h = 0; h <= kMaxHalvings; ++h, t *= 0.5) {
            trial = fit.coef + t * (next - fit.coef);
            trial_b = fit.intercept + t * (next_b - fit.intercept);
            trial_eta.noalias() = Z * trial;
            trial_eta.array() += trial_b;
            trial_obj = objective(y, wn, trial_eta, trial, lambda, l1);
            if (std::isfinite(trial_obj) &&
                trial_obj <= obj + kObjectiveSlack * std::max(1.0, std::abs(obj))) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            fit.converged = true;  // no descent left: optimal to rounding
            break;
        }
        const double moved = (trial_eta - eta).cwiseAbs().maxCoeff();
        fit.coef = trial;
        fit.intercept = trial_b;
        eta.swap(trial_eta);
        obj = trial_obj;
        fit.iterations = it + 1;
        if (!(moved > opt.tol)) {
            fit.converged = true;
            break;
        }
    }
    return fit;
}

}  // namespace orvel
