// The drivers layer: the fits orvel_core offers and the steps the estimators
// share. A reader starts here:
//   single_fit.hpp  single_pcghal_fit
//   cv_fit.hpp      pcghal_cv_fit
//   fasthal_cv.hpp  fasthal_cv_fit and its closed-form steps
//   cv_classi.hpp   pcghal_cv_classi_fit
//   poisson_cv.hpp  the Poisson closed-form start's fold deviances and fit
//   fit_steps.hpp   fitted states per driver, fold fits and full fits, options
//   folds.hpp       the seeded folds, the fold checks, the penalty choice
// It builds on the components, the basis and the solvers.
#pragma once

#include "drivers/cv_classi.hpp"
#include "drivers/cv_fit.hpp"
#include "drivers/fasthal_cv.hpp"
#include "drivers/fit_steps.hpp"
#include "drivers/folds.hpp"
#include "drivers/poisson_cv.hpp"
#include "drivers/single_fit.hpp"
