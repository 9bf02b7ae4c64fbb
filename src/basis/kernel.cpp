// HAL kernel matrices: inner products of basis rows computed from the
// covariates, without forming the basis. The public functions validate, then
// run the bit-count kernel on the widest instruction path the CPU supports;
// the plain loops below are the baseline it must match entry for entry.
#include <stdexcept>

#include "basis/basis.hpp"
#include "basis/kernel_internal.hpp"
#include "basis/memory_budget.hpp"

namespace orvel {

int effective_degree(int m, int p) {
    if (m < 0) return 0;
    return m > p ? p : m;
}

std::vector<double> subset_count_table(int p, int t) {
    std::vector<double> T(static_cast<size_t>(p) + 1, 1.0);
    for (int w = 1; w <= p; ++w) {
        double a = 1.0;
        const int top = t < w ? t : w;
        for (int j = 1; j <= top; ++j) {
            a = a * (w - j + 1) / j;
            T[w] += a;
        }
    }
    return T;
}

void double_centre(MatrixXd& K, const MatrixXd& Kc) {
    // Column by column, for contiguous access; with integer entries the sums
    // are exact whatever their order.
    const Eigen::Index nr = K.rows(), nc = K.cols();
    const double ntr = static_cast<double>(Kc.rows());
    VectorXd R = VectorXd::Zero(nr), C(nc);
    for (Eigen::Index b = 0; b < nc; ++b) R += K.col(b);
    R /= static_cast<double>(nc);
    double total = 0.0;
    for (Eigen::Index b = 0; b < nc; ++b) {
        const double s = Kc.col(b).sum();
        C(b) = s / ntr;
        total += s;
    }
    const double G = total / (ntr * ntr);
    for (Eigen::Index b = 0; b < nc; ++b) {
        double* k = K.col(b).data();
        const double cb = C(b);
        for (Eigen::Index a = 0; a < nr; ++a) k[a] = k[a] - R(a) - cb + G;
    }
}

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

void check_kernel_args(const MatrixXd& X) {
    if (X.rows() < 1 || X.cols() < 1) throw std::runtime_error("Invalid matrix dimensions");
}

void check_cross_args(const MatrixXd& Xtr, const MatrixXd& Xte) {
    if (Xtr.rows() < 1 || Xtr.cols() < 1 || Xte.rows() < 1)
        throw std::runtime_error("Invalid matrix dimensions");
    // Every row of Xte is read over the p columns of Xtr.
    if (Xte.cols() < Xtr.cols())
        throw std::runtime_error("Xte must have at least as many columns as Xtr");
}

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

MatrixXd mkernel_call(const MatrixXd& X, int m, bool center) {
    return mkernel_on_path(X, m, center, KernelPath::Auto);
}

MatrixXd kernel_cross_call(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center) {
    return kernel_cross_on_path(Xtr, Xte, m, center, KernelPath::Auto);
}

}  // namespace orvel
