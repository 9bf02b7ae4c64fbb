// Fold assignment shared by the cross-validating drivers, and the per-fold
// bookkeeping helpers.
#include <random>
#include <stdexcept>
#include <utility>

#include "drivers/drivers.hpp"

namespace orvel {

namespace {

// Uniform integer in [0, b] from 32-bit engine outputs, by rejection and
// division. Written out (rather than std::uniform_int_distribution or
// std::shuffle) because the folds must not depend on the standard library's
// version: newer GNU libraries draw differently for the same engine.
std::uint32_t uniform_upto(std::mt19937& gen, std::uint64_t b) {
    const std::uint64_t range = 0xFFFFFFFFull;  // 2^32 - 1
    const std::uint64_t scaling = range / (b + 1);
    const std::uint64_t limit = (b + 1) * scaling;
    std::uint64_t g;
    do {
        g = gen();
    } while (g >= limit);
    return static_cast<std::uint32_t>(g / scaling);
}

void shuffle_labels(std::vector<int>& a, std::mt19937& gen) {
    const std::uint64_t N = a.size();
    if (N <= 1) return;
    const std::uint64_t range = 0xFFFFFFFFull;
    if (range / N >= N) {
        // Two positions per draw.
        std::uint64_t i = 1;
        if (N % 2 == 0) {
            const std::uint32_t u = uniform_upto(gen, 1);
            std::swap(a[1], a[u]);
            i = 2;
        }
        while (i < N) {
            const std::uint64_t x = uniform_upto(gen, (i + 1) * (i + 2) - 1);
            std::swap(a[i], a[x / (i + 2)]);
            std::swap(a[i + 1], a[x % (i + 2)]);
            i += 2;
        }
    } else {
        for (std::uint64_t i = 1; i < N; ++i) {
            const std::uint32_t u = uniform_upto(gen, i);
            std::swap(a[i], a[u]);
        }
    }
}

}  // namespace

std::vector<int> assign_folds(int n, int nfolds) {
    if (nfolds < 1 || nfolds > n)
        throw std::runtime_error("nfolds must be between 1 and the number of rows");
    const int fold_size = n / nfolds;
    const long long blocked = static_cast<long long>(nfolds) * fold_size;
    std::vector<int> labels(n);
    for (int i = 0; i < n; ++i) labels[i] = i < blocked ? i / fold_size : nfolds - 1;
    std::mt19937 gen(fold_seed);
    shuffle_labels(labels, gen);
    return labels;
}

FoldSplit split_fold(const std::vector<int>& labels, int f) {
    FoldSplit s;
    s.train.reserve(labels.size());
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        if (labels[i] == f)
            s.test.push_back(i);
        else
            s.train.push_back(i);
    }
    return s;
}

MatrixXd gather_rows(const MatrixXd& M, const std::vector<int>& rows) {
    return M(rows, Eigen::all);
}

VectorXd gather_rows(const VectorXd& v, const std::vector<int>& rows) { return v(rows); }

double test_mse(const VectorXd& y, const VectorXd& yhat) {
    const int ntest = static_cast<int>(y.size());
    return (y - yhat).squaredNorm() / static_cast<double>(ntest);
}

}  // namespace orvel
