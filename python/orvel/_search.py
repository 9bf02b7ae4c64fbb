"""The closed form's honest cross-validation, and the structure it chooses.

Each fold fits on the components of its own training rows (one partial
decomposition per fold), and its held-out rows are scored on those
components, so the cross-validated errors are those of fits that never saw
the rows they are tested on. One decomposition of a fold serves every
component count up to its size and every penalty (the closed forms decouple
over orthonormal components), so the count is chosen with the penalty at
the cost of the decompositions alone. On top of that sit the searches over
the degree and over the covariates that enter the basis, each candidate
judged by the same cross-validated error.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn.exceptions import ConvergenceWarning

from . import _defaults, _engine


class FoldTooSmall(Exception):
    """A fold's training rows leave no component (one row when centring, or
    tied rows): per-fold cross-validation cannot judge a structure."""


#: Cross-validated errors this close (relative) count as equal: choices
#: between candidates that tie in exact arithmetic (counts beyond the data's
#: rank, say) must not turn on rounding, or the fit of c * y would not be c
#: times the fit of y. The engine's, which its penalty choice applies.
ROUNDING_TIE: float = _engine.ROUNDING_TIE


def first_near_minimum(errors: NDArray[np.float64]) -> int:
    """The first entry within ROUNDING_TIE of the smallest (non-finite
    entries skipped); 0 when none is finite: the engine's penalty choice
    with the rounding tie."""
    values = np.asarray(errors, dtype=np.float64).ravel()
    return int(_engine.pick_penalty(values, skip_nan=True, rounding_tie=ROUNDING_TIE))


def clearly_below(error: float, other: float) -> bool:
    """Whether `error` is below `other` by more than rounding."""
    return error < other - ROUNDING_TIE * abs(other)


@dataclass(frozen=True)
class Structure:
    """What enters the basis: the covariates (column indices, ascending),
    the largest number of them in one basis function and the basis's
    smoothness order. A positive ``set_weight`` w marks the every-degree
    kernel (order 0 or 1, degree the number of covariates): every covariate
    set s, weighted by w^|s|."""

    support: tuple[int, ...]
    degree: int
    order: int = 0
    set_weight: float = 0.0
    # An unpenalised linear part in the covariates of the support beside
    # the basis: y = b0 + x'b + f(x), b by least squares, f fitted to the
    # residuals.
    linear: bool = False


#: Smoothness orders the every-degree kernel has.
EVERY_DEGREE_ORDERS = (0, 1)


def every_degree(support: Sequence[int], set_weight: float, order: int = 0) -> Structure:
    """The every-degree structure of these covariates at weight `set_weight`."""
    return Structure(tuple(support), len(support), order, float(set_weight))


def on_covariates(structure: Structure, support: tuple[int, ...]) -> Structure:
    """The same kind of basis on other covariates."""
    if structure.set_weight:
        return every_degree(support, structure.set_weight, structure.order)
    return Structure(support, structure.degree, structure.order)


def degree_label(structure: Structure) -> int | str:
    """The degree as the fitted attributes report it: "all:w" for the
    every-degree kernel at weight w."""
    return f"all:{structure.set_weight:g}" if structure.set_weight else structure.degree


#: The training rows as each smoothness order's basis takes them (order 0 as
#: given, orders 1 and 2 mapped to the unit range), keyed by order.
RowViews = Mapping[int, NDArray[np.float64]]


def structure_rows(views: RowViews, structure: Structure) -> NDArray[np.float64]:
    """The columns of the structure's covariates, as its order takes them."""
    return views[structure.order][:, list(structure.support)]


def eigen_method_for(n_rows: int, order: int) -> str:
    """The eigen method of a searched fit's state of `n_rows` training rows
    at `order`: the Nystrom construction for the smooth orders on at least
    NYSTROM_MIN_ROWS rows, else the drivers' rule with its full solves by
    SciPy's LAPACK (``_engine.host_lapack``: a half to a third of the time of
    the drivers' solver at 800 to 2,000 rows, the same components to
    rounding)."""
    return "nystrom" if order >= 1 and n_rows >= _defaults.NYSTROM_MIN_ROWS else "lapack"


def structure_state(X: NDArray[np.float64], structure: Structure, n_components: int,
                    center: bool, floor: float,
                    cancel: _engine.CancelFlag | None = None) -> _engine.FitState:
    """The closed form's state of rows `X` (already the structure's columns)."""
    if structure.set_weight:
        return _engine.every_degree_state(X, structure.set_weight, n_components, center,
                                          relative_floor=floor, order=structure.order)
    return _engine.fasthal_state(X, structure.degree, n_components, center, False,
                                 relative_floor=floor, order=structure.order, cancel=cancel,
                                 eigen_method=eigen_method_for(X.shape[0], structure.order))


def scored_fold_state(X: NDArray[np.float64], train: NDArray[np.intp], test: NDArray[np.intp],
                      structure: Structure, n_components: int, center: bool, floor: float,
                      kind: _engine.StateKind = _engine.StateKind.closed_form
                      ) -> tuple[_engine.FitState, NDArray[np.float64]]:
    """A fold's state of its training rows (as the estimator of `kind`
    builds it) and the scores of its held-out rows on its components. The
    every-degree kernel has only the closed form's kind of state."""
    state, scores = solve_fold(kind, X[train], X[test], structure.degree, n_components, center,
                               floor, structure.order, structure.set_weight)
    return state, np.asarray(scores)


#: A fold's state of its training rows and its held-out rows' scores.
FoldState = tuple[_engine.FitState, NDArray[np.float64]]

#: The arguments of one fold's solve (_engine.scored_state's, in its order).
SolveTask = tuple[_engine.StateKind, NDArray[np.float64], NDArray[np.float64], int, int, bool,
                  float, int, float]

#: Runs the fold solves of one structure at one count and hands back their
#: states in fold order: the tasks, and the rows of the training side of each.
RunSolves = Callable[[list[SolveTask], list[int]], list[FoldState]]


def solve_fold(kind: _engine.StateKind, X_train: NDArray[np.float64], X_test: NDArray[np.float64],
               degree: int, count: int, center: bool, floor: float, order: int,
               set_weight: float = 0.0, cancel: _engine.CancelFlag | None = None
               ) -> tuple[_engine.FitState, NDArray[np.float64]]:
    """One fold's solve (a SolveTask): the state of its training rows and
    its held-out rows' scores, from the every-degree kernel when the
    structure has a set weight (closed-form states only, not stopped by
    `cancel`)."""
    if set_weight:
        if kind != _engine.StateKind.closed_form:
            raise ValueError("the every-degree kernel has only closed-form states")
        return _engine.every_degree_scored_state(X_train, X_test, set_weight, count, center,
                                                 floor, order)
    return _engine.scored_state(kind, X_train, X_test, degree, count, center, floor, order,
                                cancel=cancel,
                                eigen_method=eigen_method_for(len(X_train), order))


def solve_in_turn(tasks: list[SolveTask], sizes: list[int]) -> list[FoldState]:
    """The fold solves one after another in this thread."""
    return [(state, np.asarray(scores)) for state, scores in
            (solve_fold(*task) for task in tasks)]


@dataclass(frozen=True)
class FoldSolver:
    """How a fit solves its folds: the state kind, centring and floor of its
    states, and the runner of the solves (one after another by default)."""

    center: bool
    floor: float
    kind: _engine.StateKind = _engine.StateKind.closed_form
    run: RunSolves = solve_in_turn
    # The last basis's solves by count and fold, when kept: a structure that
    # differs from the last only by its linear part (which does not enter the
    # components) is not solved again. A solver serves one set of rows and
    # folds (partitions of the rows: a fold is known by its held-out rows'
    # number and first, the folds solved may be any of them).
    memo: dict[tuple[Any, ...], FoldState] | None = None

    def __call__(self, X: NDArray[np.float64],
                 splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                 structure: Structure, count: int) -> list[FoldState]:
        """Each fold's state at `count` components (the structure's rows `X`)."""
        basis = (structure.support, structure.degree, structure.order, structure.set_weight)
        keys = [(basis, count, len(test), int(test[0]) if len(test) else -1)
                for _, test in splits]
        memo: dict[tuple[Any, ...], FoldState] = {} if self.memo is None else self.memo
        if any(key[0] != basis for key in memo):
            memo.clear()
        missing = [i for i, key in enumerate(keys) if key not in memo]
        tasks: list[SolveTask] = [
            (self.kind, X[splits[i][0]], X[splits[i][1]], structure.degree, count, self.center,
             self.floor, structure.order, structure.set_weight) for i in missing]
        if tasks:
            parts = self.run(tasks, [len(splits[i][0]) for i in missing])
            memo.update((keys[i], part) for i, part in zip(missing, parts))
        return [memo[key] for key in keys]


def leading(part: FoldState, count: int) -> FoldState:
    """A fold state cut to its `count` leading components (as it is when it
    has no more): the solve at `count`, to the solver's rounding."""
    state, scores = part
    if state.n_components <= count:
        return part
    return _engine.leading_state(state, count), scores[:, :count]


@dataclass
class ClosedFormCV:
    """Cross-validated errors of closed-form fits of one structure.

    ``errors`` has one row per component count and one column per penalty
    (the mean over the folds that have both sides); ``fold_errors`` keeps
    the folds apart (folds x counts x penalties)."""

    structure: Structure
    counts: list[int]
    lambdas: list[float]
    errors: NDArray[np.float64]
    fold_errors: NDArray[np.float64]
    all_components: bool  # the largest count is every component a fold keeps
    l1: bool = True  # LASSO penalties (else ridge)
    # Each fold's state and held-out scores at the chosen count or more
    # (cut by states_at), as the solve at `solved_at` components would give.
    fold_states: list[FoldState] | None = None
    solved_at: int = 0
    # Dropped after its first folds (those of fold_errors and fold_states),
    # clearly worse than its bar there: its errors are those folds' alone,
    # not comparable.
    rejected: bool = False
    best: tuple[int, int] = field(init=False)

    def __post_init__(self) -> None:
        # The first minimum in (count, penalty) order: fewer components, then
        # the larger penalty, win ties.
        index = first_near_minimum(self.errors.ravel())
        self.best = divmod(index, len(self.lambdas))

    @property
    def best_error(self) -> float:
        return float(self.errors[self.best])

    @property
    def best_count(self) -> int:
        return self.counts[self.best[0]]

    @property
    def best_lambda(self) -> float:
        return self.lambdas[self.best[1]]

    def states_at(self, count: int | None = None) -> list[FoldState] | None:
        """The folds' states and scores cut to `count` components (default
        the chosen count; at most those kept), or None when they were not
        kept."""
        if self.fold_states is None:
            return None
        count = self.best_count if count is None else count
        return [leading(part, count) for part in self.fold_states]

    def components_for(self, n_samples: int, center: bool) -> int:
        """Components of the fit on all `n_samples` rows: the chosen count,
        or every component when the folds' largest count (all of theirs)
        won."""
        if self.all_components and self.best[0] == len(self.counts) - 1:
            return n_samples - 1 if center else n_samples
        return self.best_count


@dataclass(frozen=True)
class Bar:
    """What a candidate structure must reach on the folds: the held-out
    errors, fold by fold, of the structure it is judged against (at that
    structure's chosen count and penalty), and the factor by which the
    candidate's error may exceed them and still count."""

    fold_errors: NDArray[np.float64]
    allowance: float = 1.0

    def passed_by(self, partial: ClosedFormCV, folds: Sequence[int], held_out: int) -> bool:
        """Whether the candidate's cross-validation on the folds `folds`
        (`partial`, their least mean error at any count and penalty) is
        within the early margin of the bar on the same folds: the share
        EARLY_REJECTION_MARGIN over the root of the `held_out` rows those
        folds test (the folds' noise shrinks so). A comparison without a
        finite side passes; nothing passes a bar of no allowance
        (PREVIEW)."""
        if self.allowance <= 0.0:
            return False
        errors = self.fold_errors[list(folds)]
        errors = errors[np.isfinite(errors)]
        error = partial.best_error
        if not (len(errors) and math.isfinite(error)):
            return True
        margin = _defaults.EARLY_REJECTION_MARGIN / math.sqrt(max(held_out, 1))
        return not error > float(np.mean(errors)) * self.allowance * (1.0 + margin)


#: The bar nothing passes: a candidate judged against it is judged on its
#: first folds alone (a preview, resumed when it is judged again).
PREVIEW = Bar(np.zeros(0), 0.0)


def bar_of(cv: ClosedFormCV, allowance: float = 1.0) -> Bar:
    """The bar a cross-validation sets: its folds' errors at its choice."""
    return Bar(cv.fold_errors[:, cv.best[0], cv.best[1]], allowance)


def judging_order(splits: Sequence[tuple[NDArray[np.intp], NDArray[np.intp]]]) -> list[int]:
    """The order a candidate's folds are solved and judged in when it may
    be dropped early: the most held-out rows first, then by the first
    held-out row, so that the same splits listed in another order meet the
    same decisions."""
    return sorted(range(len(splits)),
                  key=lambda f: (-len(splits[f][1]),
                                 int(splits[f][1].min()) if len(splits[f][1]) else 0))


def rejection_checks(n_folds: int) -> list[int]:
    """After how many solved folds a candidate is compared with its bar:
    EARLY_REJECTION_FOLDS, when fewer than all (none when the margin is
    infinite). Once, so that the other folds are solved together (in
    parallel with n_jobs)."""
    first = max(1, _defaults.EARLY_REJECTION_FOLDS)
    if math.isinf(_defaults.EARLY_REJECTION_MARGIN) or first >= n_folds:
        return []
    return [first]


def count_ladder(n_components: int | str, n_train: int, center: bool,
                 cap: int = _defaults.MAX_COMPONENTS_SEARCHED) -> tuple[list[int], bool]:
    """Component counts to cross-validate for folds of about `n_train`
    training rows, ascending, and whether the last is every component.

    An integer `n_components` is the one count tried (capped by the rows);
    "auto" tries a ladder from COUNT_LADDER_START components up by factors
    of COUNT_LADDER_STEP to every component the fold keeps, capped at `cap`
    (MAX_COMPONENTS_SEARCHED: where the decomposition's cost would grow
    faster than the gain)."""
    kept = max(1, n_train - 1 if center else n_train)
    if n_components != "auto":
        return [min(int(n_components), kept)], int(n_components) >= kept
    top = min(kept, cap)
    ladder = []
    count = float(_defaults.COUNT_LADDER_START)
    while count < top:
        ladder.append(int(math.ceil(count)))
        count *= _defaults.COUNT_LADDER_STEP
    ladder.append(top)
    return sorted(set(ladder)), top == kept


def linear_part(X: NDArray[np.float64], y: NDArray[np.float64],
                weights: NDArray[np.float64] | None = None
                ) -> tuple[NDArray[np.float64], float]:
    """Least-squares slopes and intercept of `y` on the columns `X` (the
    least-norm slopes where the columns are collinear; weighted least
    squares under case `weights`)."""
    if weights is None:
        mean = X.mean(axis=0)
        slopes = np.linalg.lstsq(X - mean, y - y.mean(), rcond=None)[0]
        return slopes, float(y.mean() - mean @ slopes)
    Xw, yw, x_mean, y_mean = weighted_design(X, y, True, weights)
    slopes = np.linalg.lstsq(Xw, yw, rcond=None)[0]
    return slopes, float(y_mean - x_mean @ slopes)


def fold_targets(X: NDArray[np.float64], y: NDArray[np.float64],
                 splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], linear: bool,
                 weights: NDArray[np.float64] | None = None
                 ) -> list[tuple[NDArray[np.float64], NDArray[np.float64]]]:
    """Each fold's training and held-out outcome for the basis to fit: the
    outcome, or with a linear part the residuals of the fold's own linear
    fit (so the held-out errors are those of the linear part and the basis
    together; weighted linear fits under case `weights`, none for a fold
    whose training rows weigh nothing)."""
    if not linear:
        return [(y[train], y[test]) for train, test in splits]
    out = []
    for train, test in splits:
        if weights is not None and not np.any(weights[train] > 0):
            out.append((y[train], y[test]))  # its errors are NaN: nothing to fit
            continue
        slopes, b0 = linear_part(X[train], y[train],
                                 None if weights is None else weights[train])
        out.append((y[train] - X[train] @ slopes - b0, y[test] - X[test] @ slopes - b0))
    return out


def fold_indices(folds: Sequence[int], n_folds: int
                 ) -> list[tuple[NDArray[np.intp], NDArray[np.intp]]]:
    """(training rows, test rows) of each fold label."""
    labels = np.asarray(folds)
    return [(np.flatnonzero(labels != f), np.flatnonzero(labels == f)) for f in range(n_folds)]


def lasso_top(state: _engine.FitState, y: NDArray[np.float64],
              weights: NDArray[np.float64] | None = None) -> float:
    """The smallest LASSO penalty whose closed-form fit on the state's rows
    is zero: max_j |s_j u_j' y| / n, y centred when the state centres; under
    case weights (scaled to sum n) the weighted fit's threshold (a fold of
    no weight adds none)."""
    if weights is not None and not np.any(weights > 0):
        return 0.0
    return float(_engine.lasso_top_penalty(state, y, weights=weights))


def heldout_errors(loss: str, state: _engine.FitState, y_train: NDArray[np.float64],
                   scores: NDArray[np.float64], y_test: NDArray[np.float64],
                   lambdas: list[float], counts: list[int], l1: bool,
                   weights: dict[str, NDArray[np.float64]] | None = None
                   ) -> NDArray[np.float64]:
    """A fold's held-out errors (penalties x counts) of the fits of `loss`:
    mean squared errors of the closed forms, or mean Poisson deviances of
    the IRLS fits (warm-started along the penalties); weighted fits and
    test means under the fold's case `weights` (side_weights)."""
    step = (_engine.poisson_heldout_deviances if loss == "poisson"
            else _engine.closed_form_heldout_errors)
    return np.asarray(step(state, y_train, scores, y_test, lambdas, counts, l1,
                           **(weights or {})))


def closed_form_cv(views: RowViews, y: NDArray[np.float64],
                   splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                   structure: Structure, *, n_components: int | str, center: bool,
                   penalties: Sequence[bool], lambdas: list[float] | None, n_lambdas: int,
                   lambda_ratio: float, floor: float, loss: str = "squared_error",
                   solver: FoldSolver | None = None,
                   solve_from: int | None = None,
                   weights: NDArray[np.float64] | None = None,
                   bar: Bar | None = None,
                   resume: ClosedFormCV | None = None) -> ClosedFormCV:
    """Cross-validate the closed-form fits of one structure on per-fold
    components: every count of the ladder, each kind of penalty in
    `penalties` (True: LASSO, False: ridge; the folds' components serve
    both) and every penalty (given, or a grid from the largest useful penalty
    of any fold down `lambda_ratio`); the kind of least error wins (the
    first of ties). `loss` "poisson" judges the Poisson fits by their
    held-out deviance. The folds are solved once (by `solver`), at the
    ladder's top, or first at its count `solve_from` and again at the top
    only when the best count is the largest solved; their states are kept.
    Under case `weights` (of all rows) each fold's fits are
    the weighted ones on its training rows (its components those of the
    unweighted rows) and its errors weighted means over its test rows (NaN
    for a fold whose training or test rows weigh nothing, left out of the
    mean). With a `bar`, the folds are solved a few at a time, in
    judging_order (see rejection_checks), and the structure is dropped, its
    other folds not solved, once the folds solved fall clearly short of it
    (Bar.passed_by; the result says ``rejected``, its fold errors and states
    those of the folds solved, in that order). `resume` is an earlier
    judgement of the same basis on these rows (a preview, or the structure
    without a linear part): the states of its folds are not solved again
    unless the best count is the largest they have. The states kept reach
    one rung of the ladder above the best count (where solved), so that a
    twin choosing up to it needs no solve."""
    X = structure_rows(views, structure)
    solver = FoldSolver(center, floor) if solver is None else solver
    n_train = min(len(train) for train, _ in splits)
    poisson = loss == "poisson"
    if poisson:
        n_lambdas = min(n_lambdas, _defaults.N_LAMBDAS_POISSON_SEARCHED)
    ladder, all_top = count_ladder(
        n_components, n_train, center,
        _defaults.MAX_COMPONENTS_SEARCHED_POISSON if poisson
        else _defaults.MAX_COMPONENTS_SEARCHED)
    solve_at = ladder[-1] if solve_from is None else min(max(solve_from, ladder[0]), ladder[-1])
    order = judging_order(splits)
    done: dict[int, FoldState] = {}
    if resume is not None and resume.fold_states is not None and resume.solved_at > 0:
        solve_at = min(resume.solved_at, ladder[-1])
        folds_done = order if resume.rejected else range(len(splits))
        done = {f: leading(part, solve_at) for f, part in zip(folds_done, resume.fold_states)}

    def judge(folds: Sequence[int], parts: list[FoldState]) -> ClosedFormCV:
        kept = min(state.n_components for state, _ in parts)
        if kept < 1:
            raise FoldTooSmall
        counts = [c for c in ladder if c < kept] + [kept]
        return _closed_form_errors(structure, X, y, [splits[f] for f in folds], parts, counts,
                                   all_top and kept == ladder[-1], penalties, lambdas,
                                   n_lambdas, lambda_ratio, loss, weights)

    def solve(folds: Sequence[int]) -> None:
        missing = [f for f in folds if f not in done]
        if missing:
            done.update(zip(missing, solver(X, [splits[f] for f in missing], structure,
                                            solve_at)))

    first = True
    while True:
        if not first:
            done = {}
        for m in rejection_checks(len(splits)) if first and bar is not None else []:
            if all(f in done for f in order[:m + 1]):
                continue  # judged where it is resumed
            solve(order[:m])
            partial = judge(order[:m], [done[f] for f in order[:m]])
            held_out = sum(len(splits[f][1]) for f in order[:m])
            if not bar.passed_by(partial, order[:m], held_out):
                partial.rejected, partial.fold_states = True, [done[f] for f in order[:m]]
                partial.solved_at = solve_at
                return partial
        first = False
        solve(range(len(splits)))
        parts = [done[f] for f in range(len(splits))]
        # Every fold keeps at least the counts it can; a fold of rank below
        # the count solved caps it.
        kept = min(state.n_components for state, _ in parts)
        best = judge(range(len(splits)), parts)
        # A fold that kept fewer than the count solved has no more to give.
        if (solve_at >= ladder[-1] or kept < solve_at
                or best.best[0] < len(best.counts) - 1):
            # Kept up to the rung above the chosen count: the later steps take
            # no other (but a twin's), and a search holds every structure's.
            row = best.best[0]
            best.solved_at = min(best.counts[min(row + 1, len(best.counts) - 1)], solve_at)
            best.fold_states = [leading(part, best.solved_at) for part in parts]
            return best
        solve_at = ladder[-1]


def _closed_form_errors(structure: Structure, X: NDArray[np.float64], y: NDArray[np.float64],
                        splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                        parts: list[FoldState], counts: list[int], all_components: bool,
                        penalties: Sequence[bool], lambdas: list[float] | None, n_lambdas: int,
                        lambda_ratio: float, loss: str,
                        weights: NDArray[np.float64] | None = None) -> ClosedFormCV:
    """The cross-validation of the folds' states at `counts`, the best kind
    of penalty kept (the folds' states with it)."""
    fold_parts = [(state, train, test, scores)
                  for (state, scores), (train, test) in zip(parts, splits)]
    targets = fold_targets(X, y, splits, structure.linear, weights)

    def judge(grid: list[float], l1: bool) -> ClosedFormCV:
        fold_errors = np.stack([
            heldout_errors(loss, state, y_train, scores, y_test, grid, counts, l1,
                           side_weights(weights, train, test)).T
            for (state, train, test, scores), (y_train, y_test) in zip(fold_parts, targets)])
        n_folds = fold_errors.shape[0]
        errors = np.asarray(_engine.nan_mean_columns(fold_errors.reshape(n_folds, -1)))
        return ClosedFormCV(structure, counts, list(grid), errors.reshape(len(counts), -1),
                            fold_errors, all_components, l1, parts)

    return best_of_kinds(
        judge, penalties, lambdas,
        lambda l1: penalty_grid(fold_parts, y, l1, n_lambdas, lambda_ratio, loss,
                                [t for t, _ in targets], weights),
        # The Poisson fits cost an IRLS run per penalty: no extension.
        extend=loss != "poisson")


def best_of_kinds(judge: Callable[[list[float], bool], ClosedFormCV], penalties: Sequence[bool],
                  lambdas: list[float] | None, grid: Callable[[bool], list[float]],
                  extend: bool = True) -> ClosedFormCV:
    """The cross-validation `judge` of each kind of penalty in `penalties`
    (True: LASSO) on the given `lambdas` or the data-driven `grid` of the
    kind, that grid extended past an end the minimum lies at (up to
    MAX_EDGE_EXTENSIONS times, when `extend`); the kind of clearly least
    error wins (the first of ties)."""
    best: ClosedFormCV | None = None
    for l1 in penalties:
        if lambdas is not None:
            result = judge(lambdas, l1)
        else:
            result = judge(grid(l1), l1)
            for _ in range(_defaults.MAX_EDGE_EXTENSIONS if extend else 0):
                wider = extended_grid(result.lambdas, result.best[1], l1)
                if wider is None:
                    break
                result = judge(wider, l1)
        if best is None or clearly_below(result.best_error, best.best_error):
            best = result
    assert best is not None
    return best


def extended_grid(grid: list[float], chosen: int, l1: bool) -> list[float] | None:
    """The geometric grid `grid` (descending) extended by EDGE_EXTENSION
    penalties past the end the cross-validation chose (`chosen`), or None
    when it chose an inner penalty, the grid has no spacing (one penalty),
    or it chose the top of a LASSO grid (the zero fit of every fold, which
    larger penalties keep)."""
    if len(grid) < 2 or 0 < chosen < len(grid) - 1:
        return None
    step = grid[1] / grid[0]
    if not (0.0 < step < 1.0):
        return None
    count = _defaults.EDGE_EXTENSION
    if chosen == len(grid) - 1:
        below = [grid[-1] * step ** i for i in range(1, count + 1)]
        if not all(math.isfinite(v) and v > 0.0 for v in below):
            return None
        return list(grid) + below
    if l1:
        return None
    above = [grid[0] / step ** i for i in range(count, 0, -1)]
    if not all(math.isfinite(v) for v in above):
        return None
    return above + list(grid)


def penalty_grid(fold_parts: list[tuple[_engine.FitState, NDArray[np.intp], NDArray[np.intp],
                                        NDArray[np.float64]]],
                 y: NDArray[np.float64], l1: bool, n_lambdas: int,
                 lambda_ratio: float, loss: str = "squared_error",
                 train_targets: list[NDArray[np.float64]] | None = None,
                 weights: NDArray[np.float64] | None = None) -> list[float]:
    """`n_lambdas` penalties of one kind from the largest useful one of any
    fold (LASSO: the smallest that makes the fit zero, the weighted fit's
    under case `weights`; ridge: the leading eigenvalue over the rows, times
    the outcome's mean for the Poisson loss, whose curvature it is at the
    intercept alone) down to `lambda_ratio` times it. The folds' training
    outcomes are y's rows unless given (`train_targets`)."""
    if l1:
        if train_targets is None:
            train_targets = [y[train] for _, train, _, _ in fold_parts]
        top = max(lasso_top(state, target, None if weights is None else weights[train])
                  for (state, train, _, _), target in zip(fold_parts, train_targets))
    else:
        top = max(float(_engine.ridge_top_penalty(state))
                  * (outcome_mean(y[train], None if weights is None else weights[train])
                     if loss == "poisson" else 1.0)
                  for state, train, _, _ in fold_parts)
    return log_penalties(top, lambda_ratio, n_lambdas)


def outcome_mean(y: NDArray[np.float64], weights: NDArray[np.float64] | None) -> float:
    """The (weighted) mean of `y`; the plain mean for rows of no weight."""
    if weights is None or not np.any(weights > 0):
        return float(np.mean(y))
    return float(np.average(y, weights=weights))


def log_penalties(top: float, lambda_ratio: float, n_lambdas: int) -> list[float]:
    """`n_lambdas` penalties from `top` down to `lambda_ratio` times it,
    evenly spaced on a log scale, largest first; from 1 when `top` is not a
    positive number (a constant outcome, or no signal in any component:
    every penalty gives the same fit, so any positive scale will do)."""
    if not math.isfinite(top) or top <= 0.0:
        top = 1.0
    # Spaced from 1 rather than from top: the smallest penalty may underflow
    # (a tiny outcome fitted as given), which geomspace refuses as an end.
    return [float(v) for v in top * np.geomspace(1.0, float(lambda_ratio), n_lambdas)]


def side_weights(weights: NDArray[np.float64] | None, train: NDArray[np.intp],
                 test: NDArray[np.intp]) -> dict[str, NDArray[np.float64]]:
    """The keyword arguments of a held-out step for a fold's case weights:
    those of its training and its test rows (none without weights)."""
    if weights is None:
        return {}
    return {"weights": weights[train], "test_weights": weights[test]}


@dataclass
class ClosedFormFit:
    """A closed-form fit on all rows of one structure."""

    structure: Structure
    state: _engine.FitState
    coef: NDArray[np.float64]
    mean: float
    # The linear part's slopes and intercept (structure.linear), else None.
    linear: tuple[NDArray[np.float64], float] | None = None


def closed_form_fit(views: RowViews, y: NDArray[np.float64], cv: ClosedFormCV, *,
                    center: bool, floor: float, loss: str = "squared_error",
                    weights: NDArray[np.float64] | None = None,
                    cancel: _engine.CancelFlag | None = None) -> ClosedFormFit:
    """The fit of `loss` on all rows at the structure, count and penalty `cv`
    chose (for "poisson", ``mean`` is the intercept of the log mean; the
    weighted fit under case `weights`)."""
    X = structure_rows(views, cv.structure)
    k = cv.components_for(X.shape[0], center)
    return fit_on_state(structure_state(X, cv.structure, k, center, floor, cancel), y, cv,
                        loss, weights)


def fit_on_state(state: _engine.FitState, y: NDArray[np.float64], cv: ClosedFormCV,
                 loss: str = "squared_error",
                 weights: NDArray[np.float64] | None = None) -> ClosedFormFit:
    """The fit of `loss` at the penalty `cv` chose on a state of all rows
    (with a linear part, of the residuals of its least squares on the
    state's rows; the weighted fits under case `weights`)."""
    linear = (linear_part(np.asarray(state.rows), y, weights) if cv.structure.linear
              else None)
    target = y if linear is None else y - np.asarray(state.rows) @ linear[0] - linear[1]
    if loss == "poisson":
        coef, mean, _, _ = _engine.poisson_full_fit(state, target, cv.best_lambda, cv.l1,
                                                    weights=weights)
    else:
        coef, mean = _engine.fasthal_full_fit(state, target, cv.best_lambda, cv.l1,
                                              weights=weights)
    return ClosedFormFit(cv.structure, state, np.asarray(coef), float(mean), linear)


def covariate_importances(fit: ClosedFormFit, views: RowViews, seed: int,
                          weights: NDArray[np.float64] | None = None) -> NDArray[np.float64]:
    """How much the fitted function moves on the training rows when one
    covariate of its support is shuffled: the mean squared change of the
    fitted values (weighted by case `weights`), one entry per covariate of
    the support (for a fit of one row of ``coef`` per class, the sum over
    the classes)."""
    if fit.coef.ndim == 2:
        return np.sum([covariate_importances(ClosedFormFit(fit.structure, fit.state, coef,
                                                           fit.mean), views, seed, weights)
                       for coef in fit.coef], axis=0)
    X = structure_rows(views, fit.structure)
    # The basis coefficients once for the p + 1 scorings (where the basis
    # has them), not once per call.
    plan = (_engine.prediction_plan(fit.state, fit.coef) if not fit.structure.set_weight
            else None)
    fitted = _engine.new_row_scores(fit.state, fit.coef, X, plan)
    rng = np.random.default_rng(seed)
    moved = []
    for j in range(X.shape[1]):
        shuffled = X.copy()
        shuffled[:, j] = rng.permutation(shuffled[:, j])
        moved.append(float(np.average((_engine.new_row_scores(fit.state, fit.coef, shuffled, plan)
                                       - fitted) ** 2, weights=weights)))
    return np.asarray(moved)


def elimination_batch(n_covariates: int) -> int:
    """Covariates one elimination step tries to drop at once (the weakest):
    a share of those left, so that many noise covariates go in a few steps."""
    return max(1, int(n_covariates * _defaults.ELIMINATION_SHARE))


def set_count(p: int, degree: int) -> int:
    """Covariate sets of a basis of `p` covariates up to `degree`."""
    return sum(math.comb(p, d) for d in range(1, min(degree, p) + 1))



def knot_sample(n_rows: int, count: int, seed: int) -> NDArray[np.intp]:
    """A seeded sample of `count` of `n_rows` rows (all when fewer), ascending."""
    if count >= n_rows:
        return np.arange(n_rows)
    return np.sort(np.random.default_rng(seed).choice(n_rows, size=count, replace=False))


def fold_labels(splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], n_rows: int
                ) -> list[int]:
    """Each row's fold: the split whose test rows hold it (the splits are
    the fold labels' own, fold_indices: each row in one test side)."""
    labels = np.full(n_rows, -1, dtype=np.intp)
    for f, (_, test) in enumerate(splits):
        labels[test] = f
    return [int(v) for v in labels]


@dataclass
class KnotScores:
    """A structure's components from a sample of knot rows, and all rows'
    scores on them split into the folds (their sums gathered once)."""

    structure: Structure
    state: _engine.FitState
    folds: _engine.ScoreFolds
    knots: NDArray[np.intp]


#: Rows scored per call on a knot sample's components: the blocks are the
#: same whatever the workers, so the scores are too.
SCORE_BLOCK_ROWS = 8192

#: Scores the rows `X` on a state's components into `out` (rows x count),
#: block by block (SCORE_BLOCK_ROWS): one after another, or by the fit's
#: workers.
ScoreRows = Callable[[_engine.FitState, NDArray[np.float64], NDArray[np.float64]], None]


def score_blocks(n_rows: int) -> list[tuple[int, int]]:
    """The row blocks [start, stop) of SCORE_BLOCK_ROWS rows."""
    return [(lo, min(lo + SCORE_BLOCK_ROWS, n_rows)) for lo in range(0, n_rows, SCORE_BLOCK_ROWS)]


def score_block(state: _engine.FitState, X: NDArray[np.float64], out: NDArray[np.float64],
                lo: int, hi: int) -> None:
    """The scores of the rows lo:hi of `X`, written into `out`."""
    out[lo:hi] = _engine.new_row_components(state, X[lo:hi])


def score_in_turn(state: _engine.FitState, X: NDArray[np.float64],
                  out: NDArray[np.float64]) -> None:
    """The rows' scores, one block after another in this thread."""
    for lo, hi in score_blocks(len(X)):
        score_block(state, X, out, lo, hi)


def knot_scores(views: RowViews, structure: Structure, knots: NDArray[np.intp],
                labels: list[int], n_folds: int, *, count: int, center: bool,
                floor: float, weights: NDArray[np.float64] | None = None,
                cancel: _engine.CancelFlag | None = None,
                score_rows: ScoreRows = score_in_turn) -> KnotScores:
    """The `count` leading components of the structure's basis with its
    knots at the rows `knots`, and every row's scores on them (by
    `score_rows`): the HAL fit of a knot sample, extended to all rows
    through the cross kernel."""
    X = structure_rows(views, structure)
    state = structure_state(X[knots], structure, count, center, floor, cancel)
    scores = np.empty((len(X), state.n_components))
    score_rows(state, X, scores)
    folds = _engine.score_folds(scores, labels, n_folds, center, weights=weights)
    return KnotScores(structure, state, folds, knots)


def knot_cv(views: RowViews, y: NDArray[np.float64],
            splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], scored: KnotScores,
            structure: Structure, *, n_components: int | str, center: bool,
            penalties: Sequence[bool], lambdas: list[float] | None, n_lambdas: int,
            lambda_ratio: float, weights: NDArray[np.float64] | None = None) -> ClosedFormCV:
    """Cross-validate the closed-form fits of one structure on all rows'
    scores on its knot sample's components (`scored`, of the structure or
    of its twin without a linear part): every count of the ladder (for
    folds of the knot sample's size), each kind of penalty in `penalties`
    and every penalty (given, or a grid from the knot state's largest
    useful penalty, extended at an end as the per-fold search extends it).
    Each fold's fits are those on its training rows' scores (weighted under
    case `weights`), with a linear part fitted first on the fold's training
    rows."""
    kept = scored.state.n_components
    if kept < 1:
        raise FoldTooSmall
    ladder = count_ladder(n_components, len(scored.knots), center)[0]
    counts = [c for c in ladder if c < kept] + [kept]
    n_folds = len(splits)
    if structure.linear:
        X = structure_rows(views, structure)
        targets = np.empty((len(y), n_folds))
        for f, ((train, test), (y_train, y_test)) in enumerate(
                zip(splits, fold_targets(X, y, splits, True, weights))):
            targets[train, f], targets[test, f] = y_train, y_test
    else:
        targets = y[:, None]

    def judge(grid: list[float], l1: bool) -> ClosedFormCV:
        fold_errors = np.asarray(_engine.score_fold_errors(scored.folds, targets, grid, counts,
                                                           l1)).reshape(n_folds, len(counts), -1)
        errors = np.asarray(_engine.nan_mean_columns(fold_errors.reshape(n_folds, -1)))
        return ClosedFormCV(structure, counts, list(grid), errors.reshape(len(counts), -1),
                            fold_errors, False, l1)

    def grid(l1: bool) -> list[float]:
        # The knot rows stand for all rows: their state's largest useful
        # penalty scales the grid (the extension corrects a misfit end).
        if l1:
            top = lasso_top(scored.state, targets[scored.knots, 0],
                            None if weights is None else weights[scored.knots])
        else:
            top = float(_engine.ridge_top_penalty(scored.state))
        return log_penalties(top, lambda_ratio, n_lambdas)

    return best_of_kinds(judge, penalties, lambdas, grid)


def knot_log_loss_cv(y: NDArray[np.float64], scored: KnotScores, structure: Structure, *,
                     lambdas: list[float] | None, n_lambdas: int,
                     lambda_ratio: float) -> ClosedFormCV:
    """Cross-validate the classifier's logistic ridge start on all rows'
    scores on the knot sample's components (labels `y` in {0, 1}), at
    every component the knot state keeps, by held-out log-loss: the given
    penalties or a ridge grid from the knot state's leading eigenvalue,
    extended past an end the minimum lies at."""
    count = scored.state.n_components
    if count < 1:
        raise FoldTooSmall

    rows = knot_cv_rows(len(y))
    # Each penalty's fold losses once: a grid extended past an end is judged
    # on its new penalties alone (their Newton paths start afresh, at the
    # optimum to the solver's tolerance all the same).
    done: dict[float, NDArray[np.float64]] = {}

    def judge(grid: list[float], l1: bool) -> ClosedFormCV:
        new = [lam for lam in grid if lam not in done]
        if new:
            losses = np.asarray(_engine.score_fold_log_losses(scored.folds, y, new, count,
                                                              rows=rows))
            done.update((lam, losses[:, j]) for j, lam in enumerate(new))
        fold_errors = np.column_stack([done[lam] for lam in grid])
        errors = np.asarray(_engine.nan_mean_columns(fold_errors))
        return ClosedFormCV(structure, [count], list(grid), errors[None, :],
                            fold_errors[:, None, :], False, False)

    return best_of_kinds(judge, (False,), lambdas,
                         lambda l1: log_penalties(float(_engine.ridge_top_penalty(scored.state)),
                                                  lambda_ratio, n_lambdas))


def knot_cv_rows(n_rows: int) -> list[int] | None:
    """The rows the knot path's Newton fits cross-validate on: a seeded
    sample of KNOT_CV_ROWS (each in its fold), or all (None)."""
    if n_rows <= _defaults.KNOT_CV_ROWS:
        return None
    return [int(i) for i in knot_sample(n_rows, _defaults.KNOT_CV_ROWS, _defaults.SEARCH_SEED)]


def knot_poisson_cv(y: NDArray[np.float64], scored: KnotScores, structure: Structure, *,
                    n_components: int | str, center: bool, penalties: Sequence[bool],
                    lambdas: list[float] | None, n_lambdas: int, lambda_ratio: float,
                    weights: NDArray[np.float64] | None = None) -> ClosedFormCV:
    """Cross-validate the Poisson IRLS fits on all rows' knot scores by
    held-out deviance (weighted by the exposures `weights`): every count of
    the Poisson ladder the knot state keeps, each kind of penalty in
    `penalties`, on the given penalties or at most N_LAMBDAS_POISSON_SEARCHED
    from the knot state's largest useful one (as the per-fold search takes
    them; no extension: each penalty costs an IRLS run per fold and count)."""
    kept = scored.state.n_components
    if kept < 1:
        raise FoldTooSmall
    ladder = count_ladder(n_components, len(scored.knots), center,
                          _defaults.MAX_COMPONENTS_SEARCHED_POISSON)[0]
    top = min(kept, ladder[-1])
    counts = [c for c in ladder if c < top] + [top]
    n_folds = scored.folds.n_folds
    rows = knot_cv_rows(len(y))
    knot_weights = None if weights is None else weights[scored.knots]
    if knot_weights is not None and not np.any(knot_weights > 0):
        knot_weights = None  # weightless knots: their plain mean scales the grid

    def judge(grid: list[float], l1: bool) -> ClosedFormCV:
        fold_errors = np.asarray(_engine.score_fold_deviances(
            scored.folds, y, grid, counts, l1, rows=rows)).reshape(n_folds, len(counts), -1)
        errors = np.asarray(_engine.nan_mean_columns(fold_errors.reshape(n_folds, -1)))
        return ClosedFormCV(structure, counts, list(grid), errors.reshape(len(counts), -1),
                            fold_errors, False, l1)

    def grid(l1: bool) -> list[float]:
        if l1:
            top = lasso_top(scored.state, y[scored.knots], knot_weights)
        else:
            top = float(_engine.ridge_top_penalty(scored.state)) * float(
                np.average(y[scored.knots], weights=knot_weights))
        return log_penalties(top, lambda_ratio,
                             min(n_lambdas, _defaults.N_LAMBDAS_POISSON_SEARCHED))

    return best_of_kinds(judge, penalties, lambdas, grid, extend=False)


def knot_poisson_fit(y: NDArray[np.float64], cv: ClosedFormCV,
                     scored: KnotScores) -> ClosedFormFit:
    """The Poisson IRLS fit on all rows' knot scores at what `cv` chose
    (``mean``: the intercept of the log mean)."""
    count = cv.best_count
    coef, intercept = _engine.score_poisson_fit(scored.folds, y, count, cv.best_lambda, cv.l1)
    state = scored.state
    if count < state.n_components:
        state = _engine.leading_state(state, count)
    return ClosedFormFit(cv.structure, state, np.asarray(coef), float(intercept))


def knot_logistic_fit(y: NDArray[np.float64], cv: ClosedFormCV,
                      scored: KnotScores) -> ClosedFormFit:
    """The logistic ridge start on all rows' scores at the penalty `cv` chose."""
    coef, intercept = _engine.score_logistic_fit(scored.folds, y, cv.best_count,
                                                 cv.best_lambda)
    return ClosedFormFit(cv.structure, scored.state, np.asarray(coef), float(intercept))


def knot_fit(views: RowViews, y: NDArray[np.float64], cv: ClosedFormCV, scored: KnotScores,
             weights: NDArray[np.float64] | None = None) -> ClosedFormFit:
    """The fit on all rows at the count and penalty `cv` chose, on their
    scores on the knot sample's components (a linear part, when the
    structure has one, fitted first by least squares on all rows)."""
    X = structure_rows(views, cv.structure)
    linear = linear_part(X, y, weights) if cv.structure.linear else None
    target = y if linear is None else y - X @ linear[0] - linear[1]
    count = cv.best_count
    coef, intercept = _engine.score_full_fit(scored.folds, target, count, cv.best_lambda, cv.l1)
    state = scored.state
    if count < state.n_components:
        state = _engine.leading_state(state, count)
    return ClosedFormFit(cv.structure, state, np.asarray(coef), float(intercept), linear)

@dataclass
class SearchResult:
    """The structure search's outcome: the winning cross-validation and
    every candidate tried, in order, with its cross-validated error."""

    best: ClosedFormCV
    tried: list[tuple[Structure, float]]
    # The cross-validations of the candidates, where judged on these rows.
    judged: list[ClosedFormCV] = field(default_factory=list)
    # Whether the best was judged on all rows' scores on a knot sample's
    # components (knot_cv) rather than on per-fold components.
    on_knots: bool = False
    # How the best was judged (on its rows and folds, its solves kept), for
    # its twin without a linear part; None on the knot path.
    judge: Evaluate | None = None


def searchable(support: Sequence[int], degree: int, order: int) -> bool:
    """Whether the search tries a degree on these covariates: at most
    MAX_SETS_SEARCHED covariate sets, and for the smooth orders at most
    MAX_SMOOTH_SETS_SEARCHED sets of at most SMOOTH_DEGREE_SEARCHED
    covariates."""
    sets = set_count(len(support), degree)
    if sets > _defaults.MAX_SETS_SEARCHED:
        return False
    return order == 0 or (min(degree, len(support)) <= _defaults.SMOOTH_DEGREE_SEARCHED
                          and sets <= _defaults.MAX_SMOOTH_SETS_SEARCHED)


#: How a search judges a structure (its cross-validation, against a bar it
#: may drop it at, see closed_form_cv), and the fit on all rows at what that
#: cross-validation chose (whose moves rank the covariates).
Evaluate = Callable[[Structure, Bar | None], ClosedFormCV]
FitAll = Callable[[ClosedFormCV], ClosedFormFit]


def search_structure(views: RowViews, *, degrees: Sequence[int], orders: Sequence[int],
                     select_covariates: bool, evaluate: Evaluate,
                     fit_all: FitAll, set_weights: Sequence[float] = (),
                     every_degree_orders: Sequence[int] = EVERY_DEGREE_ORDERS,
                     linear: bool = False,
                     weights: NDArray[np.float64] | None = None,
                     linear_margin: float = 0.0) -> SearchResult:
    """The structure of least cross-validated error (`evaluate`). On every
    covariate, each candidate smoothness order at each of the candidate
    degrees among FIRST_DEGREES (else the smallest candidate), and the
    every-degree kernel at each of `set_weights` (at the candidate orders
    among `every_degree_orders`), the best kept; then, when
    `select_covariates`, backward elimination at that kind of basis: the
    covariates that move the fit on all rows (`fit_all`) least go first, a
    batch (elimination_batch) or else the weakest alone, while the error
    changes by at most SELECTION_TOLERANCE (a negative tolerance asks for a
    gain); then the other degrees and set weights at that order on the
    covariates kept (see `searchable`); with `linear`, last, the best
    structure on those covariates with an unpenalised linear part beside
    its basis. Case `weights` weight the covariates' moves. A linear part
    is kept only when it beats the rest by `linear_margin` standard errors
    (see simplest_within_noise).

    Each candidate is judged against the structure it must beat (the
    current one, or the least error so far), and dropped after its first
    folds when clearly worse there (see closed_form_cv): it is listed in
    ``tried`` with an infinite error and takes no part in the choices. The
    first round's candidates are previewed on their first folds and judged
    in full from the most promising, so that the others meet a strong bar;
    the round's choice is still made in its own order."""
    tried: list[tuple[Structure, float]] = []
    results: list[ClosedFormCV] = []
    judged: dict[Structure, ClosedFormCV] = {}
    previewed: dict[Structure, ClosedFormCV] = {}

    def run(structure: Structure, bar: Bar | None) -> ClosedFormCV:
        # No degree above the covariates it combines: a larger one is the same
        # basis. A structure met again (another degree on covariates none of
        # which were dropped, or capped so) keeps its first judgement.
        structure = dataclasses.replace(structure,
                                        degree=min(structure.degree, len(structure.support)))
        if structure in judged:
            return judged[structure]
        # A preview that needed no more folds is the judgement.
        result = previewed.get(structure)
        if result is None or result.rejected:
            result = evaluate(structure, bar)
        judged[structure] = result
        tried.append((structure, math.inf if result.rejected else result.best_error))
        if result.rejected:
            result.fold_states = None  # nothing resumes it
        else:
            results.append(result)
        return result

    def beats(result: ClosedFormCV, other: ClosedFormCV | None) -> bool:
        return not result.rejected and (other is None
                                        or clearly_below(result.best_error, other.best_error))

    def least_bar() -> Bar:
        least = least_error(results)
        bound = noise_bound(least)
        return bar_of(least, bound / least.best_error if least.best_error > 0 else math.inf)

    everything = tuple(range(views[orders[0]].shape[1]))
    first_degrees = ([d for d in degrees if d in _defaults.FIRST_DEGREES] or [min(degrees)]
                     if degrees else [])
    every_orders = [o for o in orders if o in EVERY_DEGREE_ORDERS and o in every_degree_orders]
    first_round = [Structure(everything, degree, order) for order in orders
                   for degree in first_degrees]
    first_round = [s for i, s in enumerate(first_round)
                   if i == 0 or searchable(everything, s.degree, s.order)]
    first_round += [every_degree(everything, weight, order) for order in every_orders
                    for weight in set_weights]
    first_round = list(dict.fromkeys(dataclasses.replace(s, degree=min(s.degree, len(s.support)))
                                     for s in first_round))
    # Each candidate previewed on its first folds, then judged in full from
    # the most promising: the others meet the strongest bar early. The
    # choice is made in the round's own order (the first of ties).
    ahead: list[Structure] = first_round
    if len(first_round) > 1 and not math.isinf(_defaults.EARLY_REJECTION_MARGIN):
        previewed.update((s, evaluate(s, PREVIEW)) for s in first_round)
        previews = [previewed[s] for s in first_round]
        lead = first_near_minimum(np.asarray([p.best_error for p in previews]))
        ahead = [first_round[lead]] + [s for i, s in enumerate(first_round) if i != lead]
    leader: ClosedFormCV | None = None
    for structure in ahead:
        result = run(structure, None if leader is None else bar_of(leader))
        if beats(result, leader):
            leader = result
    current = None
    for structure in first_round:
        if beats(judged[structure], current):
            current = judged[structure]
    assert current is not None
    order, first = current.structure.order, current.structure.degree
    while select_covariates and len(current.structure.support) > 1:
        fit = fit_all(current)
        ranked = np.argsort(covariate_importances(fit, views, seed=len(tried), weights=weights),
                            kind="stable")
        accepted = None
        # The weakest share of the covariates at once, then the weakest alone.
        for count in sorted({elimination_batch(len(ranked)), 1}, reverse=True):
            drop = set(ranked[:count].tolist())
            support = tuple(j for i, j in enumerate(current.structure.support) if i not in drop)
            trial = run(on_covariates(current.structure, support),
                        bar_of(current, 1.0 + max(_defaults.SELECTION_TOLERANCE, 0.0)))
            allowed = current.best_error * (1.0 + _defaults.SELECTION_TOLERANCE)
            if not trial.rejected and not clearly_below(allowed, trial.best_error):
                accepted = trial
                break
        if accepted is None:
            break
        current = accepted
    kept = current.structure.support
    for degree in degrees:
        if (degree != first or current.structure.set_weight) and searchable(kept, degree, order):
            run(Structure(kept, degree, order), least_bar())
    if order in every_orders:
        for weight in set_weights:
            run(every_degree(kept, weight, order), least_bar())
    if linear:
        on_kept = [r for r in results if r.structure.support == kept]
        best = on_kept[first_near_minimum(np.asarray([r.best_error for r in on_kept]))]
        run(dataclasses.replace(best.structure, linear=True), least_bar())
    return SearchResult(simplest_within_noise(results, linear_margin), tried, results)


def search_sample(n_rows: int, splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]]
                  ) -> tuple[NDArray[np.intp], list[tuple[NDArray[np.intp], NDArray[np.intp]]]] | None:
    """For more than SEARCH_ROWS training rows, a seeded sample of that many
    (ascending) and the splits restricted to it, numbered within it: each
    sampled row keeps its fold. None for fewer rows."""
    if n_rows <= _defaults.SEARCH_ROWS:
        return None
    rng = np.random.default_rng(_defaults.SEARCH_SEED)
    rows = np.sort(rng.choice(n_rows, size=_defaults.SEARCH_ROWS, replace=False))
    position = np.full(n_rows, -1, dtype=np.intp)
    position[rows] = np.arange(len(rows))
    sample_splits = []
    for train, test in splits:
        tr, te = position[train], position[test]
        sample_splits.append((tr[tr >= 0], te[te >= 0]))
    return rows, sample_splits


def cv_standard_error(cv: ClosedFormCV) -> float:
    """Standard error of a cross-validated error: the spread of its folds'
    errors at the chosen count and penalty over the root of their number."""
    folds = cv.fold_errors[:, cv.best[0], cv.best[1]]
    folds = folds[np.isfinite(folds)]
    if len(folds) < 2:
        return 0.0
    return float(np.std(folds, ddof=1) / math.sqrt(len(folds)))


def least_error(results: Sequence[ClosedFormCV]) -> ClosedFormCV:
    """The first of the least cross-validated error (to rounding)."""
    least = results[0]
    for r in results[1:]:
        if clearly_below(r.best_error, least.best_error):
            least = r
    return least


def noise_bound(least: ClosedFormCV) -> float:
    """The error a structure may have and still be chosen over `least`
    when it is simpler: STRUCTURE_SE_RULE standard errors above it."""
    return least.best_error + _defaults.STRUCTURE_SE_RULE * cv_standard_error(least)


def simplest_within_noise(results: Sequence[ClosedFormCV],
                          linear_margin: float = 0.0) -> ClosedFormCV:
    """Of the structures cross-validated, the one of fewest covariate sets
    among those whose error is within STRUCTURE_SE_RULE standard errors of
    the least (the least error among those): differences within the
    folds' noise do not buy a larger basis. The first of equal ones wins.
    A structure with a linear part of the least error is kept only when
    every other is more than `linear_margin` of its standard errors above
    it; else the choice is made among the others."""
    least = least_error(results)
    if least.structure.linear and linear_margin > 0:
        others = [r for r in results if not r.structure.linear]
        if others and least_error(others).best_error <= (
                least.best_error + linear_margin * cv_standard_error(least)):
            results = others
            least = least_error(results)
    bound = noise_bound(least)
    chosen = least
    for r in results:
        if r.best_error > bound and r is not least:
            continue
        size = set_count(len(r.structure.support), r.structure.degree)
        best_size = set_count(len(chosen.structure.support), chosen.structure.degree)
        if size < best_size or (size == best_size and clearly_below(r.best_error,
                                                                    chosen.best_error)):
            chosen = r
    return chosen


def averaged_structures(results: Sequence[ClosedFormCV], best: ClosedFormCV,
                        n_rows: int) -> list[ClosedFormCV]:
    """The structures whose fits on all rows are averaged with the chosen
    one's, on at most AVERAGE_MAX_ROWS training rows: of the others
    cross-validated, the least errors (one per basis, its better twin of
    a linear part) within AVERAGE_TOLERANCE over the root of the rows
    (relative) of the least error, at most AVERAGE_MAX_FITS fits in all.
    Their folds' noise shrinks as that root; within it, a choice among
    them is the folds' luck, and their mean varies less."""
    if n_rows > _defaults.AVERAGE_MAX_ROWS or _defaults.AVERAGE_MAX_FITS < 2:
        return []
    least = min(best.best_error, least_error(results).best_error)
    bound = least * (1.0 + _defaults.AVERAGE_TOLERANCE / math.sqrt(n_rows))
    taken = {dataclasses.replace(best.structure, linear=False)}
    chosen: list[ClosedFormCV] = []
    for r in sorted(results, key=lambda r: r.best_error):
        basis = dataclasses.replace(r.structure, linear=False)
        if r.rejected or basis in taken or not r.best_error <= bound:
            continue
        taken.add(basis)
        chosen.append(r)
        if len(chosen) == _defaults.AVERAGE_MAX_FITS - 1:
            break
    return chosen


@dataclass
class SparseRefit:
    """A LASSO on basis columns screened by a principal-component fit:
    the columns (numbered as in the design of the structure's covariates),
    their coefficients and the intercept."""

    columns: list[int]
    coef: NDArray[np.float64]
    intercept: float
    alpha: float


def screened_columns(fit: ClosedFormFit, m: int) -> list[int]:
    """The `m` basis columns with the largest coefficients (in absolute
    value) in the closed-form fit, largest first."""
    beta = np.abs(np.asarray(_engine.basis_coefficients(fit.state, fit.coef)))
    return [int(c) for c in np.argsort(-beta, kind="stable")[:m]]


def _column_values(state: _engine.FitState, columns: list[int],
                   at: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.asarray(_engine.basis_columns(state, columns, at))


def weighted_design(A: NDArray[np.float64], y: NDArray[np.float64], center: bool,
                    weights: NDArray[np.float64]
                    ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64],
                               float]:
    """The rows sqrt(w_i) (a_i - abar_w) and sqrt(w_i) (y_i - ybar_w) (w scaled
    to sum n; means zero without `center`), whose plain LASSO objective
    without intercept is the weighted one, and the weighted means abar_w and
    ybar_w (the intercept is ybar_w - abar_w' coef)."""
    n = len(y)
    w = weights * (n / float(np.sum(weights)))
    a_mean = (w @ A) / n if center else np.zeros(A.shape[1])
    y_mean = float(w @ y) / n if center else 0.0
    root = np.sqrt(w)
    return root[:, None] * (A - a_mean), root * (y - y_mean), a_mean, y_mean


def _lasso_coefs(A: NDArray[np.float64], y: NDArray[np.float64], center: bool,
                 alphas: NDArray[np.float64],
                 gram: NDArray[np.float64] | None = None) -> tuple[NDArray[np.float64], float]:
    """LASSO coefficients of y on the columns A for each penalty (columns of
    the result, largest penalty first: each warm-starts the next) by
    coordinate descent on the precomputed Gram (`gram`, else A'A), and the
    intercept (the outcome's mean: centred columns need no other). The
    descent on the residual instead took 4.4 times as long on folds of
    fewer rows than columns (297 rows, 1,000 columns)."""
    from sklearn.linear_model import lasso_path

    mean = float(y.mean()) if center else 0.0
    yc = y - mean
    _, coefs, _ = lasso_path(A, yc, alphas=alphas, precompute=A.T @ A if gram is None else gram,
                             Xy=A.T @ yc, tol=_defaults.SCREEN_LASSO_TOL,
                             max_iter=_defaults.SCREEN_LASSO_MAX_ITER)
    return coefs, mean


def screened_cv(views: RowViews, y: NDArray[np.float64],
                splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], cv: ClosedFormCV, *,
                center: bool, sizes: Sequence[int], floor: float,
                weights: NDArray[np.float64] | None = None
                ) -> tuple[float, int, float] | None:
    """Cross-validated error of the screened LASSO refit: in each fold the
    closed-form fit at the chosen count and penalty on the fold's own
    components (the states the cross-validation kept, else solved again)
    screens the columns, and a LASSO on them is tested on the fold's
    held-out rows. Returns (error, columns, penalty) of the best of
    `sizes` x penalty grid, or None when no size fits the design. The
    descent's warnings stay inside: the refit may not be the one kept.
    Under case `weights` the fits are the weighted ones (on each fold's rows
    through weighted_design) and the errors weighted means; folds whose
    training or test rows weigh nothing are left out."""
    structure = cv.structure
    X = structure_rows(views, structure)
    kept = cv.states_at()
    states, orders = [], []
    for f, (train, test) in enumerate(splits):
        state = (kept[f][0] if kept is not None
                 else structure_state(X[train], structure, cv.best_count, center, floor))
        coef, mean = _engine.fasthal_full_fit(state, y[train], cv.best_lambda, cv.l1,
                                              weights=None if weights is None
                                              else weights[train])
        states.append(state)
        orders.append(screened_columns(ClosedFormFit(structure, state, np.asarray(coef),
                                                     float(mean)), max(sizes)))
    # Each fold's columns and Gram at the largest size that fits: the
    # columns come by decreasing coefficient, so a smaller size's are their
    # leading block.
    fold_parts = []
    for (train, test), state, order in zip(splits, states, orders):
        Atr, Ate = _column_values(state, order, X[train]), _column_values(state, order, X[test])
        ytr, yte, wte = y[train], y[test], None
        if weights is not None:
            if not (np.any(weights[train] > 0) and np.any(weights[test] > 0)):
                continue
            # Centred at the training rows' weighted means, test rows too: the
            # fits need no intercept.
            Atr, ytr, a_mean, y_mean = weighted_design(Atr, ytr, center, weights[train])
            Ate, yte, wte = Ate - a_mean, yte - y_mean, weights[test]
        fold_parts.append((Atr, Ate, Atr.T @ Atr, ytr, yte, wte))
    fit_center = center and weights is None
    best: tuple[float, int, float] | None = None
    for m in sizes:
        if any(len(order) < m for order in orders):
            continue
        top = max(float(_engine.columns_lasso_top_penalty(Atr[:, :m], ytr, fit_center))
                  for Atr, _, _, ytr, _, _ in fold_parts)
        if not math.isfinite(top) or top <= 0.0:
            continue
        alphas = top * np.geomspace(1.0, _defaults.SCREEN_ALPHA_RATIO, _defaults.SCREEN_N_ALPHAS)
        errors = []
        for Atr, Ate, gram, ytr, yte, wte in fold_parts:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                coefs, mean = _lasso_coefs(Atr[:, :m], ytr, fit_center, alphas,
                                           np.ascontiguousarray(gram[:m, :m]))
            errors.append(np.average((Ate[:, :m] @ coefs + mean - yte[:, None]) ** 2, axis=0,
                                     weights=wte))
        mean_errors = np.mean(errors, axis=0)
        j = int(np.argmin(mean_errors))
        if best is None or mean_errors[j] < best[0]:
            best = (float(mean_errors[j]), m, float(alphas[j]))
    return best


def screened_fit(views: RowViews, y: NDArray[np.float64], fit: ClosedFormFit, *,
                 center: bool, m: int, alpha: float,
                 weights: NDArray[np.float64] | None = None) -> SparseRefit:
    """The screened LASSO refit on all rows: the `m` columns of `fit`'s
    largest basis coefficients at the penalty `alpha` (the weighted fit
    under case `weights`)."""
    X = structure_rows(views, fit.structure)
    columns = screened_columns(fit, m)
    A = _column_values(fit.state, columns, X)
    if weights is None:
        coefs, mean = _lasso_coefs(A, y, center, np.asarray([alpha]))
        return SparseRefit(columns, coefs[:, 0], mean, alpha)
    Aw, yw, a_mean, y_mean = weighted_design(A, y, center, weights)
    coefs, _ = _lasso_coefs(Aw, yw, False, np.asarray([alpha]))
    return SparseRefit(columns, coefs[:, 0], y_mean - float(a_mean @ coefs[:, 0]), alpha)


def refit_carries_over(views: RowViews, y: NDArray[np.float64], fit: ClosedFormFit,
                       refit: SparseRefit, cv_error: float) -> bool:
    """Whether the screened refit on all rows fits them at most
    SCREEN_MAX_TRAIN_OVER_CV times its cross-validated error: the folds'
    refits predicted rows they never saw that well, so a refit on all rows
    that misses its own rows by more has not carried over (its columns or
    penalty act otherwise on all rows)."""
    rows = structure_rows(views, fit.structure)
    train_error = float(np.mean((sparse_predict(fit.state, refit, rows) - y) ** 2))
    return train_error <= _defaults.SCREEN_MAX_TRAIN_OVER_CV * cv_error


def sparse_predict(state: _engine.FitState, refit: SparseRefit,
                   rows: NDArray[np.float64]) -> NDArray[np.float64]:
    """Predictions of the screened LASSO refit at new rows (the covariates
    of the fit's support)."""
    return _column_values(state, refit.columns, rows) @ refit.coef + refit.intercept
