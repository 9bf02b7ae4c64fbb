// Fitting drivers: the single-penalty pipeline, fold assignment and the three
// cross-validating fits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/records.hpp"

namespace orvel {

// Leading eigenpairs of the training kernel, in descending eigenvalue order.
struct KernelBasis {
    MatrixXd U;       // n x k eigenvectors
    VectorXd D2;      // k eigenvalues as the solver returns them
    VectorXd scale;   // sqrt(max(D2, 0))
    MatrixXd Xtilde;  // U * diag(scale)
};

int effective_npc(int npc, int n, bool center);
KernelBasis build_kernel_basis(const MatrixXd& X, int maxdeg, int k, bool center);
VectorXd initial_alpha(const std::string& ini, const VectorXd& Yc, const MatrixXd& U,
                       const VectorXd& D2, double lambda);
VectorXd predict_new_rows(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center,
                          const KernelBasis& basis, const VectorXd& alpha, double mean);

SinglePcghalOutput single_pcghal_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                     double single_lambda, const MatrixXd& predict_data,
                                     int max_iter = 5000, double tol = 0.001,
                                     double step_factor = 0.8, bool verbose = false,
                                     const std::string& crit = "grad", bool center = true,
                                     bool approx = false, const std::string& ini = "1");

// Fold assignment shared by the three cross-validating drivers.
constexpr std::uint32_t fold_seed = 12345;
std::vector<int> assign_folds(int n, int nfolds);

struct FoldSplit {
    std::vector<int> test;
    std::vector<int> train;
};
FoldSplit split_fold(const std::vector<int>& labels, int f);
MatrixXd gather_rows(const MatrixXd& M, const std::vector<int>& rows);
VectorXd gather_rows(const VectorXd& v, const std::vector<int>& rows);
double test_mse(const VectorXd& y, const VectorXd& yhat);

CVOutput pcghal_cv_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                       const std::vector<double>& lambdas, int nfolds,
                       const MatrixXd& predict_data, int max_iter = 5000, double tol = 0.001,
                       double step_factor = 0.8, bool verbose = false,
                       const std::string& crit = "grad", bool center = true, bool approx = false,
                       const std::string& ini = "1");

FastCVOutput fasthal_cv_fit(const MatrixXd& X, const VectorXd& Y, int npc,
                            const std::vector<double>& lambdas, int nfolds,
                            const MatrixXd& predict, int maxdeg, bool center = true,
                            bool approx = false, bool l1 = true);

// fasthal_cv_fit in steps (shared with the development module).
// Leading kernel eigenpairs taken by position (exact) or by power iteration.
struct EigenPairs {
    MatrixXd U;       // n x k eigenvectors, leading first
    VectorXd values;  // k eigenvalues, unclamped
};
EigenPairs leading_eigenpairs(const MatrixXd& K, int k, bool approx);
MatrixXd component_scores(const EigenPairs& pairs);  // U * diag(sqrt(values)), unclamped
// nfolds x L test errors of the closed-form fits, NaN for folds with an empty side.
MatrixXd fasthal_fold_errors(const EigenPairs& pairs, const MatrixXd& Xtilde, const VectorXd& Y,
                             const std::vector<int>& labels, int nfolds,
                             const std::vector<double>& lambdas, bool center, bool l1);
// The same errors by gathering rows and calling the solvers for every (penalty, fold) pair.
MatrixXd fasthal_fold_errors_direct(const EigenPairs& pairs, const MatrixXd& Xtilde,
                                    const VectorXd& Y, const std::vector<int>& labels,
                                    int nfolds, const std::vector<double>& lambdas, bool center,
                                    bool l1);
// Per-penalty mean over the non-NaN fold errors (NaN when none), and the first
// smallest non-NaN mean (the first entry when all are NaN; 0 for an empty list).
std::vector<double> nan_mean_columns(const MatrixXd& errors);
int nan_argmin(const std::vector<double>& mses);
// What a traced run reports besides its result: step times and the components
// and folds it used, so that benchmarks can run baselines on the same design.
struct FastCVTrace {
    double kernel = 0.0, eigen = 0.0, cv = 0.0, predict = 0.0;  // seconds
    EigenPairs pairs;
    std::vector<int> labels;
};
FastCVOutput fasthal_cv_traced(const MatrixXd& X, const VectorXd& Y, int npc,
                               const std::vector<double>& lambdas, int nfolds,
                               const MatrixXd& predict, int maxdeg, bool center, bool approx,
                               bool l1, FastCVTrace* trace);

// Component basis of the classification driver, built once from all rows:
// the first k columns of pchal_des's U, d and V, and the scores U * diag(d).
struct ClassiBasis {
    MatrixXd Xtilde;  // n x k
    MatrixXd ENn;     // h x k
    MatrixXd U;       // n x k
    VectorXd d;       // k
};
ClassiBasis classi_basis(const MatrixXd& X, int maxdeg, int npc, bool center);
// Class-1 probabilities of the rows of predict_data for coefficients alpha on
// that basis, with the intercept calibrated on all training rows.
VectorXd classi_predict(const MatrixXd& X, const VectorXd& Y, const MatrixXd& predict_data,
                        int maxdeg, bool center, const ClassiBasis& basis, const VectorXd& alpha);

CVClassiOutput pcghal_cv_classi_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                    const std::vector<double>& lambdas, int nfolds,
                                    const MatrixXd& predict_data, int max_iter = 5000,
                                    double tol = 0.001, double step_factor = 0.8,
                                    bool verbose = false, bool center = true,
                                    bool with_pgd = true);

}  // namespace orvel
