// Cross-validation steps of the Poisson closed-form start (see poisson_cv.hpp).
#include "engine/poisson_cv.hpp"

#include <limits>
#include <stdexcept>

#include "common/rows.hpp"
#include "engine/folds.hpp"

namespace orvel {

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

bool has_positive_outcome(const VectorXd& y, const VectorXd& w) {
    // For non-negative outcomes and weights the sum is positive exactly when some weighted row has
    // a positive outcome. Without one, the log-mean intercept has no finite value.
    return w.dot(y) > 0.0;
}

}  // namespace

MatrixXd poisson_fold_deviances(const KernelBasis& comp, const VectorXd& Y,
                                const std::vector<int>& labels, int nfolds,
                                const std::vector<double>& lambdas, bool center, bool l1,
                                const VectorXd* weights, const PoissonOptions& opt) {
    opt.check();
    // The scores are formed once, since the folds share the decomposition and only pick rows from
    // it.
    const MatrixXd Z = component_scores(comp);
    const int L = static_cast<int>(lambdas.size());
    // Starting from NaN means that a fold skipped by any continue below keeps a full row of NaN.
    MatrixXd errors = MatrixXd::Constant(nfolds, L, quiet_nan);
    VectorXd eta;
    for (int f = 0; f < nfolds; ++f) {
        const FoldSplit split = split_fold(labels, f);
        VectorXd wtr, wte;
        if (weights) {
            const FoldWeights fw = fold_weights(*weights, split);
            // fold_weights fills the training weights only for a usable fold, so this test must
            // come before they are read.
            if (!fw.usable) continue;
            wtr = fw.train;
            wte = fw.test;
        } else {
            if (split.train.empty() || split.test.empty()) continue;
            // Unit weights sum to the training row count, the same total that fold_weights scales
            // case weights to.
            wtr = VectorXd::Ones(static_cast<Index>(split.train.size()));
        }
        const VectorXd ytr = gather_rows(Y, split.train);
        if (!has_positive_outcome(ytr, wtr)) continue;
        const MatrixXd Ztr = gather_rows(Z, split.train);
        const MatrixXd Zte = gather_rows(Z, split.test);
        const VectorXd yte = gather_rows(Y, split.test);
        // Declared per fold, so a warm start carries over between penalties but never from one
        // fold's training rows to another's.
        PoissonFit fit;
        for (int l = 0; l < L; ++l) {
            // The first penalty starts cold. Later ones read the previous fit through the pointer,
            // and fit is overwritten only after the call has returned.
            fit = poisson_fit(Ztr, ytr, wtr, center, lambdas[l], l1, l > 0 ? &fit : nullptr, opt);
            eta.noalias() = Zte * fit.coef;
            eta.array() += fit.intercept;
            // eta is passed on the log-mean scale, without exponentiating it first.
            errors(f, l) = mean_poisson_deviance(yte, eta, weights ? &wte : nullptr);
        }
    }
    return errors;
}

MatrixXd poisson_heldout_deviances(const KernelBasis& comp, const VectorXd& y_train, bool center,
                                   const MatrixXd& Zte, const VectorXd& y_test,
                                   const std::vector<double>& lambdas,
                                   const std::vector<int>& counts, bool l1,
                                   const VectorXd* weights, const VectorXd* test_weights,
                                   const PoissonOptions& opt) {
    opt.check();
    const Index k = comp.U.cols();
    if (y_train.size() != comp.U.rows())
        throw std::invalid_argument("poisson_heldout_deviances: one outcome per training row");
    if (Zte.cols() != k || Zte.rows() != y_test.size())
        throw std::invalid_argument("poisson_heldout_deviances: Zte must be n_test x k");
    // Counts must rise strictly, so 1, 3, 3 is rejected; the upper limit k keeps the leftCols
    // calls below in range.
    for (std::size_t c = 0; c < counts.size(); ++c)
        if (counts[c] < 1 || counts[c] > k || (c > 0 && counts[c] <= counts[c - 1]))
            throw std::invalid_argument("poisson_heldout_deviances: counts must rise within 1..k");
    if (weights && weights->size() != y_train.size())
        throw std::invalid_argument("poisson_heldout_deviances: one weight per training row");
    if (test_weights && test_weights->size() != y_test.size())
        throw std::invalid_argument("poisson_heldout_deviances: one weight per held-out row");
    const int L = static_cast<int>(lambdas.size());
    const int C = static_cast<int>(counts.size());
    MatrixXd errors = MatrixXd::Constant(L, C, quiet_nan);
    const VectorXd w = weights ? *weights : VectorXd::Ones(y_train.size());
    // With k = 0 any count has already been rejected above, so that case gets here only with an
    // empty counts list and returns an L x 0 matrix.
    if (k == 0 || Zte.rows() == 0 || !has_weight(w) || (test_weights && !has_weight(*test_weights))
        || !has_positive_outcome(y_train, w))
        return errors;

    const MatrixXd Z = component_scores(comp);
    VectorXd eta(Zte.rows());
    for (int c = 0; c < C; ++c) {
        const Index m = counts[c];
        // The leading columns are copied once per count and reused along the whole penalty path.
        const MatrixXd Zc = Z.leftCols(m);
        // A fresh fit for each count is needed because the coefficient vector has m entries, so
        // the previous count's fit has the wrong length for a start.
        PoissonFit fit;
        for (int l = 0; l < L; ++l) {
            fit = poisson_fit(Zc, y_train, w, center, lambdas[l], l1, l > 0 ? &fit : nullptr, opt);
            eta.noalias() = Zte.leftCols(m) * fit.coef;
            eta.array() += fit.intercept;
            // Penalties run down the rows here, whereas poisson_fold_deviances puts them in the
            // columns.
            errors(l, c) = mean_poisson_deviance(y_test, eta, test_weights);
        }
    }
    return errors;
}

PoissonFit poisson_full_fit(const KernelBasis& comp, const VectorXd& Y, double lambda,
                            bool center, bool l1, const VectorXd* weights,
                            const PoissonOptions& opt) {
    const VectorXd w = weights ? *weights : VectorXd::Ones(Y.size());
    // The null start makes this a cold fit, so the result does not depend on a path of earlier
    // penalties.
    return poisson_fit(component_scores(comp), Y, w, center, lambda, l1, nullptr, opt);
}

}  // namespace orvel
