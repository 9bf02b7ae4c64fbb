// The every-degree kernels (see kernel_alldeg.hpp): order 0 by the
// bit-count kernel with the weight (1 + w)^c - 1 per knot count c, order 1
// by products over the covariates past each knot.
#include "basis/kernel_alldeg.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "basis/kernel_bits.hpp"
#include "common/memory_budget.hpp"

namespace orvel {

void check_every_degree(double w, int p, int order) {
    if (order < 0 || order > kMaxEveryDegreeOrder)
        throw std::invalid_argument("the every-degree kernel is of order 0 or 1");
    if (!(w > 0.0) || !std::isfinite(w))
        throw std::invalid_argument("set weight must be positive and finite");
    if (!std::isfinite(std::pow(1.0 + w, static_cast<double>(p))))
        throw std::invalid_argument("set weight too large for " + std::to_string(p) +
                                    " covariates: (1 + w)^p overflows");
}

std::vector<double> every_degree_weights(int p, double w) {
    check_every_degree(w, p, 0);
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

// (x - knot)_+, 0 where either is NaN.
inline double hinge(double x, double knot) {
    const double d = x - knot;
    return d > 0.0 ? d : 0.0;
}

// Hinges of the rows of Y at one knot, covariate-major: out[j * rows + i].
void knot_hinges(const MatrixXd& Y, const double* knot_row, Eigen::Index knot_stride,
                 std::vector<double>& out) {
    const Eigen::Index rows = Y.rows(), p = Y.cols();
    out.resize(static_cast<std::size_t>(rows * p));
    for (Eigen::Index j = 0; j < p; ++j) {
        const double k = knot_row[j * knot_stride];
        const double* y = Y.col(j).data();
        double* o = out.data() + j * rows;
        for (Eigen::Index i = 0; i < rows; ++i) o[i] = hinge(y[i], k);
    }
}

// The uncentred order-1 kernel of the query rows Q against the training
// rows X (the knots), transposed: entry (b, a) for query a and training row
// b. With `upper`, Q is X and only b >= a is computed, then mirrored. For
// each knot and query row, only the covariates where the query is past the
// knot give a factor other than 1.
MatrixXd hinge_kernel_transposed(const MatrixXd& X, const MatrixXd& Q, double w, bool upper) {
    const Eigen::Index n = X.rows(), nq = Q.rows(), p = X.cols();
    MatrixXd Kt = MatrixXd::Zero(n, nq);
    std::vector<double> hx, hq, prod(static_cast<std::size_t>(n));
    std::vector<Eigen::Index> past;
    std::vector<double> coef;
    for (Eigen::Index r = 0; r < n; ++r) {
        const double* knot = X.data() + r;  // X(r, j) at knot[j * n]
        knot_hinges(X, knot, n, hx);
        if (!upper) knot_hinges(Q, knot, n, hq);
        const std::vector<double>& hqr = upper ? hx : hq;
        for (Eigen::Index a = 0; a < nq; ++a) {
            past.clear();
            coef.clear();
            for (Eigen::Index j = 0; j < p; ++j) {
                const double h = hqr[static_cast<std::size_t>(j * nq + a)];
                if (h > 0.0) {
                    past.push_back(j);
                    coef.push_back(w * h);
                }
            }
            if (past.empty()) continue;
            const Eigen::Index b0 = upper ? a : 0;
            double* pr = prod.data();
            for (Eigen::Index b = b0; b < n; ++b) pr[b] = 1.0;
            for (std::size_t t = 0; t < past.size(); ++t) {
                const double c = coef[t];
                const double* hb = hx.data() + past[t] * n;
                for (Eigen::Index b = b0; b < n; ++b) pr[b] *= 1.0 + c * hb[b];
            }
            double* k = Kt.col(a).data();
            for (Eigen::Index b = b0; b < n; ++b) k[b] += pr[b] - 1.0;
        }
    }
    if (upper)
        for (Eigen::Index a = 0; a < n; ++a)
            for (Eigen::Index b = a + 1; b < n; ++b) Kt(a, b) = Kt(b, a);
    return Kt;
}

MatrixXd uncentred_train(const MatrixXd& X, double w, int order) {
    check_kernel_args(X);
    const int p = static_cast<int>(X.cols());
    check_every_degree(w, p, order);
    if (order == 0)
        return count_kernel_on_path(X, every_degree_weights(p, w), NanRule::Basis, false,
                                    KernelPath::Auto);
    require_memory(matrix_bytes(X.rows(), X.rows()),
                   "the every-degree kernel (" + shape_text(X.rows(), X.rows()) + ")");
    return hinge_kernel_transposed(X, X, w, true);
}

MatrixXd uncentred_cross(const MatrixXd& Xtr, const MatrixXd& Xte, double w, int order) {
    const int p = static_cast<int>(Xtr.cols());
    check_every_degree(w, p, order);
    if (order == 0)
        return count_cross_on_path(Xtr, Xte.leftCols(p), every_degree_weights(p, w),
                                   NanRule::Basis, false, KernelPath::Auto);
    require_memory(matrix_bytes(Xte.rows(), Xtr.rows()),
                   "the every-degree cross kernel (" + shape_text(Xte.rows(), Xtr.rows()) + ")");
    return hinge_kernel_transposed(Xtr, Xte.leftCols(p), w, false).transpose();
}

// K(a, b) - (R_a + m_b) + G for the row means R of K, the training
// kernel's column means m and their mean G. With R = m for the training
// kernel itself its centred form stays exactly symmetric (its entries are
// not integers, so row and column sums need not agree to the last bit, nor
// subtractions in another order).
void centre_with_means(MatrixXd& K, const VectorXd& R, const VectorXd& m) {
    const double G = m.mean();
    for (Eigen::Index b = 0; b < K.cols(); ++b) {
        double* k = K.col(b).data();
        const double mb = m(b);
        for (Eigen::Index a = 0; a < K.rows(); ++a) k[a] = k[a] - (R(a) + mb) + G;
    }
}

}  // namespace

EveryDegreeGrams every_degree_grams(const MatrixXd& X, const MatrixXd& Xnew, double w, int order,
                                    bool center) {
    EveryDegreeGrams g;
    g.train = uncentred_train(X, w, order);
    g.cross = Xnew.rows() > 0 ? uncentred_cross(X, Xnew, w, order) : MatrixXd(0, X.rows());
    if (center) {
        g.means = g.train.colwise().mean().transpose();
        if (g.cross.rows() > 0) {
            const VectorXd R = g.cross.rowwise().mean();
            centre_with_means(g.cross, R, g.means);
        }
        centre_with_means(g.train, g.means, g.means);
    }
    return g;
}

MatrixXd every_degree_kernel(const MatrixXd& X, double w, int order, bool center) {
    return every_degree_grams(X, MatrixXd(0, X.cols()), w, order, center).train;
}

MatrixXd every_degree_cross(const MatrixXd& Xtr, const MatrixXd& Xte, double w, int order,
                            bool center) {
    check_cross_args(Xtr, Xte);
    return every_degree_grams(Xtr, Xte, w, order, center).cross;
}

MatrixXd every_degree_cross_times(const MatrixXd& Xtr, const MatrixXd& Xte, double w, int order,
                                  const VectorXd& means, const MatrixXd& W,
                                  Eigen::Index block_rows) {
    check_cross_args(Xtr, Xte);
    if (W.rows() != Xtr.rows() || (means.size() != 0 && means.size() != Xtr.rows()))
        throw std::invalid_argument("every_degree_cross_times: one row of W and one mean per "
                                    "training row");
    const Eigen::Index nte = Xte.rows();
    MatrixXd out(nte, W.cols());
    for (Eigen::Index i0 = 0; i0 < nte; i0 += block_rows) {
        const Eigen::Index rows = std::min(block_rows, nte - i0);
        MatrixXd Kx = uncentred_cross(Xtr, Xte.middleRows(i0, rows), w, order);
        if (means.size() != 0) {
            const VectorXd R = Kx.rowwise().mean();
            centre_with_means(Kx, R, means);
        }
        out.middleRows(i0, rows).noalias() = Kx * W;
    }
    return out;
}

}  // namespace orvel
