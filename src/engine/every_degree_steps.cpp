// States of the every-degree kernel for the closed forms (see every_degree_steps.hpp).
#include "engine/every_degree_steps.hpp"

#include "basis/hal_design.hpp"

namespace orvel {

namespace {

// Turns the estimator's options into component options and hands them to the kernel's state
// builders. Both entry points share this translation, so a full state and a fold's scored state
// cap the component count by the same rule, from the rows they are built on. The scored state is
// always decomposed exactly, while the full state may use power iteration.
ComponentOptions every_degree_components(const MatrixXd& X, int npc, bool center, bool approx,
                                         const EstimatorStateOptions& opt) {
    opt.check();
    ComponentOptions c;
    c.order = opt.order;
    c.k = kept_components(npc, static_cast<int>(X.rows()), center, 0);
    c.eigen = approx ? EigenSource::PowerIteration : EigenSource::Exact;
    c.loadings = opt.loadings;
    // No driver has this kernel: its solves may always take the host's LAPACK.
    c.host_solver = true;
    return c;
}

}  // namespace

FitState every_degree_state(const MatrixXd& X, double w, int npc, bool center, bool approx,
                            const EstimatorStateOptions& opt) {
    FitState state = build_every_degree_state(
        X, w, center, every_degree_components(X, npc, center, approx, opt));
    // The floor is applied after the build here; the scored state passes it to its builder
    // instead.
    state.comp = significant_components(state.comp, opt.relative_floor);
    return state;
}

ScoredState every_degree_scored_state(const MatrixXd& X, const MatrixXd& Xnew, double w, int npc,
                                      bool center, const EstimatorStateOptions& opt) {
    return build_every_degree_scored_state(X, Xnew, w, center,
                                           every_degree_components(X, npc, center, false, opt),
                                           opt.relative_floor);
}

}  // namespace orvel
