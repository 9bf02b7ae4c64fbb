// Fitted states of the every-degree kernels (basis/kernel_alldeg.hpp): the
// leading eigenpairs of the dense training kernel and its column means (for
// centring new rows' cross kernels), with no loading operator.
#pragma once

#include "components/new_rows.hpp"

namespace orvel {

// The state of X for set weight w at order opt.order (0 or 1; maxdeg p),
// its k = opt.k components from the dense kernel by the partial or the full
// solver (or by power iteration when opt.eigen asks for it). opt.loadings
// must be false and the matrix-free method is refused: the basis is never
// formed.
FitState build_every_degree_state(const MatrixXd& X, double w, bool center,
                                  const ComponentOptions& opt);

// That state with the scores of the rows of Xnew on its components, both
// kernels from one pass; components whose scale is below relative_floor
// times the largest are dropped first (significant_components).
ScoredState build_every_degree_scored_state(const MatrixXd& X, const MatrixXd& Xnew, double w,
                                            bool center, const ComponentOptions& opt,
                                            double relative_floor = 0.0);

}  // namespace orvel
