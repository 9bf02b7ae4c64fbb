// Reference forms of the optimizer for the tests and the benchmarks: the
// iteration on loadings that offer only the four plain products, and the
// classification fit on the dense model.
#include "dev/optimizer_reference.hpp"

#include "solvers/dense_model.hpp"
#include "solvers/pcghal.hpp"

namespace orvel {

namespace {
// Only the four primitives of the seam; times_pair and sign_subgradient fall
// back to their generic versions.
struct PlainLoadings {
    const MatrixXd* V;
};
Index rows(const PlainLoadings& L) { return L.V->rows(); }
Index cols(const PlainLoadings& L) { return L.V->cols(); }
void times(const PlainLoadings& L, const VectorXd& v, VectorXd& out) { out.noalias() = (*L.V) * v; }
void times_transposed(const PlainLoadings& L, const VectorXd& v, VectorXd& out) {
    out.noalias() = L.V->transpose() * v;
}
}  // namespace

OptimizerOutput pcghal_two_product_baseline(const VectorXd& Y, const MatrixXd& Xtilde,
                                            const MatrixXd& ENn, const VectorXd& alpha0,
                                            int max_iter, double tol, double step_factor,
                                            StopRule rule) {
    check_dense_run(Y, Xtilde, ENn, alpha0, max_iter);
    auto model = dense_model<SquaredLoss>(Xtilde, PlainLoadings{&ENn});
    return run_pcghal_one(SquaredLoss{&Y}, model, alpha0,
                          optimizer_settings(max_iter, tol, step_factor, false, rule));
}


LogisticFit logistic_risk_y01(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                              double lambda, int max_iter, double tol, double step_factor,
                              bool verbose, bool with_pgd) {
    return logistic_risk_refined(
        Y, Xtilde, lambda, with_pgd, [&](const VectorXd& labels, const VectorXd& start) {
            return pcghal_classi_call(labels, Xtilde, ENn, start, max_iter, tol, step_factor,
                                      verbose)
                .alpha;
        });
}

}  // namespace orvel
