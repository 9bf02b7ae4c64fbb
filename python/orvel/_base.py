"""What the three estimators share: parameter checks (all made before any
work), the data-driven penalty grid, and the regression driver's average of
the fold errors (the other averages and the choice of the penalty are the
engine's, shared with the drivers)."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _defaults, _engine


def check_int(value: Any, name: str, low: int, high: int | None = None) -> int:
    """`value` as an int in [low, high], else ValueError."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    number = int(value)
    if number < low or (high is not None and number > high):
        bounds = f"between {low} and {high}" if high is not None else f">= {low}"
        raise ValueError(f"{name} must be {bounds}, got {number}")
    return number


def check_real(value: Any, name: str, *, low: float, high: float | None = None,
               low_open: bool = False, high_open: bool = False) -> float:
    """`value` as a finite float inside the given bounds, else ValueError."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    number = float(value)
    too_low = not math.isfinite(number) or (number <= low if low_open else number < low)
    too_high = high is not None and (number >= high if high_open else number > high)
    if too_low or too_high:
        left, right = ("(" if low_open else "["), (")" if high_open else "]")
        raise ValueError(f"{name} must be a finite number in {left}{low}, "
                         f"{high if high is not None else 'inf'}{right}, got {value!r}")
    return number


def check_choice(value: Any, name: str, choices: dict[str, Any]) -> Any:
    """The core's value for the option `value` of `choices`, else ValueError."""
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {sorted(choices)}, got {value!r}")
    return choices[value]


def check_bool(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def check_verbose(verbose: Any) -> int:
    """A verbosity level: a non-negative int, or a bool (True is 1)."""
    if isinstance(verbose, (bool, np.bool_)):
        return int(verbose)
    return check_int(verbose, "verbose", 0)


def check_n_jobs(n_jobs: Any) -> int | None:
    if n_jobs is None:
        return None
    n_jobs = check_int(n_jobs, "n_jobs", -(2**31))
    if n_jobs == 0:
        raise ValueError("n_jobs must not be 0 (None or 1 run on one core, -1 on all)")
    return n_jobs


def check_optimizer(max_iter: Any, tol: Any, step_factor: Any) -> dict[str, Any]:
    """The optimizer settings of the PC-GHAL estimators, checked."""
    return {
        "max_iter": check_int(max_iter, "max_iter", 0),
        "tol": check_real(tol, "tol", low=0.0),
        "step_factor": check_real(step_factor, "step_factor", low=0.0, high=1.0, low_open=True,
                                  high_open=True),
    }


def auto_components(n_samples: int) -> int:
    """Components of ``n_components="auto"`` for `n_samples` training rows:
    ceil(COMPONENTS_PER_ROOT_N * sqrt(n)) (the fit keeps at most n - 1)."""
    return max(1, math.ceil(_defaults.COMPONENTS_PER_ROOT_N * math.sqrt(n_samples)))


def check_components(value: Any, n_samples: int) -> int:
    """Components to request: `value` as an int >= 1, or the rule for
    "auto"; else ValueError."""
    if isinstance(value, str):
        if value != "auto":
            raise ValueError(f'n_components must be "auto" or an integer >= 1, got {value!r}')
        return auto_components(n_samples)
    return check_int(value, "n_components", 1)


def check_lambdas(lambdas: Any) -> list[float] | None:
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
    return [float(v) for v in np.geomspace(top, top * lambda_ratio, n_lambdas)]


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
    """Checks and prediction steps shared by the three estimators."""

    max_degree: int
    n_components: int | str
    cv: int
    center: bool
    lambdas: ArrayLike | None
    n_lambdas: int
    lambda_ratio: float

    def _check_common(self, n_samples: int) -> dict[str, Any]:
        return {
            "maxdeg": check_int(self.max_degree, "max_degree", 1),
            "npc": check_components(self.n_components, n_samples),
            "nfolds": check_int(self.cv, "cv", 2, n_samples),
            "center": check_bool(self.center, "center"),
            "lambdas": check_lambdas(self.lambdas),
            "n_lambdas": check_int(self.n_lambdas, "n_lambdas", 1),
            "lambda_ratio": check_real(self.lambda_ratio, "lambda_ratio", low=0.0, high=1.0,
                                       low_open=True),
        }

    def _keep_fit(self, state: Any, lambdas: Any, cv_errors: Any,
                  fold_errors: NDArray[np.float64], best: int, coef: Any,
                  intercept: float) -> None:
        """Stores what every estimator keeps from a cross-validated fit."""
        self._state = state
        self.lambdas_ = np.asarray(lambdas)
        self.cv_errors_ = np.asarray(cv_errors)
        self.cv_fold_errors_ = fold_errors
        self.best_lambda_ = lambdas[best]
        self.component_coef_ = coef
        self.intercept_ = intercept
        self.n_components_ = state.n_components

    def _new_rows(self, X: ArrayLike) -> NDArray[np.float64]:
        check_is_fitted(self, "component_coef_")
        return validate_data(self, X, reset=False, dtype=np.float64)

    def _scores(self, X: ArrayLike) -> NDArray[np.float64]:
        """The linear predictor of new rows on the fitted components, without
        the intercept."""
        rows = self._new_rows(X)
        fitted: Any = self  # the fitted attributes are set by the estimators' fit
        return _engine.new_row_scores(fitted._state, fitted.component_coef_, rows)

