// The zero-order HAL design matrix and its principal components.
#include <Eigen/Eigenvalues>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "basis/basis.hpp"
#include "basis/kernel_internal.hpp"

namespace orvel {

namespace {

constexpr std::int64_t kMaxColumns = 2147483647;

// n * (C(p,1) + ... + C(p,D)), or -1 as soon as the running total passes the
// 32-bit limit. While the total stays under the limit C(p,d-1) <= 2^31, so the
// next binomial step and n * C(p,d) both stay far inside 64 bits.
std::int64_t design_width(std::int64_t n, std::int64_t p, int maxdeg) {
    const std::int64_t D = maxdeg < p ? maxdeg : p;
    std::int64_t total = 0, c = 1;
    for (std::int64_t d = 1; d <= D; ++d) {
        c = c * (p - d + 1) / d;
        if (c > kMaxColumns) return -1;
        total += n * c;
        if (total > kMaxColumns) return -1;
    }
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::vector<std::vector<int>> covariate_sets(int p, int D) {
    std::vector<std::vector<int>> sets;
    for (int d = 1; d <= D; ++d) {
        std::vector<int> s(d);
        for (int j = 0; j < d; ++j) s[j] = j;
        while (true) {
            sets.push_back(s);
            int j = d - 1;
            while (j >= 0 && s[j] == p - d + j) --j;
            if (j < 0) break;
            ++s[j];
            for (int i = j + 1; i < d; ++i) s[i] = s[i - 1] + 1;
        }
    }
    return sets;
}

Eigen::Index check_design_args(const MatrixXd& X, int maxdeg) {
    if (X.rows() < 1 || X.cols() < 1) throw std::runtime_error("X must have positive dimensions");
    if (maxdeg < 1) throw std::runtime_error("max_degree must be >= 1");
    const std::int64_t h = design_width(X.rows(), X.cols(), maxdeg);
    if (h < 0) throw std::runtime_error("design matrix too wide for this build");
    return static_cast<Eigen::Index>(h);
}

MatrixXd hal_basis(const MatrixXd& X, int maxdeg) {
    const Eigen::Index n = X.rows();
    const int p = static_cast<int>(X.cols());
    const int D = maxdeg < p ? maxdeg : p;
    const std::vector<std::vector<int>> sets = covariate_sets(p, D);
    MatrixXd H(n, static_cast<Eigen::Index>(sets.size()) * n);

    // Block of a set = block of the set without its last covariate, times the
    // single-covariate block of that covariate; both precede it in column order.
    std::map<std::vector<int>, Eigen::Index> block_of;
    for (size_t q = 0; q < sets.size(); ++q) {
        const std::vector<int>& s = sets[q];
        const Eigen::Index base = static_cast<Eigen::Index>(q) * n;
        block_of[s] = base;
        if (s.size() == 1) {
            const int l = s[0];
            const double* x = X.col(l).data();
            for (Eigen::Index r = 0; r < n; ++r) {
                const double knot = x[r];
                double* h = H.col(base + r).data();
                for (Eigen::Index i = 0; i < n; ++i) h[i] = x[i] >= knot ? 1.0 : 0.0;
            }
        } else {
            const std::vector<int> head(s.begin(), s.end() - 1);
            const Eigen::Index hb = block_of.at(head);
            const Eigen::Index lb = static_cast<Eigen::Index>(s.back()) * n;
            H.middleCols(base, n) = H.middleCols(hb, n).cwiseProduct(H.middleCols(lb, n));
        }
    }
    return H;
}

MatrixXd basis_gram(const MatrixXd& X, int maxdeg, bool center) {
    return basis_gram_on_path(X, maxdeg, center, KernelPath::Auto);
}

MatrixXd basis_gram_dense(const MatrixXd& H, bool center) {
    MatrixXd Hw = H;
    if (center) Hw.rowwise() -= Hw.colwise().mean();
    MatrixXd K(H.rows(), H.rows());
    K.noalias() = Hw * Hw.transpose();
    return K;
}

MatrixXd basis_loadings(const MatrixXd& H, bool center, const MatrixXd& U, const VectorXd& d) {
    MatrixXd V(H.cols(), U.cols());
    V.noalias() = H.transpose() * U;
    if (center) {
        // (H - 1 mu^T)^T U = H^T U - mu (1^T U), mu the column means of H.
        const VectorXd mu = H.colwise().sum().transpose() / static_cast<double>(H.rows());
        const Eigen::RowVectorXd ones_u = U.colwise().sum();
        V.noalias() -= mu * ones_u;
    }
    for (Eigen::Index l = 0; l < V.cols(); ++l) {
        if (d(l) > 1e-12)
            V.col(l) /= d(l);
        else
            V.col(l).setZero();
    }
    return V;
}

DesignOutput pchal_des_timed(const MatrixXd& X, int maxdeg, int npc, bool center,
                             DesignTimings& timings) {
    check_design_args(X, maxdeg);
    const int n = static_cast<int>(X.rows());
    DesignOutput out;

    auto t0 = std::chrono::steady_clock::now();
    out.H = hal_basis(X, maxdeg);
    timings.basis = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    const MatrixXd K = basis_gram(X, maxdeg, center);
    timings.gram = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(K);
    if (es.info() != Eigen::Success) throw std::runtime_error("Eigendecomposition failed");
    int k = center ? (npc < n - 1 ? npc : n - 1) : (npc < n ? npc : n);
    if (k < 1) k = 1;
    out.U.resize(n, k);
    out.d.resize(k);
    for (int l = 0; l < k; ++l) {
        const int i = n - 1 - l;
        const double lambda = es.eigenvalues()(i);
        out.d(l) = lambda > 0.0 ? std::sqrt(lambda) : 0.0;
        out.U.col(l) = es.eigenvectors().col(i);
    }
    timings.eigen = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    out.V = design_loadings(X, maxdeg, center, out.U, out.d);
    timings.loadings = seconds_since(t0);
    return out;
}

DesignOutput pchal_des(const MatrixXd& X, int maxdeg, int npc, bool center) {
    DesignTimings ignored;
    return pchal_des_timed(X, maxdeg, npc, center, ignored);
}

}  // namespace orvel
