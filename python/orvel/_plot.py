"""The cross-validation path of a fitted estimator (matplotlib, optional)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.base import is_classifier
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

if TYPE_CHECKING:
    from matplotlib.axes import Axes


def plot_cv_path(estimator: Any, ax: Axes | None = None) -> Axes:
    """Plot the cross-validation error against the penalty.

    Draws the mean error over the folds for each penalty on a log penalty
    axis, a band of one standard error of that mean across the folds, and a
    dashed vertical line at the chosen penalty ``best_lambda_``. A penalty of
    0 has no place on a log axis and is left out of the drawing.

    Parameters
    ----------
    estimator : estimator
        A fitted PCHALRegressor, PCGHALRegressor or PCGHALClassifier
        (anything with ``lambdas_``, ``cv_errors_``, ``cv_fold_errors_`` and
        ``best_lambda_``), or a fitted ``Pipeline`` or search
        (``GridSearchCV``, ...) that holds one: the path of its last such
        step, or of the refitted best estimator, is drawn.
    ax : matplotlib.axes.Axes, default=None
        Axes to draw on; None draws on a new figure.

    Returns
    -------
    ax : matplotlib.axes.Axes
        The axes drawn on.

    Raises
    ------
    ImportError
        Without matplotlib (``pip install 'orvel[plot]'``).
    sklearn.exceptions.NotFittedError
        For an estimator that is not fitted (or a search without
        ``refit``).
    ValueError
        For a fitted estimator that holds no cross-validation path.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np
    >>> from orvel import PCHALRegressor, plot_cv_path
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(100, 2))
    >>> y = np.sin(6 * X[:, 0]) + 0.1 * rng.standard_normal(100)
    >>> ax = plot_cv_path(PCHALRegressor(n_components=20).fit(X, y))
    >>> ax.get_xscale()
    'log'
    """
    estimator = _with_cv_path(estimator)
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            "plot_cv_path needs matplotlib: pip install 'orvel[plot]'") from error

    lambdas = np.asarray(estimator.lambdas_, dtype=float)
    order = np.argsort(lambdas)
    lambdas = lambdas[order]
    mean = np.asarray(estimator.cv_errors_, dtype=float)[order]
    folds = np.asarray(estimator.cv_fold_errors_, dtype=float)[:, order]
    counts = np.sum(~np.isnan(folds), axis=0)
    spread = np.nanstd(folds, axis=0, ddof=1) if folds.shape[0] > 1 else np.zeros_like(mean)
    stderr = spread / np.sqrt(np.maximum(counts, 1))
    shown = lambdas > 0

    if ax is None:
        _, ax = plt.subplots()
    what = "log-loss" if is_classifier(estimator) else "squared error"
    ax.fill_between(lambdas[shown], (mean - stderr)[shown], (mean + stderr)[shown],
                    alpha=0.25, label="± one standard error")
    ax.plot(lambdas[shown], mean[shown], marker="o", markersize=3,
            label=f"mean CV {what}")
    ax.axvline(estimator.best_lambda_, color="black", linestyle="--",
               label=f"chosen penalty {estimator.best_lambda_:.3g}")
    ax.set_xscale("log")
    ax.set_xlabel("penalty (lambda)")
    ax.set_ylabel(f"cross-validated mean {what}")
    ax.set_title(f"{type(estimator).__name__}: {folds.shape[0]}-fold cross-validation")
    ax.legend()
    return ax


_PATH = ("lambdas_", "cv_errors_", "cv_fold_errors_", "best_lambda_")


def _with_cv_path(estimator: Any) -> Any:
    """The fitted estimator whose path to draw: `estimator` itself, the
    refitted best estimator of a search, or the last step of a pipeline
    (nested ones included) that is an orvel estimator or has a path."""
    if hasattr(estimator, "best_estimator_"):
        return _with_cv_path(estimator.best_estimator_)
    if hasattr(estimator, "cv_results_"):
        raise NotFittedError(f"{type(estimator).__name__} has no refitted best estimator "
                             "(refit=False): fit it with refit=True to plot its path")
    steps = getattr(estimator, "steps", None)
    if steps is not None:
        for _, step in reversed(steps):
            if _may_hold_path(step):
                return _with_cv_path(step)
        raise ValueError(f"no step of {type(estimator).__name__} is a PCHALRegressor, "
                         "PCGHALRegressor or PCGHALClassifier")
    check_is_fitted(estimator, list(_PATH))
    return estimator


def _may_hold_path(step: Any) -> bool:
    from ._base import CVEstimatorMixin

    return (isinstance(step, CVEstimatorMixin) or hasattr(step, "steps")
            or hasattr(step, "cv_results_") or hasattr(step, "estimator")
            or all(hasattr(step, name) for name in _PATH))
