// The fitted states of the fits: as each driver builds them, as the
// estimators ask for them (components below a floor dropped, the loading
// operator kept or not, the basis's smoothness order), and a fold's state
// scored on its held-out rows.
#pragma once

#include <functional>

#include "components/fit_state.hpp"

namespace orvel {

// What a benchmark may ask of a driver call besides its result: the seconds
// of each stage, and an eigen method instead of the cost rule's.
struct DriverProbe {
    StepTimes* times = nullptr;
    EigenMethod method = EigenMethod::Auto;
};

// The smoothness order of the drivers' own fits: the orvel_core functions
// fit the zero-order (indicator) basis.
constexpr int kDriverOrder = 0;

// Component states as each driver builds them, k capped by the driver's rule,
// on the basis of smoothness order `order`.
FitState regression_state(const MatrixXd& X, int maxdeg, int npc, bool center, int order,
                          const DriverProbe& probe = {});
FitState fasthal_state(const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
                       int order, const DriverProbe& probe = {});
FitState classification_state(const MatrixXd& X, int maxdeg, int npc, bool center, int order,
                              EigenMethod method = EigenMethod::Auto);

// What the estimators ask of a state beyond their driver's.
struct EstimatorStateOptions {
    // Components whose scale is below this times the largest are dropped
    // (see significant_components); 0 keeps the driver's components.
    double relative_floor = 0.0;
    // Keep the loading operator where the driver's state goes without it (the
    // closed-form fit's), so that predicting new rows does not rebuild it.
    bool loadings = false;
    // Smoothness order of the basis (0, 1 or 2).
    int order = 0;
    // Polled by the eigen-solver between products (may throw to stop it).
    std::function<void()> poll;
    // The eigen method (Auto: the drivers' rule; Nystrom with its sampled
    // columns, 0 for its default).
    EigenMethod method = EigenMethod::Auto;
    int landmarks = 0;
    // The full route's solves by the host's LAPACK where one is set, at its
    // cost in the method rule (faster; not the drivers' bits).
    bool host_solver = false;
    void check() const;
};

// The estimators' states: the driver's, with the options applied.
FitState regression_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                          const EstimatorStateOptions& opt);
FitState fasthal_state(const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
                       const EstimatorStateOptions& opt);
FitState classification_state(const MatrixXd& X, int maxdeg, int npc, bool center,
                              const EstimatorStateOptions& opt);

// A state of the training rows X with the scores of one set of new rows on
// its components (new_row_components), for callers that score the rows they
// held out once. Where the dense Gram is the state's route and fits in
// memory, with the basis's rule for NaN (at order 0 only where neither X nor
// Xnew has NaN: its new rows are scored by the kernel's), both Gram matrices
// come from one pass: over the knots' power sums for sets of at most two
// covariates where the sums beat bit counting (sweep_grams), else at order 0
// by bit counting, the cross kernel centred with the training kernel's sums;
// the state then keeps no loading operator unless opt.loadings asks for it.
// Otherwise build_fit_state and new_row_components. Components whose scale
// is below relative_floor times the largest are dropped first
// (significant_components).
ScoredState build_scored_state(const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center,
                               const ComponentOptions& opt, double relative_floor = 0.0);

// A fold's state as the estimator's kind builds it (with the options
// applied), and the scores of the fold's held-out rows Xnew on its
// components (build_scored_state). It keeps a loading operator only where
// opt.loadings asks: the held-out optimizer steps (fit_steps) build one for
// their run when the state has none.
enum class StateKind { Regression, Fasthal, Classification };
ScoredState scored_state(StateKind kind, const MatrixXd& X, const MatrixXd& Xnew, int maxdeg,
                         int npc, bool center, const EstimatorStateOptions& opt);

}  // namespace orvel
