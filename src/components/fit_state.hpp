// The fitted state all fitting drivers share: the training rows, the leading
// eigenpairs of their Gram matrix with the scales and their guard, and the
// loading operator ENn = Hc^T U diag(inv_scale). The drivers' real
// differences are the options.
#pragma once

#include <functional>
#include <vector>

#include "basis/hal_operator.hpp"
#include "components/eigen_method.hpp"
#include "common/types.hpp"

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

// Which Gram matrix of the training rows the components decompose. They
// differ only where X has NaN: the kernel's minimum rule against the basis
// functions that are 1 at both rows. Orders >= 1 have only the basis's.
enum class GramRule { Kernel, Design };

// Where the leading eigenpairs come from.
enum class EigenSource { Exact, PowerIteration };

struct ComponentOptions {
    int k = 1;  // components kept, already capped by the driver's rule
    int order = 0;  // smoothness order of the basis, 0..kMaxSmoothOrder
    GramRule gram = GramRule::Kernel;
    EigenSource eigen = EigenSource::Exact;
    EigenMethod method = EigenMethod::Auto;
    bool loadings = true;  // build the loading operator (the optimizer's ENn)
    // Sampled columns of the Nystrom method (0: its default for k).
    int landmarks = 0;
    // The dense solves by the host's LAPACK where one is set and it pays
    // (solvers/host_lapack.hpp); the drivers keep Eigen's.
    bool host_solver = false;
    // Called between the partial solver's operator products; may throw to
    // stop the solve (an interrupt). Empty: never stopped.
    std::function<void()> poll;
    // k in 0..n and the order in range (std::invalid_argument otherwise).
    void check(int n) const;
};

// The k leading components of one decomposition, leading first.
struct KernelBasis {
    MatrixXd U;                // n x k eigenvectors
    VectorXd D2;               // their eigenvalues as computed (maybe slightly negative)
    VectorXd scale;            // sqrt(max(D2, 0))
    VectorXd inv_scale;        // 1 / scale where scale > kScaleFloor, else 0
    VectorXd top_eigenvalues;  // the min(n, 5) largest eigenvalues, for the reports
};

// What a fit keeps: the training rows, the degree, centring and smoothness
// order of the basis, the components, and the loading operator
// ENn = Hc^T U diag(inv_scale). A set weight w > 0 marks the every-degree
// kernel (basis/kernel_alldeg.hpp; maxdeg is then p): its components come
// from that kernel, new rows are scored by its cross kernel, centred with
// the training kernel's column means kept here (empty when not centring),
// and it has no loading operator (the basis would have (2^p - 1) n columns).
struct FitState {
    MatrixXd X;
    int maxdeg = 1;
    bool center = true;
    int order = 0;
    KernelBasis comp;
    HalOperator hal;
    double set_weight = 0.0;
    VectorXd kernel_means;
    bool every_degree() const { return set_weight > 0.0; }
};

FitState build_fit_state(const MatrixXd& X, int maxdeg, bool center, const ComponentOptions& opt,
                         StepTimes* times = nullptr);

// The k = opt.k leading components of the dense Gram K by `method` (Full or
// PartialDense; the partial solver falls back to the full one when it does
// not converge), or by power iteration when opt.eigen asks for it.
KernelBasis gram_components(const MatrixXd& K, const ComponentOptions& opt, EigenMethod method);

// A state with the scores of one set of new rows on its components (the
// rows a fold holds out, say).
struct ScoredState {
    FitState state;
    MatrixXd scores;  // nnew x k
};

// Whether the state keeps its loading operator (the optimizer's ENn, built
// for its training rows): states that only predict or score go without.
inline bool has_loadings(const FitState& state) {
    return state.X.rows() > 0 && state.hal.n == state.X.rows();
}

// The loading operator of a state restored without it (it follows from X);
// std::invalid_argument for an every-degree state, which has none.
void rebuild_loadings(FitState& state);

// The state with its k leading components alone (k in 0..its count, else
// std::invalid_argument): what a solve at k gives, without solving again.
// The loading operator depends only on the rows and is kept as it was.
FitState leading_state(const FitState& state, int k);

// The k leading eigenpairs of the symmetric K with their scales, leading
// first: from the full decomposition in descending order (equal eigenvalues
// keep the solver's order read from the end), or by power iteration in the
// order found.
KernelBasis leading_components(const MatrixXd& K, int k, EigenSource source);

// A basis from given eigenvectors and eigenvalues, with its scales.
KernelBasis kernel_basis_of(const MatrixXd& U, const VectorXd& D2);

// Whether a relative floor on component scales is one: in [0, 1).
inline bool valid_relative_floor(double relative_floor) {
    return relative_floor >= 0.0 && relative_floor < 1.0;
}

// The components whose scale is at least relative_floor (in [0, 1)) times
// the largest, in their order: those below are rounding noise of a Gram
// matrix of lower rank than the components asked for (tied rows), whose
// loadings on new rows are noise divided by a tiny scale. 0 keeps them all.
// The reported eigenvalues stay as they were.
KernelBasis significant_components(const KernelBasis& comp, double relative_floor);

// Xtilde = U diag(scale).
MatrixXd component_scores(const KernelBasis& comp);

// Indices of the eigenvalues by descending value; ties by descending index.
std::vector<int> descending_order(const VectorXd& values);

// Whether the first `cols` columns of M hold a NaN.
bool has_nan(const MatrixXd& M, Index cols);

}  // namespace orvel
