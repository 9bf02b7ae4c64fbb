// The choice of eigen method for the fitted state's components (see
// eigen_method.hpp).
#include "components/eigen_method.hpp"

#include <algorithm>
#include <cmath>

#include "common/memory_budget.hpp"
#include "solvers/host_lapack.hpp"

namespace orvel {

namespace {

// Cost model behind choose_eigen_method: nanoseconds per unit of work,
// measured on the development machine (benchmarks/bench_eigen.py prints the
// measured times beside the model's choice). Only the choice depends on them.
constexpr double kKernelNs = 1.0;       // per n^3 p / 64: building the dense Gram
constexpr double kFullSolveNs = 0.6;    // per n^3: every eigenpair of it
constexpr double kDenseColumnNs = 0.1;  // per n^2: one column of the dense product
constexpr double kSingleSetNs = 0.2;    // per n: one column, one covariate set of one
constexpr double kPairSetNs = 1.2;      // per n log2 n: a set of two
constexpr double kDeepSetNs = 0.6;      // per n log2^2 n: a set of three or more
// Orders >= 1: a set of s covariates takes (k+1)^s monomial sums over the
// order-0 plans, each this share of an order-0 column's time (Gram products
// of 8 columns at n = 4,000, p = 5: 0.8 to 1.1 for sets of one and two).
constexpr double kSmoothSumShare = 0.9;
// Orders >= 1 on sets of at most two covariates: the dense Gram by sorted
// power sums, per n^2 and power sum of a set ((2k+1)^|s| of them; 2.4 to 2.7
// ns measured for n = 336, p = 4 and 10, orders 1 and 2).
constexpr double kSweepNs = 2.5;
// Columns the partial solver applies for k pairs (about 3 to 4 k plus a start),
// and its own work per applied column and row for each wanted pair
// (orthogonalisation and restarts against a basis of about 2k columns).
constexpr double kColumnsPerPair = 3.0;
constexpr double kColumnsStart = 150.0;
constexpr double kBasisNs = 2.0;
// Below this many rows every method takes milliseconds; the full solve keeps
// the eigenvectors' signs those of the design's own decomposition.
constexpr Eigen::Index kPartialMinRows = 300;
// The host's LAPACK, per n^3: every pair by divide and conquer (0.16 to 0.2
// measured at 800 to 2,000 rows, one thread), and the share of that time
// its few-pairs solver takes for k pairs, kHostBaseShare + kHostPairShare k/n
// (0.38 to 0.65 of it for k from n/40 to n/5 at 2,000 rows).
constexpr double kHostFullNs = 0.18;
constexpr double kHostBaseShare = 0.35;
constexpr double kHostPairShare = 1.5;
// The dense Gram (with the decomposition's n x n eigenvectors) is chosen only
// while it takes at most this share of the memory the process can have.
constexpr double kDenseGramShare = 0.25;

}  // namespace

double sweep_gram_ns(Eigen::Index n, Eigen::Index nnew, int p, int maxdeg, int order) {
    const double powers = 2.0 * order + 1.0, pd = static_cast<double>(p);
    const double sums =
        pd * powers + (std::min(maxdeg, p) >= 2 ? pd * (pd - 1.0) / 2.0 * powers * powers : 0.0);
    return kSweepNs * static_cast<double>(n) * static_cast<double>(n + nnew) * sums;
}

bool sweep_beats_bit_counting(Eigen::Index n, Eigen::Index nnew, int p, int maxdeg) {
    const double nd = static_cast<double>(n);
    const double bits = kKernelNs * nd * static_cast<double>(n + nnew) * nd * p / 64.0;
    return sweep_gram_ns(n, nnew, p, maxdeg, 0) < bits;
}

bool gram_fits_in_memory(Eigen::Index n) {
    return 2.0 * static_cast<double>(matrix_bytes(n, n)) <=
           kDenseGramShare * static_cast<double>(memory_budget());
}

namespace {

// Estimated nanoseconds of the full route's solve for k of n pairs.
double full_solve_ns(Eigen::Index n, int k, bool host_solver) {
    const double nd = static_cast<double>(n);
    if (!host_solver || !host_lapack_available()) return kFullSolveNs * nd * nd * nd;
    const double share = std::min(1.0, kHostBaseShare + kHostPairShare * std::max(k, 1) / nd);
    return kHostFullNs * share * nd * nd * nd;
}

}  // namespace

EigenMethod choose_eigen_method(Eigen::Index n, int k, int p, int maxdeg, bool operator_allowed,
                                int order, bool host_solver) {
    const double nd = static_cast<double>(n), L = std::log2(std::max(nd, 2.0));
    const double columns = kColumnsPerPair * std::max(k, 1) + kColumnsStart;
    double sets_work = 0.0, sets_of_size = 1.0;
    for (int s = 1; s <= std::min(maxdeg, p); ++s) {
        sets_of_size = sets_of_size * (p - s + 1) / s;  // C(p, s)
        const double sums = order > 0 ? kSmoothSumShare * std::pow(order + 1.0, s) : 1.0;
        sets_work += sets_of_size * sums *
                     (s == 1 ? kSingleSetNs : s == 2 ? kPairSetNs * L : kDeepSetNs * L * L);
    }
    double kernel = kKernelNs * nd * nd * nd * p / 64.0;
    if (order > 0 && maxdeg >= 1 && std::min(maxdeg, p) <= 2) {
        kernel = sweep_gram_ns(n, 0, p, maxdeg, order);
    } else if (order > 0) {
        kernel = nd * nd * sets_work;
    }
    const double basis = columns * nd * std::max(k, 1) * kBasisNs;
    const double cost_full = kernel + full_solve_ns(n, k, host_solver);
    const double cost_dense = kernel + columns * kDenseColumnNs * nd * nd + basis;
    const double cost_operator = columns * nd * sets_work + basis;
    if (!gram_fits_in_memory(n))
        return operator_allowed ? EigenMethod::PartialOperator : EigenMethod::Full;
    // The partial solver needs a pair to look for and room beside it.
    if (n < kPartialMinRows || k < 1 || 2 * static_cast<Eigen::Index>(k) >= n)
        return EigenMethod::Full;
    if (operator_allowed && cost_operator < std::min(cost_full, cost_dense))
        return EigenMethod::PartialOperator;
    return cost_full <= cost_dense ? EigenMethod::Full : EigenMethod::PartialDense;
}

}  // namespace orvel
