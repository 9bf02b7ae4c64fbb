// Fast HAL cross-validation: closed-form LASSO or ridge fits in the kernel's
// component space, penalty chosen by K-fold cross-validation.
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "basis/basis.hpp"
#include "drivers/fit_steps.hpp"
#include "solvers/solvers.hpp"

namespace orvel {

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// Everything that would otherwise read outside the data is refused before the
// kernel, after the kernel's own dimension error.
void check_fasthal_args(const MatrixXd& X, const VectorXd& Y, int npc,
                        const std::vector<double>& lambdas, int nfolds) {
    const int n = static_cast<int>(X.rows());
    if (X.rows() < 1 || X.cols() < 1) throw std::runtime_error("Invalid matrix dimensions");
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and X");
    if (lambdas.empty()) throw std::runtime_error("lambdas vector is empty");
    if (nfolds < 1 || nfolds > n)
        throw std::runtime_error("nfolds must be between 1 and the number of rows");
    if (npc < 0) throw std::runtime_error("npc must be non-negative");
}

// Training outcomes of a fold, with the training mean removed when centring.
VectorXd fold_outcome(const VectorXd& Y, const std::vector<int>& train, bool center,
                      double& mean) {
    VectorXd y = gather_rows(Y, train);
    mean = 0.0;
    if (center) {
        mean = y.sum() / static_cast<double>(static_cast<int>(train.size()));
        y.array() -= mean;
    }
    return y;
}

// What every penalty needs from one fold, gathered once. The closed forms
// depend on the training rows only through z = U_tr' y_tr and their count.
struct FoldPieces {
    bool usable = false;  // both the test and the training list are non-empty
    int ntrain = 0;
    VectorXd z;
    double mean = 0.0;
    MatrixXd Xte;
    VectorXd yte;
    VectorXd yhat;  // work vector for the test predictions
};

FoldPieces fold_pieces(const KernelBasis& basis, const MatrixXd& Xtilde, const VectorXd& Y,
                       const std::vector<int>& labels, int f, bool center) {
    FoldPieces piece;
    const FoldSplit split = split_fold(labels, f);
    if (split.test.empty() || split.train.empty()) return piece;
    piece.usable = true;
    piece.ntrain = static_cast<int>(split.train.size());
    const MatrixXd Utr = gather_rows(basis.U, split.train);
    const VectorXd ytr = fold_outcome(Y, split.train, center, piece.mean);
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
    yhat.noalias() = Xte * alpha;
    if (center) yhat.array() += mean;
    return test_mse(yte, yhat);
}

VectorXd closed_form_fit(const MatrixXd& U, const VectorXd& D2, const VectorXd& y,
                         double lambda, bool l1) {
    return l1 ? fast_pchal_call(U, D2, y, lambda) : ridge_call(y, U, D2, lambda);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<double> nan_mean_columns(const MatrixXd& errors) {
    std::vector<double> means(static_cast<size_t>(errors.cols()));
    for (Eigen::Index l = 0; l < errors.cols(); ++l) {
        double sum = 0.0;
        int count = 0;
        for (Eigen::Index f = 0; f < errors.rows(); ++f) {
            if (std::isnan(errors(f, l))) continue;
            sum += errors(f, l);
            ++count;
        }
        means[l] = count > 0 ? sum / static_cast<double>(count) : quiet_nan;
    }
    return means;
}

int pick_penalty(const std::vector<double>& errors, NanErrors nan_rule) {
    // Strict comparisons: the first of equal minima wins.
    int best = 0;
    for (int l = 1; l < static_cast<int>(errors.size()); ++l) {
        if (nan_rule == NanErrors::Skip) {
            if (std::isnan(errors[l])) continue;
            if (std::isnan(errors[best]) || errors[best] > errors[l]) best = l;
        } else if (errors[best] > errors[l]) {
            best = l;
        }
    }
    return best;
}

int nan_argmin(const std::vector<double>& mses) { return pick_penalty(mses, NanErrors::Skip); }

MatrixXd fasthal_fold_errors(const KernelBasis& basis, const VectorXd& Y,
                             const std::vector<int>& labels, int nfolds,
                             const std::vector<double>& lambdas, bool center, bool l1) {
    const MatrixXd Xtilde = component_scores(basis);
    std::vector<FoldPieces> folds;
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

MatrixXd fasthal_fold_errors_direct(const KernelBasis& basis, const VectorXd& Y,
                                    const std::vector<int>& labels, int nfolds,
                                    const std::vector<double>& lambdas, bool center, bool l1) {
    const MatrixXd Xtilde = component_scores(basis);
    const int L = static_cast<int>(lambdas.size());
    MatrixXd errors = MatrixXd::Constant(nfolds, L, quiet_nan);
    for (int l = 0; l < L; ++l) {
        for (int f = 0; f < nfolds; ++f) {
            const FoldSplit split = split_fold(labels, f);
            if (split.test.empty() || split.train.empty()) continue;
            const MatrixXd Utr = gather_rows(basis.U, split.train);
            double mean = 0.0;
            const VectorXd ytr = fold_outcome(Y, split.train, center, mean);
            const MatrixXd Xte = gather_rows(Xtilde, split.test);
            const VectorXd yte = gather_rows(Y, split.test);
            const VectorXd alpha = closed_form_fit(Utr, basis.D2, ytr, lambdas[l], l1);
            VectorXd yhat(Xte.rows());
            errors(f, l) = fold_test_error(Xte, yte, alpha, mean, center, yhat);
        }
    }
    return errors;
}

VectorXd fasthal_full_fit(const KernelBasis& basis, const VectorXd& Y, double lambda, bool center,
                          bool l1, double& mean) {
    mean = 0.0;
    VectorXd Yc = Y;
    if (center) {
        mean = Y.sum() / static_cast<double>(static_cast<int>(Y.size()));
        Yc.array() -= mean;
    }
    return closed_form_fit(basis.U, basis.D2, Yc, lambda, l1);
}

FastCVOutput fasthal_cv_traced(const MatrixXd& X, const VectorXd& Y, int npc,
                               const std::vector<double>& lambdas, int nfolds,
                               const MatrixXd& predict, int maxdeg, bool center, bool approx,
                               bool l1, FastCVTrace* trace, EigenMethod method) {
    check_fasthal_args(X, Y, npc, lambdas, nfolds);
    const int n = static_cast<int>(X.rows());
    StepTimes times;
    const FitState state = fasthal_state(X, maxdeg, npc, center, approx, &times, method);
    auto clock = std::chrono::steady_clock::now();

    const std::vector<int> labels = assign_folds(n, nfolds);
    const MatrixXd errors =
        fasthal_fold_errors(state.comp, Y, labels, nfolds, lambdas, center, l1);

    FastCVOutput out;
    out.mses = nan_mean_columns(errors);
    out.lambdas = lambdas;
    out.best_lambda = lambdas[pick_penalty(out.mses, NanErrors::Skip)];
    double mean = 0.0;
    out.best_alpha = fasthal_full_fit(state.comp, Y, out.best_lambda, center, l1, mean);
    const double cv = seconds_since(clock);
    clock = std::chrono::steady_clock::now();

    if (predict.rows() >= 1 && static_cast<int>(predict.cols()) == static_cast<int>(X.cols())) {
        out.predictions = new_row_scores(state, out.best_alpha, predict);
        if (center) out.predictions.array() += mean;
    }
    if (trace) {
        trace->kernel = times.kernel + times.design;  // the dense kernel or the basis operator
        trace->eigen = times.eigen;
        trace->cv = cv;
        trace->predict = seconds_since(clock);
        trace->basis = state.comp;
        trace->labels = labels;
    }
    return out;
}

FastCVOutput fasthal_cv_fit(const MatrixXd& X, const VectorXd& Y, int npc,
                            const std::vector<double>& lambdas, int nfolds,
                            const MatrixXd& predict, int maxdeg, bool center, bool approx,
                            bool l1) {
    return fasthal_cv_traced(X, Y, npc, lambdas, nfolds, predict, maxdeg, center, approx, l1,
                             nullptr);
}

}  // namespace orvel
