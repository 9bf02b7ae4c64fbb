// The penalty grid's top, the fold averages and the penalty choice (see
// penalty.hpp).
#include "engine/penalty.hpp"

#include <cmath>
#include <limits>

namespace orvel {

namespace {

// y as the LASSO threshold weighs it: centred (at its weighted mean under
// weights scaled to sum n) when centring, times the weights.
VectorXd threshold_outcome(const VectorXd& y, bool center, const VectorXd* w) {
    const double n = static_cast<double>(y.size());
    if (!w) return center ? VectorXd(y.array() - y.mean()) : y;
    // Scaling to sum n lets the callers divide by n whatever the scale of w: weights 1 and 3
    // become 0.5 and 1.5.
    const VectorXd ws = *w * (n / w->sum());
    // As ws sums to n, the dot product over n is the weighted mean: y = (2, 4) under ws = (0.5,
    // 1.5) gives 7 / 2 = 3.5.
    const VectorXd yc = center ? VectorXd(y.array() - ws.dot(y) / n) : y;
    return ws.cwiseProduct(yc);
}

double max_abs_over(const VectorXd& v, Index n) {
    // maxCoeff needs at least one entry, so a basis without columns has to return before it.
    return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff() / static_cast<double>(n);
}

}  // namespace

double lasso_top_penalty(const MatrixXd& A, const VectorXd& y, bool center, const VectorXd* w) {
    // When centring, the threshold outcome sums to zero, so a constant added to a column of A
    // would not change its product; A itself needs no centring.
    return max_abs_over(A.transpose() * threshold_outcome(y, center, w), y.size());
}

double lasso_top_penalty(const KernelBasis& comp, const VectorXd& y, bool center,
                         const VectorXd* w) {
    const VectorXd z = comp.U.transpose() * threshold_outcome(y, center, w);
    return max_abs_over(comp.scale.cwiseProduct(z), y.size());
}

double ridge_top_penalty(const KernelBasis& comp) {
    // Taking the maximum rather than the first entry keeps this independent of the order of D2.
    return comp.D2.size() == 0 ? 0.0
                               : comp.D2.maxCoeff() / static_cast<double>(comp.U.rows());
}

std::vector<double> fold_mean_errors(const MatrixXd& errors) {
    std::vector<double> means(static_cast<std::size_t>(errors.cols()), 0.0);
    for (Eigen::Index l = 0; l < errors.cols(); ++l) {
        for (Eigen::Index f = 0; f < errors.rows(); ++f) means[l] += errors(f, l);
        means[l] /= static_cast<double>(errors.rows());
    }
    return means;
}

std::vector<double> nan_mean_columns(const MatrixXd& errors) {
    std::vector<double> means(static_cast<size_t>(errors.cols()));
    for (Eigen::Index l = 0; l < errors.cols(); ++l) {
        double sum = 0.0;
        int count = 0;
        for (Eigen::Index f = 0; f < errors.rows(); ++f) {
            // Each penalty is divided by its own count, so errors 1, NaN, 3 average to 2; an
            // infinite error still counts.
            if (std::isnan(errors(f, l))) continue;
            sum += errors(f, l);
            ++count;
        }
        means[l] = count > 0 ? sum / static_cast<double>(count)
                             : std::numeric_limits<double>::quiet_NaN();
    }
    return means;
}

int pick_penalty(const std::vector<double>& errors, NanErrors nan_rule, double rounding_tie) {
    const int L = static_cast<int>(errors.size());
    // This branch always returns, so nan_rule has no effect once a rounding tie is given.
    if (rounding_tie > 0.0) {
        double low = std::numeric_limits<double>::infinity();
        bool any = false;
        for (const double e : errors)
            if (std::isfinite(e)) {
                any = true;
                if (e < low) low = e;
            }
        if (!any) return 0;
        // The absolute value keeps the bound at or above low when low is negative. With errors 5,
        // 2.000000001, 2 and a tie of 1e-9 the bound is 2.000000002, so index 1 is returned.
        const double bound = low + rounding_tie * std::abs(low);
        for (int l = 0; l < L; ++l)
            if (std::isfinite(errors[l]) && errors[l] <= bound) return l;
    }
    // Strict comparisons: the first of equal minima wins.
    int best = 0;
    for (int l = 1; l < L; ++l) {
        if (nan_rule == NanErrors::Skip) {
            if (std::isnan(errors[l])) continue;
            // A leading NaN gives way to the first number: NaN, 3, 1 moves best from 0 to 1 to 2.
            // Under Compare it would stay at 0, since NaN > 3 is false.
            if (std::isnan(errors[best]) || errors[best] > errors[l]) best = l;
        } else if (errors[best] > errors[l]) {
            best = l;
        }
    }
    return best;
}

}  // namespace orvel
