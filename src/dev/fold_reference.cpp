// The fast cross-validation's fold errors the plain way (see fold_reference.hpp).
#include "dev/fold_reference.hpp"

#include <limits>

#include "common/rows.hpp"
#include "engine/closed_form.hpp"
#include "engine/folds.hpp"

namespace orvel {

// Solves each fold afresh at each penalty and returns the held-out errors as a folds by penalties
// matrix. The eigenvectors and scores come from one basis whose rows are split, so no fold is
// decomposed again.
MatrixXd fasthal_fold_errors_direct(const KernelBasis& basis, const VectorXd& Y,
                                    const std::vector<int>& labels, int nfolds,
                                    const std::vector<double>& lambdas, bool center, bool l1) {
    const MatrixXd Xtilde = component_scores(basis);
    const int L = static_cast<int>(lambdas.size());
    // NaN marks the folds skipped below, so an empty fold cannot pass for one with zero error.
    MatrixXd errors = MatrixXd::Constant(nfolds, L, std::numeric_limits<double>::quiet_NaN());
    for (int l = 0; l < L; ++l) {
        for (int f = 0; f < nfolds; ++f) {
            const FoldSplit split = split_fold(labels, f);
            if (split.test.empty() || split.train.empty()) continue;
            const MatrixXd Utr = gather_rows(basis.U, split.train);
            double mean = 0.0;
            const VectorXd ytr = centred_outcome(gather_rows(Y, split.train), center, mean);
            const MatrixXd Xte = gather_rows(Xtilde, split.test);
            const VectorXd yte = gather_rows(Y, split.test);
            // Fitted on rows of U with the eigenvalues, yet alpha applies to the scaled scores
            // Xtilde, which is why the test rows are gathered from there.
            const VectorXd alpha = closed_form_fit(Utr, basis.D2, ytr, lambdas[l], l1);
            VectorXd yhat(Xte.rows());
            yhat.noalias() = Xte * alpha;
            // The fit saw centred outcomes, so the mean goes back before comparing with the raw
            // yte.
            if (center) yhat.array() += mean;
            errors(f, l) = test_mse(yte, yhat);
        }
    }
    return errors;
}

}  // namespace orvel
