// The PC-GHAL iteration shared by the squared-error and the logistic optimizer.
//
// Two things vary between uses and enter as template parameters, so that the
// inner loop is compiled for each without virtual dispatch:
//   Loss     - the empirical risk and the weights of its gradient
//              (SquaredLoss, LogisticLoss below);
//   Loadings - the p x k map from component coefficients to basis coefficients.
//              The loop only touches it through rows(), cols(), times()
//              (out = ENn * v), times_transposed() (out = ENn^T * v),
//              times_pair() (two products in one pass) and sign_subgradient()
//              (s = sign(beta), h = ENn^T * s). The generic versions of the last
//              two below use only the first four, so a structured operator that
//              never forms the dense matrix plugs in by providing those.
//
// The dense path reads ENn about once per iteration: ENn * u and ENn * alpha
// come from one pass, and h = ENn^T s is carried from the previous iteration
// and corrected by the rows whose sign changed (with |step_factor| < 1 only
// entries of beta at most 1e-12 can change sign), with a full product every
// kFullSubgradientEvery iterations and whenever many signs change, so that
// rounding cannot build up. The signs of the next iteration come from
// ENn * alpha + eta * ENn * u, which equals ENn * alpha_new up to the rounding
// of one step; beta itself is recomputed every iteration, so nothing drifts,
// and the step quotient uses the recomputed beta.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/records.hpp"

namespace orvel {

using Eigen::Index;

// ---- the dense loading matrix ------------------------------------------------

struct DenseLoadings {
    const MatrixXd* V;
};

inline Index rows(const DenseLoadings& L) { return L.V->rows(); }
inline Index cols(const DenseLoadings& L) { return L.V->cols(); }
inline void times(const DenseLoadings& L, const VectorXd& v, VectorXd& out) {
    out.noalias() = (*L.V) * v;
}
inline void times_transposed(const DenseLoadings& L, const VectorXd& v, VectorXd& out) {
    out.noalias() = L.V->transpose() * v;
}

// d = V * u and b = V * a in one pass over V; `backward` (alternated between
// calls) only changes the order in which V is read.
void times_pair(const DenseLoadings& L, const VectorXd& u, const VectorXd& a, VectorXd& d,
                VectorXd& b, bool backward);

inline double sign_of(double b) { return b > 0.0 ? 1.0 : (b < 0.0 ? -1.0 : 0.0); }

// s = sign(beta) and h = V^T s. With `full` false, s and h on entry are the
// previous signs and their product, and only rows whose sign changed are
// added, unless so many changed that one product is cheaper.
void sign_subgradient(const DenseLoadings& L, const VectorXd& beta, VectorXd& s, VectorXd& h,
                      bool full);

// Generic fallbacks: separate products.
template <class Loadings>
void times_pair(const Loadings& L, const VectorXd& u, const VectorXd& a, VectorXd& d,
                VectorXd& b, bool) {
    times(L, u, d);
    times(L, a, b);
}

template <class Loadings>
void sign_subgradient(const Loadings& L, const VectorXd& beta, VectorXd& s, VectorXd& h, bool) {
    for (Index i = 0; i < beta.size(); ++i) s[i] = sign_of(beta[i]);
    times_transposed(L, s, h);
}

constexpr std::int64_t kFullSubgradientEvery = 32;

// ---- the two risks -------------------------------------------------------------

// Mean squared error (1/n) sum (Y_i - z_i)^2 of the fitted values z.
struct SquaredLoss {
    const VectorXd* Y;
};

// Mean logistic loss (1/n) sum log(1 + exp(-y_i z_i)) of the log-odds z; y in {+1, -1}.
struct LogisticLoss {
    const VectorXd* Y;
};

double risk_of_fit(const SquaredLoss& loss, const VectorXd& z);
double risk_of_fit(const LogisticLoss& loss, const VectorXd& z);

// Weights w such that the scaled gradient is g_j = gradient_scale * alpha_j * (Xtilde^T w)_j / n.
void gradient_weights(const SquaredLoss& loss, const VectorXd& z, VectorXd& w);
void gradient_weights(const LogisticLoss& loss, const VectorXd& z, VectorXd& w);
inline double gradient_scale(const SquaredLoss&) { return 2.0; }
inline double gradient_scale(const LogisticLoss&) { return 1.0; }

// Progress text that differs between the two optimizers.
inline void print_mode(const SquaredLoss&) {}
inline void print_mode(const LogisticLoss&) { std::cout << "Classification mode (logistic loss)\n"; }
inline void print_iteration(const SquaredLoss&, int t, double eta, double r_new, double r_prev,
                            double gn) {
    std::cout << "Iter " << t << " | step=" << eta << "  Risk=" << r_new
              << "  dRisk=" << (r_prev - r_new) << "  ||g_tan||=" << gn << std::endl;
}
inline void print_iteration(const LogisticLoss&, int t, double eta, double r_new, double,
                            double gn) {
    std::cout << "Iter " << t << " | step=" << eta << "  Risk=" << r_new << "  ||g_tan||=" << gn
              << std::endl;
}

// ---- the iteration -----------------------------------------------------------

enum class StopRule { Grad, Risk, Never };

StopRule stop_rule_of(const std::string& crit);

// Argument checks beyond the fixed ones: everything the loop indexes must agree
// with n and k, and max_iter must leave a row for alpha0.
void check_optimizer_sizes(const VectorXd& Y, Index n, Index k, Index loadings_cols,
                           int max_iter);

// Index of the oldest strict minimum of gn over the last `count` iterations
// ending at `last`, stored in the ring by iteration number.
inline std::int64_t best_window_iteration(const std::array<double, 100>& gn_ring,
                                          std::int64_t last, std::int64_t count) {
    std::int64_t best = last - count + 1;
    double best_gn = gn_ring[best % 100];
    for (std::int64_t t = best + 1; t <= last; ++t) {
        if (gn_ring[t % 100] < best_gn) {
            best_gn = gn_ring[t % 100];
            best = t;
        }
    }
    return best;
}

// The largest |d_i / beta_i| over the entries with |beta_i| > 1e-12, a NaN
// quotient skipped (0 if none is left). The quotients go to `ratio` (skipped
// ones as 0, which cannot raise the maximum) in a loop that vectorises, and
// their maximum is taken there: no NaN is left, so it is exact whatever the
// order.
inline double largest_step_ratio(const VectorXd& d, const VectorXd& beta, VectorXd& ratio) {
    const Index p = beta.size();
    if (p == 0) return 0.0;
    for (Index i = 0; i < p; ++i) {
        const bool counted = std::abs(beta[i]) > 1e-12;
        const double r = std::abs(d[i] / (counted ? beta[i] : 1.0));
        ratio[i] = counted && !std::isnan(r) ? r : 0.0;
    }
    return ratio.maxCoeff();
}

// Runs the optimizer from alpha0 (sizes already checked). The trajectory grows
// with the iterations; the window of the last 100 iterates is the tail of the
// trajectory, so only their tangent-gradient norms are kept beside it.
template <class Loss, class Loadings>
OptimizerOutput run_pcghal(const Loss& loss, const MatrixXd& Xtilde, const Loadings& ENn,
                           const VectorXd& alpha0, int max_iter, double tol, double step_factor,
                           bool verbose, StopRule rule) {
    const Index n = Xtilde.rows();
    const Index k = Xtilde.cols();
    const Index p = rows(ENn);
    const double nd = static_cast<double>(static_cast<int>(n));
    const double scale = gradient_scale(loss);

    VectorXd alpha = alpha0;
    VectorXd alpha_new(k), g(k), Q(k), h(k), u(k), grad_sum(k);
    VectorXd z(n), z_new(n), w(n);
    VectorXd beta(p), s(p), d(p), ratio(p);

    // Row-major trajectory storage; (max_iter + 1) rows only if the run gets there.
    const std::int64_t total_rows = static_cast<std::int64_t>(max_iter) + 1;
    std::vector<double> traj;
    traj.reserve(static_cast<std::size_t>(std::min<std::int64_t>(total_rows, 256)) *
                 static_cast<std::size_t>(k));
    traj.insert(traj.end(), alpha.data(), alpha.data() + k);

    z.noalias() = Xtilde * alpha;
    const double r0 = risk_of_fit(loss, z);
    if (!std::isfinite(r0)) throw std::runtime_error("Non-finite initial risk");

    times(ENn, alpha, beta);
    if (verbose) {
        print_mode(loss);
        std::cout << "Init | Risk = " << r0 << "  L1(beta) = " << beta.template lpNorm<1>()
                  << std::endl;
    }

    OptimizerOutput out;
    if (max_iter == 0) {
        out.alpha = alpha;
        out.alphaiters = alpha.transpose();
        out.beta = beta;
        out.risk = r0;
        out.iter = 0;
        return out;
    }

    std::array<double, 100> gn_ring{};
    double r_prev = r0;
    std::int64_t iter = max_iter;
    for (std::int64_t t = 1; t <= max_iter; ++t) {
        // 1. Scaled gradient at alpha; z holds Xtilde * alpha from the last risk.
        gradient_weights(loss, z, w);
        grad_sum.noalias() = Xtilde.transpose() * w;
        for (Index j = 0; j < k; ++j) {
            g[j] = scale * alpha[j] * grad_sum[j] / nd;
            if (!std::isfinite(g[j])) throw std::runtime_error("Non-finite gradient");
        }

        // 2-3. Signs of beta and the L1 subgradient, scaled by alpha.
        sign_subgradient(ENn, beta, s, h, (t - 1) % kFullSubgradientEvery == 0);
        double q = 0.0, qg = 0.0;
        for (Index j = 0; j < k; ++j) {
            Q[j] = h[j] * alpha[j];
            q += Q[j] * Q[j];
            qg += Q[j] * g[j];
        }

        // 4-5. Tangent gradient (stored in g) and its norm.
        if (q > 1e-12) {
            const double c = qg / q;
            for (Index j = 0; j < k; ++j) g[j] -= c * Q[j];
        }
        double gg = 0.0;
        for (Index j = 0; j < k; ++j) gg += g[j] * g[j];
        const double gn = std::sqrt(gg);

        // 6-8. Direction of beta and the step that moves its fastest entry by step_factor.
        for (Index j = 0; j < k; ++j) u[j] = alpha[j] * g[j];
        times_pair(ENn, u, alpha, d, beta, t % 2 == 0);
        const double m = largest_step_ratio(d, beta, ratio);
        double eta = 0.0;
        if (m > 1e-12) {
            const double H = step_factor / m;
            if (std::isfinite(H) && std::abs(H) <= 1e6) eta = H;
        }

        // 9-10. Multiplicative update; the step stands whatever the new risk.
        for (Index j = 0; j < k; ++j) alpha_new[j] = (1.0 + eta * g[j]) * alpha[j];
        if (eta != 0.0) beta += eta * d;  // beta at alpha_new, for the next signs
        z_new.noalias() = Xtilde * alpha_new;
        const double r_new = risk_of_fit(loss, z_new);

        if (verbose) print_iteration(loss, static_cast<int>(t), eta, r_new, r_prev, gn);

        // 12-13. Window norm and trajectory row.
        gn_ring[t % 100] = gn;
        traj.insert(traj.end(), alpha_new.data(), alpha_new.data() + k);

        // 14-15. Stopping test.
        bool stop = false;
        if (rule != StopRule::Never) {
            stop = !std::isfinite(r_new) ||
                   (rule == StopRule::Grad ? tol > gn : tol > r_prev - r_new);
        }
        alpha.swap(alpha_new);
        z.swap(z_new);
        r_prev = r_new;
        if (stop) {
            iter = t;
            break;
        }
    }

    // Best iterate: oldest strict minimum of gn among the last (at most) 100.
    const std::int64_t count = std::min<std::int64_t>(iter, 100);
    const std::int64_t best = best_window_iteration(gn_ring, iter, count);
    alpha = Eigen::Map<const VectorXd>(traj.data() + best * k, k);
    if (verbose) {
        std::cout << "\n[Best solution] Selected from last " << static_cast<std::size_t>(count)
                  << " iterations: ||g_tan||=" << gn_ring[best % 100] << std::endl;
    }

    z.noalias() = Xtilde * alpha;
    out.risk = risk_of_fit(loss, z);
    times(ENn, alpha, beta);
    out.beta = beta;
    out.alpha = alpha;
    out.alphaiters = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
                                                    Eigen::RowMajor>>(traj.data(), iter + 1, k);
    out.iter = static_cast<int>(iter);
    return out;
}

// The regression optimizer with ENn reached only through the plain products
// (three passes over ENn per iteration, no progress text): the baseline of the
// benchmark, and a check that a loadings type offering just the four
// primitives runs the same iteration.
OptimizerOutput pcghal_two_product_baseline(const VectorXd& Y, const MatrixXd& Xtilde,
                                            const MatrixXd& ENn, const VectorXd& alpha0,
                                            int max_iter, double tol, double step_factor,
                                            const std::string& crit);

}  // namespace orvel
