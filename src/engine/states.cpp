// The fitted states of the drivers and the estimators (see states.hpp).
#include "engine/states.hpp"

#include <stdexcept>

#include "basis/hal_design.hpp"
#include "basis/kernel.hpp"
#include "components/eigen_method.hpp"
#include "components/new_rows.hpp"

namespace orvel {

ScoredState build_scored_state(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center,
                               const ComponentOptions& opt, double relative_floor) {
    const Index n = X.rows();
    opt.check(static_cast<int>(n));
    const int p = static_cast<int>(X.cols());
    ScoredState out;
    // Order 0's kernel and basis rules differ only for NaN, where the sums
    // follow the basis's and new rows are scored by the kernel's.
    const bool rule_agrees = opt.order > 0 || (!has_nan(X, p) && !has_nan(Xnew, Xnew.cols()));
    const bool sums_pay = opt.order > 0 || sweep_beats_bit_counting(n, Xnew.rows(), p, maxdeg);
    // The dense route only where the state's own rule would take a dense Gram
    // too (the matrix-free solve wins for many rows and few components).
    const bool dense = opt.method == EigenMethod::Auto
                           ? choose_eigen_method(n, opt.k, p, maxdeg, rule_agrees, opt.order,
                                                 opt.host_solver) !=
                                 EigenMethod::PartialOperator
                           : opt.method != EigenMethod::PartialOperator;
    const bool gram_route = rule_agrees && dense && opt.method != EigenMethod::Nystrom &&
                            opt.eigen == EigenSource::Exact &&
                            maxdeg >= 1 && gram_fits_in_memory(n);
    // The smooth orders' sums cost n (n + nnew) per set: past n new rows,
    // scoring them through the cross kernel in row blocks costs less (a knot
    // sample's state and all rows' scores).
    const bool sweep_new_rows = opt.order == 0 || Xnew.rows() <= n;
    const bool one_pass = gram_route && sums_pay && sweep_new_rows && sweep_grams_apply(maxdeg, p);
    const bool bit_pass = gram_route && !sums_pay && opt.order == 0;
    if (!one_pass && !bit_pass) {
        out.state = build_fit_state(X, maxdeg, center, opt);
        out.state.comp = significant_components(out.state.comp, relative_floor);
        out.scores = new_row_components(out.state, Xnew);
        return out;
    }
    if (Xnew.cols() != p) throw std::invalid_argument("build_scored_state: Xnew must have p columns");
    FitState& state = out.state;
    state.X = X;
    state.maxdeg = maxdeg;
    state.center = center;
    state.order = opt.order;
    const HalGrams g = one_pass ? sweep_grams(X, Xnew, maxdeg, center, opt.order)
                                : bit_count_grams(X, Xnew, maxdeg, center);
    const EigenMethod method =
        opt.method == EigenMethod::Auto
            ? choose_eigen_method(n, opt.k, p, maxdeg, false, opt.order, opt.host_solver)
            : opt.method;
    state.comp = significant_components(gram_components(g.train, opt, method), relative_floor);
    if (opt.loadings) rebuild_loadings(state);
    out.scores = g.cross * (state.comp.U * state.comp.inv_scale.asDiagonal());
    return out;
}

namespace {

// The components each driver asks for: the regression drivers keep at least
// one; the others as many as they asked for (npc >= 0 is their own check).
ComponentOptions regression_components(const MatrixXd& X, int npc, bool center, int order) {
    ComponentOptions opt;
    opt.order = order;
    opt.k = kept_components(npc, static_cast<int>(X.rows()), center, 1);
    return opt;
}

ComponentOptions fasthal_components(const MatrixXd& X, int npc, bool center, bool approx,
                                    int order) {
    ComponentOptions opt;
    opt.order = order;
    opt.k = kept_components(npc, static_cast<int>(X.rows()), center, 0);
    opt.eigen = approx ? EigenSource::PowerIteration : EigenSource::Exact;
    opt.loadings = false;
    return opt;
}

ComponentOptions classification_components(const MatrixXd& X, int npc, bool center,
                                           int order) {
    ComponentOptions opt;
    opt.order = order;
    opt.k = kept_components(npc, static_cast<int>(X.rows()), center, 0);
    opt.gram = GramRule::Design;
    return opt;
}

FitState estimator_state(const MatrixXd& X, int maxdeg, bool center, ComponentOptions components,
                         const EstimatorStateOptions& opt) {
    opt.check();
    components.loadings = components.loadings || opt.loadings;
    components.poll = opt.poll;
    components.method = opt.method;
    components.landmarks = opt.landmarks;
    components.host_solver = opt.host_solver;
    FitState state = build_fit_state(X, maxdeg, center, components);
    state.comp = significant_components(state.comp, opt.relative_floor);
    return state;
}

}  // namespace

FitState regression_state(const MatrixXd& X, int maxdeg, int npc, bool center, int order,
                          const DriverProbe& probe) {
    ComponentOptions opt = regression_components(X, npc, center, order);
    opt.method = probe.method;
    return build_fit_state(X, maxdeg, center, opt, probe.times);
}

FitState fasthal_state(const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
                       int order, const DriverProbe& probe) {
    ComponentOptions opt = fasthal_components(X, npc, center, approx, order);
    opt.method = probe.method;
    return build_fit_state(X, maxdeg, center, opt, probe.times);
}

FitState classification_state(const MatrixXd& X, int maxdeg, int npc, bool center, int order,
                              EigenMethod method) {
    ComponentOptions opt = classification_components(X, npc, center, order);
    opt.method = method;
    return build_fit_state(X, maxdeg, center, opt, nullptr);
}

void EstimatorStateOptions::check() const {
    if (!valid_relative_floor(relative_floor))
        throw std::invalid_argument("relative_floor must be in [0, 1)");
    if (order < 0 || order > kMaxSmoothOrder)
        throw std::invalid_argument("order must be 0, 1 or 2");
}

FitState regression_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                          const EstimatorStateOptions& opt) {
    return estimator_state(X, maxdeg, center, regression_components(X, npc, center, opt.order),
                           opt);
}

FitState fasthal_state(const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
                       const EstimatorStateOptions& opt) {
    return estimator_state(X, maxdeg, center, fasthal_components(X, npc, center, approx, opt.order), opt);
}

FitState classification_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                              const EstimatorStateOptions& opt) {
    return estimator_state(X, maxdeg, center, classification_components(X, npc, center, opt.order),
                           opt);
}

ScoredState scored_state(StateKind kind, const MatrixXd& X, const MatrixXd& Xnew, int maxdeg,
                         int npc, bool center, const EstimatorStateOptions& opt) {
    opt.check();
    ComponentOptions components =
        kind == StateKind::Regression ? regression_components(X, npc, center, opt.order)
        : kind == StateKind::Fasthal  ? fasthal_components(X, npc, center, false, opt.order)
                                      : classification_components(X, npc, center, opt.order);
    // Only where asked: the held-out optimizer steps build one when they run
    // (with_loadings), and most fold states of a search never reach them.
    components.loadings = opt.loadings;
    components.poll = opt.poll;
    components.method = opt.method;
    components.landmarks = opt.landmarks;
    components.host_solver = opt.host_solver;
    return build_scored_state(X, Xnew, maxdeg, center, components, opt.relative_floor);
}

}  // namespace orvel
