// The PC-GHAL optimizer: the iteration shared by the squared-error and the
// logistic risk, for one run or for many independent runs advanced in lockstep.
//
// The problem. Given the design Xtilde (n x k), the loadings ENn (h x k) and
// a start alpha0, lower the empirical risk R(alpha) of the fitted values
// z = Xtilde alpha while the L1 norm of the basis coefficients stays at its start:
//
//     minimise R(alpha)  subject to  ||ENn alpha||_1 = ||ENn alpha0||_1,
//
// R(alpha) = (1/n) sum (Y_i - z_i)^2, or (1/n) sum log(1 + exp(-y_i z_i)) with
// y_i = +1 / -1, or the Poisson half deviance (1/n) sum (y_i log(y_i / mu_i)
// - y_i + mu_i) of the means mu_i = exp(z_i). One iteration from alpha, with
// beta = ENn alpha:
//
//   g     = c alpha .* (Xtilde^T w) / n    the negative gradient, scaled by alpha
//                                          (w = Y - z, c = 2; or the logistic
//                                          weights, or y - mu, c = 1; times the
//                                          case weights of a weighted loss)
//   Q     = alpha .* (ENn^T sign(beta))    the L1 norm's gradient, scaled alike
//   g_tan = g - (Q.g / Q.Q) Q              the part that leaves the L1 norm fixed
//                                          to first order (g itself when Q.Q <=
//                                          kTangentFloor)
//   u = alpha .* g_tan,  d = ENn u         the direction of beta
//   m     = max |d_i / beta_i| over |beta_i| > kTinyBeta
//   eta   = step_factor / m                the step that moves beta's fastest
//                                          entry by step_factor of its size (0
//                                          when m <= kStepRatioFloor or eta is
//                                          not finite or above kMaxStep)
//   alpha <- (1 + eta g_tan) .* alpha      the multiplicative update
//
// The step stands whatever the new risk, but every quantity of the step must
// be finite (g, the projection, g_tan and its norm, eta, the new alpha):
// anything else fails the run with "Non-finite gradient" rather than carry
// NaN into alpha. A run stops after max_iter
// iterations, or, by its stopping rule, when ||g_tan|| < tol (Grad) or the
// risk fell by less than tol (Risk) or by less than tol times the risk at
// the start (RelativeRisk, for tol > 0; a start of zero risk stops), and when the new risk is not finite
// (either rule). Of the last min(iterations, kWindow) iterates it returns the
// one whose step had the smallest ||g_tan|| (the oldest of equal ones).
//
// Two things vary between uses and enter as template parameters, so that the
// inner loop is compiled for each without virtual dispatch:
//   Loss  - the empirical risk and the weights of its gradient
//           (SquaredLoss, LogisticLoss, PoissonLoss below), one per run;
//   Model - Xtilde and ENn as the runs share them. The model has a number of
//           slots; runs wait in a queue and take a slot as one frees, so the
//           slots stay busy. Each slot keeps its own iteration count, so a
//           run's steps do not depend on its neighbours. The loop reaches the
//           model only through these block operations on the occupied slots
//           0 .. R - 1 (slot r of every k x slots block is one run):
//     model_slots(M)                       number of slots
//     model_load(M, r, loss, alpha0)       put a run in slot r; its risk at alpha0
//     model_l1(M, r)                       L1(ENn alpha) of slot r's start (verbose)
//     model_gradients(M, R, A, full, G, Hs) G = Xtilde^T w (the loss's weights at
//                                          alpha); Hs = ENn^T sign(beta) (a slot
//                                          whose full flag is off may correct or
//                                          keep its Hs rather than recompute it)
//     model_step_ratios(M, R, Uv, A, m, t) m as above, with d = ENn u, beta = ENn alpha
//     model_advance(M, R, Anew, eta, r)    move to alpha + eta u; risks of the
//                                          new iterates
//     model_fitted(M, r, alpha, z)         Xtilde alpha on slot r's rows
//     model_loadings(M, alpha, beta)       ENn alpha (may stay empty if unused)
//     model_swap_remove(M, r, last)        the run in slot `last` moves to slot r
//   dense_model.hpp holds the model of given matrices (pcghal_call); the
//   components layer plugs in an operator model that never forms ENn.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/records.hpp"

namespace orvel {

// ---- settings ------------------------------------------------------------------

// How a run stops besides max_iter. The string option names Grad ("grad") or
// Risk ("risk"); any other word means Never: the run takes all its iterations.
// RelativeRisk (the estimators' rule, not the drivers'): the risk fell by
// less than tol times the run's risk at its start.
enum class StopRule { Grad, Risk, Never, RelativeRisk };

StopRule stop_rule_of(const std::string& crit);

// The optimizer's defaults, the one place they are written.
struct OptimizerDefaults {
    int max_iter = 5000;
    double tol = 0.001;
    double step_factor = 0.8;
};
inline constexpr OptimizerDefaults kOptimizerDefaults{};

// Iterates kept for the best-iterate selection.
constexpr int kWindow = 100;

// Q.Q at most this leaves g untouched: there is no L1 direction to remove.
constexpr double kTangentFloor = 1e-12;
// A largest step ratio m at most this gives no step: beta does not move.
constexpr double kStepRatioFloor = 1e-12;
// Steps above this are refused (eta = 0): only a vanishing m could ask for one.
constexpr double kMaxStep = 1e6;

struct OptimizerSettings {
    int max_iter = kOptimizerDefaults.max_iter;
    double tol = kOptimizerDefaults.tol;
    double step_factor = kOptimizerDefaults.step_factor;
    bool verbose = false;  // progress text; runs one at a time
    StopRule rule = StopRule::Grad;
    bool keep_trajectory = true;  // every iterate (alphaiters), or only the window
    bool keep_beta = true;        // ENn alpha of the result
    // Called every kPollEvery iterations; may throw to abandon the runs.
    std::function<void()> poll;
    // When set, counts iterations as the runs take them, for a progress
    // display on another thread; a run that stops early adds the iterations
    // it did not need, so that each run counts max_iter in all.
    std::atomic<std::int64_t>* iterations_done = nullptr;
    void check(std::size_t slots) const;  // slots: runs advanced at once
};

// The settings of the entry points' arguments (keep_trajectory and keep_beta on).
inline OptimizerSettings optimizer_settings(int max_iter, double tol, double step_factor,
                                            bool verbose, StopRule rule) {
    OptimizerSettings s;
    s.max_iter = max_iter;
    s.tol = tol;
    s.step_factor = step_factor;
    s.verbose = verbose;
    s.rule = rule;
    return s;
}

// Iterations between two calls of the settings' poll.
constexpr std::int64_t kPollEvery = 16;

// A run recomputes ENn^T sign(beta) (and whatever else a model carries from
// step to step) in full every this many iterations, so that rounding cannot
// build up; waiting runs start only on such sweeps.
constexpr std::int64_t kFullSubgradientEvery = 32;

// ---- the two risks -------------------------------------------------------------

// Mean squared error (1/n) sum w_i (Y_i - z_i)^2 of the fitted values z. `rows`
// names the rows of the model's design that Y belongs to (all when null; the
// dense model takes its design as given). `weights` (one per row of Y, scaled
// to sum to their count) are case weights; null means every w_i = 1, and
// takes the unweighted code path.
struct SquaredLoss {
    const VectorXd* Y;
    const std::vector<int>* rows = nullptr;
    const VectorXd* weights = nullptr;
};

// Mean logistic loss (1/n) sum w_i log(1 + exp(-y_i z_i)) of the log-odds z;
// y in {+1, -1}; rows and weights as for the squared loss.
struct LogisticLoss {
    const VectorXd* Y;
    const std::vector<int>* rows = nullptr;
    const VectorXd* weights = nullptr;
    // A fixed part of each row's margin beside the components' (a linear
    // part in the covariates), one entry per row of Y; null: none.
    const VectorXd* offset = nullptr;
};

// Mean Poisson half deviance (1/n) sum w_i (y_i log(y_i / mu_i) - y_i + mu_i)
// of the means mu = exp(z) (y log y read as 0 at y = 0); y >= 0; rows and
// weights as for the squared loss. A fixed intercept b enters as the outcome
// y / exp(b) under the weights w exp(b): the same risk, as a function of the
// linear predictor without b.
struct PoissonLoss {
    const VectorXd* Y;
    const std::vector<int>* rows = nullptr;
    const VectorXd* weights = nullptr;
};

double risk_of_fit(const SquaredLoss& loss, const VectorXd& z);
double risk_of_fit(const LogisticLoss& loss, const VectorXd& z);
double risk_of_fit(const PoissonLoss& loss, const VectorXd& z);

// Weights w such that the scaled gradient is g_j = gradient_scale * alpha_j * (Xtilde^T w)_j / n.
void gradient_weights(const SquaredLoss& loss, const VectorXd& z, VectorXd& w);
void gradient_weights(const LogisticLoss& loss, const VectorXd& z, VectorXd& w);
void gradient_weights(const PoissonLoss& loss, const VectorXd& z, VectorXd& w);
inline double gradient_scale(const SquaredLoss&) { return 2.0; }
inline double gradient_scale(const LogisticLoss&) { return 1.0; }
inline double gradient_scale(const PoissonLoss&) { return 1.0; }
template <class Loss>
Index loss_rows(const Loss& loss) {
    return loss.Y->size();
}

// Progress text that differs between the two optimizers.
inline void print_mode(const SquaredLoss&) {}
inline void print_mode(const LogisticLoss&) { std::cout << "Classification mode (logistic loss)\n"; }
inline void print_mode(const PoissonLoss&) { std::cout << "Poisson mode (log link)\n"; }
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
inline void print_iteration(const PoissonLoss&, int t, double eta, double r_new, double r_prev,
                            double gn) {
    print_iteration(SquaredLoss{nullptr}, t, eta, r_new, r_prev, gn);
}

inline double sign_of(double b) { return b > 0.0 ? 1.0 : (b < 0.0 ? -1.0 : 0.0); }

// One entry's share of the largest step ratio: |d_i / beta_i| where |beta_i| >
// kTinyBeta, else 0, and 0 for a NaN quotient (0 cannot raise a maximum of
// non-negative values, so the maximum is exact in any order). Both models
// take their ratios from here.
inline double step_ratio(double beta_i, double d_i) {
    const bool counted = std::abs(beta_i) > kTinyBeta;
    const double r = std::abs(d_i / (counted ? beta_i : 1.0));
    return counted && !std::isnan(r) ? r : 0.0;
}

// Argument checks beyond the fixed ones: everything the loop indexes must agree
// with n and k, and max_iter must leave a row for alpha0.
void check_optimizer_sizes(const VectorXd& Y, Index n, Index k, Index loadings_cols,
                           int max_iter);

// ---- the steps of one iteration ---------------------------------------------------
// For one run (column r of the k x slots blocks), in the order the loop takes them.

// Fails the run where a quantity of its step is not finite.
inline void require_finite_step(bool finite) {
    if (!finite) throw NonFiniteGradient("Non-finite gradient");
}

// g (into gj) and Q from the model's G = Xtilde^T w and Hs = ENn^T sign(beta);
// returns Q.Q and Q.g. A non-finite g fails the run.
inline void scaled_gradient(double scale, double nd, const MatrixXd& A, const MatrixXd& G,
                            const MatrixXd& Hs, int r, VectorXd& gj, VectorXd& Q, double& qq,
                            double& qg) {
    const Index k = A.rows();
    qq = 0.0;
    qg = 0.0;
    for (Index j = 0; j < k; ++j) {
        gj[j] = scale * A(j, r) * G(j, r) / nd;
        require_finite_step(std::isfinite(gj[j]));
        Q[j] = Hs(j, r) * A(j, r);
        qq += Q[j] * Q[j];
        qg += Q[j] * gj[j];
    }
}

// g_tan in place of g, its norm returned, and the direction u = alpha .* g_tan.
inline double tangent_gradient(double qq, double qg, const VectorXd& Q, VectorXd& gj,
                               const MatrixXd& A, int r, MatrixXd& G, MatrixXd& Uv) {
    const Index k = A.rows();
    if (qq > kTangentFloor) {
        const double c = qg / qq;
        require_finite_step(std::isfinite(c));
        for (Index j = 0; j < k; ++j) gj[j] -= c * Q[j];
    }
    double gg = 0.0;
    for (Index j = 0; j < k; ++j) gg += gj[j] * gj[j];
    for (Index j = 0; j < k; ++j) {
        G(j, r) = gj[j];
        Uv(j, r) = A(j, r) * gj[j];
    }
    const double gn = std::sqrt(gg);
    // A non-finite entry of g_tan makes gg NaN or infinite, and so does an
    // overflowing sum of finite ones: one test covers both.
    require_finite_step(std::isfinite(gn));
    return gn;
}

// The step for the largest ratio m.
inline double step_size(double m, double step_factor) {
    if (m > kStepRatioFloor) {
        const double eta = step_factor / m;
        if (std::isfinite(eta) && std::abs(eta) <= kMaxStep) return eta;
    }
    return 0.0;
}

// alpha_new = (1 + eta g_tan) .* alpha.
inline void multiplicative_update(const MatrixXd& A, const MatrixXd& G, double eta, int r,
                                  MatrixXd& Anew) {
    require_finite_step(std::isfinite(eta));
    bool finite = true;
    for (Index j = 0; j < A.rows(); ++j) {
        Anew(j, r) = (1.0 + eta * G(j, r)) * A(j, r);
        finite = finite && std::isfinite(Anew(j, r));
    }
    require_finite_step(finite);
}

// Whether a run that has just taken iteration `it` stops, by its rule.
inline bool run_stops(const OptimizerSettings& s, std::int64_t it, double gn, double r_prev,
                      double r_new, double r_start) {
    bool stop = it == s.max_iter;
    if (s.rule != StopRule::Never) {
        const double bound = s.rule == StopRule::Grad           ? gn
                             : s.rule == StopRule::RelativeRisk
                                 ? (r_start > 0.0 ? (r_prev - r_new) / r_start : 0.0)
                                 : r_prev - r_new;
        // tol 0 asks the relative rule for every iteration, even those whose
        // step raised the risk.
        const bool by_rule = s.rule == StopRule::RelativeRisk ? s.tol > 0.0 && s.tol > bound
                                                              : s.tol > bound;
        stop = stop || !std::isfinite(r_new) || by_rule;
    }
    return stop;
}

// ---- the window and the result --------------------------------------------------

// Index of the oldest strict minimum of gn over the last `count` iterations
// ending at `last`, stored in the ring by iteration number.
inline std::int64_t best_window_iteration(const std::array<double, kWindow>& gn_ring,
                                          std::int64_t last, std::int64_t count) {
    std::int64_t best = last - count + 1;
    double best_gn = gn_ring[best % kWindow];
    for (std::int64_t t = best + 1; t <= last; ++t) {
        if (gn_ring[t % kWindow] < best_gn) {
            best_gn = gn_ring[t % kWindow];
            best = t;
        }
    }
    return best;
}

// Per-run state that is not a column of a shared block.
struct RunRecord {
    std::vector<double> traj;  // row-major iterates: all of them, or a ring of the window
    std::array<double, kWindow> gn_ring{};  // ||g_tan|| of the step to each iterate
    double r_prev = 0.0;
    double r_start = 0.0;  // the risk at the start, for the relative rule
    std::int64_t iter = 0;
};

inline void record_iterate(RunRecord& rec, std::int64_t t, const double* alpha, Index k,
                           bool keep_all) {
    if (keep_all) {
        // Growing copies the trajectory into a buffer twice as large: ask first.
        if (rec.traj.size() + static_cast<std::size_t>(k) > rec.traj.capacity())
            require_memory(bytes_of(3 * static_cast<std::uint64_t>(rec.traj.capacity()) + k, 8),
                           "the trajectory of iterates (alphaiters)");
        rec.traj.insert(rec.traj.end(), alpha, alpha + k);
    } else {
        std::copy(alpha, alpha + k, rec.traj.data() + (t % kWindow) * k);
    }
}

inline const double* iterate_row(const RunRecord& rec, std::int64_t t, Index k, bool keep_all) {
    return rec.traj.data() + (keep_all ? t : t % kWindow) * k;
}

// The selected iterate and the result record of one finished run.
template <class Loss, class Model>
OptimizerOutput finish_run(const Loss& loss, Model& M, int slot, const RunRecord& rec,
                           Index k, const OptimizerSettings& s) {
    OptimizerOutput out;
    const std::int64_t iter = rec.iter;
    VectorXd z(loss_rows(loss));
    if (iter == 0) {
        out.alpha = Eigen::Map<const VectorXd>(iterate_row(rec, 0, k, s.keep_trajectory), k);
    } else {
        const std::int64_t count = std::min<std::int64_t>(iter, kWindow);
        const std::int64_t best = best_window_iteration(rec.gn_ring, iter, count);
        out.alpha = Eigen::Map<const VectorXd>(iterate_row(rec, best, k, s.keep_trajectory), k);
        if (s.verbose) {
            std::cout << "\n[Best solution] Selected from last " << static_cast<std::size_t>(count)
                      << " iterations: ||g_tan||=" << rec.gn_ring[best % kWindow] << std::endl;
        }
    }
    model_fitted(M, slot, out.alpha, z);
    out.risk = risk_of_fit(loss, z);
    if (s.keep_beta) model_loadings(M, out.alpha, out.beta);
    if (s.keep_trajectory) {
        out.alphaiters = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
                                                        Eigen::RowMajor>>(rec.traj.data(),
                                                                          iter + 1, k);
    }
    out.iter = static_cast<int>(iter);
    return out;
}

// ---- the loop ---------------------------------------------------------------------

// What the loop keeps: the runs in the slots and their k x slots blocks (slot
// r holds run ids[r], which has taken t[r] iterations), the runs' records and
// results, and the queue of waiting runs (from `next` on).
struct RunQueue {
    int runs = 0, slots = 0;
    int R = 0;     // occupied slots
    int next = 0;  // first waiting run
    Index k = 0;
    std::vector<int> ids;
    std::vector<std::int64_t> t;
    std::vector<char> full;  // per slot: a full-subgradient iteration
    MatrixXd A, Anew, G, Hs, Uv;
    VectorXd m, eta, r_new, gj, Q;
    std::vector<RunRecord> rec;
    std::vector<OptimizerOutput> results;
};

inline RunQueue run_queue(int runs, int slots, Index k) {
    RunQueue q;
    q.runs = runs;
    q.slots = slots;
    q.k = k;
    q.ids.assign(static_cast<std::size_t>(slots), -1);
    q.t.assign(static_cast<std::size_t>(slots), 0);
    q.full.assign(static_cast<std::size_t>(slots), 0);
    q.A.resize(k, slots);
    q.Anew.resize(k, slots);
    q.G.resize(k, slots);
    q.Hs = MatrixXd::Zero(k, slots);
    q.Uv.resize(k, slots);
    q.m.resize(slots);
    q.eta.resize(slots);
    q.r_new.resize(slots);
    q.gj.resize(k);
    q.Q.resize(k);
    q.rec.resize(static_cast<std::size_t>(runs));
    q.results.resize(static_cast<std::size_t>(runs));
    return q;
}

// Adds to the settings' iteration count, if any (relaxed: only a display reads it).
inline void count_iterations(const OptimizerSettings& s, std::int64_t iterations) {
    if (s.iterations_done) s.iterations_done->fetch_add(iterations, std::memory_order_relaxed);
}

// The run in `slot` has ended: its result is taken and its record freed.
template <class Loss, class Model>
void finish_slot(RunQueue& q, const std::vector<Loss>& losses, Model& M, int slot,
                 const OptimizerSettings& s) {
    const int id = q.ids[slot];
    q.rec[id].iter = q.t[slot];
    q.results[id] = finish_run(losses[id], M, slot, q.rec[id], q.k, s);
    q.rec[id] = RunRecord{};
    count_iterations(s, s.max_iter - q.t[slot]);
}

// Starts the next waiting run in `slot`; false when it ended at once
// (max_iter 0), leaving the slot free.
template <class Loss, class Model>
bool load_slot(RunQueue& q, const std::vector<Loss>& losses, Model& M,
               const std::vector<VectorXd>& alpha0, int slot, const OptimizerSettings& s) {
    const int id = q.next++;
    const Index k = q.k;
    q.ids[slot] = id;
    q.t[slot] = 0;
    q.A.col(slot) = alpha0[id];
    q.Hs.col(slot).setZero();
    RunRecord& rr = q.rec[id];
    if (s.keep_trajectory) {
        rr.traj.reserve(static_cast<std::size_t>(
                            std::min<std::int64_t>(std::int64_t(s.max_iter) + 1, 256)) *
                        static_cast<std::size_t>(k));
    } else {
        rr.traj.resize(static_cast<std::size_t>(kWindow * k));
    }
    record_iterate(rr, 0, alpha0[id].data(), k, s.keep_trajectory);
    rr.r_prev = model_load(M, slot, losses[id], alpha0[id]);
    rr.r_start = rr.r_prev;
    if (!std::isfinite(rr.r_prev)) throw NonFiniteStart("Non-finite initial risk");
    if (s.verbose) {
        print_mode(losses[id]);
        std::cout << "Init | Risk = " << rr.r_prev << "  L1(beta) = " << model_l1(M, slot)
                  << std::endl;
    }
    if (s.max_iter > 0) return true;
    finish_slot(q, losses, M, slot, s);
    return false;
}

// Closes up a freed slot: the run in the last slot moves in.
template <class Model>
void close_up(RunQueue& q, Model& M, int slot) {
    const int last = q.R - 1;
    if (slot != last) {
        q.A.col(slot) = q.A.col(last);
        q.Hs.col(slot) = q.Hs.col(last);
        q.ids[slot] = q.ids[last];
        q.t[slot] = q.t[last];
    }
    model_swap_remove(M, slot, last);
    --q.R;
}

// g_tan of every occupied slot (into G), its direction u (into Uv), and its
// norm in the run's window.
template <class Loss>
void tangent_gradients(RunQueue& q, const std::vector<Loss>& losses) {
    for (int r = 0; r < q.R; ++r) {
        const Loss& loss = losses[q.ids[r]];
        const double nd = static_cast<double>(static_cast<int>(loss_rows(loss)));
        double qq = 0.0, qg = 0.0;
        scaled_gradient(gradient_scale(loss), nd, q.A, q.G, q.Hs, r, q.gj, q.Q, qq, qg);
        const double gn = tangent_gradient(qq, qg, q.Q, q.gj, q.A, r, q.G, q.Uv);
        q.rec[q.ids[r]].gn_ring[(q.t[r] + 1) % kWindow] = gn;
    }
}

// The step of every occupied slot from its largest ratio, and the new iterates.
inline void take_steps(RunQueue& q, const OptimizerSettings& s) {
    for (int r = 0; r < q.R; ++r) {
        q.eta[r] = step_size(q.m[r], s.step_factor);
        multiplicative_update(q.A, q.G, q.eta[r], r, q.Anew);
    }
}

// Progress, window and stopping of every occupied slot after its step;
// finished runs free their slots (from the last, so that the runs still to be
// treated keep theirs).
template <class Loss, class Model>
void end_iteration(RunQueue& q, const std::vector<Loss>& losses, Model& M,
                   const OptimizerSettings& s) {
    for (int r = q.R - 1; r >= 0; --r) {
        RunRecord& rr = q.rec[q.ids[r]];
        const std::int64_t it = ++q.t[r];
        const double gn = rr.gn_ring[it % kWindow];
        if (s.verbose)
            print_iteration(losses[q.ids[r]], static_cast<int>(it), q.eta[r], q.r_new[r],
                            rr.r_prev, gn);
        record_iterate(rr, it, q.Anew.col(r).data(), q.k, s.keep_trajectory);
        const bool stop = run_stops(s, it, gn, rr.r_prev, q.r_new[r], rr.r_start);
        q.A.col(r) = q.Anew.col(r);
        rr.r_prev = q.r_new[r];
        if (stop) {
            finish_slot(q, losses, M, r, s);
            close_up(q, M, r);
        }
    }
}

// Runs the optimizer from each alpha0 (sizes already checked: every alpha0 of
// length k, every loss's rows matching the model's rows for that run). Runs
// share every product with the model; each keeps its own steps, window,
// schedule and stopping, so a run's iterates do not depend on the others.
template <class Loss, class Model>
std::vector<OptimizerOutput> run_pcghal(const std::vector<Loss>& losses, Model& M,
                                        const std::vector<VectorXd>& alpha0, Index k,
                                        const OptimizerSettings& s) {
    const int runs = static_cast<int>(losses.size());
    // Progress text comes one run at a time: a model of one slot.
    s.check(static_cast<std::size_t>(model_slots(M)));
    if (runs == 0) return std::vector<OptimizerOutput>{};
    RunQueue q = run_queue(runs, model_slots(M), k);

    // Waiting runs start only every kFullSubgradientEvery sweeps, so that all
    // runs keep their full-subgradient iterations on the same sweeps (the
    // model recomputes beta for all of them in one pass).
    for (std::int64_t sweep = 0; q.R > 0 || q.next < runs; ++sweep) {
        if (sweep % kFullSubgradientEvery == 0)
            while (q.R < q.slots && q.next < runs)
                if (load_slot(q, losses, M, alpha0, q.R, s)) ++q.R;
        if (q.R == 0) {
            sweep += kFullSubgradientEvery - 1 - sweep % kFullSubgradientEvery;
            continue;
        }
        if (s.poll && (sweep + 1) % kPollEvery == 0) s.poll();
        for (int r = 0; r < q.R; ++r) q.full[r] = q.t[r] % kFullSubgradientEvery == 0;
        model_gradients(M, q.R, q.A, q.full, q.G, q.Hs);
        tangent_gradients(q, losses);
        model_step_ratios(M, q.R, q.Uv, q.A, q.m, q.t[0] + 1);
        take_steps(q, s);
        model_advance(M, q.R, q.Anew, q.eta, q.r_new);
        count_iterations(s, q.R);  // before end_iteration frees the finished runs' slots
        end_iteration(q, losses, M, s);
    }
    return std::move(q.results);
}

// One run: the entry points' form.
template <class Loss, class Model>
OptimizerOutput run_pcghal_one(const Loss& loss, Model& M, const VectorXd& alpha0,
                               const OptimizerSettings& s) {
    return run_pcghal(std::vector<Loss>{loss}, M, std::vector<VectorXd>{alpha0}, alpha0.size(), s)
        .front();
}

}  // namespace orvel
