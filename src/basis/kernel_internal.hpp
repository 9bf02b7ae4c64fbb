// Internals of the HAL kernels shared by the kernel, the design and the
// development hooks: the subset-count table, the plain reference loops, the
// instruction-set paths of the bit-count kernel, and step timings of pchal_des.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basis/basis.hpp"

namespace orvel {

// Covariate sets of size 1..D in the basis column order: by size, then in
// lexicographic order of their ascending index lists. Each set is stored on
// its own; the list is refused with MemoryShortage when it cannot fit, before
// any of it is built. Code that meets large p and D can walk the sets with
// next_covariate_set instead.
std::vector<std::vector<int>> covariate_sets(int p, int D);

// Number of covariate sets of size 1..min(D, p): C(p, 1) + ... + C(p, D),
// saturating at UINT64_MAX.
std::uint64_t covariate_set_count(int p, int D);

// Steps s (an ascending list of covariates below p) to the next set of the
// same size in lexicographic order; false when s was the last one. Starting
// from {0, ..., d-1} this visits the sets of size d in column order.
bool next_covariate_set(std::vector<int>& s, int p);

// Effective degree: 0 for m < 0, p for m > p, else m.
int effective_degree(int m, int p);

// T[w] = C(w,0) + ... + C(w, min(t, w)) for w = 0..p, in double.
std::vector<double> subset_count_table(int p, int t);

// Double centring in place: K(a,b) - R_a - C_b + G with R the row means of K,
// C the column means of Kc and G the mean of Kc (Kc = K for a training kernel).
void double_centre(MatrixXd& K, const MatrixXd& Kc);

// Argument checks of mkernel_call and kernel_cross_call, in their order.
void check_kernel_args(const MatrixXd& X);
void check_cross_args(const MatrixXd& Xtr, const MatrixXd& Xte);

// The plain triple loops, one knot count of p comparisons per pair and knot.
// Baselines for the tests and the benchmarks.
MatrixXd mkernel_reference(const MatrixXd& X, int m, bool center);
MatrixXd kernel_cross_reference(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center);

// The Gram matrix as the dense product of a centred copy of H: the baseline
// of basis_gram.
MatrixXd basis_gram_dense(const MatrixXd& H, bool center);

// Instruction paths of the bit-count kernel. Auto picks the widest one the CPU runs.
enum class KernelPath { Auto, Portable, Avx2, Avx512 };
bool path_supported(KernelPath path);
KernelPath resolve_path(KernelPath path);  // Auto -> concrete; throws if unsupported
KernelPath parse_path(const std::string& name);
std::string path_name(KernelPath path);

// block_chunks > 0 caps the knots per pass at that many 512-knot chunks (the
// tests use it to reach the multi-block accumulation at small n); 0 sizes
// the blocks for the cache.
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

// Seconds spent by pchal_des in each of its steps.
struct DesignTimings {
    double basis = 0.0;
    double gram = 0.0;
    double eigen = 0.0;
    double loadings = 0.0;
};
DesignOutput pchal_des_timed(const MatrixXd& X, int maxdeg, int npc, bool center,
                             DesignTimings& timings);

}  // namespace orvel
