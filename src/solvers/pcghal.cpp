// The optimizer's entry points on given matrices: squared-error and logistic
// risk, each one run on the dense model.
#include "solvers/pcghal.hpp"

#include <stdexcept>

#include "solvers/dense_model.hpp"

namespace orvel {

// Both entry points call this before building the model, whose buffers and products take their
// sizes from these matrices.
void check_dense_run(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                     const VectorXd& alpha0, int max_iter) {
    const int n = static_cast<int>(Xtilde.rows());
    const int k = static_cast<int>(Xtilde.cols());
    const int p = static_cast<int>(ENn.rows());
    // An empty Y would otherwise make the mean over n divide by zero.
    if (k < 1 || n < 1 || p < 1) throw std::runtime_error("Invalid dimensions");
    // The loop reads alpha0 as k entries; refuse any other length.
    if (alpha0.size() != Xtilde.cols()) throw std::runtime_error("alpha0 size mismatch");
    check_optimizer_sizes(Y, Xtilde.rows(), Xtilde.cols(), ENn.cols(), max_iter);
}

// The returned alpha is the iterate with the smallest recorded tangent-gradient norm among the
// last kWindow iterations, so it need not be the final one.
OptimizerOutput pcghal_call(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                            const VectorXd& alpha0, int max_iter, double tol, double step_factor,
                            bool verbose, StopRule rule) {
    check_dense_run(Y, Xtilde, ENn, alpha0, max_iter);
    // The model stores pointers to Xtilde and ENn, so both must outlive the run.
    auto model = dense_model<SquaredLoss>(Xtilde, DenseLoadings{&ENn});
    // Each step is step_factor over the largest relative change in beta: 0.8 with a ratio of 4
    // gives eta 0.2.
    return run_pcghal_one(SquaredLoss{&Y}, model, alpha0,
                          optimizer_settings(max_iter, tol, step_factor, verbose, rule));
}

OptimizerOutput pcghal_classi_call(const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
                                   const VectorXd& alpha0, int max_iter, double tol,
                                   double step_factor, bool verbose) {
    check_dense_run(Y, Xtilde, ENn, alpha0, max_iter);
    auto model = dense_model<LogisticLoss>(Xtilde, DenseLoadings{&ENn});
    // The rule is fixed to Grad, so the run ends once tol exceeds the tangent-gradient norm, the
    // risk turns non-finite or max_iter is reached.
    return run_pcghal_one(LogisticLoss{&Y}, model, alpha0,
                          optimizer_settings(max_iter, tol, step_factor, verbose, StopRule::Grad));
}

}  // namespace orvel
