// Internal pieces shared by the regression drivers: the component basis built
// from one eigen-decomposition, and step timings for the benchmarks.
#pragma once

#include <chrono>

#include "drivers/drivers.hpp"

namespace orvel {

// Wall-clock seconds spent in each stage of a driver call.
struct StepTimes {
    double design = 0.0;     // basis matrix and its loadings
    double kernel = 0.0;     // training kernel
    double eigen = 0.0;      // eigen-decomposition and leading pairs
    double folds = 0.0;      // fold assignment and all fold fits
    double final_fit = 0.0;  // start and optimizer on all rows
    double predict = 0.0;    // cross kernel and predictions
};

// A running stopwatch whose laps are added to a StepTimes field; a null target
// makes a lap a no-op.
struct StepClock {
    double* target = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

inline StepClock start_clock(double* target) { return StepClock{target}; }

// Adds the seconds since the clock started (or its last lap) to its target and
// goes on timing into next.
inline void lap(StepClock& clock, double* next) {
    const auto now = std::chrono::steady_clock::now();
    if (clock.target) *clock.target += std::chrono::duration<double>(now - clock.start).count();
    clock.target = next;
    clock.start = now;
}

// Design loadings and kernel basis from ONE eigen-decomposition of the training
// kernel, so that column l of ENn and column l of basis.Xtilde belong to the
// same eigenvector with the same sign: ENn * alpha are then exactly the basis
// coefficients whose fitted values are Xtilde * alpha.
struct FitComponents {
    KernelBasis basis;
    MatrixXd ENn;                   // h x k loadings of the centred (or raw) basis
    Eigen::Index basis_rows = 0;    // shape of the basis matrix, for the reports
    Eigen::Index basis_cols = 0;
    VectorXd top_eigenvalues;       // min(n, 5) largest kernel eigenvalues, descending
};

// k0 is the already capped component count (effective_npc); the kept count
// follows the design rule (at most n - 1 centred, n uncentred, at least 1).
FitComponents build_fit_components(const MatrixXd& X, int maxdeg, int k0, bool center,
                                   StepTimes* times = nullptr);

// Leading k eigenpairs of a symmetric matrix's decomposition, descending.
KernelBasis kernel_basis_from_eigen(const MatrixXd& vectors, const VectorXd& values,
                               const std::vector<int>& order, int k);

// Indices of the eigenvalues by descending value; ties by descending index.
std::vector<int> descending_order(const VectorXd& values);

CVOutput pcghal_cv_fit_timed(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                             const std::vector<double>& lambdas, int nfolds,
                             const MatrixXd& predict_data, int max_iter, double tol,
                             double step_factor, bool verbose, const std::string& crit,
                             bool center, const std::string& ini, StepTimes* times);

}  // namespace orvel
