// Folds of the cross-validating drivers: the seeded assignment, the split of
// one fold, the per-fold bookkeeping (centring, test error, the NaN-aware
// mean over folds) and the choice of penalty.
#pragma once

#include <cstdint>
#include <vector>

#include "common/rows.hpp"
#include "module/records.hpp"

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

// Mean squared error of the predictions yhat of y.
double test_mse(const VectorXd& y, const VectorXd& yhat);

// y less its mean (into `mean`) when center, else y as it is (mean 0).
VectorXd centred_outcome(const VectorXd& y, bool center, double& mean);

// Per-penalty mean over the non-NaN fold errors (folds by row, penalties by
// column; NaN when none).
std::vector<double> nan_mean_columns(const MatrixXd& errors);

// How the penalty choice treats a NaN error: as a plain number in the
// comparisons (so it is chosen only as the first entry), or skipped (chosen
// only when every error is NaN, then the first).
enum class NanErrors { Compare, Skip };

// The penalty with the smallest error, the first of equal minima; 0 for an
// empty list.
int pick_penalty(const std::vector<double>& errors, NanErrors nan_rule);

}  // namespace orvel
