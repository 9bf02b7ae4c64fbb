// The closed-form LASSO and ridge fits in a state's component space: the
// fold errors of fasthal_cv_fit and of the estimator on shared components,
// the held-out errors of per-fold components, and the fit on all rows.
#pragma once

#include <vector>

#include "components/fit_state.hpp"

namespace orvel {

// nfolds x L test errors of the closed-form fits, NaN for folds with an empty
// side. With case weights (of all rows, as given) the fits are the weighted
// closed forms (each fold's LASSO path warm-started in the order of
// `lambdas`) and the errors weighted means; a fold whose training or test
// rows weigh nothing gives NaN.
MatrixXd fasthal_fold_errors(const KernelBasis& comp, const VectorXd& Y,
                             const std::vector<int>& labels, int nfolds,
                             const std::vector<double>& lambdas, bool center, bool l1,
                             const VectorXd* weights = nullptr);

// Test errors of the closed-form fits on one decomposition's own components
// (the training rows of a fold, say) for held-out rows whose component
// scores are Zte (new_row_components): one row per penalty, one column per
// leading count in `counts` (ascending, 1 .. k). The components are
// orthonormal, so the fit on the leading c of them is the leading c
// coefficients of the fit on all k: one pass over Zte per penalty serves
// every count. With case weights of the training rows (`weights`, as given)
// the fits are the weighted closed forms on the leading columns of the
// training scores, one per count (the weighted Gram is not diagonal; each
// count's LASSO path warm-started in the order of `lambdas`, its ridge fits
// from one reduction of its Gram), and with weights of the held-out rows the
// errors are weighted means; NaN throughout when either side weighs nothing.
MatrixXd closed_form_heldout_errors(const KernelBasis& comp, const VectorXd& y_train, bool center,
                                   const MatrixXd& Zte, const VectorXd& y_test,
                                   const std::vector<double>& lambdas,
                                   const std::vector<int>& counts, bool l1,
                                   const VectorXd* weights = nullptr,
                                   const VectorXd* test_weights = nullptr);

// The closed-form coefficients for the outcome y on the components U, D2.
VectorXd closed_form_fit(const MatrixXd& U, const VectorXd& D2, const VectorXd& y, double lambda,
                         bool l1);

// The closed-form coefficients on all rows, and the outcome mean they leave
// out (with case weights: the weighted fit and its intercept).
VectorXd fasthal_full_fit(const KernelBasis& comp, const VectorXd& Y, double lambda, bool center,
                          bool l1, double& mean, const VectorXd* weights = nullptr);

}  // namespace orvel
