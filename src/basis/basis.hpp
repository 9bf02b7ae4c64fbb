// The basis layer: everything that knows the zero-order HAL basis. A reader
// starts here:
//   hal_design.hpp    the explicit basis H, its Gram matrix and loadings, pchal_des
//   kernel.hpp        the HAL kernels K = Hc Hc^T and their cross form
//   kernel_bits.hpp   the bit-count kernel behind them, per instruction set
//   kernel_alldeg.hpp the every-degree kernel: all covariate sets at once
//   hal_operator.hpp  products with H and Hc^T without forming H (plans of
//                     dominance sums), evaluation at new rows, the loadings
//   hal_visit.hpp     blocks of Hc^T handed over knot by knot
// It includes only common/ and the records; it knows nothing of the solvers.
#pragma once

#include "basis/hal_design.hpp"
#include "basis/hal_operator.hpp"
#include "basis/kernel.hpp"
#include "basis/kernel_alldeg.hpp"
