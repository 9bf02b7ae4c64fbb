// The Poisson closed-form start's cross-validation steps: held-out mean
// Poisson deviances of the IRLS fits (poisson.hpp) on component scores, each
// fold's penalty path warm-started in the order of the penalties given, and
// the fit on all rows.
#pragma once

#include <vector>

#include "components/fit_state.hpp"
#include "solvers/poisson.hpp"

namespace orvel {

// nfolds x L held-out mean deviances of the fits on the components shared by
// the folds (weighted means under case weights, of all rows as given). NaN
// for a fold whose training or test side is empty or weighs nothing, or
// whose training outcome is zero on every weighted row (no fit).
MatrixXd poisson_fold_deviances(const KernelBasis& comp, const VectorXd& Y,
                                const std::vector<int>& labels, int nfolds,
                                const std::vector<double>& lambdas, bool center, bool l1,
                                const VectorXd* weights = nullptr,
                                const PoissonOptions& opt = {});

// Held-out mean deviances of the fits on one decomposition's own components
// (a fold's training rows) for held-out rows of scores Zte: one row per
// penalty, one column per leading count in `counts` (ascending, 1 .. k). The
// fits of different counts are separate (the Poisson weights couple the
// components), each count's path warm-started from the last penalty's fit.
// Case weights of the training rows (`weights`, exposures, any scale) weight
// the fits, and those of the held-out rows (`test_weights`) the deviances'
// means. All NaN when either side weighs nothing or the training outcome is
// zero on every weighted row.
MatrixXd poisson_heldout_deviances(const KernelBasis& comp, const VectorXd& y_train, bool center,
                                   const MatrixXd& Zte, const VectorXd& y_test,
                                   const std::vector<double>& lambdas,
                                   const std::vector<int>& counts, bool l1,
                                   const VectorXd* weights = nullptr,
                                   const VectorXd* test_weights = nullptr,
                                   const PoissonOptions& opt = {});

// The fit on all rows (with an intercept when `center`).
PoissonFit poisson_full_fit(const KernelBasis& comp, const VectorXd& Y, double lambda,
                            bool center, bool l1, const VectorXd* weights = nullptr,
                            const PoissonOptions& opt = {});

}  // namespace orvel
