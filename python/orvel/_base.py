"""What the three estimators share: their parameter constraints, the
cross-validated fit itself (one skeleton with small per-estimator steps), the
folds and the data-driven penalty grid. The rules inside them (the grid's
top, the fold averages, the choice of the penalty) are the engine's, shared
with the drivers."""

from __future__ import annotations

import copy
import dataclasses
import functools
import math
import sys
import time
import warnings
import weakref
from collections.abc import Callable, Iterable
from numbers import Integral, Real
from typing import Any

import numpy as np
import scipy.sparse as sp
from numpy.typing import ArrayLike, NDArray
from sklearn.base import is_classifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import KFold, StratifiedKFold, check_cv
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from . import _defaults, _engine
from ._errors import check_finite_fit, engine_errors
from ._parallel import (SearchDisplay, Step, blas_threads, cancel_flag, cancellable,
                        fit_progress, fold_fit_tasks, run_tasks)
from ._search import (EVERY_DEGREE_ORDERS, PREVIEW, Bar, ClosedFormCV, ClosedFormFit, Evaluate,
                      FitAll, FoldSolver, FoldState, FoldTooSmall, KnotScores, RowViews, ScoreRows,
                      SearchResult, SolveTask, Structure, averaged_structures,
                      clearly_below, closed_form_cv,
                      closed_form_fit, count_ladder, degree_label, eigen_method_for,
                      extended_grid, first_near_minimum, fit_on_state, fold_indices, fold_labels,
                      leading,
                      fold_targets, knot_cv, knot_fit, knot_sample, knot_scores, linear_part,
                      log_penalties, score_block, score_blocks, search_sample,
                      search_structure, side_weights, solve_fold, structure_rows)
from ._scaling import OutcomeScaling, scale_outcome
from ._terms import averaged_attributes

#: Largest value of an integer parameter: the engine takes them as 32-bit
#: integers, so a larger one is refused here rather than by the binding.
INT_MAX = 2**31 - 1

#: Constraints of the parameters every estimator has. Checks that need the
#: data (a fold count up to the number of rows, the splits a splitter makes,
#: the size "auto" stands for, the values inside ``lambdas``) are made in
#: ``fit``. ``cv`` is what scikit-learn's ``check_cv`` takes: None, a fold
#: count of at least 2, a splitter or an iterable of (train, test) pairs.
CV_PARAMETERS: dict[str, list[Any]] = {
    "max_degree": [Interval(Integral, 1, INT_MAX, closed="both"), StrOptions({"auto"})],
    "n_components": [Interval(Integral, 1, INT_MAX, closed="both"), StrOptions({"auto"})],
    "lambdas": ["array-like", None],
    "n_lambdas": [Interval(Integral, 1, INT_MAX, closed="both")],
    "lambda_ratio": [Interval(Real, 0, 1, closed="right")],
    "cv": ["cv_object"],
    "random_state": ["random_state", np.random.Generator],
    "center": ["boolean"],
    "match_driver": ["boolean"],
    "smoothness_order": [Interval(Integral, 0, 2, closed="both"), StrOptions({"auto"})],
    "select_covariates": ["boolean"],
    "search": ["boolean"],
}

#: Constraints of the parameters of the two estimators that run the PC-GHAL
#: optimizer in parallel fold fits (n_jobs 0 has no meaning in joblib).
OPTIMIZER_PARAMETERS: dict[str, list[Any]] = {
    "stopping": [StrOptions({"auto", "gradient", "risk", "relative"})],
    "max_iter": [Interval(Integral, 0, INT_MAX, closed="both")],
    "tol": [Interval(Real, 0, None, closed="left")],
    "step_factor": [Interval(Real, 0, 1, closed="neither")],
    "n_jobs": [Interval(Integral, None, -1, closed="right"),
               Interval(Integral, 1, None, closed="left"), None],
    "verbose": ["verbose"],
}


#: A fold's solve as the fit runner calls it (the fit's cancel flag stops
#: its eigen stage).
SCORED_STATE = Step(solve_fold)
#: A block of rows scored on a knot sample's components.
SCORE_BLOCK = Step(score_block, cancellable=False)


def solve_cost(n_rows: int, n_components: int) -> float:
    """A fold solve's estimated cost in processor seconds (see
    SOLVE_SECONDS): what the search's time left is planned from."""
    k = max(int(n_components), 1)
    return (_defaults.SOLVE_SECONDS * (n_rows / 1000.0) ** _defaults.SOLVE_ROWS_POWER
            * (k / 100.0) * (1.0 + k / _defaults.SOLVE_COUNT_BEND))


def knot_cost(n_knots: int, n_rows: int, n_components: int) -> float:
    """The estimated cost of a structure's components from `n_knots` knot
    rows and the scores of `n_rows` rows on them (see SCORE_SECONDS)."""
    return (solve_cost(n_knots, n_components)
            + _defaults.SCORE_SECONDS * (n_rows / 1000.0) * (max(n_components, 1) / 100.0))


#: The engine's stopping rules by their parameter names ("relative" is the
#: estimators' own; the drivers know the other two).
STOPPING_RULES = {"gradient": _engine.Stopping.gradient, "risk": _engine.Stopping.risk,
                  "relative": _engine.Stopping.relative}


def auto_components(n_samples: int, per_root_n: float | None = None,
                    cap: int | None = None) -> int:
    """Components of ``n_components="auto"`` for `n_samples` training rows:
    ceil(per_root_n * sqrt(n)) (default COMPONENTS_PER_ROOT_N), at most
    `cap` (the fit keeps at most n - 1)."""
    per = _defaults.COMPONENTS_PER_ROOT_N if per_root_n is None else per_root_n
    count = max(1, math.ceil(per * math.sqrt(n_samples)))
    return count if cap is None else min(count, cap)


def components_for(n_components: int | str, n_samples: int, per_root_n: float | None = None,
                   cap: int | None = None) -> int:
    """Components to request for `n_samples` rows (the rule for "auto")."""
    if n_components != "auto":
        return int(n_components)
    return auto_components(n_samples, per_root_n, cap)


def degree_for(max_degree: int | str) -> int:
    """The degree of a fit whose structure is not searched ("auto": the
    fixed default)."""
    return _defaults.MAX_DEGREE if max_degree == "auto" else int(max_degree)


def degree_candidates(max_degree: int | str) -> tuple[int, ...]:
    """The degrees the structure search tries (none besides the every-degree
    kernel for "all")."""
    if max_degree == "all":
        return ()
    return _defaults.DEGREE_CANDIDATES if max_degree == "auto" else (int(max_degree),)


def order_for(smoothness_order: int | str) -> int:
    """The smoothness order of a fit whose structure is not searched ("auto":
    the order of the compiled drivers)."""
    return _defaults.SMOOTHNESS_ORDER_FIXED if smoothness_order == "auto" \
        else int(smoothness_order)


def order_candidates(smoothness_order: int | str,
                     max_degree: int | str = "auto") -> tuple[int, ...]:
    """The smoothness orders the structure search tries (for the
    every-degree kernel, max_degree "all", those of ORDER_CANDIDATES it has)."""
    orders = _defaults.ORDER_CANDIDATES if smoothness_order == "auto" \
        else (int(smoothness_order),)
    if max_degree == "all":
        return tuple(o for o in orders if o in EVERY_DEGREE_ORDERS)
    return orders


def row_views(rows: NDArray[np.float64], orders: tuple[int, ...]) -> RowViews:
    """The training rows as each order's basis takes them."""
    return {order: mapped_rows(rows, *covariate_map(rows, order), order) for order in orders}


def structure_attributes(search: SearchResult, n_features: int, scaling: OutcomeScaling,
                         chosen: Structure | None = None) -> dict[str, Any]:
    """The chosen structure (or another the search judged, `chosen`) as
    fitted attributes: the degree, order and covariates, and every
    candidate tried with its cross-validated error."""
    best = search.best.structure if chosen is None else chosen
    support = np.zeros(n_features, dtype=bool)
    support[list(best.support)] = True
    return {"max_degree_": fitted_degree(best.degree, best.set_weight),
            "smoothness_order_": best.order, "support_": support,
            "cv_structures_": [(s.support, degree_label(s), s.order,
                                float(scaling.errors(np.asarray(e)))) for s, e in search.tried]}


def linear_attributes(rows: NDArray[np.float64], linear: tuple[NDArray[np.float64], float],
                      intercept: float, scaling: OutcomeScaling) -> dict[str, Any]:
    """The fitted attributes of a linear part (slopes and intercept of the
    scaled outcome on `rows`, the support's training rows as the basis took
    them) beside a basis fit of intercept `intercept` (the user's units):
    the slopes, the intercept with the linear part's value at the rows'
    mean added, and the rows' span and mean."""
    slopes, b0 = linear
    mean = rows.mean(axis=0)
    return {"linear_coef_": scaling.coefficients(slopes),
            "intercept_": intercept + scaling.scale * (b0 + float(mean @ slopes)),
            "_linear_rows": (rows.min(axis=0), rows.max(axis=0), mean)}


def closed_form_attributes(search: SearchResult, best: ClosedFormCV, fit: ClosedFormFit,
                           views: RowViews, scaling: OutcomeScaling,
                           intercept: float) -> dict[str, Any]:
    """The fitted attributes of a searched fit on the closed form's choice
    `best` (the user's units): its state, penalties, errors at the chosen
    count, penalty and count, the structure's, and a linear part's beside
    the basis fit's `intercept` (which it moves; the coefficient
    attributes are the estimator's own)."""
    row = best.best[0]
    lambdas_user = scaling.user_penalties(best.lambdas, lasso=best.l1)
    fitted: dict[str, Any] = {
        "_state": fit.state, "lambdas_": np.asarray(lambdas_user),
        "cv_errors_": scaling.errors(best.errors[row]),
        "cv_fold_errors_": scaling.errors(best.fold_errors[:, row, :]),
        "best_lambda_": lambdas_user[best.best[1]], "n_components_": fit.state.n_components,
        **structure_attributes(search, views[best.structure.order].shape[1], scaling,
                               best.structure),
    }
    if fit.linear is not None:
        fitted.update(linear_attributes(structure_rows(views, best.structure), fit.linear,
                                        intercept, scaling))
    return fitted


def fitted_degree(degree: int, set_weight: float) -> int | str:
    """``max_degree_``: the degree, or "all" for the every-degree kernel."""
    return "all" if set_weight else degree


def check_fold_count(n_folds: int, n_samples: int) -> int:
    """A fold count, which cannot exceed the rows; else ValueError."""
    if n_folds > n_samples:
        raise ValueError(f"cv={n_folds} needs at least {n_folds} rows (one per fold), but the "
                         f"data have {n_samples}; pass cv between 2 and {n_samples}")
    return int(n_folds)


def shuffling_seed(random_state: Any) -> Any:
    """`random_state` as scikit-learn's splitters take it (a Generator gives
    a seed drawn from it, as a RandomState instance would)."""
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(np.iinfo(np.int32).max))
    return random_state


def folds_from_splits(splits: Iterable[tuple[ArrayLike, ArrayLike]],
                      n_samples: int) -> tuple[list[int], int]:
    """The fold label of every row, and the number of folds, from (train,
    test) splits: each row must be in exactly one test set, and each split
    must train on all the other rows, as the fold fits do; else ValueError.
    """
    message = ("cv must split the rows into folds: every row in exactly one test set, and "
               "each split training on all the rows outside its test set (as KFold, "
               "StratifiedKFold, GroupKFold or LeaveOneGroupOut do); splitters whose test "
               "sets overlap or leave rows out, such as ShuffleSplit or TimeSeriesSplit, "
               "are not supported")
    labels = np.full(n_samples, -1, dtype=np.intp)
    n_folds = 0
    for train, test in splits:
        train_rows = _split_rows(train, n_samples)
        test_rows = _split_rows(test, n_samples)
        side = np.zeros(n_samples, dtype=np.intp)
        np.add.at(side, train_rows, 1)
        np.add.at(side, test_rows, 1)
        if np.any(labels[test_rows] != -1) or np.any(side != 1):
            raise ValueError(message)
        labels[test_rows] = n_folds
        n_folds += 1
    if np.any(labels == -1):
        raise ValueError(message)
    if n_folds < 2:
        raise ValueError(f"cv must make at least 2 splits, got {n_folds}")
    return labels.tolist(), n_folds


def _split_rows(rows: ArrayLike, n_samples: int) -> NDArray[np.intp]:
    """Row indices of one side of a split (indices or a boolean mask)."""
    values = np.asarray(rows)
    if values.dtype == bool:
        if values.shape != (n_samples,):
            raise ValueError("a boolean mask in cv needs one entry per row")
        return np.flatnonzero(values)
    if values.size and (values.dtype.kind not in "iu" or values.min() < 0
                        or values.max() >= n_samples):
        raise ValueError(f"cv gave row indices outside 0 to {n_samples - 1}")
    return values.astype(np.intp).ravel()


#: A sparse matrix is densified when the dense copy takes at most this share
#: of the memory the process can have (the engine's budget: physical memory
#: lowered to the control group's and the resource limits); the fit needs
#: the rest for its kernels and components.
DENSE_SHARE = 0.25


def dense_rows(estimator: Any, rows: Any) -> NDArray[np.float64]:
    """Rows as a dense array: a scipy.sparse matrix (one-hot columns, say)
    densified when the copy fits DENSE_SHARE of the memory budget, else
    ValueError naming its size; dense rows as they are."""
    if not sp.issparse(rows):
        return rows
    n, p = rows.shape
    need = n * p * np.dtype(np.float64).itemsize
    budget = _engine.memory_budget()
    if need > DENSE_SHARE * budget:
        raise ValueError(
            f"{type(estimator).__name__} fits dense rows: the sparse input of {n} x {p} would "
            f"take {need / 1e9:.3g} GB as a dense array, more than {DENSE_SHARE:.0%} of the "
            f"{budget / 1e9:.3g} GB this process can have; pass fewer columns (for a one-hot "
            "encoder, max_categories or min_frequency) or fewer rows")
    return np.ascontiguousarray(rows.toarray(), dtype=np.float64)


def check_lambdas(lambdas: ArrayLike | None) -> list[float] | None:
    """A caller's penalty list (kept in its order) or None, else ValueError."""
    if lambdas is None:
        return None
    values = np.asarray(lambdas, dtype=np.float64)
    if values.ndim != 1 or values.size == 0:
        raise ValueError("lambdas must be a non-empty one-dimensional list of penalties")
    if not np.all(np.isfinite(values)) or np.any(values < 0):
        raise ValueError("lambdas must be finite and non-negative")
    return [float(v) for v in values]


def case_weights(sample_weight: ArrayLike | None,
                 rows: NDArray[np.float64]) -> NDArray[np.float64] | None:
    """The case weights a fit passes to the engine, or None for the
    unweighted fit: for no weights, and for constant weights, which the
    engine's scaling to a sum of n would make all 1 (so they take the
    unweighted code path and give its numbers to the bit). Weights must be
    one per row, finite, non-negative and not all zero, else ValueError."""
    if sample_weight is None:
        return None
    weights = _check_sample_weight(sample_weight, rows, dtype=np.float64,
                                   ensure_non_negative=True)
    if not np.all(np.isfinite(weights)):
        raise ValueError("sample_weight must be finite")
    if not np.any(weights > 0):
        raise ValueError("sample_weight must not be all zero")
    if np.all(weights == weights[0]):
        return None
    return np.ascontiguousarray(weights)


def penalty_grid(state: _engine.FitState, y: NDArray[np.float64], *, kind: str,
                 n_lambdas: int, lambda_ratio: float,
                 weights: NDArray[np.float64] | None = None,
                 loss: str = "squared_error") -> list[float]:
    """`n_lambdas` penalties from the largest useful one down to `lambda_ratio`
    times it, evenly spaced on a log scale, largest first.

    The largest useful penalty is, for the LASSO (`kind` "lasso"), the
    smallest one whose closed-form fit on all rows is zero:
    max_j |Xtilde_j' y| / n with Xtilde = U diag(scale) and y centred when the
    fit centres (as for scikit-learn's LassoCV); with case weights w scaled to
    sum n, max_j |Xtilde_j' W y| / n with y centred at its weighted mean, the
    weighted fit's threshold. For ridge penalties (`kind`
    "ridge": the ridge start, and the logistic ridge start of the
    classifier) it is the leading eigenvalue over n, where the ridge fit
    halves the leading component's least-squares coefficient (and shrinks
    the others more); for the Poisson loss times the outcome's (weighted)
    mean, its curvature at the intercept alone. The Poisson LASSO's
    threshold is the squared error's (the gradient at the intercept alone).
    """
    if kind == "lasso":
        top = _engine.lasso_top_penalty(state, y, weights=weights)
    else:
        top = _engine.ridge_top_penalty(state)
        if loss == "poisson":
            top *= float(np.average(y, weights=weights))
    return log_penalties(top, float(lambda_ratio), n_lambdas)


def covariate_map(rows: NDArray[np.float64], order: int
                  ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Offset and scale that map each covariate of the training `rows` to
    [0, 1] for a basis of smoothness `order` >= 1: the minimum and the range
    (1 for a constant covariate), so that the hinges (x_j - X_rj)_+^k do not
    depend on the covariates' units. Order 0 depends only on the ranks of
    the values and is left as given (offset 0, scale 1)."""
    p = rows.shape[1]
    if order == 0:
        return np.zeros(p), np.ones(p)
    low = rows.min(axis=0)
    span = rows.max(axis=0) - low
    return low, np.where(span > 0, span, 1.0)


#: New rows of a smooth basis are held within this many training ranges of
#: the training rows: the hinges extrapolate as powers, and beyond this their
#: products could overflow to inf (and 0 * inf to NaN) at any degree a basis
#: of the searched sizes has.
EXTRAPOLATION_RANGES = 1e6


def mapped_rows(rows: NDArray[np.float64], offset: NDArray[np.float64],
                scale: NDArray[np.float64], order: int) -> NDArray[np.float64]:
    """`rows` through the map of :func:`covariate_map`, new rows held to the
    training range [0, 1] (HOLD_NEW_ROWS_TO_RANGE; else up to
    EXTRAPOLATION_RANGES ranges outside it); order 0's rows are passed on
    untouched (its indicators are flat beyond the last knot already)."""
    if order == 0:
        return rows
    reach = 0.0 if _defaults.HOLD_NEW_ROWS_TO_RANGE else EXTRAPOLATION_RANGES
    return np.clip((rows - offset) / scale, -reach, 1.0 + reach)


def fold_mean_errors(fold_errors: NDArray[np.float64]) -> list[float]:
    """Per penalty, the sum of the fold errors in fold order over the fold
    count: the regression driver's average (NaN propagates), to the bit."""
    return list(_engine.fold_mean_errors(fold_errors))


# Prediction plans of fitted states, made on a state's first prediction and
# dropped with it: not in the estimators' attributes, so predicting leaves an
# estimator (and its pickles) unchanged.
_plans: weakref.WeakKeyDictionary[_engine.FitState, tuple[NDArray[np.float64], Any]] = (
    weakref.WeakKeyDictionary())
_class_plans: weakref.WeakKeyDictionary[_engine.FitState, tuple[NDArray[np.float64], Any]] = (
    weakref.WeakKeyDictionary())


def _cached_plan(cache: weakref.WeakKeyDictionary[_engine.FitState,
                                                  tuple[NDArray[np.float64], Any]],
                 state: _engine.FitState, coef: NDArray[np.float64],
                 make: Callable[[], Any]) -> Any:
    """The cached plan of (state, coef), made by `make` on a first call or
    for other coefficients."""
    cached = cache.get(state)
    if cached is None or cached[0] is not coef:
        cached = (coef, make())
        cache[state] = cached
    return cached[1]


def prediction_plan(state: _engine.FitState,
                    coef: NDArray[np.float64]) -> _engine.PredictionPlan:
    """What scoring new rows for these coefficients needs from the state (the
    basis coefficients and the centring term), computed once per state and
    coefficient array."""
    plan: _engine.PredictionPlan = _cached_plan(
        _plans, state, coef, lambda: _engine.prediction_plan(state, coef))
    return plan


def prediction_plans(state: _engine.FitState,
                     coef: NDArray[np.float64]) -> list[_engine.PredictionPlan]:
    """One prediction plan per row of `coef` (a fit of one row per class),
    computed once per state and coefficient array."""
    plans: list[_engine.PredictionPlan] = _cached_plan(
        _class_plans, state, coef, lambda: [_engine.prediction_plan(state, row) for row in coef])
    return plans


def weightless_folds(folds: list[int], n_folds: int,
                     weights: NDArray[np.float64] | None) -> NDArray[np.bool_]:
    """Per fold label, whether the case weights leave its training or its
    test rows no weight (the engine's fits then give NaN errors: no fit, or
    nothing to test it on); none without weights."""
    if weights is None:
        return np.zeros(n_folds, dtype=bool)
    # Counts of weighted rows: exact, where sums of weights would round.
    weighted = np.bincount(np.asarray(folds), weights=(weights > 0).astype(np.float64),
                           minlength=n_folds)
    return (weighted == 0) | (weighted.sum() - weighted == 0)


def warn_weightless(estimator: Any, empty: NDArray[np.bool_]) -> None:
    """The warning for the folds `empty` marks (weightless_folds), which the
    cross-validated errors leave out; ValueError when every fold is."""
    if not empty.any():
        return
    name = type(estimator).__name__
    if empty.all():
        raise ValueError(f"{name} cannot cross-validate with these weights: every fold has "
                         "training or test rows of total weight zero")
    warnings.warn(f"{name}: folds {np.flatnonzero(empty).tolist()} (of {len(empty)}) have "
                  "training or test rows of total weight zero; they are left out of the "
                  "cross-validated errors (their cv_fold_errors_ rows are NaN)",
                  UserWarning, stacklevel=5)


def weightless_splits(splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                      weights: NDArray[np.float64] | None) -> NDArray[np.bool_] | None:
    """Per (train, test) split, whether the case weights leave either side
    no weight (weightless_folds for splits); None without weights."""
    if weights is None:
        return None
    return np.asarray([not (np.any(weights[train] > 0) and np.any(weights[test] > 0))
                       for train, test in splits])


def with_case_weights(function: Any, state: _engine.FitState, y_train: Any, scores: Any,
                      y_test: Any, lambdas: list[float], weights: dict[str, Any],
                      **options: Any) -> Any:
    """A held-out step called with one fold's own keyword arguments (its
    case weights, side_weights, and a linear part's columns)."""
    return function(state, y_train, scores, y_test, lambdas, **weights, **options)


def fold_keywords(*parts: list[dict[str, Any]] | None) -> list[dict[str, Any]] | None:
    """Each fold's keyword arguments of several kinds merged (None: none)."""
    given = [part for part in parts if part is not None]
    if not given:
        return None
    return [dict(kv for d in dicts for kv in d.items()) for dicts in zip(*given)]


def cv_mean_errors(estimator: Any, fold_errors: NDArray[np.float64], skip_nan: bool,
                   empty: NDArray[np.bool_] | None = None) -> list[float]:
    """Per penalty the mean of the fold errors: the engine's NaN-skipping
    mean, or the regression driver's (`skip_nan` False, NaN propagates). The
    folds `empty` marks (weightless_folds, warned of by warn_weightless) are
    left out of either."""
    if empty is not None and empty.any():
        fold_errors = fold_errors[~empty]
    return _engine.nan_mean_columns(fold_errors) if skip_nan else fold_mean_errors(fold_errors)


def checked_part(fitted: dict[str, Any], empty: NDArray[np.bool_]) -> dict[str, Any]:
    """The fitted attributes whose numbers must be finite: all of them but
    the NaN rows of ``cv_fold_errors_`` of the weightless folds `empty` and
    the infinite errors in ``cv_structures_`` of the candidates the search
    dropped after their first folds."""
    structures = fitted.get("cv_structures_")
    if structures is not None:
        fitted = dict(fitted, cv_structures_=[s for s in structures if s[-1] != math.inf])
    errors = fitted.get("cv_fold_errors_")
    if errors is None or not empty.any():
        return fitted
    return dict(fitted, cv_fold_errors_=np.asarray(errors)[~empty])


class CVEstimatorMixin:
    """The cross-validated fit of the three estimators and their prediction
    steps.

    ``_cv_fit`` is the algorithm; an estimator supplies the steps that differ:
    ``_training_data`` (rows and target), ``_fit_state`` (its components),
    ``_grid_kind`` (which largest penalty the grid starts from),
    ``_fold_errors`` (the fold x penalty errors) and ``_final_fit`` (the fit
    on all rows at the chosen penalty), and says with ``_skips_nan_errors``
    whether a fold whose error is NaN is left out of the mean and the choice
    (as its compiled driver does) or makes the penalty's mean NaN, and with
    ``_scales_outcome`` whether it fits a centred and scaled outcome (unless
    ``match_driver``; the steps work in the units of that outcome and their
    ``scaling`` maps results back), and with ``_stratified_default`` whether
    ``cv=None`` stratifies the folds by the target.

    A fit is whole or not at all: every fitted attribute, the width and
    names of the training rows included, is assigned together after every
    step has succeeded and every number is finite, so a fit that raises
    leaves the estimator as it was.
    """

    max_degree: int | str
    n_components: int | str
    cv: Any
    random_state: Any
    center: bool
    smoothness_order: int | str
    select_covariates: bool
    search: bool
    lambdas: ArrayLike | None
    n_lambdas: int
    lambda_ratio: float
    match_driver: bool

    # Fitted attributes every estimator has (set by ``_cv_fit``).
    lambdas_: NDArray[np.float64]
    cv_errors_: NDArray[np.float64]
    cv_fold_errors_: NDArray[np.float64]
    best_lambda_: float
    component_coef_: NDArray[np.float64]
    intercept_: float
    n_components_: int
    max_degree_: int | str
    smoothness_order_: int
    support_: NDArray[np.bool_]
    cv_structures_: list[tuple[tuple[int, ...], int | str, int, float]]
    covariate_offset_: NDArray[np.float64]
    covariate_scale_: NDArray[np.float64]
    n_features_in_: int
    feature_names_in_: NDArray[np.object_]
    _state: _engine.FitState

    _skips_nan_errors: bool = True
    _scales_outcome: bool = True
    _stratified_default: bool = False

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()  # type: ignore[misc]
        tags.input_tags.sparse = True  # densified within the memory budget (dense_rows)
        return tags

    def _validated(self, X: ArrayLike, y: ArrayLike, **checks: Any
                   ) -> tuple[NDArray[np.float64], Any, dict[str, Any]]:
        """The rows and target checked as scikit-learn's ``validate_data``
        checks them, and the width and column names it records, on a
        throw-away shallow copy of the estimator so that this one is not
        touched (a deep copy would fail on a generator of splits as cv)."""
        probe = copy.copy(self)
        rows, target = validate_data(probe, X, y, dtype=np.float64, ensure_min_samples=2,
                                     accept_sparse=True, **checks)
        rows = dense_rows(self, rows)
        seen = {"n_features_in_": probe.n_features_in_}
        if hasattr(probe, "feature_names_in_"):
            seen["feature_names_in_"] = probe.feature_names_in_
        return rows, target, seen

    def _training_data(self, X: ArrayLike, y: ArrayLike
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64], dict[str, Any]]:
        """Training rows, the target the engine fits and fitted attributes
        that come from the data alone: here a numeric outcome."""
        # NaN and infinite values are refused (the core would read a NaN
        # coordinate as "below every knot"); two rows are the least two
        # folds need.
        rows, outcome, seen = self._validated(X, y, y_numeric=True)
        return rows, np.asarray(outcome, dtype=np.float64), seen

    def _case_weights(self, sample_weight: ArrayLike | None, rows: NDArray[np.float64],
                      target: NDArray[np.float64],
                      fitted: dict[str, Any]) -> NDArray[np.float64] | None:
        """The case weights of the fit (see case_weights); `target` and the
        attributes `fitted` from the data let an estimator add its own."""
        return case_weights(sample_weight, rows)

    def _folds(self, rows: NDArray[np.float64], target: NDArray[np.float64],
               groups: ArrayLike | None) -> tuple[list[int], int]:
        """The fold label of every row and the number of folds.

        A fold count (``cv`` an integer, or None for the default count) gives
        the compiled core's seeded folds, those of the drivers, unless
        ``random_state`` asks for other shuffled folds or the estimator
        stratifies its default; a splitter or an iterable of splits gives its
        own folds.
        """
        n = rows.shape[0]
        cv = self.cv
        classifier = is_classifier(self)
        if cv is None or isinstance(cv, Integral):
            n_folds = check_fold_count(_defaults.CV if cv is None else int(cv), n)
            if self.random_state is not None:
                seed = shuffling_seed(self.random_state)
            elif cv is None and self._stratified_default:
                seed = _defaults.STRATIFIED_SEED
            else:
                return _engine.assign_folds(n, n_folds), n_folds
            splitter: Any = (StratifiedKFold if classifier else KFold)(
                n_folds, shuffle=True, random_state=seed)
        else:
            splitter = check_cv(cv, target, classifier=classifier)
        return folds_from_splits(splitter.split(rows, target, groups), n)

    def _fit_outcome(self, target: NDArray[np.float64]
                     ) -> tuple[NDArray[np.float64], OutcomeScaling]:
        """The outcome the engine fits and its scaling: centred and scaled,
        or as given (the identity) for the classifier's labels and under
        ``match_driver``. ValueError when the squared errors in the
        outcome's units overflow, which no fit can report."""
        if not self._scales_outcome:
            return target, OutcomeScaling()
        work, scaling = scale_outcome(target, center=bool(self.center))
        if not math.isfinite(scaling.spread * scaling.spread):
            raise ValueError(
                f"{type(self).__name__} cannot fit this outcome: its spread (root mean square "
                f"{scaling.spread:.3g} about {'its mean' if self.center else 'zero'}) squared "
                "overflows floating point, so no mean squared error could be reported; "
                "divide y by a constant (it must stay below about 1e154)")
        if self.match_driver:
            return target, OutcomeScaling()
        return work, scaling

    def _fit_state(self, rows: NDArray[np.float64], n_components: int,
                   cancel: _engine.CancelFlag | None = None) -> _engine.FitState:
        raise NotImplementedError

    def _relative_floor(self) -> float:
        """Components below this share of the largest scale are dropped: the
        package's floor, or none beyond the driver's under ``match_driver``."""
        return 0.0 if self.match_driver else _defaults.RELATIVE_SCALE_FLOOR

    def _grid_kind(self) -> str:
        raise NotImplementedError

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str, scaling: OutcomeScaling,
                     weights: NDArray[np.float64] | None) -> NDArray[np.float64]:
        """The test error of each fold (rows) and penalty (columns), weighted
        means over the test rows under case weights (None: unweighted)."""
        raise NotImplementedError

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, scaling: OutcomeScaling,
                   weights: NDArray[np.float64] | None, searched: bool = False
                   ) -> dict[str, Any]:
        """The fitted attributes of the fit on all rows at the penalty `lam`
        (under the case weights when given; with the settings of a searched
        fit when `searched`), in the user's units: at least
        ``component_coef_`` and ``intercept_``."""
        raise NotImplementedError

    def _verbosity(self) -> int:
        return int(getattr(self, "verbose", 0))

    def _jobs(self) -> int | None:
        """Workers of the fit's parallel tasks (joblib's n_jobs)."""
        return getattr(self, "n_jobs", None)

    def _components(self, rows: NDArray[np.float64], n_components: int,
                    cancel: _engine.CancelFlag | None = None) -> _engine.FitState:
        """The fit state, announced at verbose >= 1: the eigen stage cannot
        report progress while it runs, so a line says what it computes and
        another how long it took."""
        if self._verbosity() < 1:
            return self._fit_state(rows, n_components, cancel)
        name = type(self).__name__
        print(f"{name}: computing up to {n_components} components of {rows.shape[0]} rows",
              file=sys.stderr, flush=True)
        start = time.perf_counter()
        state = self._fit_state(rows, n_components, cancel)
        print(f"{name}: {state.n_components} components in "
              f"{time.perf_counter() - start:.1f} s", file=sys.stderr, flush=True)
        return state

    def _set_weight_candidates(self, n_features: int) -> tuple[float, ...]:
        """The set weights at which the search tries the every-degree kernel
        on rows of `n_features` covariates."""
        return ()

    def _every_degree_orders(self) -> tuple[int, ...]:
        """The orders at which the search tries the every-degree kernel (of
        those it searches)."""
        return EVERY_DEGREE_ORDERS

    def _searches_structure(self) -> bool:
        """Whether the fit cross-validates on per-fold components and searches
        its structure: when ``search`` asks for it, and not under
        ``match_driver`` (the compiled driver's cross-validation, on
        components shared by the folds). Case weights weight its per-fold
        steps as they do the shared fit's."""
        return bool(self.search) and not self.match_driver

    def _searched_fit(self, views: RowViews, work: NDArray[np.float64],
                      splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                      lambdas: list[float] | None, key: str, scaling: OutcomeScaling,
                      display: SearchDisplay,
                      weights: NDArray[np.float64] | None = None) -> dict[str, Any]:
        """The fitted attributes, in the user's units, of a fit whose
        structure (covariates, degree, order, component count) and penalty
        are chosen by cross-validation on per-fold components (weighted fits
        and errors under case `weights`)."""
        raise NotImplementedError

    def _linear_candidate(self) -> bool:
        """Whether the search also judges its best structure with an
        unpenalised linear part (an estimator that fits one says so)."""
        return False

    def _linear_margin(self) -> float:
        """The standard errors by which a linear part must beat the other
        structures to be kept (simplest_within_noise)."""
        return 0.0

    #: Whether the fits judged on a knot sample's scores take a linear part
    #: (else the search there does not try one).
    _knots_take_linear = True

    def _averages_fits(self) -> bool:
        """Whether a searched fit on few rows predicts the mean of the fits
        of the structures within noise of the least error (see
        averaged_structures; an estimator that does says so)."""
        return False

    def _loss(self) -> str:
        """The loss the structure search judges the closed-form fits by."""
        return "squared_error"

    def _search_penalties(self, lambdas: list[float] | None) -> tuple[bool, ...]:
        """The kinds of closed-form penalty the search judges each structure
        with (True: LASSO): the estimator's own."""
        return (self._grid_kind() == "lasso",)

    def _structure_penalties(self, lambdas: list[float] | None) -> tuple[bool, ...]:
        """The kinds of closed-form penalty that judge the structures on
        per-fold components: those of _search_penalties."""
        return self._search_penalties(lambdas)

    def _fold_solver(self, key: str, display: SearchDisplay,
                     kind: _engine.StateKind = _engine.StateKind.closed_form
                     ) -> FoldSolver:
        """The fit's fold solves: tasks of its runner (n_jobs threads), each
        counted on the display at its estimated cost."""
        def run(tasks: list[SolveTask], sizes: list[int]) -> list[FoldState]:
            costs = [solve_cost(n, task[4]) for task, n in zip(tasks, sizes)]
            shown = [0.0]

            def show(done: float) -> None:
                display.advance(done - shown[0])
                shown[0] = done

            found = run_tasks(SCORED_STATE, tasks, key=key, n_jobs=self._jobs(), units=costs,
                              show=show)
            return [(state, np.asarray(scores)) for state, scores in found]

        return FoldSolver(bool(self.center), self._relative_floor(), kind, run, memo={})

    def _judge(self, views: RowViews, work: NDArray[np.float64],
               splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
               lambdas: list[float] | None, n_lambdas: int, key: str,
               display: SearchDisplay, solve_from: int | None = None,
               weights: NDArray[np.float64] | None = None) -> tuple[Evaluate, FitAll]:
        """How the search judges a structure on these rows, and the fit on
        all of them that ranks the covariates: the closed form's per-fold
        cross-validation (`key` names the fit's cancellation flag; the
        folds are solved first at `solve_from` components, see
        closed_form_cv). Nothing is solved twice: a candidate previewed on
        its first folds resumes from them, a structure with a linear part
        starts from the fold states of its twin without one (the same
        basis), and a fit on all rows of a basis met again reuses its state.
        Weighted under case `weights`."""
        center, floor = bool(self.center), self._relative_floor()
        penalties = self._structure_penalties(lambdas)
        loss = self._loss()
        solver = self._fold_solver(key, display)
        states: dict[tuple[Structure, int], _engine.FitState] = {}
        # The latest judgement of each basis (a linear part changes the
        # outcome the basis fits, not the basis).
        latest: dict[Structure, ClosedFormCV] = {}

        def evaluate(structure: Structure, bar: Bar | None = None) -> ClosedFormCV:
            basis = dataclasses.replace(structure, linear=False)
            result = latest[basis] = closed_form_cv(
                views, work, splits, structure, n_components=self.n_components, center=center,
                penalties=penalties, lambdas=lambdas, n_lambdas=n_lambdas,
                lambda_ratio=float(self.lambda_ratio), floor=floor, loss=loss, solver=solver,
                solve_from=solve_from, weights=weights, bar=bar, resume=latest.get(basis))
            return result

        def fit_all(cv: ClosedFormCV) -> ClosedFormFit:
            k = cv.components_for(len(work), center)
            basis = dataclasses.replace(cv.structure, linear=False)
            state = states.get((basis, k))
            if state is None:
                fit = closed_form_fit(views, work, cv, center=center, floor=floor, loss=loss,
                                      weights=weights, cancel=cancel_flag(key))
                states[(basis, k)] = fit.state
                display.advance(solve_cost(len(work), k), solves=0)
                return fit
            return fit_on_state(state, work, cv, loss, weights)

        return evaluate, fit_all

    def _score_rows(self, key: str) -> ScoreRows:
        """How the knot path scores all rows: its blocks as tasks of the
        fit's runner (n_jobs threads; the compiled scoring releases the
        interpreter lock), each written into the scores as it comes."""
        def score(state: _engine.FitState, X: NDArray[np.float64],
                  out: NDArray[np.float64]) -> None:
            run_tasks(SCORE_BLOCK, score_blocks(len(X)), key=key, n_jobs=self._jobs(),
                      shared=(state, X, out))

        return score

    def _sample_ranking_fit(self, fit_all: FitAll, work: NDArray[np.float64],
                            splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                            weights: NDArray[np.float64] | None) -> FitAll:
        """The fit that ranks the covariates in a search on a sample: the
        estimator's fit (_ranking_fit_on) on the first fold's state, which
        the judgement solved at the chosen count already (the sample's own
        fit is used for nothing else, so it is not solved); `fit_all` where
        no fold state is kept."""
        train = splits[0][0]

        def rank(cv: ClosedFormCV) -> ClosedFormFit:
            if not cv.fold_states or cv.fold_states[0][0].n_components < cv.best_count:
                return fit_all(cv)
            state, _ = leading(cv.fold_states[0], cv.best_count)
            return self._ranking_fit_on(cv, state, work[train],
                                        None if weights is None else weights[train])

        return rank

    def _ranking_fit_on(self, cv: ClosedFormCV, state: _engine.FitState,
                        target: NDArray[np.float64],
                        weights: NDArray[np.float64] | None) -> ClosedFormFit:
        """The fit that ranks the covariates of `cv`'s structure, on a state
        of rows whose outcome is `target`: the closed form at its penalty."""
        return fit_on_state(state, target, cv, self._loss(), weights)

    def _solved_count(self, n_train: int) -> int:
        """The count the search solves folds of `n_train` rows at: the top
        of the closed form's ladder."""
        cap = (_defaults.MAX_COMPONENTS_SEARCHED_POISSON if self._loss() == "poisson"
               else _defaults.MAX_COMPONENTS_SEARCHED)
        return count_ladder(self.n_components, n_train, bool(self.center), cap)[0][-1]

    def _selects_covariates(self, n_rows: int, n_features: int) -> bool:
        """Whether the search eliminates covariates on `n_rows` training rows
        of `n_features` covariates."""
        return bool(self.select_covariates)

    def _structures_planned(self, p: int, n_orders: int, n_rows: int) -> int:
        """About how many structures the search judges: the first round
        (each order at its first degrees), the elimination's first step
        and the other degrees."""
        degrees = degree_candidates(self.max_degree)
        first = [d for d in degrees if d in _defaults.FIRST_DEGREES] or list(degrees[:1])
        weights = len(self._set_weight_candidates(p))
        eliminating = 2 if p > 1 and self._selects_covariates(n_rows, p) else 0
        return (n_orders * (len(first) + weights) + eliminating + len(degrees) - len(first)
                + weights)

    def _check_every_degree(self) -> None:
        """ValueError for the every-degree kernel where it does not apply:
        orders above 1, or the compiled driver's fit."""
        if getattr(self, "max_degree", None) == "all" and (
                self.smoothness_order not in (0, 1, "auto") or self.match_driver):
            raise ValueError("max_degree='all' (the every-degree kernel) is of order 0 or 1 "
                             "and has no compiled driver: pass smoothness_order=0, 1 or "
                             "'auto' and match_driver=False")

    def _judges_on_knots(self, target: NDArray[np.float64]) -> bool:
        """Whether the structure a sampled search chose is judged on all rows'
        scores on a knot sample's components (see KNOT_ROWS) rather than on
        per-fold components, for this outcome."""
        return False

    def _knot_cv(self, views: RowViews, work: NDArray[np.float64],
                 splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], scored: KnotScores,
                 structure: Structure, lambdas: list[float] | None, n_lambdas: int,
                 weights: NDArray[np.float64] | None) -> ClosedFormCV:
        """The cross-validation of the closed forms on the knot scores."""
        return knot_cv(views, work, splits, scored, structure, n_components=self.n_components,
                       center=bool(self.center), penalties=self._search_penalties(lambdas),
                       lambdas=lambdas, n_lambdas=n_lambdas,
                       lambda_ratio=float(self.lambda_ratio), weights=weights)

    def _knot_fit(self, views: RowViews, work: NDArray[np.float64], cv: ClosedFormCV,
                  scored: KnotScores, weights: NDArray[np.float64] | None) -> ClosedFormFit:
        """The closed form's fit on all rows' knot scores."""
        return knot_fit(views, work, cv, scored, weights)

    def _knot_judgement(self, views: RowViews, work: NDArray[np.float64],
                        splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                        lambdas: list[float] | None, n_lambdas: int, key: str,
                        display: SearchDisplay, found: SearchResult, knots: NDArray[np.intp],
                        weights: NDArray[np.float64] | None,
                        plan: Callable[..., None]) -> tuple[SearchResult, FitAll]:
        """The structure the sample chose, judged on all rows: the components
        of its basis with knots at the rows `knots`, all rows' scores on
        them, and the cross-validation on those scores (_knot_cv), which
        chooses the count and penalty; the fit on all rows on the same
        scores. A linear part does not change the components: the structure
        without it shares them."""
        n_all, n_folds = len(work), len(splits)
        structure = found.best.structure
        plan(f"{len(found.tried)} structures judged; the chosen one on all {n_all} rows "
             f"({n_folds} folds, components of {len(knots)} knot rows)")
        scored = knot_scores(views, dataclasses.replace(structure, linear=False), knots,
                             fold_labels(splits, n_all), n_folds,
                             count=self._solved_count(len(knots)), center=bool(self.center),
                             floor=self._relative_floor(), weights=weights,
                             cancel=cancel_flag(key), score_rows=self._score_rows(key))
        display.advance(knot_cost(len(knots), n_all, scored.state.n_components))
        best = self._knot_cv(views, work, splits, scored, structure, lambdas, n_lambdas, weights)
        plan(f"{len(found.tried)} structures judged; the fit on all {n_all} rows", 0.0)

        def fit_all(cv: ClosedFormCV) -> ClosedFormFit:
            return self._knot_fit(views, work, cv, scored, weights)

        return (SearchResult(best, found.tried + [(best.structure, best.best_error)],
                             on_knots=True), fit_all)

    def _search(self, views: RowViews, work: NDArray[np.float64],
                splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                lambdas: list[float] | None, n_lambdas: int, key: str,
                display: SearchDisplay,
                weights: NDArray[np.float64] | None = None) -> tuple[SearchResult, FitAll]:
        """The structure search: on all training rows, or with more than
        SEARCH_ROWS on a seeded sample of that many (each in its own fold),
        the structure it chooses then judged on all rows (which also
        chooses its component count and penalty there, its folds solved
        first one rung above the count the sample chose). Also the fit on
        all rows, which keeps the states it solved. The display follows it:
        structures judged of about how many, fold solves and time left.
        Weighted under case `weights`."""
        sample = search_sample(len(work), splits)
        search_weights = weights
        if sample is None:
            search_views, search_work, search_splits = views, work, splits
        else:
            rows, search_splits = sample
            search_views = {order: v[rows] for order, v in views.items()}
            search_work = work[rows]
            if weights is not None:
                search_weights = weights[rows] if np.any(weights[rows] > 0) else None
        p = views[next(iter(views))].shape[1]
        planned = self._structures_planned(p, len(views), len(work))
        n_folds = len(splits)
        center = bool(self.center)

        def stage_cost(splits_: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                       count: int | None = None) -> float:
            n_train = min(len(train) for train, _ in splits_)
            top = self._solved_count(n_train)
            return sum(solve_cost(len(train), top if count is None else count)
                       for train, _ in splits_)

        per_structure = stage_cost(search_splits)
        n_all = len(work)
        # A count asked for beyond the knot sample's rank takes more knots.
        n_knots = max(_defaults.KNOT_ROWS, (int(self.n_components) + 1
                                            if self.n_components != "auto" else 0))
        on_knots = (sample is not None and self._judges_on_knots(work) and n_all > n_knots)
        knots = knot_sample(n_all, n_knots, _defaults.SEARCH_SEED) if on_knots else None
        if knots is not None:
            all_rows, final = knot_cost(len(knots), n_all, self._solved_count(len(knots))), 0.0
        else:
            all_rows = 0.0 if sample is None else stage_cost(splits)
            final = solve_cost(n_all, self._solved_count(n_all))
        judged = [0]

        def plan(status: str, stage: float | None = None) -> None:
            nonlocal all_rows
            if stage is not None:
                all_rows = stage
            left = max(planned - judged[0], 1)
            display.plan(display.done + left * per_structure + all_rows + final, status)

        evaluate, fit_all = self._judge(search_views, search_work, search_splits, lambdas,
                                        n_lambdas, key, display, weights=search_weights)
        where = "" if sample is None else f" on a sample of {len(search_work)} of {n_all} rows"

        def evaluate_counted(structure: Structure, bar: Bar | None = None) -> ClosedFormCV:
            plan(f"structure {judged[0] + 1} of about {max(planned, judged[0] + 1)}{where}")
            result = evaluate(structure, bar)
            # A preview counts where it judged every fold (an estimator whose
            # judgements take no bar).
            if bar is not PREVIEW or not result.rejected:
                judged[0] += 1
            return result

        plan(f"structure 1 of about {planned}{where}")
        rank = (fit_all if sample is None
                else self._sample_ranking_fit(fit_all, search_work, search_splits, search_weights))
        found = search_structure(search_views, degrees=degree_candidates(self.max_degree),
                                 orders=tuple(views),
                                 select_covariates=self._selects_covariates(len(work), p),
                                 evaluate=evaluate_counted, fit_all=rank,
                                 set_weights=self._set_weight_candidates(p),
                                 every_degree_orders=self._every_degree_orders(),
                                 linear=self._linear_candidate() and (
                                     not on_knots or self._knots_take_linear),
                                 weights=search_weights,
                                 linear_margin=self._linear_margin())
        planned = judged[0]
        if sample is None:
            plan(f"{judged[0]} structures judged; the fit on all {n_all} rows")
            found.judge = evaluate
            return found, fit_all
        if on_knots:
            return self._knot_judgement(views, work, splits, lambdas, n_lambdas, key, display,
                                        found, knots, weights, plan)
        # The folds of all rows solved first at the count the sample chose,
        # grown as the package's rule grows counts (with the root of the
        # rows), on their ladder: closed_form_cv solves again at the top only
        # when the best count is the largest solved.
        n_train = min(len(t) for t, _ in splits)
        ladder = count_ladder(self.n_components, n_train, center)[0]
        hint = found.best.best_count * math.sqrt(
            n_train / min(len(t) for t, _ in search_splits))
        above = [c for c in ladder if c >= hint]
        solve_from = above[0] if len(above) > 1 else None
        all_rows = stage_cost(splits, solve_from)
        plan(f"{judged[0]} structures judged; the chosen one on all {n_all} rows "
             f"({n_folds} folds)")
        evaluate_all, fit_all_rows = self._judge(views, work, splits, lambdas, n_lambdas, key,
                                                 display, solve_from=solve_from,
                                                 weights=weights)
        best = evaluate_all(found.best.structure)
        all_rows = 0.0
        plan(f"{judged[0]} structures judged; the fit on all {n_all} rows")
        return (SearchResult(best, found.tried + [(best.structure, best.best_error)],
                             judge=evaluate_all), fit_all_rows)

    def _cv_fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
                groups: ArrayLike | None = None) -> Any:
        """Choose the penalty (and, unless ``match_driver``, the structure)
        by cross-validation, fit on all rows and store the
        result. Nothing is stored unless every step succeeds and every
        number is finite. Case weights weight the risk of every fit and the
        test errors; the components stay those of the unweighted rows."""
        rows, target, fitted = self._training_data(X, y)
        weights = self._case_weights(sample_weight, rows, target, fitted)
        folds, n_folds = self._folds(rows, target, groups)
        empty = weightless_folds(folds, n_folds, weights)
        warn_weightless(self, empty)
        given = check_lambdas(self.lambdas)
        work, scaling = self._fit_outcome(target)
        lasso = self._grid_kind() == "lasso"
        fit_given = None if given is None else scaling.fit_penalties(given, lasso=lasso)

        # One BLAS thread whatever n_jobs: the fit's workers are its
        # parallelism, and the LAPACK solves then give the same bits with
        # any number of them.
        with blas_threads(1):
            return self._fit_rows(rows, target, fitted, weights, folds, n_folds, empty, given,
                                  fit_given, work, scaling)

    def _fit_rows(self, rows: NDArray[np.float64], target: NDArray[np.float64],
                  fitted: dict[str, Any], weights: NDArray[np.float64] | None,
                  folds: list[int], n_folds: int, empty: NDArray[np.bool_] | None,
                  given: list[float] | None, fit_given: list[float] | None,
                  work: NDArray[np.float64], scaling: OutcomeScaling) -> Any:
        """The fit on checked data: searched, else on shared components
        (`empty` marks the folds of no weight)."""
        lasso = self._grid_kind() == "lasso"
        searched = None
        if self._searches_structure():
            views = row_views(rows, order_candidates(self.smoothness_order, self.max_degree))
            try:
                with engine_errors(self), cancellable() as key, \
                        SearchDisplay(type(self).__name__, self._verbosity() > 0) as display:
                    searched = self._searched_fit(views, work, fold_indices(folds, n_folds),
                                                  fit_given, key, scaling, display,
                                                  weights=weights)
            except FoldTooSmall:
                pass  # folds too small for their own components: the shared fit below
        if searched is not None:
            others = searched.pop("_averaged", [])
            data = dict(fitted)
            fitted.update(searched)
            order = int(fitted["smoothness_order_"])
            offset, scale = covariate_map(rows, order)
            fitted.update(covariate_offset_=offset, covariate_scale_=scale)
            check_finite_fit(self, checked_part(fitted, empty))
            # Averaged fits: the chosen structure's first, then the others'.
            members = [self._averaged_member(data, part, rows, empty)
                       for part in ([searched, *others] if others else [])]
            if not is_classifier(self):
                fitted["_averaged_fits"] = members
                fitted["averaged_structures_"] = [
                    (tuple(int(j) for j in np.flatnonzero(m.support_)), m.max_degree_,
                     m.smoothness_order_, m.linear_coef_ is not None) for m in members]
            if members:
                fitted.update(averaged_attributes(members, rows))
            self._store(fitted)
            self._warn_if_not_converged()
            return self

        order = order_for(self.smoothness_order)
        offset, scale = covariate_map(rows, order)
        rows = mapped_rows(rows, offset, scale, order)
        fitted.update(covariate_offset_=offset, covariate_scale_=scale)
        n_components = components_for(self.n_components, rows.shape[0])

        with engine_errors(self), cancellable() as key:
            state = self._components(rows, n_components, cancel_flag(key))
            if fit_given is None:
                fit_lambdas = penalty_grid(state, work, kind=self._grid_kind(),
                                           n_lambdas=self.n_lambdas,
                                           lambda_ratio=self.lambda_ratio, weights=weights,
                                           loss=self._loss())
                lambdas = scaling.user_penalties(fit_lambdas, lasso=lasso)
            else:
                lambdas, fit_lambdas = given, fit_given
            fold_errors = self._fold_errors(state, work, folds, n_folds, fit_lambdas, key,
                                            scaling, weights)
            skip_nan = self._skips_nan_errors
            cv_errors = cv_mean_errors(self, fold_errors, skip_nan, empty)
            best = _engine.pick_penalty(cv_errors, skip_nan=skip_nan)
            fitted.update(self._final_fit(state, work, fit_lambdas[best], key, scaling,
                                          weights))

        p = rows.shape[1]
        if not is_classifier(self):
            fitted.update(_averaged_fits=[], averaged_structures_=[])
        fitted.update(_state=state, lambdas_=np.asarray(lambdas),
                      cv_errors_=scaling.errors(cv_errors),
                      cv_fold_errors_=scaling.errors(fold_errors),
                      best_lambda_=lambdas[best], n_components_=state.n_components,
                      max_degree_=fitted_degree(state.max_degree, state.set_weight),
                      smoothness_order_=order, support_=np.ones(p, dtype=bool),
                      cv_structures_=[(tuple(range(p)),
                                       degree_label(Structure(tuple(range(p)), state.max_degree,
                                                              order, state.set_weight)),
                                       order, float(scaling.errors(np.asarray(cv_errors[best]))))])
        check_finite_fit(self, checked_part(fitted, empty))
        self._store(fitted)
        self._warn_if_not_converged()
        return self

    def _averaged_member(self, data: dict[str, Any], part: dict[str, Any],
                         rows: NDArray[np.float64], empty: NDArray[np.bool_] | None) -> Any:
        """An estimator of this one's parameters holding the fit `part` (the
        fitted attributes of one structure; `data` those of the training
        data) on the training `rows`, mapped as its order maps them."""
        fitted = {**data, **part}
        offset, scale = covariate_map(rows, int(fitted["smoothness_order_"]))
        fitted.update(covariate_offset_=offset, covariate_scale_=scale, _averaged_fits=[])
        check_finite_fit(self, checked_part(fitted, empty))
        # Its parameters, but for the splitter, which it never uses (and
        # which may be a generator this fit consumed).
        member = type(self)(**{**self.get_params(deep=False), "cv": None})
        member._store(fitted)
        return member

    def _store(self, fitted: dict[str, Any]) -> None:
        """Assign a fit's attributes; column names of an earlier fit on a
        data frame go when this one had none."""
        if "feature_names_in_" not in fitted and hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        for name, value in fitted.items():
            setattr(self, name, value)

    def _warn_if_not_converged(self) -> None:
        pass

    def _new_rows(self, X: ArrayLike) -> NDArray[np.float64]:
        """New rows, checked and mapped as the training rows were, on the
        covariates of the fit's support."""
        check_is_fitted(self, "component_coef_")
        rows = dense_rows(self, validate_data(self, X, reset=False, dtype=np.float64,
                                              accept_sparse=True))
        fitted: Any = self  # the fitted attributes are set by _cv_fit
        rows = mapped_rows(rows, fitted.covariate_offset_, fitted.covariate_scale_,
                           fitted._state.order)
        return rows if fitted.support_.all() else rows[:, fitted.support_]

    def _scores(self, X: ArrayLike) -> NDArray[np.float64]:
        """The linear predictor of new rows on the fitted components, without
        the intercept."""
        rows = self._new_rows(X)
        coef = self.component_coef_
        top = float(np.max(np.abs(coef), initial=0.0))
        if 0.0 < top < sys.float_info.min:
            # Denormal coefficients (a denormal outcome's) go through the
            # engine's sums at a power of two that makes them normal (exact),
            # or its intermediate products would round to a few bits.
            shift = -math.frexp(top)[1]
            return np.ldexp(_engine.new_row_scores(self._state, np.ldexp(coef, shift), rows),
                            -shift)
        # The driver's own arithmetic where its numbers are promised.
        plan = None if self.match_driver else prediction_plan(self._state, coef)
        return _engine.new_row_scores(self._state, coef, rows, plan=plan)

    def _linear_columns(self, X: ArrayLike) -> NDArray[np.float64] | None:
        """The fitted linear part at new rows, one column per covariate of
        the support (its slope times the covariate's distance from its
        training mean, which ``intercept_`` holds), or None without one. The
        covariates go through the training map and are not held to the
        training range (the linear part carries the trend beyond it), only
        within EXTRAPOLATION_RANGES of it."""
        coef = getattr(self, "linear_coef_", None)
        if coef is None:
            return None
        fitted: Any = self
        rows = validate_data(self, X, reset=False, dtype=np.float64)
        if fitted._state.order > 0:
            rows = (rows - fitted.covariate_offset_) / fitted.covariate_scale_
        low, high, mean = fitted._linear_rows
        reach = (EXTRAPOLATION_RANGES * np.where(high > low, high - low, 1.0)
                 if _defaults.LINEAR_PART_EXTRAPOLATES else 0.0)
        rows = np.clip(rows[:, fitted.support_], low - reach, high + reach)
        if np.ndim(coef) == 2:  # one fit per class: rows x classes x covariates
            return np.asarray((rows - mean)[:, None, :] * coef)
        return np.asarray((rows - mean) * coef)

    def _linear_scores(self, X: ArrayLike) -> NDArray[np.float64] | float:
        """The fitted linear part at new rows (0 without one; for one fit
        per class, rows x classes)."""
        columns = self._linear_columns(X)
        return 0.0 if columns is None else columns.sum(axis=-1)


class OptimizerCVMixin(CVEstimatorMixin):
    """Fold fits by the PC-GHAL optimizer, spread over joblib workers with a
    progress bar. An estimator names its engine step (``_fold_step``), the
    order of its runs (``_penalty_major``, as its driver orders them) and
    the settings its engine steps take (``_run_options``)."""

    max_iter: int
    tol: float
    step_factor: float
    stopping: str
    n_jobs: int | None
    verbose: int | bool

    n_iter_: int

    #: The estimator's engine steps: its fold x penalty fits on shared
    #: components, and its held-out fits of one fold's own state.
    _fold_step: Step
    _penalty_major: bool

    _heldout_step: Step

    #: The kind of state the estimator's engine steps take (scored_state).
    _state_kind: _engine.StateKind

    def _state_of(self, rows: NDArray[np.float64], degree: int, order: int,
                  n_components: int, **eigen: Any) -> _engine.FitState:
        """The estimator's state of `rows` at a degree, order and count
        (`eigen`: the state builders' ``cancel`` and ``eigen_method``)."""
        raise NotImplementedError

    def _structure_state(self, rows: NDArray[np.float64], structure: Structure,
                         n_components: int, **eigen: Any) -> _engine.FitState:
        """The estimator's state of a searched structure (`rows`: its
        covariates' columns)."""
        return self._state_of(rows, structure.degree, structure.order, n_components, **eigen)

    def _fit_state(self, rows: NDArray[np.float64], n_components: int,
                   cancel: _engine.CancelFlag | None = None) -> _engine.FitState:
        return self._state_of(rows, degree_for(self.max_degree),
                              order_for(self.smoothness_order), n_components, cancel=cancel)

    def _heldout_values(self, step: Step, folds: list[tuple[_engine.FitState, Any, Any, Any]],
                        lambdas: list[float], options: dict[str, Any], key: str, verbose: int,
                        desc: str | None = None,
                        weights: list[dict[str, NDArray[np.float64]]] | None = None,
                        linear: list[dict[str, NDArray[np.float64]]] | None = None
                        ) -> list[Any]:
        """Per fold (its own state, training outcome, held-out scores and
        outcome), one value per penalty from the engine step `step`: one
        task per fold, whose penalties the optimizer advances together;
        `weights` are each fold's case weights as the step takes them
        (side_weights), `linear` each fold's linear part's columns
        (linear_train, linear_test)."""
        tasks: list[tuple[Any, ...]] = [(state, y_train, scores, y_test, lambdas)
                                        for state, y_train, scores, y_test in folds]
        weights = fold_keywords(weights, linear)
        if weights is not None:
            step = dataclasses.replace(step, function=functools.partial(with_case_weights,
                                                                        step.function))
            tasks = [(*task, w) for task, w in zip(tasks, weights)]
        with fit_progress(key, len(folds) * len(lambdas), desc or type(self).__name__,
                          verbose > 0) as show:
            return run_tasks(step, tasks, key=key, n_jobs=self._jobs(), options=options,
                             units=[len(lambdas)] * len(tasks), show=show)

    def _fold_fit_values(self, step: Step, state: _engine.FitState, target: NDArray[np.float64],
                         folds: list[int], runs: list[tuple[int, float]],
                         options: dict[str, Any], key: str,
                         desc: str | None = None) -> list[Any]:
        """One value per (fold, penalty) run of the shared-state fits of
        `step`, in the order of `runs`, whatever the tasks and workers they
        were spread over (the state, outcome and folds shared by them)."""
        parts = fold_fit_tasks(len(runs), self._jobs())
        with fit_progress(key, len(runs), desc or type(self).__name__, self._verbosity() > 0,
                          max_iter=int(options["options"].max_iter)) as show:
            found = run_tasks(step, [(runs[part],) for part in parts], key=key,
                              n_jobs=self._jobs(), shared=(state, target, folds),
                              options=options, units=[len(runs[part]) for part in parts],
                              show=show)
        return [value for part in found for value in part]

    def _searched_fit(self, views: RowViews, work: NDArray[np.float64],
                      splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                      lambdas: list[float] | None, key: str, scaling: OutcomeScaling,
                      display: SearchDisplay,
                      weights: NDArray[np.float64] | None = None) -> dict[str, Any]:
        """The structure (covariates, degree, order, component count) chosen
        by the closed form's per-fold cross-validation; then the penalty of
        the optimizer's fits by cross-validation on the per-fold components
        that search solved (at its count), and the fit on all rows (every
        step weighted under case `weights`). The optimizer's ``tol`` is
        applied to the scaled outcome as it is: relative to the outcome's
        variance."""
        search, fit_all = self._search(views, work, splits, None,
                                       _defaults.N_LAMBDAS_CLOSED_FORM, key, display, weights)
        best = search.best
        if search.on_knots:
            display.finish()
            return self._knot_fitted(search, fit_all(best), views, scaling)
        structure = best.structure
        X = views[structure.order][:, list(structure.support)]
        k = best.components_for(X.shape[0], bool(self.center))
        state = self._structure_state(X, structure, k, cancel=cancel_flag(key),
                                      eigen_method=eigen_method_for(X.shape[0], structure.order))
        display.advance(solve_cost(X.shape[0], k), solves=0)
        display.finish()
        # With a linear part by least squares the optimizer fits its
        # residuals, in each fold those of the fold's own linear fit; a
        # linear part fitted with the components (the logit's) enters each
        # fit as its covariate columns.
        residual = structure.linear and self._linear_by_residuals
        joint = structure.linear and not residual
        linear = linear_part(X, work, weights) if residual else None
        target = work if linear is None else work - X @ linear[0] - linear[1]
        targets = fold_targets(X, work, splits, residual, weights)
        fold_linear, final_linear = (self._linear_folds(X, work, splits, weights) if joint
                                     else (None, {}))
        lasso = self._grid_kind() == "lasso"
        fit_lambdas = lambdas or penalty_grid(state, target, kind=self._grid_kind(),
                                              n_lambdas=self.n_lambdas,
                                              lambda_ratio=self.lambda_ratio, weights=weights,
                                              loss=self._loss())
        kept = best.states_at()
        if kept is None:
            solver = self._fold_solver(key, display, kind=self._state_kind)
            kept = solver(X, splits, structure, best.best_count)
        folds = [(fold_state, y_train, scores, y_test)
                 for (fold_state, scores), (y_train, y_test) in zip(kept, targets)]
        fold_weights = None if weights is None else [side_weights(weights, train, test)
                                                     for train, test in splits]
        grid = fit_lambdas
        found = None
        skipped = weightless_splits(splits, weights)

        def judged(grid_: list[float], options: dict[str, Any]) -> tuple[Any, Any, int]:
            fold_errors_ = self._heldout_errors(folds, grid_, options, key, int(self.verbose),
                                                fold_weights, fold_linear)
            cv_errors_ = cv_mean_errors(self, fold_errors_, self._skips_nan_errors, skipped)
            return fold_errors_, cv_errors_, first_near_minimum(np.asarray(cv_errors_))

        # Each kind of start the estimator offers is cross-validated on the
        # same folds; the least error wins (the first of equal ones).
        for start in self._heldout_variants(joint):
            options = {"options": start}
            fit_lambdas = grid
            fold_errors, cv_errors, chosen = judged(fit_lambdas, options)
            # A data-driven grid whose end wins is extended past it (where
            # the estimator asks for it) and cross-validated again.
            extensions = _defaults.MAX_EDGE_EXTENSIONS if (
                lambdas is None and self._extends_penalty_grid(state)) else 0
            for _ in range(extensions):
                wider = extended_grid(fit_lambdas, chosen, lasso)
                if wider is None:
                    break
                fit_lambdas = wider
                fold_errors, cv_errors, chosen = judged(fit_lambdas, options)
            if found is None or clearly_below(cv_errors[chosen], found[3][found[4]]):
                found = (start, fit_lambdas, fold_errors, cv_errors, chosen)
        assert found is not None
        start, fit_lambdas, fold_errors, cv_errors, chosen = found
        fitted = self._final_fit(state, target, fit_lambdas[chosen], key, scaling, weights,
                                 searched=True, options=start, **final_linear)
        if linear is not None:
            fitted.update(linear_attributes(X, linear, fitted["intercept_"], scaling))
        lambdas_user = scaling.user_penalties(fit_lambdas, lasso=lasso)
        fitted.update(structure_attributes(search, views[structure.order].shape[1], scaling))
        fitted.update(_state=state, lambdas_=np.asarray(lambdas_user),
                      cv_errors_=scaling.errors(cv_errors),
                      cv_fold_errors_=scaling.errors(fold_errors),
                      best_lambda_=lambdas_user[chosen], n_components_=state.n_components)
        # The structures averaged with the chosen one take their closed-form
        # fits (the refinement stays close to its start, see STOPPING).
        others = (averaged_structures(search.judged, best, len(work))
                  if self._averages_fits() else [])
        fitted["_averaged"] = [self._knot_fitted(search, fit_all(cv), views, scaling, cv)
                               for cv in others]
        return fitted

    def _knot_fitted(self, search: SearchResult, fit: ClosedFormFit, views: RowViews,
                     scaling: OutcomeScaling, best: ClosedFormCV | None = None
                     ) -> dict[str, Any]:
        """The fitted attributes of a search judged on a knot sample's
        components: its closed-form fit on all rows is the fit (the
        optimizer's refinement, whose relative rule stays within 0.1% of its
        start on the benchmark's tasks, would need the components of all
        rows; ``n_iter_`` is 0). Also those of the closed-form fit of
        another structure the search judged (`best`, of `fit`)."""
        coefficients = self._knot_coefficients(fit, scaling)
        return {**coefficients, "n_iter_": 0,
                **closed_form_attributes(search, search.best if best is None else best, fit,
                                         views, scaling, coefficients["intercept_"])}

    def _knot_coefficients(self, fit: ClosedFormFit, scaling: OutcomeScaling) -> dict[str, Any]:
        """The coefficient attributes of a fit on knot scores (a regressor's)."""
        coef = scaling.coefficients(fit.coef)
        return {"component_coef_": coef, "initial_coef_": coef.copy(),
                "intercept_": scaling.intercept(fit.mean), "linear_coef_": None}

    def _heldout_errors(self, folds: list[tuple[_engine.FitState, NDArray[np.float64],
                                                NDArray[np.float64], NDArray[np.float64]]],
                        lambdas: list[float], options: dict[str, Any], key: str,
                        verbose: int, weights: list[dict[str, NDArray[np.float64]]] | None = None,
                        linear: list[dict[str, NDArray[np.float64]]] | None = None
                        ) -> NDArray[np.float64]:
        """The held-out error of each fold of its own components (its state,
        training outcome, held-out scores and outcome; rows) and penalty
        (columns), by the estimator's held-out step; `weights` are each
        fold's case weights (side_weights), `linear` the columns of a linear
        part fitted with the components."""
        return np.asarray(self._heldout_values(self._heldout_step, folds, lambdas, options, key,
                                               verbose, weights=weights, linear=linear))

    def _heldout_variants(self, linear: bool = False) -> list[Any]:
        """The options of each kind of start a searched fit cross-validates
        (the least error's fits on all rows); `linear`: of fits with a
        linear part fitted with the components."""
        return [self._heldout_options()]

    #: Whether a structure's linear part is fitted by least squares first,
    #: the basis fitting its residuals (else with the components, in one fit).
    _linear_by_residuals = True

    def _linear_folds(self, X: NDArray[np.float64], work: NDArray[np.float64],
                      splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                      weights: NDArray[np.float64] | None
                      ) -> tuple[list[dict[str, Any]], dict[str, Any]]:
        """For a linear part fitted with the components in the columns `X`
        (the support's rows): each fold's keyword arguments of the held-out
        steps, and those of the fit on all rows."""
        raise NotImplementedError


    def _extends_penalty_grid(self, state: _engine.FitState) -> bool:
        """Whether the optimizer's penalty grid of a searched fit on `state`
        is extended past an end that wins its cross-validation."""
        return False

    def _heldout_options(self) -> Any:
        """The options of a searched fit's steps (its per-fold fits and its
        fit on all rows alike): ``tol`` on the scaled outcome as given, and
        the searched fits' own settings."""
        options = self._run_options(OutcomeScaling())
        for name, value in self._searched_options.items():
            setattr(options, name, value)
        return options

    #: Settings the engine steps of a searched fit take beyond the others'
    #: (its per-fold fits and its fit on all rows alike).
    _searched_options: dict[str, Any] = {}

    def _warn_if_not_converged(self) -> None:
        # max_iter 0 asks for the start alone, and tol 0 for every iteration.
        if self.max_iter > 0 and self.tol > 0 and self.n_iter_ >= self.max_iter:
            warnings.warn(
                f"{type(self).__name__}: the optimizer stopped at max_iter={self.max_iter} "
                f"iterations before its stopping rule was met (tol={self.tol}) in the final fit; "
                "raise max_iter or tol", ConvergenceWarning, stacklevel=5)

    def _stopping_rule(self) -> str:
        """The stopping rule's name: "auto" is the relative rule, or under
        ``match_driver`` the driver's (gradient)."""
        if self.stopping != "auto":
            return str(self.stopping)
        return "gradient" if self.match_driver else _defaults.STOPPING

    def _run_options(self, scaling: OutcomeScaling) -> Any:
        """The options object of the estimator's engine steps (the fold fits
        and the final fit alike), the tolerance in the units of the outcome
        fitted (the relative rule's has none). An estimator builds its
        steps' kind from the settings here (``_optimizer_settings``)."""
        raise NotImplementedError

    def _optimizer_settings(self, scaling: OutcomeScaling) -> dict[str, Any]:
        """The optimizer's settings every options object takes."""
        rule = self._stopping_rule()
        tol = float(self.tol) if rule == "relative" else scaling.tolerance(float(self.tol))
        return {"max_iter": int(self.max_iter), "tol": tol,
                "step_factor": float(self.step_factor), "stopping": STOPPING_RULES[rule]}

    def _final_options(self, key: str, scaling: OutcomeScaling,
                       weights: NDArray[np.float64] | None,
                       searched: bool = False, options: Any = None) -> dict[str, Any]:
        """Those settings for the final fit, which prints the optimizer's
        lines at verbose 2 and stops when the fit is cancelled; a searched
        fit's as its per-fold fits take them (``tol`` on the scaled outcome
        as given, and the searched fits' own settings, or `options`: those
        its cross-validation chose)."""
        if options is None:
            options = self._heldout_options() if searched else self._run_options(scaling)
        else:
            options = copy.copy(options)
        options.verbose = int(self.verbose) > 1
        return {"options": options, "cancel": cancel_flag(key), "weights": weights}

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str, scaling: OutcomeScaling,
                     weights: NDArray[np.float64] | None) -> NDArray[np.float64]:
        if self._penalty_major:
            runs = [(f, lam) for lam in lambdas for f in range(n_folds)]
        else:
            runs = [(f, lam) for f in range(n_folds) for lam in lambdas]
        options = {"options": self._run_options(scaling), "weights": weights}
        found = self._fold_fit_values(self._fold_step, state, target, folds, runs, options, key)
        values = np.asarray(found)
        if self._penalty_major:
            return values.reshape(len(lambdas), n_folds).T.copy()
        return values.reshape(n_folds, len(lambdas))
