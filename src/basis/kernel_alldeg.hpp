// The every-degree kernel of order 0: the HAL basis over every nonempty
// covariate set at once, the functions of set s weighted by sqrt(w)^|s|, so
// that its Gram matrix weights set s by w^|s|. For rows a, b and knot r let
// c_r(a, b) count the covariates in which both lie at or above the knot;
// the sets inside those c_r covariates contribute
// sum over nonempty s of w^|s| = (1 + w)^c_r - 1, so
//     K(a, b) = sum over knots r of [(1 + w)^c_r(a, b) - 1],
// computed by the bit-count kernel's per-knot counts: no set is enumerated,
// whatever p. A NaN covariate counts nothing (the basis's rule). w = 1 is
// the HAL kernel of degree p.
#pragma once

#include <vector>

#include "basis/kernel.hpp"

namespace orvel {

// The set weight w must be positive and finite with (1 + w)^p finite.
void check_set_weight(double w, int p);

// (1 + w)^c - 1 for c = 0..p: the weight of a knot count.
std::vector<double> every_degree_weights(int p, double w);

// Training kernel (n x n) and cross kernel (nte x ntr), double-centred with
// the training rows' means when centring (as mkernel_call and
// kernel_cross_call are).
MatrixXd every_degree_kernel(const MatrixXd& X, double w, bool center);
MatrixXd every_degree_cross(const MatrixXd& Xtr, const MatrixXd& Xte, double w, bool center);

// Both at once, the cross kernel centred with the training kernel's sums
// (Xnew may have no rows).
HalGrams every_degree_grams(const MatrixXd& X, const MatrixXd& Xnew, double w, bool center);

// every_degree_cross(Xtr, Xte, w, center) * W, holding at most block_rows
// rows of the cross kernel at a time.
MatrixXd every_degree_cross_times(const MatrixXd& Xtr, const MatrixXd& Xte, double w, bool center,
                                  const MatrixXd& W, Eigen::Index block_rows);

}  // namespace orvel
