// The optimizer's model for the fitting drivers: Xtilde = U diag(scale) and
// ENn = Hc^T U diag(inv_scale), applied through U and the basis operator
// without forming ENn (h x k). Each run fits the rows of its own list (a
// fold's training rows, or all rows). The products with U run on column
// blocks of a fixed width (zero-padded), so each run's numbers are the same
// whatever else is in its batch. Per iteration, for R runs at once:
//   one pass over U for U [inv*u, scale*u, inv*alpha, scale*alpha], from which
//     the next iterate's fitted values and basis inputs follow by one axpy;
//   one pass over U^T for the gradients and the refreshed subgradients;
//   Hc^T of the directions d = ENn u, each block of n knots compared with beta
//     while it is in cache (step ratios) and kept for the update beta += eta d;
//   Hc of the sign patterns, only for runs whose pattern changed.
// Like the dense path, beta is carried by those updates and recomputed from
// the iterate (Hc^T of it) whenever the loop asks for a full subgradient.
#pragma once

#include <vector>

#include "drivers/components.hpp"

namespace orvel {

// Width of the column blocks of the products with U: wide enough to share
// each read of U among many columns, fixed so that a column's sums do not
// depend on how many columns there are. A model takes the wide blocks for
// fold fits (many runs at once) and the narrow ones for single fits.
constexpr Eigen::Index kBatchBlock = 32;
constexpr Eigen::Index kSingleBlock = 4;

struct ComponentModel {
    const FitState* state = nullptr;
    Eigen::Index block = kBatchBlock;
    Eigen::Index width = 1;  // lanes of the per-run blocks (a power of two >= the runs)
    std::vector<const std::vector<int>*> rows;  // per slot; nullptr: all rows
    // Per slot (lane r): U (inv .* alpha) and U (scale .* alpha) of the
    // current iterates.
    MatrixXd a, fitted;
    RowBlock beta;   // h x R: ENn alpha of the current iterates
    RowBlock dirs;   // h x R: ENn u of the last step
    VectorXd eta;    // the last step of each run
    RowBlock signs;  // h x R: the sign patterns the subgradients belong to
    // Scratch reused every iteration.
    MatrixXd coef, step, wide, proj, pad_in, pad_out;
    RowBlock gathered;
    std::vector<int> refresh;
    HalWorkspace ws;
};

// A model for runs fitting the given rows (one entry per run), with products
// on column blocks of the given width.
ComponentModel component_model(const FitState& state, std::vector<const std::vector<int>*> rows,
                               Eigen::Index block);

void model_start(ComponentModel& M, const MatrixXd& A, std::vector<VectorXd>& z);
double model_l1(ComponentModel& M, int slot);
void model_gradients(ComponentModel& M, int R, const std::vector<VectorXd>& w, MatrixXd& G,
                     MatrixXd& Hs, bool full);
void model_step_ratios(ComponentModel& M, int R, const MatrixXd& Uv, const MatrixXd& A,
                       VectorXd& m, std::int64_t t);
void model_advance(ComponentModel& M, int R, const MatrixXd& Anew, const VectorXd& eta,
                   std::vector<VectorXd>& z);
void model_fitted(ComponentModel& M, int slot, const VectorXd& alpha, VectorXd& z);
void model_loadings(ComponentModel& M, const VectorXd& alpha, VectorXd& beta);
void model_swap_remove(ComponentModel& M, int slot, int last);

}  // namespace orvel
