// The HAL basis of smoothness order 1 and 2 on the order-0 plans (see hal_smooth.hpp).
#include "basis/hal_smooth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/memory_budget.hpp"

namespace orvel {
namespace hal_detail {

namespace {

using Index = Eigen::Index;

struct OutRows {
    double* base;
    Index stride;
};

// Values (monomials times inputs) one sweep carries per source: the tree of
// a set of two holds this many doubles per node (2.5 MB at n = 10,000, about
// the cache the order-0 sweeps of 32 columns use).
constexpr int kGroupTerms = 32;

// One side of a sum: its points' shifted covariates, whether they enter as
// rows (powers a^e) or as knots (coefficients C(k, e) (-a)^(k-e)), and the
// point behind each position where the operator numbers knots in sweep order.
struct TermSide {
    const double* shifted;
    Index points;
    bool knot;
    const int* point_of;  // nullptr: position t is point t
    double value(int t, int j) const {
        return shifted[j * points + (point_of ? point_of[t] : t)];
    }
};

// A set's monomials: the sources carry `source`'s, the targets combine with `target`'s.
struct SetTerms {
    const int* set;
    int d;   // covariates in the set
    int k1;  // order + 1
    int E;   // (order + 1)^d monomials
    TermSide source, target;
};

// The k + 1 terms of one covariate value a: a^e (row) or C(k, e) (-a)^(k-e)
// (knot), e = 0..k; NaN throughout for NaN. K1 compile-time where nonzero.
template <int K1 = 0>
__attribute__((always_inline)) inline void covariate_terms(double a, bool knot, int k1,
                                                           double* t) {
    const int kk = K1 ? K1 : k1;
    const int k = kk - 1;
    double power = std::isnan(a) ? a : 1.0, term = power, binomial = 1.0;
    for (int e = 0; e < kk; ++e) {
        if (knot)
            t[k - e] = binomial * term;
        else
            t[e] = power;
        power *= a;
        term *= -a;
        binomial = binomial * (k - e) / (e + 1);
    }
}

// The E = k1^d monomials of the point at position t, numbered sum_l e_l k1^l.
// K1 and D are compile-time where nonzero (the sweeps call this per source
// and target, so it is inlined and unrolled there).
template <int K1 = 0, int D = 0>
__attribute__((always_inline)) inline void set_monomials(const TermSide& side, int t,
                                                         const int* set, int d, int k1,
                                                         double* mono) {
    constexpr int kMaxTerms = kMaxSmoothOrder + 1;
    const int kk = K1 ? K1 : k1;
    double terms[kMaxTerms];
    if constexpr (D == 1) {
        covariate_terms<K1>(side.value(t, set[0]), side.knot, kk, mono);
    } else if constexpr (D == 2) {
        double t1[kMaxTerms];
        covariate_terms<K1>(side.value(t, set[0]), side.knot, kk, terms);
        covariate_terms<K1>(side.value(t, set[1]), side.knot, kk, t1);
        for (int e1 = 0; e1 < K1; ++e1)
            for (int e0 = 0; e0 < K1; ++e0) mono[e1 * K1 + e0] = terms[e0] * t1[e1];
    } else {
        mono[0] = 1.0;
        int len = 1;
        for (int l = 0; l < d; ++l) {
            covariate_terms(side.value(t, set[l]), side.knot, kk, terms);
            // Highest exponent first, so that mono[u] is read before it is overwritten.
            for (int e = kk - 1; e >= 0; --e)
                for (int u = 0; u < len; ++u) mono[e * len + u] = mono[u] * terms[e];
            len *= kk;
        }
    }
}

constexpr int power_of(int base, int exponent) {
    return exponent == 0 ? 1 : base * power_of(base, exponent - 1);
}

// Fast path: a single sweep's sources formed as it reaches them.
template <int G, int K1, int D>
struct LoadTerms {
    static constexpr int E = power_of(K1, D);
    InRows in;
    const SetTerms* st;
    __attribute__((always_inline)) void operator()(int s, double* v) const {
        double mono[E];
        set_monomials<K1, D>(st->source, s, st->set, D, K1, mono);
        const double* w = in.base + s * in.stride;
        for (int e = 0; e < E; ++e)
            for (int c = 0; c < G; ++c) v[e * G + c] = mono[e] * w[c];
    }
};

template <int G, int K1, int D, bool Assign>
struct CombineTerms {
    static constexpr int E = power_of(K1, D);
    OutRows out;
    const SetTerms* st;
    __attribute__((always_inline)) void operator()(int t, const double* acc) const {
        double coef[E];
        set_monomials<K1, D>(st->target, t, st->set, D, K1, coef);
        double val[G] = {};
        for (int e = 0; e < E; ++e)
            for (int c = 0; c < G; ++c) val[c] += coef[e] * acc[e * G + c];
        double* o = out.base + static_cast<Index>(t) * out.stride;
        for (int c = 0; c < G; ++c) o[c] = Assign ? val[c] : o[c] + val[c];
    }
};

// Largest power of two G with G E <= kGroupTerms (at least 1).
constexpr int widest_group(int E, int G = 1) {
    return 2 * G * E <= kGroupTerms ? widest_group(E, 2 * G) : G;
}

// Columns c.. of m in groups of G, then of G / 2, ... down to 1. A group
// narrower than the rows is copied out first: the sweep reads the sources'
// rows in its own order, and rows of G values stay in cache where rows of
// all m do not.
template <int K1, int D, int G>
void fast_columns(const DominancePlan& P, const SetTerms& st, InRows in, Index sources, int m,
                  OutRows out, bool assign, HalWorkspace& ws, int c) {
    constexpr int M = G * power_of(K1, D);
    for (; m - c >= G; c += G) {
        InRows group{in.base + c, in.stride};
        if (in.stride > G) {
            if (ws.terms.rows() != sources || ws.terms.cols() != G) ws.terms.resize(sources, G);
            for (Index s = 0; s < sources; ++s)
                for (int u = 0; u < G; ++u) ws.terms(s, u) = group.base[s * group.stride + u];
            group = InRows{ws.terms.data(), G};
        }
        const LoadTerms<G, K1, D> load{group, &st};
        const OutRows o{out.base + c, out.stride};
        if (assign) {
            CombineTerms<G, K1, D, true> sink{o, &st};
            sweep_loaded<M>(P, load, sink, ws.tree);
        } else {
            CombineTerms<G, K1, D, false> sink{o, &st};
            sweep_loaded<M>(P, load, sink, ws.tree);
        }
    }
    if constexpr (G > 1) fast_columns<K1, D, G / 2>(P, st, in, sources, m, out, assign, ws, c);
}

template <int K1, int D>
void fast_set(const DominancePlan& P, const SetTerms& st, InRows in, Index sources, int m,
              OutRows out, bool assign, HalWorkspace& ws) {
    fast_columns<K1, D, widest_group(power_of(K1, D))>(P, st, in, sources, m, out, assign, ws, 0);
}

// Any plans: the sources' monomial values are stored, the plans replayed on
// them, and the sums combined target by target, a group of columns at a time.
// Targets with NaN on the set (none of the plans' targets) get nothing.
void stored_set(const SetPlans& plans, const SetTerms& st, InRows in, int m, OutRows out,
                Index sources, Index targets, HalWorkspace& ws) {
    const int E = st.E;
    const int group = std::max(1, kGroupTerms / E);
    std::vector<double> mono(static_cast<std::size_t>(E));
    for (int c0 = 0; c0 < m; c0 += group) {
        const int g = std::min(group, m - c0), w = g * E;
        if (ws.terms.rows() != sources || ws.terms.cols() != w) ws.terms.resize(sources, w);
        for (Index s = 0; s < sources; ++s) {
            set_monomials(st.source, static_cast<int>(s), st.set, st.d, st.k1, mono.data());
            const double* x = in.base + s * in.stride + c0;
            double* v = ws.terms.data() + s * w;
            for (int e = 0; e < E; ++e)
                for (int c = 0; c < g; ++c) v[e * g + c] = mono[e] * x[c];
        }
        ws.sums.setZero(targets, w);
        replay_plans(plans, InRows{ws.terms.data(), w}, w, ws.sums.data(), w, ws.tree);
        for (Index t = 0; t < targets; ++t) {
            set_monomials(st.target, static_cast<int>(t), st.set, st.d, st.k1, mono.data());
            if (std::isnan(mono[E - 1])) continue;  // NaN on the set: no sums
            const double* acc = ws.sums.data() + t * w;
            double* o = out.base + t * out.stride + c0;
            for (int c = 0; c < g; ++c) {
                double val = 0.0;
                for (int e = 0; e < E; ++e) val += mono[e] * acc[e * g + c];
                o[c] += val;
            }
        }
    }
}

// The sums of one set on m columns, written (assign: the plans reach every
// target once) or added to the targets' rows.
void replay_terms(const SetPlans& plans, const SetTerms& st, InRows in, int m, OutRows out,
                  Index sources, Index targets, bool assign, HalWorkspace& ws) {
    if (plans.size() == 1 && plans.front().kind != DominancePlan::Pairs) {
        const DominancePlan& P = plans.front();
        switch (10 * st.k1 + st.d) {
            case 21: return fast_set<2, 1>(P, st, in, sources, m, out, assign, ws);
            case 22: return fast_set<2, 2>(P, st, in, sources, m, out, assign, ws);
            case 31: return fast_set<3, 1>(P, st, in, sources, m, out, assign, ws);
            case 32: return fast_set<3, 2>(P, st, in, sources, m, out, assign, ws);
            default: break;
        }
    }
    if (assign)
        for (Index t = 0; t < targets; ++t)
            std::fill(out.base + t * out.stride, out.base + t * out.stride + m, 0.0);
    stored_set(plans, st, in, m, out, sources, targets, ws);
}

// Set q of the operator: H^T sums rows into knots (transposed), H knots into rows.
SetTerms set_terms(const SmoothPoints& knots, const SmoothPoints& rows, const std::vector<int>& set,
                   const int* knot_of, bool transposed) {
    const TermSide knot{knots.shifted.data(), knots.points, true, knot_of};
    const TermSide row{rows.shifted.data(), rows.points, false, nullptr};
    const int d = static_cast<int>(set.size()), k1 = knots.order + 1;
    return SetTerms{set.data(), d, k1, power_of(k1, d), transposed ? row : knot,
                    transposed ? knot : row};
}

SetTerms set_terms(const HalOperator& op, Index q, bool transposed) {
    const int* knot_of = hal_block_visitable(op, q) ? op.knot_of[q].data() : nullptr;
    return set_terms(op.smooth, op.smooth, op.set_covariates[q], knot_of, transposed);
}

}  // namespace

VectorXd smooth_reference(const MatrixXd& X) {
    VectorXd ref = VectorXd::Zero(X.cols());
    for (Index j = 0; j < X.cols(); ++j) {
        double lo = std::numeric_limits<double>::infinity();
        for (Index i = 0; i < X.rows(); ++i)
            if (!std::isnan(X(i, j))) lo = std::min(lo, X(i, j));
        if (std::isfinite(lo)) ref[j] = lo;
    }
    return ref;
}

SmoothPoints smooth_points(const MatrixXd& X, const VectorXd& reference, int order) {
    const Index n = X.rows(), p = reference.size();
    require_memory(bytes_of(matrix_bytes(n, p), 2), "the basis operator's shifted covariates");
    SmoothPoints P;
    P.order = order;
    P.points = n;
    P.covariates = X.leftCols(p);
    P.shifted.resize(static_cast<std::size_t>(n * p));
    for (Index j = 0; j < p; ++j)
        for (Index i = 0; i < n; ++i) P.shifted[j * n + i] = X(i, j) - reference[j];
    return P;
}

std::vector<int> unexceeded_knots(const std::vector<std::vector<int>>& ranks,
                                  const std::vector<int>& set, const std::vector<int>& points) {
    const std::size_t n = ranks.front().size();
    // Strict dominance on ranks: a source exceeds a target where its rank is
    // at least the target's plus one.
    std::vector<std::vector<int>> raised(set.size());
    std::vector<const int*> src, tgt;
    for (std::size_t l = 0; l < set.size(); ++l) {
        const std::vector<int>& r = ranks[set[l]];
        raised[l].resize(n);
        for (std::size_t i = 0; i < n; ++i) raised[l][i] = r[i] + 1;
        src.push_back(r.data());
        tgt.push_back(raised[l].data());
    }
    const SetPlans plans = dominance_plans(src, tgt, points, points);
    const std::vector<double> ones(n, 1.0);
    std::vector<double> count(n, 0.0), tree;
    replay_plans(plans, InRows{ones.data(), 1}, 1, count.data(), 1, tree);
    std::vector<int> knots;
    for (int t : points)
        if (count[t] == 0.0) knots.push_back(t);
    return knots;
}

void smooth_transposed_block(const HalOperator& op, Index q, double* out, Index stride,
                             HalWorkspace& ws, bool assign) {
    const int m = static_cast<int>(ws.rows.cols());
    const Index n = op.n;
    if (assign && !op.transposed_covers[q]) {
        for (Index t = 0; t < n; ++t) std::fill(out + t * stride, out + t * stride + m, 0.0);
        assign = false;
    }
    replay_terms(op.transposed[q], set_terms(op, q, true), InRows{ws.rows.data(), m}, m,
                 OutRows{out, stride}, n, n, assign, ws);
    for (int t : op.zero_knots[q]) std::fill(out + t * stride, out + t * stride + m, 0.0);
}

void smooth_forward_set(const HalOperator& op, Index q, InRows in, int m, double* out,
                        Index stride, HalWorkspace& ws) {
    replay_terms(op.forward[q], set_terms(op, q, false), in, m, OutRows{out, stride}, op.n, op.n,
                 false, ws);
}

void smooth_evaluate_set(const SetPlans& plans, const std::vector<int>& set,
                         const SmoothPoints& knots, const SmoothPoints& rows, InRows in, int m,
                         double* out, Index stride, HalWorkspace& ws) {
    replay_terms(plans, set_terms(knots, rows, set, nullptr, false), in, m, OutRows{out, stride},
                 knots.points, rows.points, false, ws);
}

void smooth_column(const HalOperator& op, Index c, std::vector<int>& rows,
                   std::vector<double>& values) {
    rows.clear();
    values.clear();
    const Index r = hal_column_knot(op, c);
    if (r < 0) return;
    const std::vector<int>& set = op.set_covariates[c / op.n];
    const MatrixXd& x = op.smooth.covariates;
    for (Index i = 0; i < op.n; ++i) {
        // Nonzero where the row exceeds the knot in every covariate of the set.
        bool exceeds = true;
        for (int j : set) exceeds = exceeds && op.ranks[j][i] > op.ranks[j][r];
        if (!exceeds) continue;
        double value = 1.0;
        for (int j : set) {
            const double diff = x(i, j) - x(r, j);
            for (int e = 0; e < op.smooth.order; ++e) value *= diff;
        }
        rows.push_back(static_cast<int>(i));
        values.push_back(value);
    }
}

const double* smooth_visit_block(const HalOperator& op, Index q, HalWorkspace& ws) {
    const Index m = ws.rows.cols();
    if (ws.block.rows() != op.n || ws.block.cols() != m) ws.block.resize(op.n, m);
    smooth_transposed_block(op, q, ws.block.data(), m, ws, true);
    return ws.block.data();
}

}  // namespace hal_detail
}  // namespace orvel
