// HAL kernel matrices: inner products of basis rows computed from the
// covariates, without forming the basis. The public functions validate, then
// run the bit-count kernel on the widest instruction path the CPU supports.
#include "basis/kernel.hpp"

#include <stdexcept>

#include "basis/kernel_bits.hpp"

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

HalGrams bit_count_grams(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center) {
    HalGrams g;
    g.train = mkernel_call(X, maxdeg, false);
    g.cross = Xnew.rows() > 0 ? kernel_cross_call(X, Xnew, maxdeg, false)
                              : MatrixXd(0, X.rows());
    if (center) {
        if (g.cross.rows() > 0) double_centre(g.cross, g.train);
        double_centre(g.train, g.train);  // every mean is taken before any entry changes
    }
    return g;
}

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

MatrixXd mkernel_call(const MatrixXd& X, int m, bool center) {
    return mkernel_on_path(X, m, center, KernelPath::Auto);
}

MatrixXd kernel_cross_call(const MatrixXd& Xtr, const MatrixXd& Xte, int m, bool center) {
    return kernel_cross_on_path(Xtr, Xte, m, center, KernelPath::Auto);
}

}  // namespace orvel
