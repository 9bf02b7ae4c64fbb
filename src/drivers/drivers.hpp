// The drivers layer: the fits orvel_core offers, each a pipeline of the
// engine's steps (engine/engine.hpp). A reader starts here:
//   single_fit.hpp  single_pcghal_fit
//   cv_fit.hpp      pcghal_cv_fit
//   fasthal_cv.hpp  fasthal_cv_fit
//   cv_classi.hpp   pcghal_cv_classi_fit
#pragma once

#include "drivers/cv_classi.hpp"
#include "drivers/cv_fit.hpp"
#include "drivers/fasthal_cv.hpp"
#include "drivers/single_fit.hpp"
