// Fitting drivers: the single-penalty pipeline, fold assignment and the three
// cross-validating fits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/records.hpp"

namespace orvel {

int effective_npc(int npc, int n, bool center);
// The LASSO ("1") or ridge ("2") start in component space.
VectorXd initial_alpha(const std::string& ini, const VectorXd& Yc, const MatrixXd& U,
                       const VectorXd& D2, double lambda);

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

CVClassiOutput pcghal_cv_classi_fit(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                                    const std::vector<double>& lambdas, int nfolds,
                                    const MatrixXd& predict_data, int max_iter = 5000,
                                    double tol = 0.001, double step_factor = 0.8,
                                    bool verbose = false, bool center = true,
                                    bool with_pgd = true);

}  // namespace orvel
