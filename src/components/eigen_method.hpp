// How the fitted state's leading eigenpairs are computed, and the measured
// cost rule that picks the method when the caller leaves it to Auto.
#pragma once

#include "common/types.hpp"

namespace orvel {

// Every pair of the dense Gram matrix; the leading ones by the partial solver
// on the dense matrix; or by the partial solver on the matrix-free Gram
// Hc (Hc^T V), with no n x n matrix at all (only where it equals the driver's
// Gram: the design's rule, or X without NaN). Auto picks by
// choose_eigen_method. Nystrom: approximate pairs from sampled columns of the
// matrix-free Gram (solvers/nystrom_eigen.hpp), for many rows; only when asked.
enum class EigenMethod { Auto, Full, PartialDense, PartialOperator, Nystrom };

// The method Auto stands for: the one of least estimated time for n rows, k
// wanted pairs, p covariates up to degree maxdeg and the basis's smoothness
// order, the matrix-free Gram only where it is the driver's
// (operator_allowed), dense ones only while the Gram fits the memory budget.
// Orders >= 1 have no bit-count kernel: their dense Gram comes from sorted
// power sums on sets of up to two covariates, else from n columns of the
// matrix-free product. With host_solver, the full route is the host's LAPACK
// where one is set (solvers/host_lapack.hpp), at its own cost.
EigenMethod choose_eigen_method(Index n, int k, int p, int maxdeg, bool operator_allowed,
                                int order = 0, bool host_solver = false);

// Estimated nanoseconds of sweep_grams for n training and nnew new rows on
// sets of at most two covariates, and whether at order 0 it beats the bit
// counting of mkernel_call and the cross kernel (which does not grow with
// the number of covariate sets).
double sweep_gram_ns(Index n, Index nnew, int p, int maxdeg, int order);
bool sweep_beats_bit_counting(Index n, Index nnew, int p, int maxdeg);

// Whether a dense n x n Gram and its eigenvectors fit the share of the memory
// budget the dense methods may take.
bool gram_fits_in_memory(Index n);

}  // namespace orvel
