// The closed form's states of the every-degree kernel, as the estimators
// take them: fasthal_state's and scored_state's counterparts. The closed
// forms, their cross-validation and new rows' scores work on these states
// as on any other; the optimizer's steps need a loading operator, which
// these states cannot have (they refuse them).
#pragma once

#include "components/every_degree_state.hpp"
#include "engine/states.hpp"

namespace orvel {

// npc components asked for (capped as fasthal_state caps them), power
// iteration when approx, those below opt.relative_floor times the largest
// scale dropped; opt.order must be 0 or 1 and opt.loadings false.
FitState every_degree_state(const MatrixXd& X, double w, int npc, bool center, bool approx,
                            const EstimatorStateOptions& opt);

// A fold's state of its training rows X and the scores of its held-out rows Xnew.
ScoredState every_degree_scored_state(const MatrixXd& X, const MatrixXd& Xnew, double w, int npc,
                                      bool center, const EstimatorStateOptions& opt);

}  // namespace orvel
