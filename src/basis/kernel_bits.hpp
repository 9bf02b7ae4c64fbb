// The bit-count kernel's driver: the instruction path chosen at run time, and
// the training, cross and design Gram kernels computed on a given path (the
// tile itself is in kernel_tiles.hpp).
#pragma once

#include <string>
#include <vector>

#include "common/types.hpp"

namespace orvel {

// Instruction paths of the bit-count kernel. Auto picks the widest one the CPU runs.
enum class KernelPath { Auto, Portable, Avx2, Avx512 };
bool path_supported(KernelPath path);
KernelPath resolve_path(KernelPath path);  // Auto -> concrete; throws if unsupported
std::string path_name(KernelPath path);

// block_chunks > 0 caps the knots per pass at that many 512-knot chunks (so
// that small n reaches the multi-block accumulation); 0 sizes the blocks for
// the cache.
MatrixXd mkernel_on_path(const MatrixXd& X, int m, bool center, KernelPath path,
                         int block_chunks = 0);
MatrixXd kernel_cross_on_path(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center,
                              KernelPath path, int block_chunks = 0);
MatrixXd basis_gram_on_path(const MatrixXd& X, int maxdeg, bool center, KernelPath path,
                            int block_chunks = 0);

// kernel_cross_call(Xtr, Xte, m, center) * W, holding at most block_rows rows
// of the cross kernel at a time (the centring terms are computed once).
MatrixXd cross_kernel_times(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center,
                            const MatrixXd& W, Eigen::Index block_rows);

// The same kernels for any weight of a knot count: entry (a, b) is the sum
// over the knots r (the training rows) of wc[c_r(a, b)], c_r(a, b) the
// covariates in which both points lie at or above knot r; wc holds p + 1
// weights with wc[0] = 0 (the degree-m HAL kernel: C(c,1) + ... + C(c,m)).
// `rule` says what a NaN covariate counts: the kernel's minimum rule, or
// nothing (the basis's rule, a basis function being 0 there).
enum class NanRule { Minimum, Basis };
MatrixXd count_kernel_on_path(const MatrixXd& X, const std::vector<double>& wc, NanRule rule,
                              bool center, KernelPath path, int block_chunks = 0);
MatrixXd count_cross_on_path(const MatrixXd& Xtr, const MatrixXd& Xte,
                             const std::vector<double>& wc, NanRule rule, bool center,
                             KernelPath path, int block_chunks = 0);
MatrixXd count_cross_times(const MatrixXd& Xtr, const MatrixXd& Xte,
                           const std::vector<double>& wc, NanRule rule, bool center,
                           const MatrixXd& W, Eigen::Index block_rows);

}  // namespace orvel
