// The optimizer's model for the fitting drivers: Xtilde = U diag(scale) and
// ENn = Hc^T U diag(inv_scale), applied through U and the basis operator
// without forming ENn (h x k). Each run fits the rows of its own list (a
// fold's training rows, or all rows). Per iteration, for R runs at once:
//   one pass over U for U [inv*u, scale*u, inv*alpha, scale*alpha], from which
//     the next iterate's fitted values and basis inputs follow by one axpy;
//   one pass over U^T for the gradients and the refreshed subgradients;
//   Hc^T of the current iterates (signs of beta, exact) and of the directions
//     (step ratios), each block of n knots used while it is in cache;
//   Hc of the sign patterns, only for runs whose pattern changed.
#pragma once

#include <vector>

#include "drivers/components.hpp"

namespace orvel {

struct ComponentModel {
    const FitState* state = nullptr;
    std::vector<const std::vector<int>*> rows;  // per slot; nullptr: all rows
    // Per slot (column r): U (inv .* alpha) and U (scale .* alpha) of the
    // current iterates.
    MatrixXd a, fitted;
    RowBlock beta;   // h x R: ENn alpha of the current iterates
    RowBlock signs;  // h x R: the sign patterns the subgradients belong to
    // Scratch reused every iteration.
    MatrixXd coef, step, wide, proj;
    RowBlock block, gathered;
    std::vector<int> refresh;
    HalWorkspace ws;
};

// A model for runs fitting the given rows (one entry per run).
ComponentModel component_model(const FitState& state, std::vector<const std::vector<int>*> rows);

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
