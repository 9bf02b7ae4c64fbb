// Folds of the cross-validated fits: the seeded assignment, the fold-count
// rules, the split of one fold and the per-fold bookkeeping (case weights,
// centring, test error).
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace orvel {

// Fold assignment shared by the three cross-validating drivers.
constexpr std::uint32_t fold_seed = 12345;
std::vector<int> assign_folds(int n, int nfolds);

// The regression drivers' rule for the fold count, 1 <= nfolds <= n, and its
// message; check_fold_count throws std::runtime_error with it.
constexpr const char* kFoldCountMessage = "nfolds must be between 1 and the number of rows";
bool valid_fold_count(int nfolds, int n);
void check_fold_count(int nfolds, int n);

// The classification driver's rule: nfolds below 2 fits in-sample, and any
// nfolds is allowed for one row; otherwise at most n folds.
void check_classi_fold_count(int nfolds, int n);

struct FoldSplit {
    std::vector<int> test;
    std::vector<int> train;
};
FoldSplit split_fold(const std::vector<int>& labels, int f);

// The case weights of one fold: those of its training rows scaled to sum to
// their count, those of its test rows as given. A fold is usable when both
// sides weigh something (else its errors are NaN).
struct FoldWeights {
    VectorXd train, test;
    bool usable = false;
};
FoldWeights fold_weights(const VectorXd& w, const FoldSplit& split);

// Mean squared error of the predictions yhat of y; with case weights w (any
// scale) the weighted mean sum(w e^2) / sum(w), NaN for a zero sum.
double test_mse(const VectorXd& y, const VectorXd& yhat);
double test_mse(const VectorXd& y, const VectorXd& yhat, const VectorXd* w);

// y less its mean (into `mean`) when center, else y as it is (mean 0).
VectorXd centred_outcome(const VectorXd& y, bool center, double& mean);

}  // namespace orvel
