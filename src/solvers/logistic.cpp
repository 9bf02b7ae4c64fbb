// Logistic ridge start (IRLS), intercept calibration and the logistic risk at
// one penalty: the pieces of the classification fit that sit outside the
// PC-GHAL optimizer.
#include "solvers/logistic.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Cholesky>


namespace orvel {

namespace {

constexpr int irls_max_iter = 100;
constexpr double irls_weight_floor = 1e-8;
constexpr double irls_tol = 1e-8;
constexpr int intercept_max_updates = 50;
constexpr double intercept_grad_tol = 1e-10;
constexpr double intercept_curv_floor = 1e-12;
constexpr double prob_lo = 1e-15;
constexpr double prob_hi = 0.999999999999999;
// Newton's step is halved until the objective drops by this share of the
// step's predicted decrease (Armijo); far from the optimum a full step can
// overshoot where the rows are nearly separable.
constexpr double newton_armijo = 1e-4;
constexpr int newton_max_halvings = 40;
// The least penalty per row on the standardised linear columns: it keeps
// their slopes finite where the classes are separable in the covariates.
constexpr double kLinearRidgeFloor = 1e-6;

double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// sum w (log(1 + e^eta) - y eta), overflow-free (w null: all 1).
double logistic_loss_sum(const VectorXd& Y, const VectorXd& eta, const VectorXd* w = nullptr) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < eta.size(); ++i) {
        const double t = eta[i];
        const double loss =
            (t > 0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t))) - Y[i] * t;
        s += w ? (*w)[i] * loss : loss;
    }
    return s;
}

void check_init_lengths(const VectorXd& Y, const MatrixXd& X) {
    if (static_cast<int>(Y.size()) != static_cast<int>(X.rows()))
        throw std::runtime_error("logistic_ridge_init: Y length must match nrow(X).");
}

}  // namespace

VectorXd logistic_ridge_init_y01(const VectorXd& Y, const MatrixXd& X, double lambda,
                                 const VectorXd* cases) {
    check_init_lengths(Y, X);
    if (cases && cases->size() != Y.size())
        throw std::runtime_error("logistic_ridge_init: one weight per row");
    const int n = static_cast<int>(X.rows());
    const Eigen::Index p = X.cols();
    const double rho = static_cast<double>(n) * lambda;

    // Every buffer is sized once; the loop only overwrites them.
    VectorXd beta = VectorXd::Zero(p);
    VectorXd beta_new(p);
    VectorXd eta(n), mu(n), w(n), z(n), r(p);
    MatrixXd M(p, n), A(p, p);
    Eigen::LDLT<MatrixXd> ldlt(p);

    for (int it = 0; it < irls_max_iter; ++it) {
        eta.noalias() = X * beta;
        mu = (1.0 + (-eta.array()).exp()).inverse();
        w = (mu.array() * (1.0 - mu.array())).max(irls_weight_floor);
        z = eta.array() + (Y.array() - mu.array()) / w.array();
        if (cases) w.array() *= cases->array();

        M.noalias() = X.transpose() * w.asDiagonal();
        A.noalias() = M * X;
        A.diagonal().array() += rho;
        // The old beta on the right-hand side makes the fixed point the
        // stationary point of the loss plus rho * ||beta||^2.
        r.noalias() = M * z;
        r -= rho * beta;

        // LDLT leaves a component at zero when its pivot is not above the
        // smallest normal double, so singular systems (rho = 0, empty rows)
        // still give a finite answer.
        ldlt.compute(A);
        beta_new = ldlt.solve(r);

        const double change = (beta_new - beta).norm();
        beta.swap(beta_new);
        if (change < irls_tol) break;
    }
    return beta;
}

namespace {

// Newton's method on sum w loss(D beta) + rho ||beta_P||^2 + rho_linear
// ||beta_L||^2, where P are the first p columns of D, L the next m and any
// further column (the intercept, a column of ones) is unpenalised; with an
// intercept it is calibrated to the start first. beta holds the start.
VectorXd newton_ridge(const VectorXd& Y, const MatrixXd& D, Eigen::Index p, Eigen::Index m,
                      double rho, double rho_linear, bool intercept, VectorXd beta,
                      const VectorXd* cases) {
    const int n = static_cast<int>(D.rows());
    const Eigen::Index q = D.cols();
    const Eigen::Index fixed = intercept ? q - 1 : q;
    VectorXd eta(n), eta_step(n), eta_try(n), mu(n), w(n), g(q), step(q), trial(q);
    MatrixXd Xw(n, q), H(q, q);
    Eigen::LDLT<MatrixXd> ldlt(q);
    eta.noalias() = D.leftCols(fixed) * beta.head(fixed);
    if (intercept) {
        beta(q - 1) = calibrate_logistic_intercept(Y, eta, cases);
        eta.array() += beta(q - 1);
    }
    const auto penalty = [&](const VectorXd& b) {
        const double ridge = rho * b.head(p).squaredNorm();
        return m > 0 ? ridge + rho_linear * b.segment(p, m).squaredNorm() : ridge;
    };
    double f = logistic_loss_sum(Y, eta, cases) + penalty(beta);
    for (int it = 0; it < irls_max_iter; ++it) {
        mu = (1.0 + (-eta.array()).exp()).inverse();
        w = (mu.array() * (1.0 - mu.array())).max(irls_weight_floor);
        if (cases) {
            w.array() *= cases->array();
            g.noalias() = D.transpose() * cases->cwiseProduct(Y - mu);
        } else {
            g.noalias() = D.transpose() * (Y - mu);
        }
        g.head(p) -= 2.0 * rho * beta.head(p);  // minus the gradient
        if (m > 0) g.segment(p, m) -= 2.0 * rho_linear * beta.segment(p, m);
        // D' W D by one symmetric rank update of W^1/2 D (half a product's
        // work); the factorisation reads the lower triangle only.
        Xw.noalias() = w.cwiseSqrt().asDiagonal() * D;
        H.setZero();
        H.selfadjointView<Eigen::Lower>().rankUpdate(Xw.transpose());
        H.diagonal().head(p).array() += 2.0 * rho;
        if (m > 0) H.diagonal().segment(p, m).array() += 2.0 * rho_linear;
        ldlt.compute(H);
        step = ldlt.solve(g);
        eta_step.noalias() = D * step;
        const double decrease = g.dot(step);
        double t = 1.0;
        double f_try = f;
        for (int h = 0; h <= newton_max_halvings; ++h, t *= 0.5) {
            trial = beta + t * step;
            eta_try = eta + t * eta_step;
            f_try = logistic_loss_sum(Y, eta_try, cases) + penalty(trial);
            if (f_try <= f - newton_armijo * t * decrease) break;
        }
        if (!(f_try <= f)) break;  // no step lowers the objective: at the optimum to rounding
        beta.swap(trial);
        eta.swap(eta_try);
        f = f_try;
        if (t * step.norm() < irls_tol) break;
    }
    return beta;
}

void check_newton_sizes(const VectorXd& Y, const MatrixXd& X, const VectorXd* start,
                        const VectorXd* cases) {
    check_init_lengths(Y, X);
    if (start && start->size() != X.cols())
        throw std::runtime_error("logistic_ridge_init: one start value per column");
    if (cases && cases->size() != Y.size())
        throw std::runtime_error("logistic_ridge_init: one weight per row");
}

}  // namespace

VectorXd logistic_ridge_newton_y01(const VectorXd& Y, const MatrixXd& X, double lambda,
                                   const VectorXd* start, const VectorXd* cases, bool intercept) {
    check_newton_sizes(Y, X, start, cases);
    const int n = static_cast<int>(X.rows());
    const Eigen::Index p = X.cols();
    const double rho = static_cast<double>(n) * lambda;
    // With an intercept the design gains a column of ones, left unpenalised.
    MatrixXd with_ones;
    if (intercept) {
        with_ones.resize(n, p + 1);
        with_ones.leftCols(p) = X;
        with_ones.col(p).setOnes();
    }
    const MatrixXd& D = intercept ? with_ones : X;
    VectorXd beta = VectorXd::Zero(D.cols());
    if (start) beta.head(p) = *start;
    return newton_ridge(Y, D, p, 0, rho, 0.0, intercept, std::move(beta), cases).head(p);
}

LinearLogisticFit logistic_ridge_newton_linear(const VectorXd& Y, const MatrixXd& X,
                                               const MatrixXd& L, double lambda,
                                               double linear_lambda,
                                               const LinearLogisticFit* start,
                                               const VectorXd* cases) {
    check_newton_sizes(Y, X, start ? &start->alpha : nullptr, cases);
    if (L.rows() != X.rows())
        throw std::runtime_error("logistic_ridge_init: the linear columns need one row per row");
    if (start && start->slopes.size() != L.cols())
        throw std::runtime_error("logistic_ridge_init: one start slope per linear column");
    if (!(linear_lambda >= 0.0))
        throw std::runtime_error("logistic_ridge_init: the linear part's penalty must be >= 0");
    const int n = static_cast<int>(X.rows());
    const Eigen::Index p = X.cols(), m = L.cols();
    const double rho = static_cast<double>(n) * lambda;
    // The linear columns standardised, so that their penalty does not depend
    // on the covariates' units (a constant column stays zero).
    const VectorXd mean = n > 0 ? VectorXd(L.colwise().mean().transpose()) : VectorXd::Zero(m);
    VectorXd scale(m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const double sd = n > 0 ? std::sqrt((L.col(j).array() - mean[j]).square().mean()) : 0.0;
        scale[j] = sd > 0.0 ? sd : 1.0;
    }
    MatrixXd D(n, p + m + 1);
    D.leftCols(p) = X;
    D.middleCols(p, m) = (L.rowwise() - mean.transpose()).array().rowwise() /
                         scale.transpose().array();
    D.col(p + m).setOnes();
    VectorXd beta = VectorXd::Zero(p + m + 1);
    if (start) {
        beta.head(p) = start->alpha;
        beta.segment(p, m) = start->slopes.cwiseProduct(scale);
    }
    const double rho_linear =
        static_cast<double>(n) * std::max(linear_lambda, kLinearRidgeFloor);
    beta = newton_ridge(Y, D, p, m, rho, rho_linear, true, std::move(beta), cases);
    LinearLogisticFit fit;
    fit.alpha = beta.head(p);
    fit.slopes = beta.segment(p, m).cwiseQuotient(scale);
    fit.intercept = beta(p + m) - mean.dot(fit.slopes);
    return fit;
}

VectorXd logistic_ridge_init(const VectorXd& Y, const MatrixXd& X, double lambda) {
    check_init_lengths(Y, X);
    // Positive means class 1; 0, negatives and NaN mean class 0, so -1/+1 and
    // 0/1 codings give the same start.
    const VectorXd y01 = (Y.array() > 0.0).cast<double>();
    return logistic_ridge_init_y01(y01, X, lambda);
}

double calibrate_logistic_intercept(const VectorXd& y, const VectorXd& eta,
                                    const VectorXd* w) {
    const int n = static_cast<int>(y.size());
    if (static_cast<int>(eta.size()) != n || (w && static_cast<int>(w->size()) != n))
        throw std::runtime_error("calibrate_logistic_intercept: length mismatch");

    double b = 0.0;
    for (int it = 0; it < intercept_max_updates; ++it) {
        // Plain sums, not means: the stopping tests scale with n.
        double g = 0.0;
        double h = 0.0;
        if (w) {
            for (int i = 0; i < n; ++i) {
                const double mu = sigmoid(eta[i] + b);
                g += (*w)[i] * (mu - y[i]);
                h += (*w)[i] * (mu * (1.0 - mu));
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const double mu = sigmoid(eta[i] + b);
                g += mu - y[i];
                h += mu * (1.0 - mu);
            }
        }
        if (n == 0) return b;
        if (std::abs(g) < intercept_grad_tol || h < intercept_curv_floor) return b;
        b -= g / h;
    }
    return b;
}

namespace {

// Log-likelihood of label y under the probability sigma(t), clamped.
double clamped_log_likelihood(double y, double t) {
    double q = sigmoid(t);
    // The clamp keeps every row's loss finite (at most -log(1e-15));
    // NaN fails the first test and is treated as the lower bound.
    if (!(q > prob_lo))
        q = prob_lo;
    else if (q >= prob_hi)
        q = prob_hi;
    return y * std::log(q) + (1.0 - y) * std::log(1.0 - q);
}

}  // namespace

double mean_log_loss(const VectorXd& y, const VectorXd& eta, double b, const VectorXd* w) {
    const int n = static_cast<int>(y.size());
    // Rows are read from both vectors; unequal lengths would read past eta.
    if (static_cast<int>(eta.size()) != n || (w && static_cast<int>(w->size()) != n))
        throw std::runtime_error("mean_log_loss: length mismatch");
    double sum = 0.0;
    if (w) {
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += (*w)[i] * clamped_log_likelihood(y[i], eta[i] + b);
            total += (*w)[i];
        }
        return -sum / total;
    }
    for (int i = 0; i < n; ++i) sum += clamped_log_likelihood(y[i], eta[i] + b);
    return -sum / static_cast<double>(n);
}

VectorXd plus_minus_labels(const VectorXd& y) {
    return (y.array() > 0.5).select(VectorXd::Ones(y.size()), -VectorXd::Ones(y.size()));
}

LogisticFit logistic_risk_refined(
    const VectorXd& Y, const MatrixXd& Xtilde, double lambda, bool with_pgd,
    const std::function<VectorXd(const VectorXd&, const VectorXd&)>& refine,
    const VectorXd* w, RidgeStart start) {
    LogisticFit fit;
    fit.alpha = start == RidgeStart::Iterated
                    ? logistic_ridge_init_y01(Y, Xtilde, lambda, w)
                    : logistic_ridge_newton_y01(Y, Xtilde, lambda, nullptr, w,
                                                start == RidgeStart::NewtonIntercept);
    if (with_pgd) fit.alpha = refine(plus_minus_labels(Y), fit.alpha);
    const VectorXd eta = Xtilde * fit.alpha;
    const double b = calibrate_logistic_intercept(Y, eta, w);
    if (static_cast<int>(eta.size()) != static_cast<int>(Y.size()))
        throw std::runtime_error("logistic_risk_y01: length mismatch");
    fit.risk = mean_log_loss(Y, eta, b, w);
    return fit;
}

}  // namespace orvel
