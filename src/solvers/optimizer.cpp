// The optimizer's risks, settings and size checks (see optimizer.hpp).
#include "solvers/optimizer.hpp"

#include <cmath>
#include <stdexcept>

namespace orvel {

// Evaluates the loss and its descent direction at given fitted values. The weights omit constant
// factors, which gradient_scale supplies, so each risk and its weights must change together. The
// settings and size checks throw before an iteration can index mismatched data.
double risk_of_fit(const SquaredLoss& loss, const VectorXd& z) {
    const VectorXd& Y = *loss.Y;
    const Index n = z.size();
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) {
        const double r = Y[i] - z[i];
        sum += r * r;
    }
    // Empty input divides 0 by 0 and yields NaN.
    return sum / static_cast<double>(static_cast<int>(n));
}

// log(1 + exp(-m)) without overflow for margins of either sign.
static double logistic_loss_term(double m) {
    // Each branch exponentiates a non-positive number: m = -800 gives log1p(0) + 800 = 800, where
    // exp(800) would overflow.
    return m > 0.0 ? std::log1p(std::exp(-m)) : std::log1p(std::exp(m)) - m;
}

double risk_of_fit(const LogisticLoss& loss, const VectorXd& z) {
    const VectorXd& Y = *loss.Y;
    const Index n = z.size();
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) sum += logistic_loss_term(z[i] * Y[i]);
    return sum / static_cast<double>(static_cast<int>(n));
}

void gradient_weights(const SquaredLoss& loss, const VectorXd& z, VectorXd& w) {
    w.noalias() = *loss.Y - z;
}

// Minus the derivative of each loss term in z: Y = 1, z = 0 gives 0.5. Entries are assigned
// singly, so w must already have z's length; the squared-loss overload resizes it.
void gradient_weights(const LogisticLoss& loss, const VectorXd& z, VectorXd& w) {
    const VectorXd& Y = *loss.Y;
    // exp overflowing to infinity makes the weight 0, the limit of the term.
    for (Index i = 0; i < z.size(); ++i) w[i] = Y[i] / (1.0 + std::exp(Y[i] * z[i]));
}

void OptimizerSettings::check(std::size_t slots) const {
    // Zero is allowed: the run then returns its start.
    if (max_iter < 0) throw std::invalid_argument("OptimizerSettings: max_iter must be >= 0");
    if (verbose && slots > 1)
        throw std::invalid_argument("OptimizerSettings: progress text needs one run at a time");
}

// Matching is exact and case-sensitive, so "Grad" gives Never. RelativeRisk has no string form.
StopRule stop_rule_of(const std::string& crit) {
    if (crit == "grad") return StopRule::Grad;
    if (crit == "risk") return StopRule::Risk;
    return StopRule::Never;
}

// Failures here are runtime_error, whereas OptimizerSettings::check throws invalid_argument.
void check_optimizer_sizes(const VectorXd& Y, Index n, Index k, Index loadings_cols,
                           int max_iter) {
    if (Y.size() != n) throw std::runtime_error("Dimension mismatch: Y and Xtilde");
    if (loadings_cols != k) throw std::runtime_error("Dimension mismatch: ENn and Xtilde");
    if (max_iter < 0) throw std::runtime_error("max_iter must be non-negative");
}

}  // namespace orvel
