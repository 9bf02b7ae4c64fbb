// Closed-form fits on knot-extended component scores (see score_folds.hpp).
#include "engine/score_folds.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/rows.hpp"
#include "engine/folds.hpp"
#include "solvers/logistic.hpp"
#include "solvers/poisson.hpp"
#include "solvers/weighted_fit.hpp"

namespace orvel {

namespace {

constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// A row's fold label, checked.
int label_of(const std::vector<int>& labels, Index i, int nfolds) {
    const int f = labels[static_cast<std::size_t>(i)];
    if (f < 0 || f >= nfolds) throw std::invalid_argument("labels must be in 0 .. nfolds - 1");
    return f;
}

// The normal equations of one fold's training rows (all rows for fold -1),
// at the leading `count` columns: the centred weighted Gram and the
// right-hand side of `target` over the training rows, per unit weight.
WeightedGram training_gram(const ScoreFolds& s, const VectorXd& target, int fold, Index count) {
    const Index k = count;
    double weight = s.all_weight;
    MatrixXd gram = s.all_gram.topLeftCorner(k, k);
    VectorXd sum = s.all_sum.head(k);
    if (fold >= 0) {
        weight -= s.test_weight[static_cast<std::size_t>(fold)];
        gram -= s.test_gram[static_cast<std::size_t>(fold)].topLeftCorner(k, k);
        sum -= s.test_sum[static_cast<std::size_t>(fold)].head(k);
    }
    // The weighted outcome of the training rows: one product with the scores.
    VectorXd v = s.weights.cwiseProduct(target);
    if (fold >= 0)
        for (Index i = 0; i < v.size(); ++i)
            if (s.labels[static_cast<std::size_t>(i)] == fold) v[i] = 0.0;
    const double ysum = v.sum();
    VectorXd zy = s.Z.leftCols(k).transpose() * v;
    WeightedGram g;
    g.x_mean = VectorXd::Zero(k);
    if (s.center) {
        g.x_mean = sum / weight;
        g.y_mean = ysum / weight;
        gram.noalias() -= weight * g.x_mean * g.x_mean.transpose();
        zy -= weight * g.y_mean * g.x_mean;
    }
    g.gram = gram / weight;
    g.rhs = zy / weight;
    return g;
}

// The weighted test sums of one fold for `target`: the test rows' centred
// sums of squares and cross-products with the scores, so that a fit's test
// error is a k x k quadratic form.
struct TestSums {
    double weight = 0.0;
    VectorXd z_mean;  // weighted means of the test rows
    double t_mean = 0.0;
    MatrixXd zz;      // centred sums: sum w (z - m)(z - m)'
    VectorXd zt;      // sum w (z - m)(t - mt)
    double tt = 0.0;  // sum w (t - mt)^2
};

TestSums test_sums(const ScoreFolds& s, const VectorXd& target, int fold) {
    TestSums t;
    const Index k = s.Z.cols();
    t.weight = s.test_weight[static_cast<std::size_t>(fold)];
    t.z_mean = s.test_sum[static_cast<std::size_t>(fold)] / t.weight;
    VectorXd u = VectorXd::Zero(s.Z.rows());
    double ysum = 0.0;
    for (Index i = 0; i < u.size(); ++i)
        if (s.labels[static_cast<std::size_t>(i)] == fold) ysum += s.weights[i] * target[i];
    t.t_mean = ysum / t.weight;
    for (Index i = 0; i < u.size(); ++i)
        if (s.labels[static_cast<std::size_t>(i)] == fold)
            u[i] = s.weights[i] * (target[i] - t.t_mean);
    t.tt = u.dot((target.array() - t.t_mean).matrix());
    t.zz = s.test_gram[static_cast<std::size_t>(fold)];
    t.zz.noalias() -= t.weight * t.z_mean * t.z_mean.transpose();
    // sum w (z - m)(t - mt) = Z'u, as u sums to zero.
    t.zt.noalias() = s.Z.transpose() * u;
    return t;
}

// The weighted test mean squared error of the fit (a, b) on the leading
// a.size() columns: [tt - 2 a'zt + a'zz a] / W + (mt - b - m'a)^2.
double test_error(const TestSums& t, const VectorXd& a, double b) {
    const Index c = a.size();
    const double spread = t.tt - 2.0 * a.dot(t.zt.head(c)) +
                          a.dot(t.zz.topLeftCorner(c, c) * a);
    const double offset = t.t_mean - b - t.z_mean.head(c).dot(a);
    return std::max(spread, 0.0) / t.weight + offset * offset;
}

// One side of a logistic fit: its rows' leading scores, centred at `mean`,
// labels and case weights (null when the fit is unweighted).
struct LogisticSide {
    MatrixXd X;
    VectorXd y;
    VectorXd w;
    bool weighted = false;
    const VectorXd* weights() const { return weighted ? &w : nullptr; }
};

LogisticSide logistic_side(const ScoreFolds& s, const VectorXd& y01, const std::vector<int>& rows,
                           Index count, const VectorXd& mean, bool scale_weights) {
    LogisticSide side;
    side.X = s.Z(rows, Eigen::seqN(0, count));
    side.X.rowwise() -= mean.transpose();
    side.y = gather_rows(y01, rows);
    side.weighted = s.weighted;
    if (s.weighted) {
        side.w = gather_rows(s.weights, rows);
        if (scale_weights) side.w = normalised_weights(side.w);
    }
    return side;
}

// The weighted mean of the leading `count` scores over `rows` (zeros
// without centring).
VectorXd rows_mean(const ScoreFolds& s, const std::vector<int>& rows, Index count) {
    VectorXd mean = VectorXd::Zero(count);
    if (!s.center) return mean;
    double weight = 0.0;
    for (const int i : rows) {
        mean.noalias() += s.weights[i] * s.Z.row(i).head(count).transpose();
        weight += s.weights[i];
    }
    return mean / weight;
}

// Each fold's split of the rows `rows` (all rows when null), as row indices
// of the scores.
std::vector<FoldSplit> sample_splits(const ScoreFolds& s, const std::vector<int>* rows,
                                     const char* name) {
    std::vector<int> labels = s.labels;
    if (rows) {
        labels.clear();
        for (const int i : *rows) {
            if (i < 0 || i >= s.Z.rows())
                throw std::invalid_argument(std::string(name) + ": rows outside 0 .. n - 1");
            labels.push_back(s.labels[static_cast<std::size_t>(i)]);
        }
    }
    std::vector<FoldSplit> splits;
    for (int f = 0; f < s.nfolds; ++f) {
        FoldSplit split = split_fold(labels, f);
        if (rows) {  // positions in `rows` to rows of the scores
            for (int& i : split.train) i = (*rows)[static_cast<std::size_t>(i)];
            for (int& i : split.test) i = (*rows)[static_cast<std::size_t>(i)];
        }
        splits.push_back(std::move(split));
    }
    return splits;
}

// Whether both sides of a split weigh something (else its errors are NaN).
bool weighs_both_sides(const ScoreFolds& s, const FoldSplit& split) {
    return !split.train.empty() && gather_rows(s.weights, split.train).sum() > 0.0 &&
           gather_rows(s.weights, split.test).sum() > 0.0;
}

// The arguments every fit on the scores checks: one outcome per row, counts
// rising within 1..k, non-negative penalties (`name` says whose).
void check_fit_arguments(const char* name, const ScoreFolds& s, const VectorXd& y,
                         const std::vector<int>& counts, const std::vector<double>& lambdas) {
    const std::string at = std::string(name) + ": ";
    if (y.size() != s.Z.rows()) throw std::invalid_argument(at + "one outcome per row");
    for (std::size_t c = 0; c < counts.size(); ++c)
        if (counts[c] < 1 || counts[c] > s.Z.cols() || (c > 0 && counts[c] <= counts[c - 1]))
            throw std::invalid_argument(at + "counts must rise within 1..k");
    for (const double lambda : lambdas)
        if (!(lambda >= 0.0)) throw std::invalid_argument(at + "penalties must be non-negative");
}

}  // namespace

ScoreFolds score_folds(MatrixXd Z, const std::vector<int>& labels, int nfolds, bool center,
                       const VectorXd* weights) {
    const Index n = Z.rows(), k = Z.cols();
    if (static_cast<Index>(labels.size()) != n)
        throw std::invalid_argument("score_folds: one label per row of Z");
    if (nfolds < 1) throw std::invalid_argument("score_folds: nfolds must be >= 1");
    if (weights && weights->size() != n)
        throw std::invalid_argument("score_folds: one weight per row of Z");
    ScoreFolds s;
    s.weights = weights ? *weights : VectorXd::Ones(n);
    s.weighted = weights != nullptr;
    if (!s.weights.allFinite() || (s.weights.array() < 0.0).any())
        throw std::invalid_argument("weights must be finite and non-negative");
    s.all_weight = s.weights.sum();
    if (!(s.all_weight > 0.0)) throw std::invalid_argument("weights must not all be zero");
    s.shift = VectorXd::Zero(k);
    if (center) {
        s.shift.noalias() = Z.transpose() * s.weights / s.all_weight;
        Z.rowwise() -= s.shift.transpose();
    }
    s.labels = labels;
    s.nfolds = nfolds;
    s.center = center;
    std::vector<std::vector<Index>> rows(static_cast<std::size_t>(nfolds));
    for (Index i = 0; i < n; ++i)
        rows[static_cast<std::size_t>(label_of(labels, i, nfolds))].push_back(i);
    s.all_gram = MatrixXd::Zero(k, k);
    s.all_sum = VectorXd::Zero(k);
    MatrixXd block;
    for (int f = 0; f < nfolds; ++f) {
        const std::vector<Index>& r = rows[static_cast<std::size_t>(f)];
        block.resize(static_cast<Index>(r.size()), k);
        double weight = 0.0;
        for (std::size_t j = 0; j < r.size(); ++j) {
            const double w = s.weights[r[j]];
            weight += w;
            block.row(static_cast<Index>(j)) = std::sqrt(w) * Z.row(r[j]);
        }
        MatrixXd gram = gram_of_rows(block);
        VectorXd sum = VectorXd::Zero(k);
        for (const Index i : r) sum.noalias() += s.weights[i] * Z.row(i).transpose();
        s.all_gram += gram;
        s.all_sum += sum;
        s.test_gram.push_back(std::move(gram));
        s.test_sum.push_back(std::move(sum));
        s.test_weight.push_back(weight);
    }
    s.Z = std::move(Z);
    return s;
}

MatrixXd score_fold_errors(const ScoreFolds& s, const MatrixXd& targets,
                           const std::vector<double>& lambdas, const std::vector<int>& counts,
                           bool l1) {
    const Index k = s.Z.cols();
    if (targets.rows() != s.Z.rows() || (targets.cols() != 1 && targets.cols() != s.nfolds))
        throw std::invalid_argument("score_fold_errors: targets must be n x 1 or n x nfolds");
    check_fit_arguments("score_fold_errors", s, targets.col(0), counts, lambdas);
    const Index L = static_cast<Index>(lambdas.size()), C = static_cast<Index>(counts.size());
    MatrixXd errors = MatrixXd::Constant(s.nfolds, C * L, quiet_nan);
    for (int f = 0; f < s.nfolds; ++f) {
        const double test_w = s.test_weight[static_cast<std::size_t>(f)];
        if (!(test_w > 0.0) || !(s.all_weight - test_w > 0.0)) continue;
        const VectorXd target = targets.col(targets.cols() == 1 ? 0 : f);
        const WeightedGram all = training_gram(s, target, f, k);
        const TestSums t = test_sums(s, target, f);
        for (Index c = 0; c < C; ++c) {
            const WeightedGram g = leading_gram(all, counts[static_cast<std::size_t>(c)]);
            const MatrixXd ridge = l1 ? MatrixXd() : weighted_ridge_path(g, lambdas);
            VectorXd a = VectorXd::Zero(g.rhs.size());
            for (Index l = 0; l < L; ++l) {
                if (l1)
                    weighted_lasso(g, lambdas[static_cast<std::size_t>(l)], a);
                else
                    a = ridge.col(l);
                errors(f, c * L + l) = test_error(t, a, weighted_intercept(g, a));
            }
        }
    }
    return errors;
}

VectorXd score_full_fit(const ScoreFolds& s, const VectorXd& y, int count, double lambda,
                        bool l1, double& intercept) {
    check_fit_arguments("score_full_fit", s, y, {count}, {lambda});
    const WeightedGram g = training_gram(s, y, -1, count);
    const VectorXd a = weighted_closed_form(g, lambda, l1);
    // The intercept of the unshifted scores: b - shift' a.
    intercept = weighted_intercept(g, a) - s.shift.head(count).dot(a);
    return a;
}

MatrixXd score_fold_log_losses(const ScoreFolds& s, const VectorXd& y01,
                               const std::vector<double>& lambdas, int count,
                               const std::vector<int>* rows) {
    check_fit_arguments("score_fold_log_losses", s, y01, {count}, lambdas);
    const Index L = static_cast<Index>(lambdas.size());
    MatrixXd losses = MatrixXd::Constant(s.nfolds, L, quiet_nan);
    const std::vector<FoldSplit> splits = sample_splits(s, rows, "score_fold_log_losses");
    for (int f = 0; f < s.nfolds; ++f) {
        const FoldSplit& split = splits[static_cast<std::size_t>(f)];
        if (!weighs_both_sides(s, split)) continue;
        const VectorXd mean = rows_mean(s, split.train, count);
        const LogisticSide train = logistic_side(s, y01, split.train, count, mean, true);
        const LogisticSide test = logistic_side(s, y01, split.test, count, mean, false);
        VectorXd alpha = VectorXd::Zero(count);
        for (Index l = 0; l < L; ++l) {
            alpha = logistic_ridge_newton_y01(train.y, train.X, lambdas[static_cast<std::size_t>(l)],
                                              &alpha, train.weights());
            const double b =
                calibrate_logistic_intercept(train.y, train.X * alpha, train.weights());
            losses(f, l) = mean_log_loss(test.y, test.X * alpha, b, test.weights());
        }
    }
    return losses;
}

VectorXd score_logistic_fit(const ScoreFolds& s, const VectorXd& y01, int count, double lambda,
                            double& intercept) {
    check_fit_arguments("score_logistic_fit", s, y01, {count}, {lambda});
    std::vector<int> rows(static_cast<std::size_t>(s.Z.rows()));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
    const VectorXd mean = rows_mean(s, rows, count);
    const LogisticSide all = logistic_side(s, y01, rows, count, mean, true);
    const VectorXd alpha = logistic_ridge_newton_y01(all.y, all.X, lambda, nullptr, all.weights());
    const double b = calibrate_logistic_intercept(all.y, all.X * alpha, all.weights());
    // Margins z'a + c of the scores as given: c = b - (shift + mean)'a.
    intercept = b - (s.shift.head(count) + mean).dot(alpha);
    return alpha;
}

MatrixXd score_fold_deviances(const ScoreFolds& s, const VectorXd& y,
                              const std::vector<double>& lambdas, const std::vector<int>& counts,
                              bool l1, const std::vector<int>* rows) {
    check_fit_arguments("score_fold_deviances", s, y, counts, lambdas);
    const Index L = static_cast<Index>(lambdas.size()), C = static_cast<Index>(counts.size());
    MatrixXd deviances = MatrixXd::Constant(s.nfolds, C * L, quiet_nan);
    const std::vector<FoldSplit> splits = sample_splits(s, rows, "score_fold_deviances");
    for (int f = 0; f < s.nfolds; ++f) {
        const FoldSplit& split = splits[static_cast<std::size_t>(f)];
        if (!weighs_both_sides(s, split)) continue;
        const VectorXd y_train = gather_rows(y, split.train), w_train = gather_rows(s.weights, split.train);
        // A fold without a positive count has no finite log-mean intercept.
        if (!(w_train.dot(y_train) > 0.0)) continue;
        const VectorXd y_test = gather_rows(y, split.test), w_test = gather_rows(s.weights, split.test);
        for (Index c = 0; c < C; ++c) {
            const Index count = counts[static_cast<std::size_t>(c)];
            const MatrixXd Ztr = s.Z(split.train, Eigen::seqN(0, count));
            const MatrixXd Zte = s.Z(split.test, Eigen::seqN(0, count));
            PoissonFit fit;
            for (Index l = 0; l < L; ++l) {
                fit = poisson_fit(Ztr, y_train, w_train, s.center, lambdas[static_cast<std::size_t>(l)],
                                  l1, l > 0 ? &fit : nullptr);
                const VectorXd eta = (Zte * fit.coef).array() + fit.intercept;
                deviances(f, c * L + l) =
                    mean_poisson_deviance(y_test, eta, s.weighted ? &w_test : nullptr);
            }
        }
    }
    return deviances;
}

VectorXd score_poisson_fit(const ScoreFolds& s, const VectorXd& y, int count, double lambda,
                           bool l1, double& intercept) {
    check_fit_arguments("score_poisson_fit", s, y, {count}, {lambda});
    const PoissonFit fit = poisson_fit(s.Z.leftCols(count), y, s.weights, s.center, lambda, l1);
    // The log mean z'a + c of the scores as given: c = b - shift'a.
    intercept = fit.intercept - s.shift.head(count).dot(fit.coef);
    return fit.coef;
}

}  // namespace orvel
