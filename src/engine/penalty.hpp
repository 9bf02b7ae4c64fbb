// The penalties of a cross-validated fit: where the grid starts (the largest
// useful penalty), the average of the fold errors and the choice among the
// penalties. The drivers and the estimators take each from here.
#pragma once

#include <vector>

#include "components/fit_state.hpp"

namespace orvel {

// ---- the largest useful penalty --------------------------------------------------

// The smallest LASSO penalty whose fit on the columns of A is zero:
// max_j |A_j' y| / n, y centred when `center`; with case weights w (any
// scale; scaled here to sum n) max_j |A_j' W y| / n with y centred at its
// weighted mean, the weighted fit's threshold. 0 for no columns.
double lasso_top_penalty(const MatrixXd& A, const VectorXd& y, bool center,
                         const VectorXd* w = nullptr);

// The same on a state's component scores U diag(scale), without forming them.
double lasso_top_penalty(const KernelBasis& comp, const VectorXd& y, bool center,
                         const VectorXd* w = nullptr);

// The ridge penalty that halves the leading component's least-squares
// coefficient (and shrinks the others more): the leading eigenvalue over the
// n rows. 0 for no components.
double ridge_top_penalty(const KernelBasis& comp);

// ---- the average over the folds --------------------------------------------------

// Per penalty (folds by row, penalties by column), the sum of the fold
// errors in fold order over the fold count: a NaN error makes its penalty's
// mean NaN (the regression driver's average).
std::vector<double> fold_mean_errors(const MatrixXd& errors);

// Per penalty, the mean over the non-NaN fold errors (NaN when none).
std::vector<double> nan_mean_columns(const MatrixXd& errors);

// ---- the choice ------------------------------------------------------------------

// How the penalty choice treats a NaN error: as a plain number in the
// comparisons (so it is chosen only as the first entry), or skipped (chosen
// only when every error is NaN, then the first).
enum class NanErrors { Compare, Skip };

// Errors this close (relative) count as equal for the estimators' choices:
// candidates that tie in exact arithmetic (component counts beyond the
// data's rank, say) must not be told apart by rounding, or the fit of c * y
// would not be c times the fit of y.
constexpr double kRoundingTie = 1e-9;

// The penalty with the smallest error, the first of equal minima; 0 for an
// empty list. With a rounding tie t > 0 (the estimators pass kRoundingTie;
// the drivers 0), the first entry within t |min| of the smallest, among the
// finite errors only (0 when none is finite).
int pick_penalty(const std::vector<double>& errors, NanErrors nan_rule,
                 double rounding_tie = 0.0);

}  // namespace orvel
