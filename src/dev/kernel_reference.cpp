// The plain loops and dense products the fast kernels are checked against:
// one knot count of p comparisons per pair and knot, and the Gram matrix as
// the product of a centred copy of H.
#include "dev/kernel_reference.hpp"

#include <vector>

#include "basis/kernel.hpp"
#include "common/memory_budget.hpp"

namespace orvel {

namespace {

// Knot count of u and v against every knot row of Xk, summed through T.
// min(u_l, v_l) is u_l only when u_l < v_l, so a NaN u_l yields v_l.
double reference_entry(const MatrixXd& Xk, const MatrixXd& Xu, Eigen::Index iu,
                       const MatrixXd& Xv, Eigen::Index iv, int p,
                       const std::vector<double>& T) {
    double s = 0.0;
    for (Eigen::Index r = 0; r < Xk.rows(); ++r) {
        int c = 0;
        for (int l = 0; l < p; ++l) {
            const double u = Xu(iu, l), v = Xv(iv, l);
            const double mn = u < v ? u : v;
            c += Xk(r, l) <= mn ? 1 : 0;
        }
        s += T[c] - 1.0;
    }
    return s;
}

// Uncentred training kernel; the upper entry (a, b), a <= b, takes u = row a
// (swap_roles false) or u = row b (swap_roles true).
MatrixXd reference_train(const MatrixXd& X, const std::vector<double>& T, bool swap_roles) {
    const Eigen::Index n = X.rows();
    const int p = static_cast<int>(X.cols());
    require_memory(matrix_bytes(n, n), "the reference HAL kernel");
    MatrixXd K(n, n);
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = a; b < n; ++b) {
            const double e = swap_roles ? reference_entry(X, X, b, X, a, p, T)
                                        : reference_entry(X, X, a, X, b, p, T);
            K(a, b) = e;
            K(b, a) = e;
        }
    return K;
}

}  // namespace

MatrixXd mkernel_reference(const MatrixXd& X, int m, bool center) {
    check_kernel_args(X);
    const int p = static_cast<int>(X.cols());
    const std::vector<double> T = subset_count_table(p, effective_degree(m, p));
    MatrixXd K = reference_train(X, T, false);
    if (center) double_centre(K, K);
    return K;
}

MatrixXd kernel_cross_reference(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center) {
    check_cross_args(Xtr, Xte);
    const int p = static_cast<int>(Xtr.cols());
    const std::vector<double> T = subset_count_table(p, effective_degree(m, p));
    require_memory(add_bytes(matrix_bytes(Xte.rows(), Xtr.rows()),
                             center ? matrix_bytes(Xtr.rows(), Xtr.rows()) : 0),
                   "the reference HAL cross kernel and its training kernel");
    MatrixXd Kx(Xte.rows(), Xtr.rows());
    for (Eigen::Index j = 0; j < Xtr.rows(); ++j)
        for (Eigen::Index i = 0; i < Xte.rows(); ++i)
            Kx(i, j) = reference_entry(Xtr, Xtr, j, Xte, i, p, T);
    if (center) {
        const MatrixXd Ktr = reference_train(Xtr, T, true);
        double_centre(Kx, Ktr);
    }
    return Kx;
}

MatrixXd basis_gram_dense(const MatrixXd& H, bool center) {
    require_memory(add_bytes(matrix_bytes(H.rows(), H.cols()), matrix_bytes(H.rows(), H.rows())),
                   "the working copy of H (" + shape_text(H.rows(), H.cols()) +
                       ") and its Gram matrix (" + shape_text(H.rows(), H.rows()) + ")");
    MatrixXd Hw = H;
    if (center) Hw.rowwise() -= Hw.colwise().mean();
    MatrixXd K(H.rows(), H.rows());
    K.noalias() = Hw * Hw.transpose();
    return K;
}

}  // namespace orvel
