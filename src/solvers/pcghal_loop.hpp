// The PC-GHAL iteration shared by the squared-error and the logistic optimizer,
// for one run or for many independent runs advanced in lockstep.
//
// Two things vary between uses and enter as template parameters, so that the
// inner loop is compiled for each without virtual dispatch:
//   Loss  - the empirical risk and the weights of its gradient
//           (SquaredLoss, LogisticLoss below), one per run;
//   Model - the design Xtilde and the loadings ENn the runs share. The model
//           has a number of slots; runs wait in a queue and take a slot as
//           one frees, so the slots stay busy. Each slot keeps its own
//           iteration count, so a run's steps do not depend on its
//           neighbours. The loop reaches the model only through these block
//           operations on the occupied slots 0 .. R - 1 (slot r of every
//           k x slots block is one run):
//     model_slots(M)                       number of slots
//     model_load(M, r, loss, alpha0)       put a run in slot r; its risk at alpha0
//     model_l1(M, r)                       L1(ENn alpha) of slot r's start (verbose)
//     model_gradients(M, R, A, full, G, Hs) G = Xtilde^T w (the loss's weights at
//                                          alpha); Hs = ENn^T sign(beta) (a slot
//                                          whose full flag is off may correct or
//                                          keep its Hs rather than recompute it)
//     model_step_ratios(M, R, Uv, A, m, t) largest |d_i / beta_i| over |beta_i| >
//                                          1e-12 with d = ENn u, beta = ENn alpha
//     model_advance(M, R, Anew, eta, r)    move to alpha + eta u; risks of the
//                                          new iterates
//     model_fitted(M, r, alpha, z)         Xtilde alpha on slot r's rows
//     model_loadings(M, alpha, beta)       ENn alpha (may stay empty if unused)
//     model_swap_remove(M, r, last)        the run in slot `last` moves to slot r
//   DenseModel below is one run on given matrices (pcghal_call); the drivers
//   plug in an operator model that never forms ENn.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "basis/memory_budget.hpp"
#include "module/records.hpp"

namespace orvel {

using Eigen::Index;

// ---- settings ------------------------------------------------------------------

enum class StopRule { Grad, Risk, Never };

StopRule stop_rule_of(const std::string& crit);

// Iterates kept for the best-iterate selection.
constexpr int kWindow = 100;

struct OptimizerSettings {
    int max_iter = 5000;
    double tol = 0.001;
    double step_factor = 0.8;
    bool verbose = false;  // progress text; runs one at a time
    StopRule rule = StopRule::Grad;
    bool keep_trajectory = true;  // every iterate (alphaiters), or only the window
    bool keep_beta = true;        // ENn alpha of the result
    // Called every kPollEvery iterations; may throw to abandon the runs.
    std::function<void()> poll;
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

// ---- the two risks -------------------------------------------------------------

// Mean squared error (1/n) sum (Y_i - z_i)^2 of the fitted values z. `rows`
// names the rows of the model's design that Y belongs to (all when null; the
// dense model takes its design as given).
struct SquaredLoss {
    const VectorXd* Y;
    const std::vector<int>* rows = nullptr;
};

// Mean logistic loss (1/n) sum log(1 + exp(-y_i z_i)) of the log-odds z; y in {+1, -1}.
struct LogisticLoss {
    const VectorXd* Y;
    const std::vector<int>* rows = nullptr;
};

double risk_of_fit(const SquaredLoss& loss, const VectorXd& z);
double risk_of_fit(const LogisticLoss& loss, const VectorXd& z);

// Weights w such that the scaled gradient is g_j = gradient_scale * alpha_j * (Xtilde^T w)_j / n.
void gradient_weights(const SquaredLoss& loss, const VectorXd& z, VectorXd& w);
void gradient_weights(const LogisticLoss& loss, const VectorXd& z, VectorXd& w);
inline double gradient_scale(const SquaredLoss&) { return 2.0; }
inline double gradient_scale(const LogisticLoss&) { return 1.0; }
inline Index loss_rows(const SquaredLoss& loss) { return loss.Y->size(); }
inline Index loss_rows(const LogisticLoss& loss) { return loss.Y->size(); }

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

// ---- the dense model -------------------------------------------------------------
//
// ENn is read about once per iteration: ENn * u and ENn * alpha come from one
// pass, and h = ENn^T s is carried from the previous iteration and corrected
// by the rows whose sign changed (with |step_factor| < 1 only entries of beta
// at most 1e-12 can change sign), with a full product every
// kFullSubgradientEvery iterations and whenever many signs change, so that
// rounding cannot build up. The signs of the next iteration come from
// ENn * alpha + eta * ENn * u, which equals ENn * alpha_new up to the rounding
// of one step; beta itself is recomputed every iteration, so nothing drifts.

// The loadings as a plain matrix: rows(), cols(), times(), times_transposed(),
// and the fused times_pair() and incremental sign_subgradient().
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

// Generic fallbacks for loadings that only offer the four plain primitives.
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

// One run on a dense Xtilde and loadings.
template <class Loss, class Loadings>
struct DenseModel {
    const MatrixXd* Xtilde;
    Loadings ENn;
    const Loss* loss = nullptr;
    VectorXd beta, s, d, ratio, u, a, h, w, z;
};

template <class Loss, class Loadings>
DenseModel<Loss, Loadings> dense_model(const MatrixXd& Xtilde, Loadings ENn) {
    DenseModel<Loss, Loadings> M{&Xtilde, ENn};
    const Index p = rows(ENn), k = Xtilde.cols();
    M.beta.resize(p);
    M.s.resize(p);
    M.d.resize(p);
    M.ratio.resize(p);
    M.u.resize(k);
    M.a.resize(k);
    M.h.resize(k);
    M.w.resize(Xtilde.rows());
    M.z.resize(Xtilde.rows());
    return M;
}

template <class Loss, class L>
int model_slots(const DenseModel<Loss, L>&) {
    return 1;
}

template <class Loss, class L>
double model_load(DenseModel<Loss, L>& M, int, const Loss& loss, const VectorXd& alpha0) {
    M.loss = &loss;
    M.a = alpha0;
    M.z.noalias() = (*M.Xtilde) * M.a;
    const double r0 = risk_of_fit(loss, M.z);
    if (std::isfinite(r0)) times(M.ENn, M.a, M.beta);
    return r0;
}

template <class Loss, class L>
double model_l1(DenseModel<Loss, L>& M, int) {
    return M.beta.template lpNorm<1>();
}

template <class Loss, class L>
void model_gradients(DenseModel<Loss, L>& M, int, const MatrixXd&, const std::vector<char>& full,
                     MatrixXd& G, MatrixXd& Hs) {
    gradient_weights(*M.loss, M.z, M.w);
    G.col(0).noalias() = M.Xtilde->transpose() * M.w;
    M.h = Hs.col(0);
    sign_subgradient(M.ENn, M.beta, M.s, M.h, full[0] != 0);
    Hs.col(0) = M.h;
}

template <class Loss, class L>
void model_step_ratios(DenseModel<Loss, L>& M, int, const MatrixXd& Uv, const MatrixXd& A,
                       VectorXd& m, std::int64_t t) {
    M.u = Uv.col(0);
    M.a = A.col(0);
    times_pair(M.ENn, M.u, M.a, M.d, M.beta, t % 2 == 0);
    m[0] = largest_step_ratio(M.d, M.beta, M.ratio);
}

template <class Loss, class L>
void model_advance(DenseModel<Loss, L>& M, int, const MatrixXd& Anew, const VectorXd& eta,
                   VectorXd& risks) {
    if (eta[0] != 0.0) M.beta += eta[0] * M.d;  // beta at alpha_new, for the next signs
    M.a = Anew.col(0);
    M.z.noalias() = (*M.Xtilde) * M.a;
    risks[0] = risk_of_fit(*M.loss, M.z);
}

template <class Loss, class L>
void model_fitted(DenseModel<Loss, L>& M, int, const VectorXd& alpha, VectorXd& z) {
    z.noalias() = (*M.Xtilde) * alpha;
}

template <class Loss, class L>
void model_loadings(DenseModel<Loss, L>& M, const VectorXd& alpha, VectorXd& beta) {
    beta.resize(rows(M.ENn));
    times(M.ENn, alpha, beta);
}

template <class Loss, class L>
void model_swap_remove(DenseModel<Loss, L>&, int, int) {}

constexpr std::int64_t kFullSubgradientEvery = 32;

// ---- the iteration -----------------------------------------------------------

// Argument checks beyond the fixed ones: everything the loop indexes must agree
// with n and k, and max_iter must leave a row for alpha0.
void check_optimizer_sizes(const VectorXd& Y, Index n, Index k, Index loadings_cols,
                           int max_iter);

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
    std::array<double, kWindow> gn_ring{};
    double r_prev = 0.0;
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
    std::vector<OptimizerOutput> results(static_cast<std::size_t>(runs));
    if (runs == 0) return results;

    const int slots = model_slots(M);
    // Slot r holds run ids[r], which has run t[r] iterations.
    std::vector<int> ids(static_cast<std::size_t>(slots), -1);
    std::vector<std::int64_t> t(static_cast<std::size_t>(slots), 0);
    std::vector<char> full(static_cast<std::size_t>(slots), 0);
    MatrixXd A(k, slots), Anew(k, slots), G(k, slots), Hs = MatrixXd::Zero(k, slots), Uv(k, slots);
    VectorXd m(slots), eta(slots), r_new(slots), gj(k), Q(k);
    std::vector<RunRecord> rec(static_cast<std::size_t>(runs));
    int next = 0, R = 0;

    auto finish = [&](int slot) {
        const int id = ids[slot];
        rec[id].iter = t[slot];
        results[id] = finish_run(losses[id], M, slot, rec[id], k, s);
        rec[id] = RunRecord{};
    };
    // Starts the next waiting run in `slot`; false when it ended at once
    // (max_iter 0), leaving the slot free.
    auto load = [&](int slot) {
        const int id = next++;
        ids[slot] = id;
        t[slot] = 0;
        A.col(slot) = alpha0[id];
        Hs.col(slot).setZero();
        RunRecord& rr = rec[id];
        if (s.keep_trajectory) {
            rr.traj.reserve(static_cast<std::size_t>(
                                std::min<std::int64_t>(std::int64_t(s.max_iter) + 1, 256)) *
                            static_cast<std::size_t>(k));
        } else {
            rr.traj.resize(static_cast<std::size_t>(kWindow * k));
        }
        record_iterate(rr, 0, alpha0[id].data(), k, s.keep_trajectory);
        rr.r_prev = model_load(M, slot, losses[id], alpha0[id]);
        if (!std::isfinite(rr.r_prev)) throw std::runtime_error("Non-finite initial risk");
        if (s.verbose) {
            print_mode(losses[id]);
            std::cout << "Init | Risk = " << rr.r_prev << "  L1(beta) = " << model_l1(M, slot)
                      << std::endl;
        }
        if (s.max_iter > 0) return true;
        finish(slot);
        return false;
    };
    // Closes up a freed slot: the run in the last slot moves in.
    auto close_up = [&](int slot) {
        const int last = R - 1;
        if (slot != last) {
            A.col(slot) = A.col(last);
            Hs.col(slot) = Hs.col(last);
            ids[slot] = ids[last];
            t[slot] = t[last];
        }
        model_swap_remove(M, slot, last);
        --R;
    };

    // Waiting runs start only every kFullSubgradientEvery sweeps, so that all
    // runs keep their full-subgradient iterations on the same sweeps (the
    // model recomputes beta for all of them in one pass).
    for (std::int64_t sweep = 0; R > 0 || next < runs; ++sweep) {
        if (sweep % kFullSubgradientEvery == 0)
            while (R < slots && next < runs)
                if (load(R)) ++R;
        if (R == 0) {
            sweep += kFullSubgradientEvery - 1 - sweep % kFullSubgradientEvery;
            continue;
        }
        if (s.poll && (sweep + 1) % kPollEvery == 0) s.poll();
        // 1-3. Scaled gradients, and the L1 subgradients of the current signs.
        for (int r = 0; r < R; ++r) full[r] = t[r] % kFullSubgradientEvery == 0;
        model_gradients(M, R, A, full, G, Hs);
        for (int r = 0; r < R; ++r) {
            const Loss& loss = losses[ids[r]];
            const double nd = static_cast<double>(static_cast<int>(loss_rows(loss)));
            const double scale = gradient_scale(loss);
            double q = 0.0, qg = 0.0;
            for (Index j = 0; j < k; ++j) {
                gj[j] = scale * A(j, r) * G(j, r) / nd;
                if (!std::isfinite(gj[j])) throw std::runtime_error("Non-finite gradient");
                Q[j] = Hs(j, r) * A(j, r);
                q += Q[j] * Q[j];
                qg += Q[j] * gj[j];
            }
            // 4-5. Tangent gradient (kept in G) and its norm.
            if (q > 1e-12) {
                const double c = qg / q;
                for (Index j = 0; j < k; ++j) gj[j] -= c * Q[j];
            }
            double gg = 0.0;
            for (Index j = 0; j < k; ++j) gg += gj[j] * gj[j];
            for (Index j = 0; j < k; ++j) {
                G(j, r) = gj[j];
                Uv(j, r) = A(j, r) * gj[j];
            }
            rec[ids[r]].gn_ring[(t[r] + 1) % kWindow] = std::sqrt(gg);
        }
        // 6-8. Directions of beta and the steps that move their fastest entries
        // by step_factor.
        model_step_ratios(M, R, Uv, A, m, t[0] + 1);
        for (int r = 0; r < R; ++r) {
            eta[r] = 0.0;
            if (m[r] > 1e-12) {
                const double H = s.step_factor / m[r];
                if (std::isfinite(H) && std::abs(H) <= 1e6) eta[r] = H;
            }
            // 9. Multiplicative update; the step stands whatever the new risk.
            for (Index j = 0; j < k; ++j) Anew(j, r) = (1.0 + eta[r] * G(j, r)) * A(j, r);
        }
        model_advance(M, R, Anew, eta, r_new);

        // 10-15. Progress, window, stopping; finished runs free their slots.
        for (int r = R - 1; r >= 0; --r) {
            RunRecord& rr = rec[ids[r]];
            const Loss& loss = losses[ids[r]];
            const std::int64_t it = ++t[r];
            const double gn = rr.gn_ring[it % kWindow];
            if (s.verbose)
                print_iteration(loss, static_cast<int>(it), eta[r], r_new[r], rr.r_prev, gn);
            record_iterate(rr, it, Anew.col(r).data(), k, s.keep_trajectory);
            bool stop = it == s.max_iter;
            if (s.rule != StopRule::Never) {
                stop = stop || !std::isfinite(r_new[r]) ||
                       (s.rule == StopRule::Grad ? s.tol > gn : s.tol > rr.r_prev - r_new[r]);
            }
            A.col(r) = Anew.col(r);
            rr.r_prev = r_new[r];
            if (stop) {
                finish(r);
                close_up(r);
            }
        }
    }
    return results;
}

// One run: the entry points' form.
template <class Loss, class Model>
OptimizerOutput run_pcghal_one(const Loss& loss, Model& M, const VectorXd& alpha0,
                               const OptimizerSettings& s) {
    return run_pcghal(std::vector<Loss>{loss}, M, std::vector<VectorXd>{alpha0}, alpha0.size(), s)
        .front();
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
