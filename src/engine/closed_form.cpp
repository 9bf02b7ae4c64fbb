// The closed-form fits in a state's component space (see closed_form.hpp).
#include "engine/closed_form.hpp"

#include <limits>
#include <stdexcept>

#include "common/rows.hpp"
#include "engine/folds.hpp"
#include "solvers/ridge.hpp"
#include "solvers/weighted_fit.hpp"

namespace orvel {

namespace {

// Computes closed-form ridge or LASSO fits on kernel components, their errors on held-out rows
// over a list of penalties, and the coefficients on all rows. Without case weights, the training
// outcome is reduced once to its projection on U, and each penalty then works from that
// projection, the eigenvalues and the row count. With case weights, the fits go through weighted
// normal equations of the component scores instead, and the intercept is derived from those
// equations and the coefficients. Error tables start out as NaN, and entries for folds or inputs
// that cannot be fitted keep that value.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// What every penalty needs from one fold, gathered once. The closed forms
// depend on the training rows only through z = U_tr' y_tr and their count.
struct FoldPieces {
    bool usable = false;  // both the test and the training list are non-empty
    int ntrain = 0;
    // One entry per component, already taken from the centred outcome when centring is on.
    VectorXd z;
    // Mean of the training rows' outcome, added back to the test predictions; the test rows do not
    // enter it.
    double mean = 0.0;
    MatrixXd Xte;
    VectorXd yte;
    VectorXd yhat;  // work vector for the test predictions
};

// Gathers one fold so that the penalty loop touches no row lists. A fold with an empty side
// returns early with usable false and its vectors unfilled, so callers must test usable before
// reading anything else.
FoldPieces fold_pieces(const KernelBasis& basis, const MatrixXd& Xtilde, const VectorXd& Y,
                       const std::vector<int>& labels, int f, bool center) {
    FoldPieces piece;
    const FoldSplit split = split_fold(labels, f);
    if (split.test.empty() || split.train.empty()) return piece;
    piece.usable = true;
    piece.ntrain = static_cast<int>(split.train.size());
    const MatrixXd Utr = gather_rows(basis.U, split.train);
    // Centring uses the training rows alone, while yte below stays on the original scale; the mean
    // stored here links the two.
    const VectorXd ytr = centred_outcome(gather_rows(Y, split.train), center, piece.mean);
    // The same product the solvers form, so the coefficients match theirs exactly.
    piece.z = Utr.transpose() * ytr;
    piece.Xte = gather_rows(Xtilde, split.test);
    piece.yte = gather_rows(Y, split.test);
    piece.yhat.resize(piece.yte.size());
    return piece;
}

// Test error of one fold fit; yhat is a work vector of the fold's test length.
double fold_test_error(const MatrixXd& Xte, const VectorXd& yte, const VectorXd& alpha,
                       double mean, bool center, VectorXd& yhat) {
    // noalias writes the product straight into yhat without a temporary, which is valid because
    // yhat overlaps neither Xte nor alpha.
    yhat.noalias() = Xte * alpha;
    if (center) yhat.array() += mean;
    return test_mse(yte, yhat);
}

// The weighted fold errors: per fold, the weighted normal equations of its
// training scores, the LASSO warm-started from the previous penalty's solution.
MatrixXd weighted_fold_errors(const MatrixXd& Xtilde, const VectorXd& Y,
                              const std::vector<int>& labels, int nfolds,
                              const std::vector<double>& lambdas, bool center, bool l1,
                              const VectorXd& weights) {
    const int L = static_cast<int>(lambdas.size());
    MatrixXd errors = MatrixXd::Constant(nfolds, L, quiet_nan);
    // One coefficient vector serves all folds and is reset at the start of each.
    VectorXd alpha = VectorXd::Zero(Xtilde.cols());
    VectorXd yhat;
    for (int f = 0; f < nfolds; ++f) {
        const FoldSplit split = split_fold(labels, f);
        const FoldWeights w = fold_weights(weights, split);
        // Skipping leaves the fold's whole row at NaN.
        if (!w.usable) continue;
        // Depends on the fold but not on the penalty, so it is formed once, outside the penalty
        // loop.
        const WeightedGram g = weighted_gram(gather_rows(Xtilde, split.train),
                                             gather_rows(Y, split.train), w.train, center);
        const MatrixXd Xte = gather_rows(Xtilde, split.test);
        const VectorXd yte = gather_rows(Y, split.test);
        // Without this reset the first LASSO of a fold would start from the last solution of the
        // previous fold, which was fitted partly on rows this fold holds out.
        alpha.setZero();
        for (int l = 0; l < L; ++l) {
            // The LASSO reads alpha as its starting point and overwrites it, so the order of
            // lambdas decides which solution each fit starts from; ridge replaces alpha outright.
            if (l1)
                weighted_lasso(g, lambdas[l], alpha);
            else
                alpha = weighted_ridge(g, lambdas[l]);
            yhat.noalias() = Xte * alpha;
            // Added without testing center, since the centring choice was already given to
            // weighted_gram and reaches this call through g.
            yhat.array() += weighted_intercept(g, alpha);
            errors(f, l) = test_mse(yte, yhat, &w.test);
        }
    }
    return errors;
}

// closed_form_heldout_errors under case weights: per count the weighted
// normal equations of the leading training scores (blocks of one Gram).
MatrixXd weighted_heldout_errors(const MatrixXd& Xtilde, const VectorXd& y_train, bool center,
                                 const MatrixXd& Zte, const VectorXd& y_test,
                                 const std::vector<double>& lambdas,
                                 const std::vector<int>& counts, bool l1, const VectorXd& w,
                                 const VectorXd* test_weights) {
    const int L = static_cast<int>(lambdas.size());
    const int C = static_cast<int>(counts.size());
    MatrixXd errors = MatrixXd::Constant(L, C, quiet_nan);
    // Formed once over all components; the loop below cuts a leading block out of it for each
    // count, so the rows are not passed over again.
    const WeightedGram all = weighted_gram(Xtilde, y_train, w, center);
    VectorXd yhat(Zte.rows());
    for (int c = 0; c < C; ++c) {
        const WeightedGram g = leading_gram(all, counts[c]);
        // Sized to the count and zeroed for each one, so the LASSO warm start runs along the
        // penalties within a count and does not cross between counts.
        VectorXd alpha = VectorXd::Zero(counts[c]);
        // Ridge: one reduction of the count's Gram serves every penalty.
        const MatrixXd ridge = l1 ? MatrixXd() : weighted_ridge_path(g, lambdas);
        for (int l = 0; l < L; ++l) {
            if (l1)
                weighted_lasso(g, lambdas[l], alpha);
            else
                alpha = ridge.col(l);
            // Columns of Zte are matched to coefficients by position, so the first counts[c]
            // columns must belong to the components kept in g.
            yhat.noalias() = Zte.leftCols(counts[c]) * alpha;
            yhat.array() += weighted_intercept(g, alpha);
            errors(l, c) = test_mse(y_test, yhat, test_weights);
        }
    }
    return errors;
}

}  // namespace

// Fits y as given, without centring it; a caller that wants an intercept centres y first and keeps
// the mean. Note that the two solvers take their arguments in different orders.
VectorXd closed_form_fit(const MatrixXd& U, const VectorXd& D2, const VectorXd& y,
                         double lambda, bool l1) {
    return l1 ? fast_pchal_call(U, D2, y, lambda) : ridge_call(y, U, D2, lambda);
}

// Returns folds by row and penalties by column. A null weights pointer selects the unweighted
// path, where the pieces of all folds are gathered first and the penalties are then run over them.
MatrixXd fasthal_fold_errors(const KernelBasis& basis, const VectorXd& Y,
                             const std::vector<int>& labels, int nfolds,
                             const std::vector<double>& lambdas, bool center, bool l1,
                             const VectorXd* weights) {
    // Computed once for all rows; the folds pick their test rows from it.
    const MatrixXd Xtilde = component_scores(basis);
    if (weights)
        return weighted_fold_errors(Xtilde, Y, labels, nfolds, lambdas, center, l1, *weights);
    std::vector<FoldPieces> folds;
    // The position in this vector is the fold label, so unusable folds are stored too instead of
    // being dropped.
    folds.reserve(static_cast<size_t>(nfolds));
    for (int f = 0; f < nfolds; ++f)
        folds.push_back(fold_pieces(basis, Xtilde, Y, labels, f, center));

    // The solvers' own scales: NaN for a negative eigenvalue, whose
    // coefficient they set to zero.
    const VectorXd scales = basis.D2.array().sqrt();
    VectorXd alpha(basis.D2.size());
    const int L = static_cast<int>(lambdas.size());
    MatrixXd errors = MatrixXd::Constant(nfolds, L, quiet_nan);
    for (int l = 0; l < L; ++l) {
        for (int f = 0; f < nfolds; ++f) {
            // A reference, so the matrices are not copied and the fold's yhat buffer is reused
            // from one penalty to the next.
            FoldPieces& piece = folds[f];
            if (!piece.usable) continue;
            if (l1)
                lasso_from_projection(piece.z, scales, piece.ntrain, lambdas[l], alpha);
            else
                ridge_from_projection(piece.z, basis.D2, piece.ntrain, lambdas[l], alpha);
            errors(f, l) =
                fold_test_error(piece.Xte, piece.yte, alpha, piece.mean, center, piece.yhat);
        }
    }
    return errors;
}

// Errors by penalty (rows) and number of leading components (columns) for one training and
// held-out pair. Zte holds the held-out rows' component scores, in the column order of comp.U.
// Mismatched sizes or badly ordered counts throw std::invalid_argument.
MatrixXd closed_form_heldout_errors(const KernelBasis& comp, const VectorXd& y_train, bool center,
                                   const MatrixXd& Zte, const VectorXd& y_test,
                                   const std::vector<double>& lambdas,
                                   const std::vector<int>& counts, bool l1,
                                   const VectorXd* weights, const VectorXd* test_weights) {
    const Index k = comp.U.cols();
    if (y_train.size() != comp.U.rows())
        throw std::invalid_argument("closed_form_heldout_errors: one outcome per training row");
    if (Zte.cols() != k || Zte.rows() != y_test.size())
        throw std::invalid_argument("closed_form_heldout_errors: Zte must be n_test x k");
    // Strictly rising counts are required because the unweighted loop extends one running
    // prediction and never removes a component from it.
    for (std::size_t c = 0; c < counts.size(); ++c)
        if (counts[c] < 1 || counts[c] > k || (c > 0 && counts[c] <= counts[c - 1]))
            throw std::invalid_argument("closed_form_heldout_errors: counts must rise within 1..k");
    const int L = static_cast<int>(lambdas.size());
    const int C = static_cast<int>(counts.size());
    MatrixXd errors = MatrixXd::Constant(L, C, quiet_nan);
    if (weights && weights->size() != y_train.size())
        throw std::invalid_argument("closed_form_heldout_errors: one weight per training row");
    if (test_weights && test_weights->size() != y_test.size())
        throw std::invalid_argument("closed_form_heldout_errors: one weight per held-out row");
    // With k equal to 0 the check above has let through just an empty counts list, so the result
    // has no columns; with no held-out rows it is all NaN.
    if (k == 0 || Zte.rows() == 0) return errors;
    if ((weights && !has_weight(*weights)) || (test_weights && !has_weight(*test_weights)))
        return errors;
    // Weighted scores are in general not orthogonal, so the coefficients change with the number of
    // components and each count gets its own fit; the unweighted path below can reuse one fit for
    // all counts.
    if (weights)
        return weighted_heldout_errors(component_scores(comp), y_train, center, Zte, y_test,
                                       lambdas, counts, l1, normalised_weights(*weights),
                                       test_weights);

    double mean = 0.0;
    const VectorXd z = comp.U.transpose() * centred_outcome(y_train, center, mean);
    const int ntrain = static_cast<int>(y_train.size());
    const VectorXd scales = comp.D2.array().sqrt();  // as the solvers take them
    VectorXd alpha(k);
    VectorXd yhat(Zte.rows());
    // One set of k coefficients per penalty serves all counts, as each component's coefficient
    // does not depend on how many others are kept.
    for (int l = 0; l < L; ++l) {
        if (l1)
            lasso_from_projection(z, scales, ntrain, lambdas[l], alpha);
        else
            ridge_from_projection(z, comp.D2, ntrain, lambdas[l], alpha);
        // Start from the prediction with no components: the training mean, or 0 without centring.
        yhat.setConstant(center ? mean : 0.0);
        // Carried across counts. With counts 2 and 5, the first pass adds columns 0 and 1 and
        // records an error, and the second adds columns 2, 3 and 4 to the same yhat.
        Index j = 0;
        for (int c = 0; c < C; ++c) {
            for (; j < counts[c]; ++j)
                if (alpha[j] != 0.0) yhat.noalias() += alpha[j] * Zte.col(j);
            errors(l, c) = test_mse(y_test, yhat);
        }
    }
    return errors;
}

// Writes to mean the constant to add to predictions: the weighted intercept when weights are
// given, otherwise the mean removed from Y, which is 0 without centring.
VectorXd fasthal_full_fit(const KernelBasis& basis, const VectorXd& Y, double lambda, bool center,
                          bool l1, double& mean, const VectorXd* weights) {
    if (weights) {
        const WeightedGram g =
            weighted_gram(component_scores(basis), Y, normalised_weights(*weights), center);
        const VectorXd alpha = weighted_closed_form(g, lambda, l1);
        // Needs the finished coefficients, so it has to follow the fit.
        mean = weighted_intercept(g, alpha);
        return alpha;
    }
    // centred_outcome fills mean while the arguments are evaluated, so it is set by the time the
    // fit returns.
    return closed_form_fit(basis.U, basis.D2, centred_outcome(Y, center, mean), lambda, l1);
}

}  // namespace orvel
