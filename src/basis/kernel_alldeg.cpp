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

MatrixXd every_degree_kernel(const MatrixXd& X, double w, bool center) {
    check_kernel_args(X);
    const int p = static_cast<int>(X.cols());
    return count_kernel_on_path(X, every_degree_weights(p, w), NanRule::Basis, center,
                                KernelPath::Auto);
}

MatrixXd every_degree_cross(const MatrixXd& Xtr, const MatrixXd& Xte, double w, bool center) {
    check_cross_args(Xtr, Xte);
    const int p = static_cast<int>(Xtr.cols());
    return count_cross_on_path(Xtr, Xte, every_degree_weights(p, w), NanRule::Basis, center,
                               KernelPath::Auto);
}

HalGrams every_degree_grams(const MatrixXd& X, const MatrixXd& Xnew, double w, bool center) {
    HalGrams g;
    g.train = every_degree_kernel(X, w, false);
    g.cross = Xnew.rows() > 0 ? every_degree_cross(X, Xnew, w, false) : MatrixXd(0, X.rows());
    if (center) {
        if (g.cross.rows() > 0) double_centre(g.cross, g.train);
        double_centre(g.train, g.train);  // every mean is taken before any entry changes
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
