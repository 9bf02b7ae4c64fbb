// Loadings V = Hw^T U of the HAL design, computed from the covariates. Column
// (s, r) of H marks the points that dominate knot r on the covariates of s,
// so its product with U is the sum of U's rows over those points:
//   one covariate:  prefix sums of U's rows in decreasing order of the value;
//   two covariates: a sweep in decreasing order of the first, adding rows to a
//                   Fenwick tree indexed by their place in the second;
//   more:           the basis block itself, times U.
// Sums are taken in another order than the dense product's, so the result
// agrees with it to rounding.
#include <algorithm>
#include <cmath>
#include <vector>

#include "basis/basis.hpp"
#include "basis/kernel_internal.hpp"

namespace orvel {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Columns of U carried through one sweep (a few vector registers per tree node).
constexpr int kGroup = 16;

// The non-NaN rows of one covariate by decreasing value; place[i] is the
// 1-based place of row i, and reach[r] the number of rows whose value is >= that
// of row r (ties included); both 0 for a NaN.
struct CovariateOrder {
    std::vector<int> rows;
    std::vector<int> place;
    std::vector<int> reach;
};

CovariateOrder covariate_order(const MatrixXd& X, int l) {
    const int n = static_cast<int>(X.rows());
    const double* x = X.col(l).data();
    CovariateOrder o;
    o.place.assign(n, 0);
    o.reach.assign(n, 0);
    for (int i = 0; i < n; ++i)
        if (!std::isnan(x[i])) o.rows.push_back(i);
    std::stable_sort(o.rows.begin(), o.rows.end(), [x](int a, int b) { return x[a] > x[b]; });
    const int nv = static_cast<int>(o.rows.size());
    for (int t = 0; t < nv;) {
        int e = t;
        while (e < nv && x[o.rows[e]] == x[o.rows[t]]) ++e;
        for (int u = t; u < e; ++u) {
            o.place[o.rows[u]] = u + 1;
            o.reach[o.rows[u]] = e;
        }
        t = e;
    }
    return o;
}

// Rows of U, padded with zero columns to whole groups.
RowMatrix padded_rows(const MatrixXd& U) {
    const Eigen::Index kp = (U.cols() + kGroup - 1) / kGroup * kGroup;
    RowMatrix Ut = RowMatrix::Zero(U.rows(), kp);
    Ut.leftCols(U.cols()) = U;
    return Ut;
}

// Where the loadings go and how they are finished: V(row, l) = (sum_l -
// mu * (1^T U)_l) / d_l when centred, or sum_l / d_l; zero when d_l <= 1e-12.
// Written straight into V, one knot block at a time, so V is touched once.
struct LoadingSink {
    MatrixXd* V;
    Eigen::Index base;  // first row of the current knot block
    Eigen::RowVectorXd ones_u;
    const VectorXd* d;
    bool center;
    double n;
};

void write_loadings(const LoadingSink& o, Eigen::Index r, Eigen::Index g, const double* sum,
                    double count) {
    MatrixXd& V = *o.V;
    const VectorXd& d = *o.d;
    const Eigen::Index w = std::min<Eigen::Index>(kGroup, V.cols() - g);
    const double mu = count / o.n;
    for (Eigen::Index c = 0; c < w; ++c) {
        double v = sum[c];
        if (o.center) v -= mu * o.ones_u(g + c);
        V(o.base + r, g + c) = d(g + c) > 1e-12 ? v / d(g + c) : 0.0;
    }
}

// Block of one covariate: the sum of U's rows with value >= that of knot r.
void single_block(const CovariateOrder& o, const RowMatrix& Ut, const LoadingSink& sink) {
    const Eigen::Index kp = Ut.cols(), n = Ut.rows();
    const int nv = static_cast<int>(o.rows.size());
    RowMatrix P(nv + 1, kp);
    P.row(0).setZero();
    for (int t = 0; t < nv; ++t) P.row(t + 1) = P.row(t) + Ut.row(o.rows[t]);
    for (Eigen::Index r = 0; r < n; ++r) {
        const double* row = P.row(o.reach[r]).data();
        for (Eigen::Index g = 0; g < kp; g += kGroup) write_loadings(sink, r, g, row + g, o.reach[r]);
    }
}

// Block of two covariates (a, b): the sum of U's rows i with x_a(i) >= x_a(r)
// and x_b(i) >= x_b(r).
void pair_block(const CovariateOrder& oa, const CovariateOrder& ob, const RowMatrix& Ut,
                const LoadingSink& sink) {
    const int n = static_cast<int>(Ut.rows());
    const Eigen::Index kp = Ut.cols();
    const int nb = static_cast<int>(ob.rows.size());
    // Points valid in both covariates, in decreasing order of a; runs of equal
    // a-values are added in full before any of them is asked for.
    std::vector<int> pts, run_end;
    for (int i : oa.rows)
        if (ob.place[i] > 0) pts.push_back(i);
    for (size_t t = 0; t < pts.size();) {
        size_t e = t;
        while (e < pts.size() && oa.reach[pts[e]] == oa.reach[pts[t]]) ++e;
        run_end.push_back(static_cast<int>(e));
        t = e;
    }
    std::vector<double> cnt(n, 0.0);
    std::vector<int> count_tree(nb + 1, 0);
    size_t t = 0;
    for (int e : run_end) {
        for (size_t u = t; u < static_cast<size_t>(e); ++u)
            for (int q = ob.place[pts[u]]; q <= nb; q += q & -q) ++count_tree[q];
        for (size_t u = t; u < static_cast<size_t>(e); ++u) {
            int c = 0;
            for (int q = ob.reach[pts[u]]; q > 0; q -= q & -q) c += count_tree[q];
            cnt[pts[u]] = c;
        }
        t = e;
    }
    // Knots outside `pts` (a NaN in a or b) are reached by no point.
    const double zeros[kGroup] = {};
    for (int r = 0; r < n; ++r)
        if (oa.place[r] == 0 || ob.place[r] == 0)
            for (Eigen::Index g = 0; g < kp; g += kGroup) write_loadings(sink, r, g, zeros, 0.0);
    std::vector<double> tree(static_cast<size_t>(nb + 1) * kGroup);
    for (Eigen::Index g = 0; g < kp; g += kGroup) {
        std::fill(tree.begin(), tree.end(), 0.0);
        t = 0;
        for (int e : run_end) {
            for (size_t u = t; u < static_cast<size_t>(e); ++u) {
                const double* src = Ut.row(pts[u]).data() + g;
                for (int q = ob.place[pts[u]]; q <= nb; q += q & -q) {
                    double* node = tree.data() + static_cast<size_t>(q) * kGroup;
                    for (int c = 0; c < kGroup; ++c) node[c] += src[c];
                }
            }
            for (size_t u = t; u < static_cast<size_t>(e); ++u) {
                double acc[kGroup] = {};
                for (int q = ob.reach[pts[u]]; q > 0; q -= q & -q) {
                    const double* node = tree.data() + static_cast<size_t>(q) * kGroup;
                    for (int c = 0; c < kGroup; ++c) acc[c] += node[c];
                }
                write_loadings(sink, pts[u], g, acc, cnt[pts[u]]);
            }
            t = e;
        }
    }
}

// Block of three or more covariates: the basis block times U.
void dense_block(const MatrixXd& X, const std::vector<int>& s, const MatrixXd& U,
                 const LoadingSink& sink) {
    const Eigen::Index n = X.rows(), k = U.cols();
    MatrixXd Hs(n, n);
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index i = 0; i < n; ++i) {
            double v = 1.0;
            for (int j : s)
                if (!(X(i, j) >= X(r, j))) {
                    v = 0.0;
                    break;
                }
            Hs(i, r) = v;
        }
    const RowMatrix R = Hs.transpose() * U;
    const VectorXd cnt = Hs.colwise().sum().transpose();
    double buf[kGroup];
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index g = 0; g < k; g += kGroup) {
            const Eigen::Index w = std::min<Eigen::Index>(kGroup, k - g);
            for (Eigen::Index c = 0; c < w; ++c) buf[c] = R(r, g + c);
            write_loadings(sink, r, g, buf, cnt(r));
        }
}

}  // namespace

MatrixXd design_loadings(const MatrixXd& X, int maxdeg, bool center, const MatrixXd& U,
                         const VectorXd& d) {
    const Eigen::Index n = X.rows(), k = U.cols();
    const int p = static_cast<int>(X.cols());
    const int D = maxdeg < p ? maxdeg : p;
    const std::vector<std::vector<int>> sets = covariate_sets(p, D);

    std::vector<CovariateOrder> orders;
    for (int l = 0; l < p; ++l) orders.push_back(covariate_order(X, l));
    const RowMatrix Ut = padded_rows(U);

    MatrixXd V(static_cast<Eigen::Index>(sets.size()) * n, k);
    // (H - 1 mu^T)^T U = H^T U - mu (1^T U), mu the column means of H.
    LoadingSink sink{&V, 0, U.colwise().sum(), &d, center, static_cast<double>(n)};
    for (size_t q = 0; q < sets.size(); ++q) {
        const std::vector<int>& s = sets[q];
        sink.base = static_cast<Eigen::Index>(q) * n;
        if (s.size() == 1)
            single_block(orders[s[0]], Ut, sink);
        else if (s.size() == 2)
            pair_block(orders[s[0]], orders[s[1]], Ut, sink);
        else
            dense_block(X, s, U, sink);
    }
    return V;
}

}  // namespace orvel
