// The optimizer's risks, settings and size checks (see optimizer.hpp).
#include "solvers/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvel {

// Supplies the loop in optimizer.hpp with two matching halves for each loss: the mean risk of a
// fitted vector z, and the per-row weights whose product with Xtilde^T gives the negative
// gradient. Overloads on the loss type pick the formula at compile time. The halves must change
// together, since a weight is the negative derivative of its row's risk term, up to the factor in
// gradient_scale. The remaining functions turn the stopping word into a rule and reject bad
// settings or sizes by throwing.
double risk_of_fit(const SquaredLoss& loss, const VectorXd& z) {
    const VectorXd& Y = *loss.Y;
    const Index n = z.size();
    double sum = 0.0;
    if (loss.weights) {
        const VectorXd& w = *loss.weights;
        for (Index i = 0; i < n; ++i) {
            const double r = Y[i] - z[i];
            sum += w[i] * (r * r);
        }
    } else {
        for (Index i = 0; i < n; ++i) {
            const double r = Y[i] - z[i];
            sum += r * r;
        }
    }
    return sum / static_cast<double>(static_cast<int>(n));
}

// log(1 + exp(-m)) without overflow for margins of either sign.
static double logistic_loss_term(double m) {
    // Both branches keep the exponent at or below zero: for m = -800 the second gives
    // log1p(exp(-800)) + 800 = 800, where exp(800) would be infinite.
    return m > 0.0 ? std::log1p(std::exp(-m)) : std::log1p(std::exp(m)) - m;
}

double risk_of_fit(const LogisticLoss& loss, const VectorXd& z) {
    const VectorXd& Y = *loss.Y;
    const Index n = z.size();
    double sum = 0.0;
    if (loss.offset) {
        const VectorXd& o = *loss.offset;
        for (Index i = 0; i < n; ++i) {
            const double term = logistic_loss_term((z[i] + o[i]) * Y[i]);
            sum += loss.weights ? (*loss.weights)[i] * term : term;
        }
    } else if (loss.weights) {
        const VectorXd& w = *loss.weights;
        for (Index i = 0; i < n; ++i) sum += w[i] * logistic_loss_term(z[i] * Y[i]);
    } else {
        for (Index i = 0; i < n; ++i) sum += logistic_loss_term(z[i] * Y[i]);
    }
    return sum / static_cast<double>(static_cast<int>(n));
}

// The factor 2 of the derivative is left to gradient_scale, so w is just the weighted residual.
void gradient_weights(const SquaredLoss& loss, const VectorXd& z, VectorXd& w) {
    w.noalias() = *loss.Y - z;
    if (loss.weights) w.array() *= loss.weights->array();
}

// Entries are assigned by index, so w must already have z.size() entries. With Y = 1 and a margin
// of 0 the weight is 1 / (1 + 1) = 0.5.
void gradient_weights(const LogisticLoss& loss, const VectorXd& z, VectorXd& w) {
    const VectorXd& Y = *loss.Y;
    // exp overflowing to infinity makes the weight 0, the limit of the term.
    if (loss.offset) {
        const VectorXd& o = *loss.offset;
        for (Index i = 0; i < z.size(); ++i) w[i] = Y[i] / (1.0 + std::exp(Y[i] * (z[i] + o[i])));
    } else {
        for (Index i = 0; i < z.size(); ++i) w[i] = Y[i] / (1.0 + std::exp(Y[i] * z[i]));
    }
    if (loss.weights) w.array() *= loss.weights->array();
}

namespace {

// A linear predictor above this is read as it for the gradient's means: its
// exp stays finite (the risk, computed exactly, goes to infinity and stops
// the run).
constexpr double kMaxLogMean = 700.0;

// y log(y / mu) - y + mu for mu = exp(z), with y log y = 0 at y = 0.
double poisson_term(double y, double z) {
    const double mu = std::exp(z);
    return y > 0.0 ? y * (std::log(y) - z) - y + mu : mu;
}

}  // namespace

double risk_of_fit(const PoissonLoss& loss, const VectorXd& z) {
    const VectorXd& Y = *loss.Y;
    const Index n = z.size();
    double sum = 0.0;
    if (loss.weights) {
        const VectorXd& w = *loss.weights;
        // A row of weight 0 is skipped rather than multiplied: at z = 800 its term is infinite,
        // and 0 times infinity would turn the whole sum into NaN.
        for (Index i = 0; i < n; ++i)
            if (w[i] != 0.0) sum += w[i] * poisson_term(Y[i], z[i]);
    } else {
        for (Index i = 0; i < n; ++i) sum += poisson_term(Y[i], z[i]);
    }
    return sum / static_cast<double>(static_cast<int>(n));
}

void gradient_weights(const PoissonLoss& loss, const VectorXd& z, VectorXd& w) {
    const VectorXd& Y = *loss.Y;
    // The cap keeps each mean finite, so a case weight of 0 still yields 0 below.
    for (Index i = 0; i < z.size(); ++i) w[i] = Y[i] - std::exp(std::min(z[i], kMaxLogMean));
    if (loss.weights) w.array() *= loss.weights->array();
}

void OptimizerSettings::check(std::size_t slots) const {
    if (max_iter < 0) throw std::invalid_argument("OptimizerSettings: max_iter must be >= 0");
    if (verbose && slots > 1)
        throw std::invalid_argument("OptimizerSettings: progress text needs one run at a time");
}

// Matching is case-sensitive, and RelativeRisk cannot be chosen by word; callers set it directly.
StopRule stop_rule_of(const std::string& crit) {
    if (crit == "grad") return StopRule::Grad;
    if (crit == "risk") return StopRule::Risk;
    return StopRule::Never;
}

// A max_iter of 0 passes: the run then returns its start.
void check_optimizer_sizes(const VectorXd& Y, Index n, Index k, Index loadings_cols,
                           int max_iter) {
    if (Y.size() != n) throw std::runtime_error("Dimension mismatch: Y and Xtilde");
    if (loadings_cols != k) throw std::runtime_error("Dimension mismatch: ENn and Xtilde");
    if (max_iter < 0) throw std::runtime_error("max_iter must be non-negative");
}

}  // namespace orvel
