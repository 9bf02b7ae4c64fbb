"""The cross-validation path of a fitted estimator (matplotlib, optional)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.base import is_classifier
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
    estimator : PCHALRegressor, PCGHALRegressor or PCGHALClassifier
        A fitted estimator (anything with ``lambdas_``, ``cv_errors_``,
        ``cv_fold_errors_`` and ``best_lambda_``).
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
        For an estimator that is not fitted.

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
    check_is_fitted(estimator, ["lambdas_", "cv_errors_", "cv_fold_errors_", "best_lambda_"])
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
