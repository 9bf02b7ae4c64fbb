// Leading eigenpairs of a symmetric positive semi-definite operator by a
// thick-restart block Krylov-Schur (block Lanczos) iteration. Only products of
// the operator with n x b blocks are needed, so the operator may be a dense
// matrix or a matrix-free product; everything else works on n x (few k) blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/types.hpp"

namespace orvel {

struct PartialEigenOptions {
    // Columns applied per operator call at the start; grows when a tied
    // eigenvalue may have more copies than one block can reach.
    int block_size = 8;
    // Largest basis kept between restarts; 0 picks about 2k plus a few blocks.
    int max_basis = 0;
    // Budget of operator columns; 0 picks one that scales with the basis.
    int max_operator_applications = 0;
    // A pair counts as converged once ||A v - theta v|| <= tolerance * theta_max.
    double tolerance = 1e-12;
    std::uint64_t seed = 0x5eed0f0e16e17ULL;
    // Called before every operator product; may throw to stop the solve (an
    // interrupt). Empty: never stopped.
    std::function<void()> poll;

    void check() const;  // throws std::invalid_argument on a value out of range
};

struct PartialEigenResult {
    MatrixXd vectors;    // n x k, orthonormal columns
    VectorXd values;     // k values, descending
    VectorXd residuals;  // ||A v - theta v|| estimated from the Krylov relation
    bool converged = false;
    int applications = 0;  // operator columns applied
    int restarts = 0;
    int block_size = 0;    // final block size (larger than the start after growth)
};

// Applies the operator to the n x b block V, writing n x b into out.
using BlockApply = std::function<void(const MatrixXd& V, MatrixXd& out)>;

// The solver behind the template below; apply is called with blocks of at
// most max(block_size, k) columns. Throws std::invalid_argument unless
// 1 <= k <= n or when an option is out of range.
PartialEigenResult leading_eigenpairs_blocks(const BlockApply& apply, Eigen::Index n, int k,
                                             const PartialEigenOptions& opts);

// Bytes the solver holds at once for k pairs of an n-row operator: the
// Krylov basis (n x about 2k), its work blocks, the result's n x k vectors
// and the projected matrices. The solver checks them against the memory
// budget before it starts (MemoryShortage, naming the sizes).
std::uint64_t partial_eigen_bytes(Eigen::Index n, int k, const PartialEigenOptions& opts);

// The text of that check's refusal: what the buffers are and what to lower.
std::string partial_eigen_memory_text(Eigen::Index n, int k, const PartialEigenOptions& opts);

// Op supplies a free function apply_block(const Op&, const MatrixXd& V, MatrixXd& out).
template <class Op>
PartialEigenResult leading_eigenpairs_partial(const Op& op, Eigen::Index n, int k,
                                              const PartialEigenOptions& opts) {
    return leading_eigenpairs_blocks(
        [&op](const MatrixXd& V, MatrixXd& out) { apply_block(op, V, out); }, n, k, opts);
}

// A dense symmetric matrix held by the caller; products read its lower
// triangle only (half the memory traffic of a general product).
struct DenseSymmetricOperator {
    const MatrixXd* K = nullptr;
};

inline void apply_block(const DenseSymmetricOperator& op, const MatrixXd& V, MatrixXd& out) {
    out.noalias() = op.K->selfadjointView<Eigen::Lower>() * V;
}

}  // namespace orvel
