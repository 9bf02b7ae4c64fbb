// Dense Gram matrices of the HAL basis of any smoothness order from sorted
// sums over the knots (see kernel.hpp, sweep_grams).
//
// For a covariate set s, entry (a, b) of H_s H_s^T sums, over the knots r
// that both rows dominate on s, prod_{j in s} (a_j - r_j)^k (b_j - r_j)^k.
// Each factor is a polynomial of degree 2k in r_j whose coefficients depend
// on a_j and b_j only, so the entry is a combination of the power sums
// sum_r prod_j r_j^(e_j) over the knots below (min(a_j, b_j))_j: for one
// covariate a prefix sum over the knots sorted on it; for two, a prefix sum
// over the second covariate of the knots inserted in order of the first,
// read by the pairs as the insertion passes the smaller row's first value.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "basis/hal_design.hpp"
#include "basis/hal_operator.hpp"
#include "basis/kernel.hpp"
#include "common/memory_budget.hpp"

namespace orvel {

namespace {

// Powers r^0 .. r^(2k) of one covariate at the highest order.
constexpr int kMaxPowers = 2 * kMaxSmoothOrder + 1;

// The knots on one covariate: their values about the reference in ascending
// order (NaN left out), and each knot's position there (-1 for NaN).
struct KnotAxis {
    std::vector<double> sorted;
    std::vector<int> position;
};

KnotAxis knot_axis(const MatrixXd& X, Index j, double reference) {
    const Index n = X.rows();
    std::vector<int> idx;
    for (Index i = 0; i < n; ++i)
        if (!std::isnan(X(i, j))) idx.push_back(static_cast<int>(i));
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return X(a, j) < X(b, j); });
    KnotAxis ax;
    ax.position.assign(static_cast<std::size_t>(n), -1);
    ax.sorted.reserve(idx.size());
    for (std::size_t u = 0; u < idx.size(); ++u) {
        ax.sorted.push_back(X(idx[u], j) - reference);
        ax.position[static_cast<std::size_t>(idx[u])] = static_cast<int>(u);
    }
    return ax;
}

// One side of the Gram (the training rows, or the new rows) on one
// covariate: each point's value about the reference and how many knots are
// at most it (-1 for NaN: the point's columns of every set with j are 0).
struct PointAxis {
    std::vector<double> value;
    std::vector<int> below;
};

PointAxis point_axis(const MatrixXd& P, Index j, double reference, const KnotAxis& knots) {
    PointAxis ax;
    const Index n = P.rows();
    ax.value.resize(static_cast<std::size_t>(n));
    ax.below.resize(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) {
        const double v = P(i, j) - reference;
        ax.value[static_cast<std::size_t>(i)] = v;
        ax.below[static_cast<std::size_t>(i)] =
            std::isnan(v) ? -1
                          : static_cast<int>(std::upper_bound(knots.sorted.begin(),
                                                              knots.sorted.end(), v) -
                                             knots.sorted.begin());
    }
    return ax;
}

// Coefficients c_0 .. c_2k of (a - r)^k (b - r)^k as a polynomial in r.
template <int K>
inline void pair_polynomial(double a, double b, double* c) {
    if constexpr (K == 0) {
        c[0] = 1.0;
    } else if constexpr (K == 1) {
        c[0] = a * b;
        c[1] = -(a + b);
        c[2] = 1.0;
    } else {
        const double q = a * b, s = a + b;
        c[0] = q * q;
        c[1] = -2.0 * q * s;
        c[2] = s * s + 2.0 * q;
        c[3] = -2.0 * s;
        c[4] = 1.0;
    }
}

// The pairs (a, b) one set adds to: all of A x B (cross), or a <= b in the
// order of the sweep (the symmetric training Gram, mirrored afterwards).
struct GramSides {
    const std::vector<PointAxis>* a;  // per covariate of the set
    const std::vector<PointAxis>* b;
    bool symmetric;
};

// A set of one covariate: out(a, b) += sum_e c_e(a, b) S_e[min(below_a, below_b)]
// with S the prefix power sums of the knots sorted on it.
template <int K>
void add_single_set(const KnotAxis& knots, const PointAxis& A, const PointAxis& B, bool symmetric,
                    MatrixXd& out) {
    constexpr int P = 2 * K + 1;
    const Index nk = static_cast<Index>(knots.sorted.size());
    std::vector<double> S(static_cast<std::size_t>((nk + 1) * P), 0.0);
    for (Index u = 0; u < nk; ++u) {
        const double r = knots.sorted[static_cast<std::size_t>(u)];
        double power = 1.0;
        for (int e = 0; e < P; ++e) {
            S[(u + 1) * P + e] = S[u * P + e] + power;
            power *= r;
        }
    }
    const Index na = static_cast<Index>(A.value.size()), nb = static_cast<Index>(B.value.size());
    for (Index jb = 0; jb < nb; ++jb) {
        const int ub = B.below[jb];
        if (ub <= 0) continue;
        const double vb = B.value[jb];
        double* col = out.col(jb).data();
        const Index end = symmetric ? jb + 1 : na;
        for (Index ia = 0; ia < end; ++ia) {
            const int u = std::min(A.below[ia], ub);
            if (u <= 0) continue;
            double c[P];
            pair_polynomial<K>(A.value[ia], vb, c);
            const double* s = &S[u * P];
            double v = 0.0;
            for (int e = 0; e < P; ++e) v += c[e] * s[e];
            col[ia] += v;
        }
    }
}

// A set of two covariates (j, l). The knots enter in order of j; the prefix
// table over l holds the power sums of the knots entered so far, each entry
// v the sums over those with position < v on l. A pair is read when the
// knots below the smaller of its two j values have entered.
template <int K>
void add_pair_set(const KnotAxis& kj, const KnotAxis& kl, const PointAxis& Aj,
                  const PointAxis& Al, const PointAxis& Bj, const PointAxis& Bl, bool symmetric,
                  MatrixXd& out) {
    constexpr int P = 2 * K + 1;
    constexpr int E = P * P;
    // Knots valid on both covariates, in order of j, with their position on l.
    std::vector<std::pair<int, int>> entering;  // (position on j, position on l)
    for (std::size_t r = 0; r < kj.position.size(); ++r)
        if (kj.position[r] >= 0 && kl.position[r] >= 0)
            entering.emplace_back(kj.position[r], kl.position[r]);
    std::sort(entering.begin(), entering.end());
    const Index nl = static_cast<Index>(kl.sorted.size());
    std::vector<double> table(static_cast<std::size_t>((nl + 1) * E), 0.0);

    // Points of each side valid on both covariates, in order of their j count.
    auto ordered = [](const PointAxis& pj, const PointAxis& pl) {
        std::vector<int> idx;
        for (std::size_t i = 0; i < pj.below.size(); ++i)
            if (pj.below[i] > 0 && pl.below[i] > 0) idx.push_back(static_cast<int>(i));
        std::stable_sort(idx.begin(), idx.end(),
                         [&](int a, int b) { return pj.below[a] < pj.below[b]; });
        return idx;
    };
    const std::vector<int> oa = ordered(Aj, Al);
    const std::vector<int> ob = symmetric ? oa : ordered(Bj, Bl);

    std::size_t entered = 0;
    auto enter_below = [&](int count) {
        for (; entered < entering.size() && entering[entered].first < count; ++entered) {
            const std::size_t r = static_cast<std::size_t>(entering[entered].first);
            const double rj = kj.sorted[r];
            const double rl = kl.sorted[static_cast<std::size_t>(entering[entered].second)];
            double w[E], pj = 1.0;
            for (int e = 0; e < P; ++e, pj *= rj) {
                double pl = 1.0;
                for (int f = 0; f < P; ++f, pl *= rl) w[e * P + f] = pj * pl;
            }
            for (Index v = entering[entered].second + 1; v <= nl; ++v) {
                double* t = &table[static_cast<std::size_t>(v * E)];
                for (int e = 0; e < E; ++e) t[e] += w[e];
            }
        }
    };
    // The value of pair (a of side A, b of side B) from the table as it stands.
    auto pair_value = [&](int ia, int ib) {
        const int v = std::min(Al.below[ia], Bl.below[ib]);
        double cj[P], cl[P];
        pair_polynomial<K>(Aj.value[ia], Bj.value[ib], cj);
        pair_polynomial<K>(Al.value[ia], Bl.value[ib], cl);
        const double* t = &table[static_cast<std::size_t>(v * E)];
        double total = 0.0;
        for (int e = 0; e < P; ++e) {
            double inner = 0.0;
            for (int f = 0; f < P; ++f) inner += cl[f] * t[e * P + f];
            total += cj[e] * inner;
        }
        return total;
    };
    if (symmetric) {
        for (std::size_t s = 0; s < oa.size(); ++s) {
            const int i = oa[s];
            enter_below(Aj.below[i]);
            for (std::size_t t = s; t < oa.size(); ++t) {
                const int i2 = oa[t];
                const double v = pair_value(i, i2);
                if (i <= i2)
                    out(i, i2) += v;
                else
                    out(i2, i) += v;
            }
        }
        return;
    }
    // Cross: the two sides merged by their j count; each pair is read at the
    // earlier of its two points (ties: side A first).
    std::size_t sa = 0, sb = 0;
    while (sa < oa.size() || sb < ob.size()) {
        const bool take_a =
            sb == ob.size() || (sa < oa.size() && Aj.below[oa[sa]] <= Bj.below[ob[sb]]);
        if (take_a) {
            const int ia = oa[sa++];
            enter_below(Aj.below[ia]);
            for (std::size_t t = sb; t < ob.size(); ++t) out(ia, ob[t]) += pair_value(ia, ob[t]);
        } else {
            const int ib = ob[sb++];
            enter_below(Bj.below[ib]);
            for (std::size_t t = sa; t < oa.size(); ++t) out(oa[t], ib) += pair_value(oa[t], ib);
        }
    }
}

template <int K>
void add_set(const std::vector<int>& set, const std::vector<KnotAxis>& knots,
             const std::vector<PointAxis>& A, const std::vector<PointAxis>& B, bool symmetric,
             MatrixXd& out) {
    if (set.size() == 1) {
        const int j = set[0];
        add_single_set<K>(knots[j], A[j], B[j], symmetric, out);
    } else {
        const int j = set[0], l = set[1];
        add_pair_set<K>(knots[j], knots[l], A[j], A[l], B[j], B[l], symmetric, out);
    }
}

// Adds H_s(A) H_s(B)^T of every set (the upper triangle only when symmetric).
void add_sets(const std::vector<std::vector<int>>& sets, int order,
              const std::vector<KnotAxis>& knots, const std::vector<PointAxis>& A,
              const std::vector<PointAxis>& B, bool symmetric, MatrixXd& out) {
    for (const std::vector<int>& set : sets) {
        if (order == 0)
            add_set<0>(set, knots, A, B, symmetric, out);
        else if (order == 1)
            add_set<1>(set, knots, A, B, symmetric, out);
        else
            add_set<2>(set, knots, A, B, symmetric, out);
    }
}

// K(a, b) - (m_a + m_b) + G with m the column means and G their mean: the
// sum m_a + m_b is the same number both ways, so K stays exactly symmetric.
void centre_symmetric_gram(MatrixXd& K) {
    const Index n = K.rows();
    const VectorXd m = K.colwise().sum().transpose() / static_cast<double>(n);
    const double G = m.sum() / static_cast<double>(n);
    for (Index b = 0; b < n; ++b)
        for (Index a = 0; a < n; ++a) K(a, b) = K(a, b) - (m(a) + m(b)) + G;
}

}  // namespace

HalGrams sweep_grams(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center,
                     int order) {
    if (order < 0 || order > kMaxSmoothOrder)
        throw std::invalid_argument("sweep_grams: order must be 0, 1 or 2");
    const Index n = X.rows(), nn = Xnew.rows();
    const int p = static_cast<int>(X.cols());
    if (!sweep_grams_apply(maxdeg, p))
        throw std::invalid_argument("sweep_grams: sets of at most two covariates");
    if (nn > 0 && Xnew.cols() != p)
        throw std::invalid_argument("sweep_grams: Xnew must have the columns of X");
    require_memory(bytes_of(matrix_bytes(n, n + nn), 1), "the dense Gram of the basis");
    HalGrams g;
    g.train = MatrixXd::Zero(n, n);
    g.cross = MatrixXd::Zero(nn, n);
    const int D = effective_degree(maxdeg, p);
    if (n < 1 || D < 1) return g;

    // About each covariate's training minimum, as the operator's monomials,
    // so that the power sums are of the size of the spread, not of an offset.
    // Order 0 only counts, so its values are compared as given (a shift could
    // overflow and tie two values).
    std::vector<KnotAxis> knots;
    std::vector<PointAxis> rows, news;
    for (int j = 0; j < p; ++j) {
        double lo = std::numeric_limits<double>::infinity();
        for (Index i = 0; i < n; ++i)
            if (!std::isnan(X(i, j))) lo = std::min(lo, X(i, j));
        const double reference = order > 0 && std::isfinite(lo) ? lo : 0.0;
        knots.push_back(knot_axis(X, j, reference));
        rows.push_back(point_axis(X, j, reference, knots.back()));
        if (nn > 0) news.push_back(point_axis(Xnew, j, reference, knots.back()));
    }
    const std::vector<std::vector<int>> sets = covariate_sets(p, D);
    add_sets(sets, order, knots, rows, rows, true, g.train);
    for (Index b = 0; b < n; ++b)
        for (Index a = b + 1; a < n; ++a) g.train(a, b) = g.train(b, a);
    if (nn > 0) add_sets(sets, order, knots, news, rows, false, g.cross);
    if (center) {
        if (nn > 0) double_centre(g.cross, g.train);
        centre_symmetric_gram(g.train);
    }
    return g;
}

}  // namespace orvel
