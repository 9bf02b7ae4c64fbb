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

import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from . import _defaults, _engine


@dataclass(frozen=True)
class Structure:
    """What enters the basis: the covariates (column indices, ascending) and
    the largest number of them in one basis function."""

    support: tuple[int, ...]
    degree: int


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
    best: tuple[int, int] = field(init=False)

    def __post_init__(self) -> None:
        # The first minimum in (count, penalty) order: fewer components, then
        # the larger penalty, win ties.
        flat = [float(v) for v in self.errors.ravel()]
        index = _engine.pick_penalty(flat, skip_nan=True)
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

    def components_for(self, n_samples: int, center: bool) -> int:
        """Components of the fit on all `n_samples` rows: the chosen count,
        or every component when the folds' largest count (all of theirs)
        won."""
        if self.all_components and self.best[0] == len(self.counts) - 1:
            return n_samples - 1 if center else n_samples
        return self.best_count


def count_ladder(n_components: int | str, n_train: int, center: bool) -> tuple[list[int], bool]:
    """Component counts to cross-validate for folds of about `n_train`
    training rows, ascending, and whether the last is every component.

    An integer `n_components` is the one count tried (capped by the rows);
    "auto" tries a ladder from COUNT_LADDER_START components up by factors
    of COUNT_LADDER_STEP to every component the fold keeps, capped at
    MAX_COMPONENTS_SEARCHED (where the decomposition's cost would grow
    faster than the gain)."""
    kept = max(1, n_train - 1 if center else n_train)
    if n_components != "auto":
        return [min(int(n_components), kept)], int(n_components) >= kept
    top = min(kept, _defaults.MAX_COMPONENTS_SEARCHED)
    ladder = []
    count = float(_defaults.COUNT_LADDER_START)
    while count < top:
        ladder.append(int(math.ceil(count)))
        count *= _defaults.COUNT_LADDER_STEP
    ladder.append(top)
    return sorted(set(ladder)), top == kept


def fold_indices(folds: Sequence[int], n_folds: int) -> list[tuple[NDArray[np.intp], NDArray[np.intp]]]:
    """(training rows, test rows) of each fold label."""
    labels = np.asarray(folds)
    return [(np.flatnonzero(labels != f), np.flatnonzero(labels == f)) for f in range(n_folds)]


def lasso_top(state: _engine.FitState, y: NDArray[np.float64]) -> float:
    """The smallest LASSO penalty whose closed-form fit on the state's rows
    is zero: max_j |s_j u_j' y| / n, y centred when the state centres."""
    yc = y - y.mean() if state.center else y
    return float(np.max(np.abs(state.scale * (state.components.T @ yc)), initial=0.0)) / len(y)


def closed_form_cv(rows: NDArray[np.float64], y: NDArray[np.float64],
                   splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                   structure: Structure, *, n_components: int | str, center: bool, l1: bool,
                   lambdas: list[float] | None, n_lambdas: int,
                   lambda_ratio: float) -> ClosedFormCV:
    """Cross-validate the closed-form fits of one structure on per-fold
    components: every count of the ladder and every penalty (given, or a
    grid from the largest useful penalty of any fold down `lambda_ratio`)."""
    X = rows[:, list(structure.support)]
    n_train = min(len(train) for train, _ in splits)
    counts, all_components = count_ladder(n_components, n_train, center)
    fold_parts = []
    for train, test in splits:
        state = _engine.fasthal_state(X[train], structure.degree, counts[-1], center, False)
        scores = _engine.new_row_components(state, X[test])
        fold_parts.append((state, train, test, scores))
    # Every fold keeps at least the counts it can; a fold of rank below the
    # ladder's top caps it.
    kept = min(state.n_components for state, *_ in fold_parts)
    counts = [c for c in counts if c < kept] + [kept]
    all_components = all_components and kept == counts[-1]
    if lambdas is None:
        if l1:
            top = max(lasso_top(state, y[train]) for state, train, _, _ in fold_parts)
        else:
            top = max(float(np.max(state.eigenvalues, initial=0.0)) / len(train)
                      for state, train, _, _ in fold_parts)
        if not math.isfinite(top) or top <= 0.0:
            top = 1.0  # no signal in any component: every penalty fits the same
        lambdas = [float(v) for v in top * np.geomspace(1.0, lambda_ratio, n_lambdas)]
    fold_errors = np.stack([
        np.asarray(_engine.closed_form_heldout_errors(state, y[train], scores, y[test], lambdas,
                                                      counts, l1)).T
        for state, train, test, scores in fold_parts])
    n_folds = fold_errors.shape[0]
    errors = np.asarray(_engine.nan_mean_columns(fold_errors.reshape(n_folds, -1)))
    return ClosedFormCV(structure, counts, list(lambdas), errors.reshape(len(counts), -1),
                        fold_errors, all_components)


@dataclass
class ClosedFormFit:
    """A closed-form fit on all rows of one structure."""

    structure: Structure
    state: _engine.FitState
    coef: NDArray[np.float64]
    mean: float


def closed_form_fit(rows: NDArray[np.float64], y: NDArray[np.float64], cv: ClosedFormCV, *,
                    center: bool, l1: bool) -> ClosedFormFit:
    """The fit on all rows at the structure, count and penalty `cv` chose."""
    X = rows[:, list(cv.structure.support)]
    k = cv.components_for(X.shape[0], center)
    state = _engine.fasthal_state(X, cv.structure.degree, k, center, False)
    coef, mean = _engine.fasthal_full_fit(state, y, cv.best_lambda, l1)
    return ClosedFormFit(cv.structure, state, np.asarray(coef), float(mean))


def covariate_importances(fit: ClosedFormFit, rows: NDArray[np.float64],
                          seed: int) -> NDArray[np.float64]:
    """How much the fitted function moves on the training rows when one
    covariate of its support is shuffled: the mean squared change of the
    fitted values, one entry per covariate of the support."""
    X = rows[:, list(fit.structure.support)]
    fitted = _engine.new_row_scores(fit.state, fit.coef, X)
    rng = np.random.default_rng(seed)
    moved = []
    for j in range(X.shape[1]):
        shuffled = X.copy()
        shuffled[:, j] = rng.permutation(shuffled[:, j])
        moved.append(float(np.mean((_engine.new_row_scores(fit.state, fit.coef, shuffled)
                                    - fitted) ** 2)))
    return np.asarray(moved)


@dataclass
class SearchResult:
    """The structure search's outcome: the winning cross-validation and
    every candidate tried, in order, with its cross-validated error."""

    best: ClosedFormCV
    tried: list[tuple[Structure, float]]


def search_structure(rows: NDArray[np.float64], y: NDArray[np.float64],
                     splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], *,
                     degrees: Sequence[int], select_covariates: bool, center: bool, l1: bool,
                     **cv_options: object) -> SearchResult:
    """The structure of least cross-validated error: the degree among
    `degrees` on every covariate, then (when `select_covariates`) backward
    elimination at that degree, the covariate that moves the fit least
    first, while the error does not rise by more than SELECTION_TOLERANCE,
    and the degrees again on the covariates kept."""
    tried: list[tuple[Structure, float]] = []

    def run(structure: Structure) -> ClosedFormCV:
        result = closed_form_cv(rows, y, splits, structure, center=center, l1=l1,
                                **cv_options)  # type: ignore[arg-type]
        tried.append((structure, result.best_error))
        return result

    def best_degree(support: tuple[int, ...], known: ClosedFormCV | None) -> ClosedFormCV:
        best = known
        for degree in degrees:
            if known is not None and degree == known.structure.degree:
                continue
            result = run(Structure(support, degree))
            if best is None or result.best_error < best.best_error:
                best = result
        assert best is not None
        return best

    p = rows.shape[1]
    best = best_degree(tuple(range(p)), None)
    if not select_covariates or p < 2:
        return SearchResult(best, tried)
    current = best
    while len(current.structure.support) > 1:
        fit = closed_form_fit(rows, y, current, center=center, l1=l1)
        weakest = int(np.argmin(covariate_importances(fit, rows, seed=len(tried))))
        support = tuple(j for i, j in enumerate(current.structure.support) if i != weakest)
        trial = run(Structure(support, current.structure.degree))
        if not trial.best_error <= current.best_error * (1.0 + _defaults.SELECTION_TOLERANCE):
            break
        current = trial
    if current.structure.support != best.structure.support and len(degrees) > 1:
        current = best_degree(current.structure.support, current)
    return SearchResult(current, tried)
