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
from ._parallel import cancel_flag, cancellable, run_fold_fits, run_heldout_fits
from ._search import fold_indices, search_structure

#: Constraints of the parameters every estimator has. Checks that need the
#: data (``cv`` up to the number of rows, the size "auto" stands for, the
#: values inside ``lambdas``) are made in ``fit``.
CV_PARAMETERS: dict[str, list[Any]] = {
    "max_degree": [Interval(Integral, 1, None, closed="left"), StrOptions({"auto"})],
    "n_components": [Interval(Integral, 1, None, closed="left"), StrOptions({"auto"})],
    "lambdas": ["array-like", None],
    "n_lambdas": [Interval(Integral, 1, None, closed="left")],
    "lambda_ratio": [Interval(Real, 0, 1, closed="right")],
    "cv": [Interval(Integral, 2, None, closed="left")],
    "center": ["boolean"],
    "select_covariates": ["boolean"],
    "match_driver": ["boolean"],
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


def degree_for(max_degree: int | str) -> int:
    """The degree of a fit whose structure is not searched ("auto": the
    fixed default)."""
    return _defaults.MAX_DEGREE if max_degree == "auto" else int(max_degree)


def degree_candidates(max_degree: int | str) -> tuple[int, ...]:
    """The degrees the structure search tries."""
    return _defaults.DEGREE_CANDIDATES if max_degree == "auto" else (int(max_degree),)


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
    lambdas: ArrayLike | None
    n_lambdas: int
    lambda_ratio: float

    select_covariates: bool
    match_driver: bool

    _skips_nan_errors: bool = True

    def _searches_structure(self) -> bool:
        """Whether the fit cross-validates on per-fold components and
        searches its structure (else it is the compiled driver's
        cross-validation, number for number)."""
        return not self.match_driver

    def _searched_fit(self, rows: NDArray[np.float64], target: NDArray[np.float64],
                      n_folds: int, lambdas: list[float] | None, key: str) -> dict[str, Any]:
        """The fitted attributes of a fit whose structure is searched."""
        raise NotImplementedError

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
                   key: str, tol: float | None = None) -> dict[str, Any]:
        """The fitted attributes of the fit on all rows at the penalty `lam`
        (optimizers: stopping at `tol` in place of the parameter when
        given): at least ``component_coef_`` and ``intercept_``."""
        raise NotImplementedError

    def _cv_fit(self, X: ArrayLike, y: ArrayLike) -> Any:
        """Choose the penalty by cross-validation, fit on all rows and store
        the result, whose attributes are set only once every step has
        succeeded."""
        rows, target, fitted = self._training_data(X, y)
        n = rows.shape[0]
        n_components = components_for(self.n_components, n)
        n_folds = folds_for(self.cv, n)
        given = check_lambdas(self.lambdas)

        if self._searches_structure():
            with cancellable() as key:
                fitted.update(self._searched_fit(rows, target, n_folds, given, key))
            for name, value in fitted.items():
                setattr(self, name, value)
            return self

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
        self.max_degree_ = state.max_degree
        self.support_ = np.ones(rows.shape[1], dtype=bool)
        self.cv_structures_ = [(tuple(range(rows.shape[1])), state.max_degree, cv_errors[best])]
        for name, value in fitted.items():
            setattr(self, name, value)
        return self

    def _new_rows(self, X: ArrayLike) -> NDArray[np.float64]:
        """New rows, checked, on the covariates of the fit's support."""
        check_is_fitted(self, "component_coef_")
        rows = validate_data(self, X, reset=False, dtype=np.float64)
        support: NDArray[np.bool_] = getattr(self, "support_")
        return rows if support.all() else rows[:, support]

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
    _heldout_step: str

    def _state_of(self, rows: NDArray[np.float64], degree: int,
                  n_components: int) -> _engine.FitState:
        """The estimator's state of `rows` at a degree and component count."""
        raise NotImplementedError

    def _fit_state(self, rows: NDArray[np.float64], n_components: int) -> _engine.FitState:
        return self._state_of(rows, degree_for(self.max_degree), n_components)

    def _tolerance_scale(self, target: NDArray[np.float64]) -> float:
        """What ``tol`` is relative to when the structure is searched."""
        return 1.0

    def _heldout_options(self, target: NDArray[np.float64]) -> dict[str, Any]:
        """The fold fits' settings when the structure is searched: ``tol``
        relative to the problem's scale."""
        options = self._run_options()
        options["tol"] = float(self.tol) * self._tolerance_scale(target)
        return {k: v for k, v in options.items() if k not in self._fold_only_options}

    _fold_only_options: tuple[str, ...] = ()

    def _searched_fit(self, rows: NDArray[np.float64], target: NDArray[np.float64],
                      n_folds: int, lambdas: list[float] | None, key: str) -> dict[str, Any]:
        """The structure (covariates, degree, component count) chosen by the
        closed form's per-fold cross-validation, then the penalty of the
        optimizer's fits by cross-validation on per-fold components at that
        structure, and the fit on all rows."""
        center = bool(self.center)
        splits = fold_indices(_engine.assign_folds(rows.shape[0], n_folds), n_folds)
        search = search_structure(
            rows, target, splits, degrees=degree_candidates(self.max_degree),
            select_covariates=bool(self.select_covariates), center=center,
            l1=self._grid_kind() == "lasso", n_components=self.n_components, lambdas=None,
            n_lambdas=_defaults.N_LAMBDAS_CLOSED_FORM, lambda_ratio=float(self.lambda_ratio))
        best = search.best
        support = list(best.structure.support)
        degree = best.structure.degree
        X = rows[:, support]
        state = self._state_of(X, degree, best.components_for(X.shape[0], center))
        lambdas = lambdas or penalty_grid(state, target, kind=self._grid_kind(),
                                          n_lambdas=self.n_lambdas,
                                          lambda_ratio=self.lambda_ratio)
        folds = []
        for train, test in splits:
            fold_state = self._state_of(X[train], degree, best.best_count)
            folds.append((fold_state, target[train], _engine.new_row_components(fold_state,
                                                                                 X[test]),
                          target[test]))
        options = self._heldout_options(target)
        fold_errors = np.asarray(run_heldout_fits(
            self._heldout_step, folds, lambdas, options, key=key, n_jobs=self.n_jobs,
            verbose=int(self.verbose), desc=type(self).__name__))
        skip_nan = self._skips_nan_errors
        cv_errors = (_engine.nan_mean_columns(fold_errors) if skip_nan
                     else fold_mean_errors(fold_errors))
        chosen = _engine.pick_penalty(cv_errors, skip_nan=skip_nan)
        fitted = self._final_fit(state, target, lambdas[chosen], key,
                                 tol=options["tol"])
        mask = np.zeros(rows.shape[1], dtype=bool)
        mask[support] = True
        fitted.update({
            "_state": state, "lambdas_": np.asarray(lambdas), "cv_errors_": np.asarray(cv_errors),
            "cv_fold_errors_": fold_errors, "best_lambda_": lambdas[chosen],
            "n_components_": state.n_components, "max_degree_": degree, "support_": mask,
            "cv_structures_": [(s.support, s.degree, e) for s, e in search.tried],
        })
        return fitted

    def _run_options(self) -> dict[str, Any]:
        """Settings of the fold fits and the final fit alike."""
        return {"max_iter": int(self.max_iter), "tol": float(self.tol),
                "step_factor": float(self.step_factor)}

    def _final_options(self, key: str, tol: float | None = None) -> dict[str, Any]:
        """Those settings for the final fit, which prints the optimizer's
        lines at verbose 2 and stops when the fit is cancelled (`tol` in
        place of the parameter when given)."""
        options = dict(self._run_options(), verbose=int(self.verbose) > 1, cancel=cancel_flag(key))
        if tol is not None:
            options["tol"] = tol
        return options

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
