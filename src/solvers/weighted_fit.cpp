// Weighted normal equations and the ridge and LASSO fits on them (see
// weighted_fit.hpp).
#include "solvers/weighted_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

namespace orvel {

// The factor n / sum makes the result sum to the row count: weights (1, 3) have sum 4 and become
// (0.5, 1.5). Zero weights stay zero, so those rows keep their place but contribute nothing.
VectorXd normalised_weights(const VectorXd& w) {
    if (w.size() == 0) throw std::invalid_argument("weights: no rows");
    double sum = 0.0;
    for (Index i = 0; i < w.size(); ++i) {
        if (!std::isfinite(w[i]) || w[i] < 0.0)
            throw std::invalid_argument("weights must be finite and non-negative");
        sum += w[i];
    }
    if (!(sum > 0.0)) throw std::invalid_argument("weights must not all be zero");
    return w * (static_cast<double>(w.size()) / sum);
}

bool has_weight(const VectorXd& w) { return w.sum() > 0.0; }

// Each row is scaled by sqrt(w_i), so a product of two scaled columns carries w_i once. Without
// centring, mean is a zero vector and the subtraction changes nothing.
MatrixXd weighted_rows(const MatrixXd& X, const VectorXd& w, bool center, VectorXd& mean) {
    if (X.rows() != w.size()) throw std::invalid_argument("weighted_rows: X and w need the same rows");
    const double nd = static_cast<double>(X.rows());
    mean = VectorXd::Zero(X.cols());
    // Dividing by n gives the weighted mean only when w sums to n, as normalised_weights arranges.
    if (center) mean.noalias() = X.transpose() * w / nd;
    MatrixXd Xw = X;
    Xw.rowwise() -= mean.transpose();
    return w.cwiseSqrt().asDiagonal() * Xw;
}

MatrixXd gram_of_rows(const MatrixXd& A) {
    MatrixXd G = MatrixXd::Zero(A.cols(), A.cols());
    // rankUpdate fills the lower triangle only; the next line mirrors it, since callers read full
    // columns and rows of G.
    G.selfadjointView<Eigen::Lower>().rankUpdate(A.transpose());
    G.triangularView<Eigen::StrictlyUpper>() = G.transpose();
    return G;
}

WeightedGram weighted_gram(const MatrixXd& X, const VectorXd& y, const VectorXd& w,
                           bool center) {
    if (X.rows() != y.size() || X.rows() != w.size())
        throw std::invalid_argument("weighted_gram: X, y and w need the same rows");
    const double nd = static_cast<double>(X.rows());
    WeightedGram g;
    const MatrixXd Xw = weighted_rows(X, w, center, g.x_mean);
    if (center) g.y_mean = w.dot(y) / nd;
    // The centred response takes the same sqrt(w_i) as the rows of Xw, so their product is the
    // weighted cross term.
    const VectorXd yw = w.cwiseSqrt().cwiseProduct((y.array() - g.y_mean).matrix());
    g.gram = gram_of_rows(Xw) / nd;
    g.rhs.noalias() = Xw.transpose() * yw / nd;
    return g;
}

// A Gram entry depends only on its own two columns, so the fit on the first count columns needs no
// new pass over the rows.
WeightedGram leading_gram(const WeightedGram& g, Index count) {
    if (count < 0 || count > g.gram.cols())
        throw std::invalid_argument("leading_gram: count outside 0 .. columns");
    WeightedGram lead;
    lead.gram = g.gram.topLeftCorner(count, count);
    lead.rhs = g.rhs.head(count);
    lead.x_mean = g.x_mean.head(count);
    lead.y_mean = g.y_mean;
    return lead;
}

// Undoes the centring: with y_mean 5, x_mean (2) and a (1.5) the intercept is 5 - 3 = 2.
double weighted_intercept(const WeightedGram& g, const VectorXd& a) {
    return g.y_mean - g.x_mean.dot(a);
}

VectorXd weighted_ridge(const WeightedGram& g, double lambda) {
    if (lambda < 0.0) throw std::runtime_error("lambda must be non-negative");
    MatrixXd A = g.gram;
    A.diagonal().array() += lambda;
    const Eigen::LDLT<MatrixXd> ldlt(A);
    return ldlt.solve(g.rhs);
}

namespace {

// Penalties below this share of the Gram's largest diagonal entry are solved
// by LDLT: the tridiagonal pivots are then within rounding of zero for a
// singular Gram.
constexpr double kTridiagonalPenaltyShare = 1e-10;

// (T + lambda I) x = b for the symmetric tridiagonal T of diagonal d and
// off-diagonal e, by its LDL' factorisation (no pivoting: T + lambda I is
// positive definite for a positive semi-definite T and lambda > 0).
VectorXd tridiagonal_solve(const VectorXd& d, const VectorXd& e, double lambda,
                           const VectorXd& b) {
    const Index k = d.size();
    VectorXd pivot(k), x(k), ratio(k > 0 ? k - 1 : 0);
    if (k == 0) return x;
    pivot[0] = d[0] + lambda;
    x[0] = b[0];
    for (Index i = 1; i < k; ++i) {
        // Forward elimination. For d = (2, 2), e = (1), lambda = 1 and b = (4, 5), the pivots are
        // 3 and 8/3, the ratio is 1/3 and x[1] is 11/3 before back substitution.
        ratio[i - 1] = e[i - 1] / pivot[i - 1];
        pivot[i] = d[i] + lambda - ratio[i - 1] * e[i - 1];
        x[i] = b[i] - ratio[i - 1] * x[i - 1];
    }
    x[k - 1] /= pivot[k - 1];
    // Runs from k - 2 down to 0, and not at all for k = 1. The example above ends at x = (7/8,
    // 11/8).
    for (Index i = k - 1; i-- > 0;) x[i] = x[i] / pivot[i] - ratio[i] * x[i + 1];
    return x;
}

}  // namespace

// One reduction gram = Q T Q' serves the whole path: Q is orthogonal, so lambda shifts only the
// diagonal of T, and each penalty costs a tridiagonal solve and one product with Q.
MatrixXd weighted_ridge_path(const WeightedGram& g, const std::vector<double>& lambdas) {
    const Index k = g.gram.cols();
    MatrixXd coef(k, static_cast<Index>(lambdas.size()));
    // Must precede maxCoeff, which needs a non-empty diagonal.
    if (k == 0) return coef;
    const double largest = g.gram.diagonal().cwiseAbs().maxCoeff();
    const Eigen::Tridiagonalization<MatrixXd> tri(g.gram);
    const VectorXd d = tri.diagonal();
    const VectorXd e = tri.subDiagonal();
    const VectorXd rotated = tri.matrixQ().transpose() * g.rhs;
    for (std::size_t l = 0; l < lambdas.size(); ++l) {
        const double lambda = lambdas[l];
        if (lambda < 0.0) throw std::runtime_error("lambda must be non-negative");
        const Index col = static_cast<Index>(l);
        // With a largest diagonal entry of 4, penalties up to 4e-10 go to LDLT, as does lambda = 0
        // on an all-zero Gram.
        if (!(lambda > kTridiagonalPenaltyShare * largest)) {
            coef.col(col) = weighted_ridge(g, lambda);
            continue;
        }
        coef.col(col) = tri.matrixQ() * tridiagonal_solve(d, e, lambda, rotated);
    }
    return coef;
}

void LassoDescentOptions::check() const {
    if (!(tol > 0.0)) throw std::invalid_argument("LassoDescentOptions: tol must be positive");
    if (max_sweeps < 1) throw std::invalid_argument("LassoDescentOptions: max_sweeps must be >= 1");
}

namespace {

// With t = 1, z = 3 gives 2, z = -3 gives -2 and z = 0.5 gives 0.
double soft_threshold(double z, double t) {
    return z > t ? z - t : (z < -t ? z + t : 0.0);
}

}  // namespace

// Cyclic coordinate descent; a is the start on entry and the solution on return. Reaching
// max_sweeps returns the current a without any signal.
void weighted_lasso(const WeightedGram& g, double lambda, VectorXd& a,
                    const LassoDescentOptions& opt) {
    opt.check();
    const Index k = g.gram.cols();
    if (g.gram.rows() != k || g.rhs.size() != k || a.size() != k)
        throw std::invalid_argument("weighted_lasso: the Gram, rhs and start sizes differ");
    if (lambda < 0.0) throw std::runtime_error("lambda must be non-negative");
    const MatrixXd& G = g.gram;
    // r = rhs - G a, the negative gradient of the smooth part, kept up to date.
    VectorXd r = g.rhs;
    r.noalias() -= G * a;
    const double scale = k > 0 ? g.rhs.cwiseAbs().maxCoeff() : 0.0;
    // The tolerance is relative to the largest |rhs| entry, so rescaling the response does not
    // change when the sweeps end.
    const double stop = opt.tol * std::max(scale, std::numeric_limits<double>::min());
    for (int sweep = 0; sweep < opt.max_sweeps; ++sweep) {
        double largest = 0.0;
        for (Index j = 0; j < k; ++j) {
            const double gjj = G(j, j);
            if (!(gjj > 0.0)) {
                // A column without variance gets coefficient 0; its share goes back into r before
                // a[j] is cleared, or r would no longer equal rhs - G a.
                if (a[j] != 0.0) r.noalias() += a[j] * G.col(j);
                a[j] = 0.0;
                continue;
            }
            // Adding gjj * a[j] takes coordinate j out of the residual, leaving an exact
            // one-variable problem. With gjj = 2, a[j] = 0, r[j] = 3 and lambda = 1, next is 1 and
            // r[j] drops to 1, which equals lambda as optimality requires.
            const double next = soft_threshold(r[j] + gjj * a[j], lambda) / gjj;
            const double delta = next - a[j];
            if (delta == 0.0) continue;
            r.noalias() -= delta * G.col(j);
            a[j] = next;
            // gjj * |delta| is the change in r[j], in the units of rhs and so comparable with
            // stop.
            largest = std::max(largest, gjj * std::abs(delta));
        }
        if (!(largest > stop)) break;
    }
}

// The LASSO branch starts from zero and uses the default descent options.
VectorXd weighted_closed_form(const WeightedGram& g, double lambda, bool l1) {
    if (!l1) return weighted_ridge(g, lambda);
    VectorXd a = VectorXd::Zero(g.rhs.size());
    weighted_lasso(g, lambda, a);
    return a;
}

}  // namespace orvel
