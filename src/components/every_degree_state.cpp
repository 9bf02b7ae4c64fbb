// States of the every-degree kernel (see every_degree_state.hpp).
#include "components/every_degree_state.hpp"

#include <stdexcept>
#include <utility>

#include "basis/kernel_alldeg.hpp"
#include "common/memory_budget.hpp"
#include "components/eigen_method.hpp"

namespace orvel {

namespace {

// The state's fields besides its components, after the checks.
FitState every_degree_frame(const MatrixXd& X, double w, bool center,
                            const ComponentOptions& opt) {
    opt.check(static_cast<int>(X.rows()));
    if (opt.loadings)
        throw std::invalid_argument("the every-degree kernel has no loading operator");
    check_kernel_args(X);
    check_every_degree(w, static_cast<int>(X.cols()), opt.order);
    FitState state;
    state.X = X;
    state.maxdeg = static_cast<int>(X.cols());
    state.center = center;
    state.order = opt.order;
    state.set_weight = w;
    return state;
}

// The dense method for k pairs of n rows: the cost rule's choice between the
// full and the partial solver (the kernel costs what the degree-p one does).
EigenMethod dense_method(const FitState& state, const ComponentOptions& opt) {
    if (opt.method == EigenMethod::PartialOperator)
        throw std::invalid_argument("the every-degree kernel has no matrix-free Gram");
    if (opt.method != EigenMethod::Auto) return opt.method;
    const EigenMethod m = choose_eigen_method(state.X.rows(), opt.k,
                                              static_cast<int>(state.X.cols()), state.maxdeg,
                                              false, 0, opt.host_solver);
    return m == EigenMethod::PartialOperator ? EigenMethod::Full : m;
}

// Bytes of the training kernel with the decomposition's copies (the full
// solve keeps the kernel, its n x n eigenvectors and a work copy) and of
// `cross_rows` rows of the cross kernel.
void require_state_memory(Index n, Index cross_rows, EigenMethod method) {
    const std::uint64_t train = bytes_of(matrix_bytes(n, n), method == EigenMethod::Full ? 3 : 1);
    require_memory(add_bytes(train, matrix_bytes(cross_rows, n)),
                   "the every-degree kernel (" + shape_text(n, n) +
                       ") and its eigen-decomposition");
}

}  // namespace

FitState build_every_degree_state(const MatrixXd& X, double w, bool center,
                                  const ComponentOptions& opt) {
    FitState state = every_degree_frame(X, w, center, opt);
    const EigenMethod method = dense_method(state, opt);
    require_state_memory(X.rows(), 0, method);
    EveryDegreeGrams g = every_degree_grams(X, MatrixXd(0, X.cols()), w, opt.order, center);
    state.comp = gram_components(g.train, opt, method);
    state.kernel_means = std::move(g.means);
    return state;
}

ScoredState build_every_degree_scored_state(const MatrixXd& X, const MatrixXd& Xnew, double w,
                                            bool center, const ComponentOptions& opt,
                                            double relative_floor) {
    ScoredState out;
    out.state = every_degree_frame(X, w, center, opt);
    if (Xnew.cols() != X.cols())
        throw std::invalid_argument("build_every_degree_scored_state: Xnew must have p columns");
    const EigenMethod method = dense_method(out.state, opt);
    require_state_memory(X.rows(), Xnew.rows(), method);
    EveryDegreeGrams g = every_degree_grams(X, Xnew, w, opt.order, center);
    out.state.comp =
        significant_components(gram_components(g.train, opt, method), relative_floor);
    out.state.kernel_means = std::move(g.means);
    out.scores = g.cross * (out.state.comp.U * out.state.comp.inv_scale.asDiagonal());
    return out;
}

}  // namespace orvel
