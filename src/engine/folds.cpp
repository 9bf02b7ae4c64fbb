// Fold assignment and the per-fold bookkeeping (see folds.hpp).
#include "engine/folds.hpp"

#include <random>
#include <stdexcept>
#include <utility>

#include "common/rows.hpp"
#include "solvers/weighted_fit.hpp"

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

bool valid_fold_count(int nfolds, int n) { return nfolds >= 1 && nfolds <= n; }

void check_fold_count(int nfolds, int n) {
    if (!valid_fold_count(nfolds, n)) throw std::runtime_error(kFoldCountMessage);
}

void check_classi_fold_count(int nfolds, int n) {
    // With 2 <= n < nfolds some folds could not get a row; refuse rather than
    // silently score nothing. n = 1 is allowed: its single fold leaves no
    // training rows, so every deviance is NaN and the first penalty is kept.
    if (nfolds >= 2 && n >= 2 && nfolds > n)
        throw std::runtime_error("pcghal_cv_classi: nfolds must not exceed the number of rows");
}

std::vector<int> assign_folds(int n, int nfolds) {
    check_fold_count(nfolds, n);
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

double test_mse(const VectorXd& y, const VectorXd& yhat) {
    const int ntest = static_cast<int>(y.size());
    return (y - yhat).squaredNorm() / static_cast<double>(ntest);
}

FoldWeights fold_weights(const VectorXd& w, const FoldSplit& split) {
    FoldWeights fw;
    fw.test = gather_rows(w, split.test);
    const VectorXd train = gather_rows(w, split.train);
    fw.usable = !split.test.empty() && !split.train.empty() && has_weight(train) &&
                has_weight(fw.test);
    if (fw.usable) fw.train = normalised_weights(train);
    return fw;
}

double test_mse(const VectorXd& y, const VectorXd& yhat, const VectorXd* w) {
    if (!w) return test_mse(y, yhat);
    return w->dot((y - yhat).cwiseAbs2()) / w->sum();
}

VectorXd centred_outcome(const VectorXd& y, bool center, double& mean) {
    VectorXd yc = y;
    mean = 0.0;
    if (center) {
        mean = y.sum() / static_cast<double>(static_cast<int>(y.size()));
        yc.array() -= mean;
    }
    return yc;
}

}  // namespace orvel
