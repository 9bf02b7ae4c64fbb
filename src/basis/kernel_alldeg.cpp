// The every-degree kernel (see kernel_alldeg.hpp): the bit-count kernel
// with the weight (1 + w)^c - 1 per knot count c.
#include "basis/kernel_alldeg.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "basis/kernel_bits.hpp"

namespace orvel {

void check_set_weight(double w, int p) {
    if (!(w > 0.0) || !std::isfinite(w))
        throw std::invalid_argument("set weight must be positive and finite");
    if (!std::isfinite(std::pow(1.0 + w, static_cast<double>(p))))
        throw std::invalid_argument("set weight too large for " + std::to_string(p) +
                                    " covariates: (1 + w)^p overflows");
}

std::vector<double> every_degree_weights(int p, double w) {
    check_set_weight(w, p);
    std::vector<double> wc(static_cast<std::size_t>(p) + 1);
    // Powers by repeated products: exact integers for integer w while they fit.
    double power = 1.0;
    for (int c = 0; c <= p; ++c) {
        wc[static_cast<std::size_t>(c)] = power - 1.0;
        power *= 1.0 + w;
    }
    return wc;
}

namespace {

MatrixXd uncentred_kernel(const MatrixXd& X, double w) {
    check_kernel_args(X);
    const int p = static_cast<int>(X.cols());
    return count_kernel_on_path(X, every_degree_weights(p, w), NanRule::Basis, false,
                                KernelPath::Auto);
}

}  // namespace

MatrixXd every_degree_kernel(const MatrixXd& X, double w, bool center) {
    if (!center) return uncentred_kernel(X, w);
    return every_degree_grams(X, MatrixXd(0, X.cols()), w, true).train;
}

MatrixXd every_degree_cross(const MatrixXd& Xtr, const MatrixXd& Xte, double w, bool center) {
    check_cross_args(Xtr, Xte);
    const int p = static_cast<int>(Xtr.cols());
    return count_cross_on_path(Xtr, Xte, every_degree_weights(p, w), NanRule::Basis, center,
                               KernelPath::Auto);
}

namespace {

// K(a, b) - (R_a + m_b) + G for the row means R of K, the training
// kernel's column means m and their mean G. With R = m for the training
// kernel itself its centred form stays exactly symmetric (its entries are
// not integers, so row and column sums need not agree to the last bit, nor
// subtractions in another order).
void centre_with_means(MatrixXd& K, const VectorXd& R, const VectorXd& m, double G) {
    for (Eigen::Index b = 0; b < K.cols(); ++b) {
        double* k = K.col(b).data();
        const double mb = m(b);
        for (Eigen::Index a = 0; a < K.rows(); ++a) k[a] = k[a] - (R(a) + mb) + G;
    }
}

}  // namespace

HalGrams every_degree_grams(const MatrixXd& X, const MatrixXd& Xnew, double w, bool center) {
    HalGrams g;
    g.train = uncentred_kernel(X, w);
    g.cross = Xnew.rows() > 0 ? every_degree_cross(X, Xnew, w, false) : MatrixXd(0, X.rows());
    if (center) {
        const double n = static_cast<double>(X.rows());
        const VectorXd m = g.train.colwise().sum().transpose() / n;
        const double G = m.sum() / n;
        if (g.cross.rows() > 0) {
            const VectorXd R = g.cross.rowwise().sum() / n;
            centre_with_means(g.cross, R, m, G);
        }
        centre_with_means(g.train, m, m, G);
    }
    return g;
}

MatrixXd every_degree_cross_times(const MatrixXd& Xtr, const MatrixXd& Xte, double w, bool center,
                                  const MatrixXd& W, Eigen::Index block_rows) {
    check_cross_args(Xtr, Xte);
    const int p = static_cast<int>(Xtr.cols());
    return count_cross_times(Xtr, Xte, every_degree_weights(p, w), NanRule::Basis, center, W,
                             block_rows);
}

}  // namespace orvel
