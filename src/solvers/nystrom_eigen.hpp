// Approximate leading eigenpairs of a symmetric positive semi-definite
// operator from a sample of its columns (the Nystrom construction): with
// C = A[:, S] for m sampled indices S and W = A[S, S], A ~ C W^+ C^T, whose
// leading eigenpairs follow from m x m decompositions. Needs m operator
// columns and n x m memory, where a Krylov solve needs an n x 2k basis, the
// n x k result and about 3k columns with their orthogonalisation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "solvers/partial_eigen.hpp"

namespace orvel {

struct NystromOptions {
    // Sampled columns; 0 picks kDefaultLandmarkFactor times the pairs wanted.
    int landmarks = 0;
    // Columns applied per operator call.
    int block_size = 32;
    std::uint64_t seed = 0x6e79737472306dULL;
    // Called before every operator product; may throw to stop (an interrupt).
    std::function<void()> poll;

    void check() const;  // std::invalid_argument on a value out of range
};

// Sampled columns for k pairs of an n-row operator under these options.
int nystrom_landmarks(Eigen::Index n, int k, const NystromOptions& opts);

// Bytes held at once: the sampled columns (n x m, turned into the
// eigenvectors in place), a block of selectors and its images, and the
// m x m decompositions. Checked against the memory budget before the first
// product.
std::uint64_t nystrom_bytes(Eigen::Index n, int k, const NystromOptions& opts);

// The min(k, rank) leading eigenpairs of the approximation C W^+ C^T:
// orthonormal vectors, values descending; residuals are not estimated (0)
// and converged is true. std::invalid_argument unless 1 <= k <= n.
PartialEigenResult nystrom_eigenpairs(const BlockApply& apply, Eigen::Index n, int k,
                                      const NystromOptions& opts);

}  // namespace orvel
