// The optimizer's model for the fitting drivers, plugged into the loop's
// model seam (solvers/optimizer.hpp): Xtilde = U diag(scale) and
// ENn = Hc^T U diag(inv_scale), applied through U and the basis operator
// without forming ENn (h x k). Each run fits the rows its loss names (a
// fold's training rows, or all rows). The model has a fixed number of slots
// that runs take in turn; per iteration, for the R occupied slots at once:
//   one pass over U for U (inv .* u) (and U (scale .* u) for the logistic and
//     Poisson losses): the iterates' basis inputs (and fitted values) follow by an axpy,
//     recomputed from the iterate on each run's full-subgradient iterations;
//   the squared loss's gradient and risk from k x k forms of the run's rows
//     (U_r^T U_r, U_r^T y, y^T y; with case weights U_r^T W U_r, U_r^T W y,
//     y^T W y), the logistic and Poisson losses' through a pass over U^T;
//   Hc^T of the directions d = ENn u, each block of n knots compared with beta
//     while it is in cache (step ratios) and kept for the update beta += eta d,
//     which the next such pass makes on its way;
//   beta recomputed (Hc^T of the iterates) on a run's full iterations;
//   sign changes: with |step_factor| < 1 a step moves every entry of beta
//     above kTinyBeta by less than its size, so only the entries at most kTinyBeta
//     (listed during the ratio pass) can change sign and only they are checked;
//     otherwise every entry is compared;
//   the subgradients of changed sign patterns: corrected column by column for
//     a few changes (the columns' values from hal_column: all ones at order 0),
//     recomputed by a sweep (Hc s) for many, or on full iterations.
// A weighted squared-loss run on a centring state fits an intercept: its
// design is the scores centred at their weighted means over its rows (the
// unweighted components are centred already), so its k x k forms are those of
// the centred scores and the intercept is profiled out. The caller centres y
// at its weighted mean and sets b = ybar_w - xbar_w' alpha.
// Every product with U runs on column blocks of a fixed width (zero-padded) and
// every sweep and block loop lane by lane, so each run's numbers are the same
// whatever else shares its batch.
#pragma once

#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/fit_state.hpp"
#include "solvers/optimizer.hpp"

namespace orvel {

// Width of the column blocks of the products with U: wide enough to share
// each read of U among many columns, fixed so that a column's sums do not
// depend on how many columns there are. A model takes the wide blocks for
// fold fits (many runs at once) and the narrow ones for single fits; the few
// subgradient corrections of an iteration always take the narrow ones.
constexpr Eigen::Index kBatchBlock = 32;
constexpr Eigen::Index kSingleBlock = 4;

// The Gram of one list of rows under one set of weights (null: unweighted),
// and the weighted column means of U it was centred at (empty when not).
struct RowsGram {
    const std::vector<int>* rows = nullptr;
    const VectorXd* weights = nullptr;
    MatrixXd gram;
    VectorXd mean;
};

// What the model keeps, whatever the loss.
struct ComponentModelData {
    const FitState* state = nullptr;
    // The state's basis operator with each set's knots in sweep order: the
    // h-space blocks below are kept in that order, so the sweeps for d = ENn u
    // write them front to back and the step pass rides along.
    HalOperator ops;
    Eigen::Index block = kBatchBlock;
    int slots = 1;
    Eigen::Index width = 1;  // lanes of the per-slot blocks: a power of two >= the occupied slots
    bool small_steps = true; // |step_factor| < 1: only tiny entries of beta can change sign
    // Per slot: the run's rows, outcome and case weights (null: unweighted).
    std::vector<const std::vector<int>*> rows;
    std::vector<const VectorXd*> y;
    std::vector<const VectorXd*> weights;
    // Logistic loss, per slot: the fixed part of the margins (null: none).
    std::vector<const VectorXd*> offsets;
    // Squared loss, per slot: U_r^T W y, y^T W y, the rows' Gram U_r^T W U_r
    // (shared by the runs of one fold) and that Gram times scale .* alpha; a
    // weighted run on a centring state takes them of the centred U_r, whose
    // weighted column means are in `centre` (null otherwise).
    MatrixXd Uty, Gv;
    VectorXd yty;
    std::vector<const MatrixXd*> gram;
    std::vector<const VectorXd*> centre;
    std::deque<RowsGram> grams;  // stable addresses
    // Logistic loss, per slot: U (scale .* alpha) on all rows, and on the run's rows.
    MatrixXd fitted;
    std::vector<VectorXd> z, w;
    // Per slot (lane): U (inv .* alpha), beta = ENn alpha, the last d = ENn u
    // and step, and the sign patterns the subgradients belong to.
    MatrixXd a;
    RowBlock beta, dirs, signs;
    VectorXd pending;  // the last step, not yet carried into beta (0: carried)
    // Per slot: entries of beta at most kTinyBeta at the last ratio pass, and the
    // sign changes found for the next subgradient (more than a handful: too many).
    std::vector<std::vector<Eigen::Index>> tiny;
    std::vector<std::vector<std::pair<Eigen::Index, double>>> flips;
    std::vector<char> too_many;
    // U by rows and its column sums: a few columns of ENn^T, for the
    // subgradient corrections, without a pass over U.
    RowBlock U_rows;
    VectorXd U_sum;
    std::vector<int> column;
    std::vector<double> column_values;
    // Scratch reused every iteration: blocks, per-lane flags and counts,
    // k-vectors, and the lists of runs an iteration treats apart.
    MatrixXd coef, step, wide, proj, subproj, pad_in, pad_out;
    RowBlock fresh, gathered;
    HalWorkspace ws;
    VectorXd keep, renewing, check, counts, before, ratios;
    VectorXd kv, ksum;
    std::vector<int> renew, refresh, corrected;
};

// The model for one loss: the squared loss keeps k x k forms per run, the
// logistic and Poisson losses the runs' fitted values.
template <class Loss>
struct ComponentModel : ComponentModelData {};

template <class Loss>
inline constexpr bool kSquaredLoss = std::is_same_v<Loss, SquaredLoss>;

// A model with `slots` slots, products on column blocks of width `block`; the
// runs' step_factor decides how sign changes are found.
template <class Loss>
ComponentModel<Loss> component_model(const FitState& state, int slots, Eigen::Index block,
                                     double step_factor);

template <class Loss>
int model_slots(const ComponentModel<Loss>& M) {
    return M.slots;
}
double model_load(ComponentModel<SquaredLoss>& M, int slot, const SquaredLoss& loss,
                  const VectorXd& alpha0);
double model_load(ComponentModel<LogisticLoss>& M, int slot, const LogisticLoss& loss,
                  const VectorXd& alpha0);
double model_load(ComponentModel<PoissonLoss>& M, int slot, const PoissonLoss& loss,
                  const VectorXd& alpha0);
double model_l1(ComponentModelData& M, int slot);
template <class Loss>
void model_gradients(ComponentModel<Loss>& M, int R, const MatrixXd& A,
                     const std::vector<char>& full, MatrixXd& G, MatrixXd& Hs);
template <class Loss>
void model_step_ratios(ComponentModel<Loss>& M, int R, const MatrixXd& Uv, const MatrixXd& A,
                       VectorXd& m, std::int64_t t);
template <class Loss>
void model_advance(ComponentModel<Loss>& M, int R, const MatrixXd& Anew, const VectorXd& eta,
                   VectorXd& risks);
void model_fitted(ComponentModelData& M, int slot, const VectorXd& alpha, VectorXd& z);
void model_loadings(ComponentModelData& M, const VectorXd& alpha, VectorXd& beta);
template <class Loss>
void model_swap_remove(ComponentModel<Loss>& M, int slot, int last);

}  // namespace orvel
