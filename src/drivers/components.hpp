// The component pipeline all fitting drivers share: training Gram matrix,
// leading eigenpairs, scales with their guard, the loading operator, and the
// fitted state that predicts new rows. Internal to the drivers and to the
// estimator entry points; the drivers' real differences are the options.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "basis/hal_operator.hpp"
#include "drivers/drivers.hpp"

namespace orvel {

// Wall-clock seconds spent in each stage of a driver call.
struct StepTimes {
    double design = 0.0;     // loading operator
    double kernel = 0.0;     // training kernel
    double eigen = 0.0;      // eigen-decomposition and leading pairs
    double folds = 0.0;      // fold assignment and all fold fits
    double final_fit = 0.0;  // start and optimizer on all rows
    double predict = 0.0;    // predictions of new rows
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

// Which Gram matrix of the training rows the components decompose. They
// differ only where X has NaN: the kernel's minimum rule against the basis
// functions that are 1 at both rows.
enum class GramRule { Kernel, Design };

// Where the leading eigenpairs come from.
enum class EigenSource { Exact, PowerIteration };

// How exact leading eigenpairs are computed: every pair of the dense Gram
// matrix; the leading ones by the partial solver on the dense matrix; or by
// the partial solver on the matrix-free Gram Hc (Hc^T V), with no n x n matrix
// at all (only where it equals the driver's Gram: the design's rule, or X
// without NaN). Auto picks by the measured rule in choose_eigen_method.
enum class EigenMethod { Auto, Full, PartialDense, PartialOperator };

struct ComponentOptions {
    int k = 1;  // components kept, already capped by the driver's rule
    GramRule gram = GramRule::Kernel;
    EigenSource eigen = EigenSource::Exact;
    EigenMethod method = EigenMethod::Auto;
    bool loadings = true;  // build the loading operator (the optimizer's ENn)
    void check(int n) const;
};

// The method Auto stands for: the one of least estimated time for n rows, k
// wanted pairs, p covariates up to degree maxdeg, the matrix-free Gram only
// where it is the driver's (see EigenMethod), dense ones only while the Gram
// fits the memory budget.
EigenMethod choose_eigen_method(Eigen::Index n, int k, int p, int maxdeg, bool operator_allowed);

// pcghal_cv_fit with the seconds spent in each stage.
CVOutput pcghal_cv_fit_timed(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                             const std::vector<double>& lambdas, int nfolds,
                             const MatrixXd& predict_data, int max_iter, double tol,
                             double step_factor, bool verbose, const std::string& crit,
                             bool center, const std::string& ini, StepTimes* times,
                             EigenMethod method = EigenMethod::Auto);

// A component's scale below this carries no signal: its loading column is
// zero and new rows get nothing from it.
constexpr double kScaleFloor = 1e-12;

// The k leading components of one decomposition, leading first.
struct KernelBasis {
    MatrixXd U;                // n x k eigenvectors
    VectorXd D2;               // their eigenvalues as computed (maybe slightly negative)
    VectorXd scale;            // sqrt(max(D2, 0))
    VectorXd inv_scale;        // 1 / scale where scale > kScaleFloor, else 0
    VectorXd top_eigenvalues;  // the min(n, 5) largest eigenvalues, for the reports
};

// What a fit keeps: the training rows, the degree and centring, the
// components, and the loading operator ENn = Hc^T U diag(inv_scale).
struct FitState {
    MatrixXd X;
    int maxdeg = 1;
    bool center = true;
    KernelBasis comp;
    HalOperator hal;
};

FitState build_fit_state(const MatrixXd& X, int maxdeg, bool center, const ComponentOptions& opt,
                         StepTimes* times = nullptr);

// The loading operator of a state restored without it (it follows from X).
void rebuild_loadings(FitState& state);

// The k leading eigenpairs of the symmetric K with their scales, leading
// first: from the full decomposition in descending order (equal eigenvalues
// keep the solver's order read from the end), or by power iteration in the
// order found.
KernelBasis leading_components(const MatrixXd& K, int k, EigenSource source);

// A basis from given eigenvectors and eigenvalues, with its scales.
KernelBasis kernel_basis_of(const MatrixXd& U, const VectorXd& D2);

// Xtilde = U diag(scale).
MatrixXd component_scores(const KernelBasis& comp);

// Linear predictor of new rows for coefficients alpha on the components:
// Kc(new, train) U (alpha .* inv_scale). Through the basis operators when
// neither matrix has NaN (no nnew x n matrix), else through the cross kernel
// in row blocks.
VectorXd new_row_scores(const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew);

// KernelBasis kept by the design for a requested (already capped) count: at
// most n - 1 centred, n uncentred, at least 1.
int kept_components(int k0, int n, bool center);

// Indices of the eigenvalues by descending value; ties by descending index.
std::vector<int> descending_order(const VectorXd& values);

}  // namespace orvel
