// The estimators' engine, which the drivers build on too. A reader starts here:
//   states.hpp       fitted states per driver and per estimator, a fold's scored state
//   folds.hpp        the seeded folds, the fold-count rules, one fold's split and weights
//   penalty.hpp      the grid's largest useful penalty, the fold averages, the choice
//   closed_form.hpp  closed-form fold errors, held-out errors and full fits
//   fit_steps.hpp    the optimizer's starts, fold fits, held-out fits and full fits
//   poisson_cv.hpp   the Poisson closed-form fits' fold and held-out deviances
//   every_degree_steps.hpp  the closed form's states of the every-degree kernel
//   score_folds.hpp  closed-form fits on rows scored on a knot sample's components
// It builds on the components, the basis and the solvers.
#pragma once

#include "engine/closed_form.hpp"
#include "engine/every_degree_steps.hpp"
#include "engine/fit_steps.hpp"
#include "engine/folds.hpp"
#include "engine/penalty.hpp"
#include "engine/poisson_cv.hpp"
#include "engine/score_folds.hpp"
#include "engine/states.hpp"
