// The every-degree kernels: the HAL basis over every nonempty covariate set
// at once, the functions of set s weighted by sqrt(w)^|s|, so that the Gram
// matrix weights set s by w^|s|. Basis function (s, r) is the product over
// j in s of 1{x_j >= X_rj} (order 0) or (x_j - X_rj)_+ (order 1), and a NaN
// covariate gives 0 (the basis's rule). Summing over the sets inside the
// covariates where a factor is nonzero gives, for rows a and b,
//     order 0: K(a, b) = sum over knots r of [(1 + w)^c_r(a, b) - 1],
//              c_r(a, b) the covariates in which both lie at or above knot r,
//              from the bit-count kernel's per-knot counts;
//     order 1: K(a, b) = sum over knots r of
//              [prod over j of (1 + w (a_j - X_rj)_+ (b_j - X_rj)_+) - 1],
//              a product over the covariates where row a is past the knot,
// so no set is enumerated, whatever p. At order 0, w = 1 is the HAL kernel
// of degree p.
#pragma once

#include <vector>

#include "basis/kernel.hpp"

namespace orvel {

// Orders the every-degree kernel has.
constexpr int kMaxEveryDegreeOrder = 1;

// The set weight w must be positive and finite with (1 + w)^p finite, the
// order 0 or 1 (std::invalid_argument otherwise).
void check_every_degree(double w, int p, int order);

// (1 + w)^c - 1 for c = 0..p: the weight of an order-0 knot count.
std::vector<double> every_degree_weights(int p, double w);

// The training kernel (n x n, exactly symmetric), the cross kernel of the
// rows of Xnew (n_new x n, may have no rows) and the column means of the
// uncentred training kernel, the centring's only training term: when
// centring, entry (a, b) is K(a, b) - (R_a + m_b) + G, R the entry's row's
// mean over the training columns, m those column means, G their mean (the
// double centring of mkernel_call and kernel_cross_call).
struct EveryDegreeGrams {
    MatrixXd train;
    MatrixXd cross;
    VectorXd means;
};
EveryDegreeGrams every_degree_grams(const MatrixXd& X, const MatrixXd& Xnew, double w, int order,
                                    bool center);

// The training kernel alone, and the cross kernel of Xte alone (which
// computes the training kernel's means).
MatrixXd every_degree_kernel(const MatrixXd& X, double w, int order, bool center);
MatrixXd every_degree_cross(const MatrixXd& Xtr, const MatrixXd& Xte, double w, int order,
                            bool center);

// The centred cross kernel of Xte times W, given the training kernel's
// column means (empty: not centred), holding at most block_rows rows of the
// cross kernel at a time.
MatrixXd every_degree_cross_times(const MatrixXd& Xtr, const MatrixXd& Xte, double w, int order,
                                  const VectorXd& means, const MatrixXd& W,
                                  Eigen::Index block_rows);

}  // namespace orvel
