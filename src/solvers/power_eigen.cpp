// Approximate leading eigenpairs by power iteration with deflation.
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "solvers/power_eigen.hpp"

namespace orvel {

namespace {

// Uniform start on [-1, 1] from the C library's generator, drawn in index order.
// The generator is deliberately left unseeded: successive calls continue one sequence.
void random_start(VectorXd& v) {
    for (Eigen::Index j = 0; j < v.size(); ++j)
        v[j] = static_cast<double>(std::rand()) * 2.0 / 2147483647.0 - 1.0;
}

void normalise(VectorXd& v) {
    const double sq = v.squaredNorm();
    if (sq > 0.0) v /= std::sqrt(sq);
}

// Power iteration on W from the start v. The search stops when the estimate
// ||W v|| moves by less than 1e-9; the iterate of that last pass is discarded.
void power_search(const MatrixXd& W, VectorXd& v, VectorXd& w) {
    double prev = 0.0;
    for (int pass = 0; pass < 100; ++pass) {
        w.noalias() = W * v;
        const double sq = w.squaredNorm();
        const double t = std::sqrt(sq);
        if (sq > 0.0) w /= t;
        if (std::abs(t - prev) < 1e-9) return;
        v.swap(w);
        prev = t;
    }
}

}  // namespace

void power_eigen_decomp(const MatrixXd& A, int r, MatrixXd& V, VectorXd& lambda) {
    // Only square input is meaningful; anything else would make the products
    // and the in-place deflation read and write outside the working copy.
    if (A.rows() != A.cols()) throw std::runtime_error("power_eigen_decomp: A must be square");
    const int N = static_cast<int>(A.rows());
    // A negative count is read as zero pairs rather than an invalid size.
    const int pairs = r > 0 ? r : 0;
    V.resize(N, pairs);
    lambda.resize(pairs);
    if (pairs == 0) return;

    MatrixXd W = A;
    VectorXd v(N), w(N);
    for (int i = 0; i < pairs; ++i) {
        random_start(v);
        normalise(v);
        power_search(W, v, w);
        V.col(i) = v;
        w.noalias() = W * v;
        const double li = v.dot(w);
        lambda[i] = li;
        // Rank-one deflation in place: no N x N temporary for the outer product.
        W.noalias() -= (li * v) * v.transpose();
    }
}

}  // namespace orvel
