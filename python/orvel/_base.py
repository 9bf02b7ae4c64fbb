"""What the three estimators share: their parameter constraints, the
cross-validated fit itself (one skeleton with small per-estimator steps), the
data-driven penalty grid and the regression driver's average of the fold
errors (the other averages and the choice of the penalty are the engine's,
shared with the drivers)."""

from __future__ import annotations

import math
from numbers import Integral, Real
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _defaults, _engine
from ._parallel import cancel_flag, cancellable, run_fold_fits

#: Constraints of the parameters every estimator has. Checks that need the
#: data (``cv`` up to the number of rows, the size "auto" stands for, the
#: values inside ``lambdas``) are made in ``fit``.
CV_PARAMETERS: dict[str, list[Any]] = {
    "max_degree": [Interval(Integral, 1, None, closed="left")],
    "n_components": [Interval(Integral, 1, None, closed="left"), StrOptions({"auto"})],
    "lambdas": ["array-like", None],
    "n_lambdas": [Interval(Integral, 1, None, closed="left")],
    "lambda_ratio": [Interval(Real, 0, 1, closed="right")],
    "cv": [Interval(Integral, 2, None, closed="left")],
    "center": ["boolean"],
    "smoothness_order": [Interval(Integral, 0, 2, closed="both")],
}

#: Constraints of the parameters of the two estimators that run the PC-GHAL
#: optimizer in parallel fold fits (n_jobs 0 has no meaning in joblib).
OPTIMIZER_PARAMETERS: dict[str, list[Any]] = {
    "max_iter": [Interval(Integral, 0, None, closed="left")],
    "tol": [Interval(Real, 0, None, closed="left")],
    "step_factor": [Interval(Real, 0, 1, closed="neither")],
    "n_jobs": [Interval(Integral, None, -1, closed="right"),
               Interval(Integral, 1, None, closed="left"), None],
    "verbose": ["verbose"],
}


def auto_components(n_samples: int) -> int:
    """Components of ``n_components="auto"`` for `n_samples` training rows:
    ceil(COMPONENTS_PER_ROOT_N * sqrt(n)) (the fit keeps at most n - 1)."""
    return max(1, math.ceil(_defaults.COMPONENTS_PER_ROOT_N * math.sqrt(n_samples)))


def components_for(n_components: int | str, n_samples: int) -> int:
    """Components to request for `n_samples` rows (the rule for "auto")."""
    return auto_components(n_samples) if n_components == "auto" else int(n_components)


def folds_for(cv: int, n_samples: int) -> int:
    """The fold count, which cannot exceed the rows; else ValueError."""
    if cv > n_samples:
        raise ValueError(f"cv must be between 2 and {n_samples} (the number of rows), got {cv}")
    return int(cv)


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


def penalty_grid(state: _engine.FitState, y: NDArray[np.float64], *, kind: str,
                 n_lambdas: int, lambda_ratio: float) -> list[float]:
    """`n_lambdas` penalties from the largest useful one down to `lambda_ratio`
    times it, evenly spaced on a log scale, largest first.

    The largest useful penalty is, for the LASSO (`kind` "lasso"), the
    smallest one whose closed-form fit on all rows is zero:
    max_j |Xtilde_j' y| / n with Xtilde = U diag(scale) and y centred when the
    fit centres (as for scikit-learn's LassoCV). For ridge penalties (`kind`
    "ridge": the ridge start, and the logistic ridge start of the
    classifier) it is the leading eigenvalue over n, where the ridge fit
    halves the leading component's least-squares coefficient (and shrinks
    the others more).
    """
    n = state.n_samples
    if kind == "lasso":
        yc = y - y.mean() if state.center else y
        top = float(np.max(np.abs(state.scale * (state.components.T @ yc)))) / n
    else:
        top = float(np.max(state.eigenvalues)) / n
    if not math.isfinite(top) or top <= 0.0:
        # A constant outcome (or no signal in any component): every penalty
        # gives the same fit, so any positive scale will do.
        top = 1.0
    return [float(v) for v in np.geomspace(top, top * float(lambda_ratio), n_lambdas)]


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


def mapped_rows(rows: NDArray[np.float64], offset: NDArray[np.float64],
                scale: NDArray[np.float64], order: int) -> NDArray[np.float64]:
    """`rows` through the map of :func:`covariate_map` (new rows may fall
    outside [0, 1]); order 0's rows are passed on untouched."""
    return rows if order == 0 else (rows - offset) / scale


def fold_mean_errors(fold_errors: NDArray[np.float64]) -> list[float]:
    """Per penalty, the sum of the fold errors in fold order over the fold
    count: the regression driver's average (NaN propagates), to the bit."""
    n_folds, n_lambdas = fold_errors.shape
    means = []
    for j in range(n_lambdas):
        total = 0.0
        for f in range(n_folds):
            total += float(fold_errors[f, j])
        means.append(total / n_folds)
    return means


class CVEstimatorMixin:
    """The cross-validated fit of the three estimators and their prediction
    steps.

    ``_cv_fit`` is the algorithm; an estimator supplies the steps that differ:
    ``_training_data`` (rows and target), ``_fit_state`` (its components),
    ``_grid_kind`` (which largest penalty the grid starts from),
    ``_fold_errors`` (the fold x penalty errors) and ``_final_fit`` (the fit
    on all rows at the chosen penalty), and says with ``_skips_nan_errors``
    whether a fold whose error is NaN is left out of the mean and the choice
    (as its compiled driver does) or makes the penalty's mean NaN.
    """

    max_degree: int
    n_components: int | str
    cv: int
    center: bool
    smoothness_order: int
    lambdas: ArrayLike | None
    n_lambdas: int
    lambda_ratio: float

    _skips_nan_errors: bool = True

    def _training_data(self, X: ArrayLike, y: ArrayLike
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64], dict[str, Any]]:
        """Training rows, the target the engine fits and fitted attributes
        that come from the data alone: here a numeric outcome."""
        # NaN and infinite values are refused (the core would read a NaN
        # coordinate as "below every knot"); two rows are the least two
        # folds need.
        rows, outcome = validate_data(self, X, y, dtype=np.float64, y_numeric=True,
                                      ensure_min_samples=2)
        return rows, np.asarray(outcome, dtype=np.float64), {}

    def _fit_state(self, rows: NDArray[np.float64], n_components: int) -> _engine.FitState:
        raise NotImplementedError

    def _grid_kind(self) -> str:
        raise NotImplementedError

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str) -> NDArray[np.float64]:
        """The test error of each fold (rows) and penalty (columns)."""
        raise NotImplementedError

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str) -> dict[str, Any]:
        """The fitted attributes of the fit on all rows at the penalty `lam`:
        at least ``component_coef_`` and ``intercept_``."""
        raise NotImplementedError

    def _cv_fit(self, X: ArrayLike, y: ArrayLike) -> Any:
        """Choose the penalty by cross-validation, fit on all rows and store
        the result, whose attributes are set only once every step has
        succeeded."""
        rows, target, fitted = self._training_data(X, y)
        order = int(self.smoothness_order)
        offset, scale = covariate_map(rows, order)
        rows = mapped_rows(rows, offset, scale, order)
        fitted.update(covariate_offset_=offset, covariate_scale_=scale)
        n = rows.shape[0]
        n_components = components_for(self.n_components, n)
        n_folds = folds_for(self.cv, n)
        given = check_lambdas(self.lambdas)

        with cancellable() as key:
            state = self._fit_state(rows, n_components)
            lambdas = given or penalty_grid(state, target, kind=self._grid_kind(),
                                            n_lambdas=self.n_lambdas,
                                            lambda_ratio=self.lambda_ratio)
            folds = _engine.assign_folds(n, n_folds)
            fold_errors = self._fold_errors(state, target, folds, n_folds, lambdas, key)
            skip_nan = self._skips_nan_errors
            cv_errors = (_engine.nan_mean_columns(fold_errors) if skip_nan
                         else fold_mean_errors(fold_errors))
            best = _engine.pick_penalty(cv_errors, skip_nan=skip_nan)
            fitted.update(self._final_fit(state, target, lambdas[best], key))

        self._state = state
        self.lambdas_ = np.asarray(lambdas)
        self.cv_errors_ = np.asarray(cv_errors)
        self.cv_fold_errors_ = fold_errors
        self.best_lambda_ = lambdas[best]
        self.n_components_ = state.n_components
        for name, value in fitted.items():
            setattr(self, name, value)
        return self

    def _new_rows(self, X: ArrayLike) -> NDArray[np.float64]:
        """New rows, checked and mapped as the training rows were."""
        check_is_fitted(self, "component_coef_")
        rows = validate_data(self, X, reset=False, dtype=np.float64)
        fitted: Any = self  # the fitted attributes are set by _cv_fit
        return mapped_rows(rows, fitted.covariate_offset_, fitted.covariate_scale_,
                           fitted._state.order)

    def _scores(self, X: ArrayLike) -> NDArray[np.float64]:
        """The linear predictor of new rows on the fitted components, without
        the intercept."""
        rows = self._new_rows(X)
        fitted: Any = self  # the fitted attributes are set by _cv_fit
        return _engine.new_row_scores(fitted._state, fitted.component_coef_, rows)


class OptimizerCVMixin(CVEstimatorMixin):
    """Fold fits by the PC-GHAL optimizer, spread over joblib workers with a
    progress bar. An estimator names its engine step (``_fold_step``), the
    order of its runs (``_penalty_major``, as its driver orders them) and
    the settings its engine steps take (``_run_options``)."""

    max_iter: int
    tol: float
    step_factor: float
    n_jobs: int | None
    verbose: int | bool

    _fold_step: str
    _penalty_major: bool

    def _run_options(self) -> dict[str, Any]:
        """Settings of the fold fits and the final fit alike."""
        return {"max_iter": int(self.max_iter), "tol": float(self.tol),
                "step_factor": float(self.step_factor)}

    def _final_options(self, key: str) -> dict[str, Any]:
        """Those settings for the final fit, which prints the optimizer's
        lines at verbose 2 and stops when the fit is cancelled."""
        return dict(self._run_options(), verbose=int(self.verbose) > 1, cancel=cancel_flag(key))

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str) -> NDArray[np.float64]:
        if self._penalty_major:
            runs = [(f, lam) for lam in lambdas for f in range(n_folds)]
        else:
            runs = [(f, lam) for f in range(n_folds) for lam in lambdas]
        values = np.asarray(run_fold_fits(
            self._fold_step, state, target, folds, runs, self._run_options(), key=key,
            n_jobs=self.n_jobs, verbose=int(self.verbose), desc=type(self).__name__))
        if self._penalty_major:
            return values.reshape(len(lambdas), n_folds).T.copy()
        return values.reshape(n_folds, len(lambdas))
