// Fitted states of the every-degree kernel (basis/kernel_alldeg.hpp): the
// leading eigenpairs of its dense training kernel, with no loading operator.
#pragma once

#include "components/new_rows.hpp"

namespace orvel {

// The state of X for set weight w (maxdeg p, order 0), its k = opt.k
// components from the dense kernel by the partial or the full solver (or by
// power iteration when opt.eigen asks for it). opt.order must be 0 and
// opt.loadings false, and the matrix-free method is refused: the basis is
// never formed.
FitState build_every_degree_state(const MatrixXd& X, double w, bool center,
                                  const ComponentOptions& opt);

// That state with the scores of the rows of Xnew on its components, both
// kernels from one pass (the cross kernel centred with the training
// kernel's sums); components whose scale is below relative_floor times the
// largest are dropped first (significant_components).
ScoredState build_every_degree_scored_state(const MatrixXd& X, const MatrixXd& Xnew, double w,
                                            bool center, const ComponentOptions& opt,
                                            double relative_floor = 0.0);

}  // namespace orvel
