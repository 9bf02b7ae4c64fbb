// The zero-order HAL design matrix and its principal components.
#include "basis/hal_design.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "basis/hal_operator.hpp"
#include "basis/kernel_bits.hpp"
#include "common/constants.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "common/step_timing.hpp"

namespace orvel {

namespace {

constexpr std::int64_t kMaxColumns = 2147483647;

// n * (C(p,1) + ... + C(p,D)), or -1 as soon as the running total passes the
// 32-bit limit. While the total stays under the limit C(p,d-1) <= 2^31, so the
// next binomial step and n * C(p,d) both stay far inside 64 bits.
std::int64_t design_width(std::int64_t n, std::int64_t p, int maxdeg) {
    const std::int64_t D = maxdeg < p ? maxdeg : p;
    std::int64_t total = 0, c = 1;
    for (std::int64_t d = 1; d <= D; ++d) {
        c = c * (p - d + 1) / d;
        if (c > kMaxColumns) return -1;
        total += n * c;
        if (total > kMaxColumns) return -1;
    }
    return total;
}

// Allocator header and rounding of one small heap block, for size estimates.
constexpr std::uint64_t kHeapBlockOverhead = 16;

// What ranks a covariate set among all sets in column order: binomials C(m, r)
// for m <= p, r <= D, and the number of sets smaller than each size. Every
// entry is at most C(p, r) for some r <= D, which the width check bounds by
// the column limit.
struct SetRanks {
    int p = 0;
    int D = 0;
    std::vector<std::int64_t> choose;  // C(m, r) at m * (D + 1) + r
    std::vector<std::int64_t> first;   // first[d]: sets of size below d
};

SetRanks set_ranks(int p, int D) {
    SetRanks t;
    t.p = p;
    t.D = D;
    t.choose.assign(static_cast<std::size_t>(p + 1) * (D + 1), 0);
    for (int m = 0; m <= p; ++m) {
        std::int64_t* row = t.choose.data() + static_cast<std::size_t>(m) * (D + 1);
        row[0] = 1;
        if (m == 0) continue;
        const std::int64_t* above = row - (D + 1);
        for (int r = 1; r <= D && r <= m; ++r) row[r] = above[r - 1] + (r < m ? above[r] : 0);
    }
    t.first.assign(static_cast<std::size_t>(D) + 1, 0);
    const std::int64_t* all = t.choose.data() + static_cast<std::size_t>(p) * (D + 1);  // C(p, r)
    for (int d = 2; d <= D; ++d) t.first[d] = t.first[d - 1] + all[d - 1];
    return t;
}

// Place of the set s[0] < ... < s[k-1] in column order: the sets of smaller
// size, then those of size k before it in lexicographic order. Those that
// share s[0..i-1] and whose i-th element lies strictly between s[i-1] and s[i]
// number C(p - s[i-1] - 1, k - i) - C(p - s[i], k - i) (the hockey-stick
// identity), with s[-1] = -1.
std::int64_t set_rank(const SetRanks& t, const int* s, int k) {
    const auto C = [&t](int m, int r) {
        return t.choose[static_cast<std::size_t>(m) * (t.D + 1) + r];
    };
    std::int64_t rank = t.first[k];
    int prev = -1;
    for (int i = 0; i < k; ++i) {
        rank += C(t.p - prev - 1, k - i) - C(t.p - s[i], k - i);
        prev = s[i];
    }
    return rank;
}

}  // namespace

std::uint64_t covariate_set_count(int p, int D) {
    constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    unsigned __int128 c = 1;  // C(p, d-1) <= 2^64 here, so the next product fits
    for (int d = 1; d <= D && d <= p; ++d) {
        c = c * static_cast<unsigned>(p - d + 1) / static_cast<unsigned>(d);
        if (c > kSaturated - total) return kSaturated;
        total += static_cast<std::uint64_t>(c);
    }
    return total;
}

bool next_covariate_set(std::vector<int>& s, int p) {
    const int d = static_cast<int>(s.size());
    int j = d - 1;
    while (j >= 0 && s[j] == p - d + j) --j;
    if (j < 0) return false;
    ++s[j];
    for (int i = j + 1; i < d; ++i) s[i] = s[i - 1] + 1;
    return true;
}

std::vector<std::vector<int>> covariate_sets(int p, int D) {
    // Each set is a small heap block of its own; refuse a list that cannot fit
    // before building any of it.
    const std::uint64_t count = covariate_set_count(p, D);
    const std::uint64_t per_set = sizeof(std::vector<int>) + kHeapBlockOverhead +
                                  sizeof(int) * static_cast<std::uint64_t>(D < p ? D : p);
    require_memory(bytes_of(count, per_set),
                   "the list of " + std::to_string(count) + " covariate sets");
    std::vector<std::vector<int>> sets;
    sets.reserve(static_cast<std::size_t>(count));
    for (int d = 1; d <= D && d <= p; ++d) {
        std::vector<int> s(d);
        std::iota(s.begin(), s.end(), 0);
        do sets.push_back(s);
        while (next_covariate_set(s, p));
    }
    return sets;
}

Eigen::Index check_design_args(const MatrixXd& X, int maxdeg) {
    if (X.rows() < 1 || X.cols() < 1) throw std::runtime_error("X must have positive dimensions");
    if (maxdeg < 1) throw std::runtime_error("max_degree must be >= 1");
    const std::int64_t h = design_width(X.rows(), X.cols(), maxdeg);
    if (h < 0) throw DesignTooWide("design matrix too wide for this build");
    return static_cast<Eigen::Index>(h);
}

MatrixXd hal_basis(const MatrixXd& X, int maxdeg) {
    const Eigen::Index h = check_design_args(X, maxdeg);
    const Eigen::Index n = X.rows();
    const int p = static_cast<int>(X.cols());
    const int D = maxdeg < p ? maxdeg : p;
    require_memory(matrix_bytes(n, h), "the design H (" + shape_text(n, h) + ")");
    MatrixXd H(n, h);

    // Block of a set = block of the set without its last covariate, times the
    // single-covariate block of that covariate; both precede it in column order.
    // The sets are visited one at a time and the head's block is found by
    // ranking, so no list of sets is kept. Only sets of two or more covariates
    // have a head (and then C(p, 2) is within the width limit, so the table is small).
    const SetRanks ranks = D >= 2 ? set_ranks(p, D) : SetRanks{};
    Eigen::Index base = 0;
    std::vector<int> s;
    for (int d = 1; d <= D; ++d) {
        s.resize(d);
        std::iota(s.begin(), s.end(), 0);
        do {
            if (d == 1) {
                const double* x = X.col(s[0]).data();
                for (Eigen::Index r = 0; r < n; ++r) {
                    const double knot = x[r];
                    double* col = H.col(base + r).data();
                    for (Eigen::Index i = 0; i < n; ++i) col[i] = x[i] >= knot ? 1.0 : 0.0;
                }
            } else {
                const Eigen::Index hb = set_rank(ranks, s.data(), d - 1) * n;
                const Eigen::Index lb = static_cast<Eigen::Index>(s.back()) * n;
                H.middleCols(base, n) = H.middleCols(hb, n).cwiseProduct(H.middleCols(lb, n));
            }
            base += n;
        } while (next_covariate_set(s, p));
    }
    return H;
}

namespace {

// Column c of the basis at every row of Y: the product over the column's
// covariates of (y_j - knot_j)_+^order, order 0 the indicator y_j >= knot_j
// (a NaN compares false, so it gives 0 at every order).
void column_values(const MatrixXd& X, const std::vector<int>& set, Eigen::Index knot, int order,
                   const MatrixXd& Y, double* out) {
    for (Eigen::Index i = 0; i < Y.rows(); ++i) {
        double v = 1.0;
        for (const int j : set) {
            const double d = Y(i, j) - X(knot, j);
            v *= d >= 0.0 ? (order == 0 ? 1.0 : order == 1 ? d : d * d) : 0.0;
        }
        out[i] = v;
    }
}

}  // namespace

MatrixXd hal_columns_at(const MatrixXd& X, int maxdeg, bool center, int order,
                        const std::vector<Eigen::Index>& cols, const MatrixXd& Xnew) {
    if (order < 0 || order > kMaxSmoothOrder)
        throw std::invalid_argument("hal_columns_at: order must be 0, 1 or 2");
    const Eigen::Index h = check_design_args(X, maxdeg);
    const Eigen::Index n = X.rows();
    const int p = static_cast<int>(X.cols());
    if (Xnew.cols() != p) throw std::invalid_argument("hal_columns_at: Xnew needs p columns");
    const std::vector<std::vector<int>> sets = covariate_sets(p, maxdeg < p ? maxdeg : p);
    MatrixXd out(Xnew.rows(), static_cast<Eigen::Index>(cols.size()));
    VectorXd train(n);
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (cols[c] < 0 || cols[c] >= h)
            throw std::invalid_argument("hal_columns_at: column outside the basis");
        const std::vector<int>& set = sets[static_cast<std::size_t>(cols[c] / n)];
        const Eigen::Index knot = cols[c] % n;
        const Eigen::Index col = static_cast<Eigen::Index>(c);
        column_values(X, set, knot, order, Xnew, out.col(col).data());
        if (center) {
            column_values(X, set, knot, order, X, train.data());
            out.col(col).array() -= train.mean();
        }
    }
    return out;
}

MatrixXd basis_gram(const MatrixXd& X, int maxdeg, bool center) {
    return basis_gram_on_path(X, maxdeg, center, KernelPath::Auto);
}

MatrixXd basis_loadings(const MatrixXd& H, bool center, const MatrixXd& U, const VectorXd& d) {
    require_memory(matrix_bytes(H.cols(), U.cols()),
                   "the loadings V (" + shape_text(H.cols(), U.cols()) + ")");
    MatrixXd V(H.cols(), U.cols());
    V.noalias() = H.transpose() * U;
    if (center) {
        // (H - 1 mu^T)^T U = H^T U - mu (1^T U), mu the column means of H.
        const VectorXd mu = H.colwise().sum().transpose() / static_cast<double>(H.rows());
        const Eigen::RowVectorXd ones_u = U.colwise().sum();
        V.noalias() -= mu * ones_u;
    }
    for (Eigen::Index l = 0; l < V.cols(); ++l) {
        if (d(l) > kScaleFloor)
            V.col(l) /= d(l);
        else
            V.col(l).setZero();
    }
    return V;
}

int kept_components(int npc, int n, bool center, int at_least) {
    const int cap = center ? n - 1 : n;
    return std::max(at_least, std::min(npc, cap));
}

DesignOutput pchal_des(const MatrixXd& X, int maxdeg, int npc, bool center,
                       DesignTimings* timings) {
    const Eigen::Index h = check_design_args(X, maxdeg);
    const int n = static_cast<int>(X.rows());
    const int k = kept_components(npc, n, center, 1);
    // Everything the result and the decomposition hold at once, asked for
    // before any of it is built.
    require_memory(add_bytes(add_bytes(matrix_bytes(n, h), matrix_bytes(h, k)),
                             bytes_of(matrix_bytes(n, n), 2)),
                   "pchal_des: the design H (" + shape_text(n, h) + "), its loadings V (" +
                       shape_text(h, k) + ") and the Gram matrix with its eigenvectors (2 of " +
                       shape_text(n, n) + ")");
    DesignOutput out;
    StepClock clock = start_clock(timings ? &timings->basis : nullptr);
    out.H = hal_basis(X, maxdeg);

    lap(clock, timings ? &timings->gram : nullptr);
    const MatrixXd K = basis_gram(X, maxdeg, center);

    lap(clock, timings ? &timings->eigen : nullptr);
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(K);
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigendecomposition failed");
    out.U.resize(n, k);
    out.d.resize(k);
    for (int l = 0; l < k; ++l) {
        const int i = n - 1 - l;
        const double lambda = es.eigenvalues()(i);
        out.d(l) = lambda > 0.0 ? std::sqrt(lambda) : 0.0;
        out.U.col(l) = es.eigenvectors().col(i);
    }

    lap(clock, timings ? &timings->loadings : nullptr);
    out.V = design_loadings(X, maxdeg, center, out.U, out.d);
    lap(clock, nullptr);
    return out;
}

}  // namespace orvel
