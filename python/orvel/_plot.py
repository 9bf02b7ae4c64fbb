"""Pictures of a fitted estimator (matplotlib, optional): its cross-validation
path and its terms by covariate set."""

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
    estimator = _fitted_step(estimator, _PATH, "plot its path")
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


def _fitted_step(estimator: Any, attributes: tuple[str, ...], purpose: str) -> Any:
    """The fitted estimator to draw: `estimator` itself, the refitted best
    estimator of a search, or the last step of a pipeline (nested ones
    included) that is an orvel estimator or has the fitted `attributes`."""
    if hasattr(estimator, "best_estimator_"):
        return _fitted_step(estimator.best_estimator_, attributes, purpose)
    if hasattr(estimator, "cv_results_"):
        raise NotFittedError(f"{type(estimator).__name__} has no refitted best estimator "
                             f"(refit=False): fit it with refit=True to {purpose}")
    steps = getattr(estimator, "steps", None)
    if steps is not None:
        for _, step in reversed(steps):
            if _may_hold(step, attributes):
                return _fitted_step(step, attributes, purpose)
        raise ValueError(f"no step of {type(estimator).__name__} is a PCHALRegressor, "
                         "PCGHALRegressor or PCGHALClassifier")
    check_is_fitted(estimator, list(attributes))
    return estimator


def _may_hold(step: Any, attributes: tuple[str, ...]) -> bool:
    from ._base import CVEstimatorMixin

    return (isinstance(step, CVEstimatorMixin) or hasattr(step, "steps")
            or hasattr(step, "cv_results_") or hasattr(step, "estimator")
            or all(hasattr(step, name) for name in attributes))


_TERMS = ("term_names_", "term_importances_", "_state")

#: Grid points per axis of a pair's heat map (its terms are evaluated at
#: this many squared points).
PAIR_GRID = 60


def plot_terms(estimator: Any, *, max_panels: int = 9, n_cols: int = 3,
               grid_size: int = 200, figsize: tuple[float, float] | None = None) -> Any:
    """Plot the fitted function's terms by covariate set, the most important first.

    One panel per term of one covariate (its curve over the training
    range, with a rug of the training rows' values) and per term of a pair
    (a heat map over the two training ranges, with the training rows as
    dots), ordered by ``term_importances_`` (the variance of the term over
    the training rows, shown in each panel's title); terms of three or more
    covariates are left out. The terms are those of ``predict_terms``,
    centred at their training means, so the panels share the scale of the
    outcome (of the log-odds for the classifier) and can be compared. For
    a regressor that averages fits (``averaged_structures_``) the panels
    are those of the chosen structure's fit.

    Parameters
    ----------
    estimator : estimator
        A fitted PCHALRegressor, PCGHALRegressor or PCGHALClassifier, or a
        fitted ``Pipeline`` or search (``GridSearchCV``, ...) that holds one:
        the terms of its last such step, or of the refitted best estimator,
        in the units of that step's input.
    max_panels : int, default=9
        Most panels drawn (the most important terms).
    n_cols : int, default=3
        Panels per row of the figure.
    grid_size : int, default=200
        Points of each curve (at smoothness order 0 the curve is a step
        function drawn at every distinct training value instead).
    figsize : tuple of float, default=None
        Size of the figure in inches; None gives 4 x 3 per panel.

    Returns
    -------
    axes : ndarray of matplotlib.axes.Axes
        The panels, most important term first (``axes[0].figure`` is the
        figure).

    Raises
    ------
    ImportError
        Without matplotlib (``pip install 'orvel[plot]'``).
    sklearn.exceptions.NotFittedError
        For an estimator that is not fitted (or a search without
        ``refit``).
    ValueError
        For ``max_panels``, ``n_cols`` or ``grid_size`` below 1 (2 for
        ``grid_size``), and for a classifier of several classes (one fit per
        class).

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import numpy as np
    >>> from orvel import PCHALRegressor, plot_terms
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(150, 3))
    >>> y = np.sin(6 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(150)
    >>> reg = PCHALRegressor(search=False, n_components=30, smoothness_order=1).fit(X, y)
    >>> axes = plot_terms(reg, max_panels=4)
    >>> len(axes)
    4
    """
    for name, value, least in (("max_panels", max_panels, 1), ("n_cols", n_cols, 1),
                               ("grid_size", grid_size, 2)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
            raise ValueError(f"{name} must be an integer of at least {least}, got {value!r}")
    estimator = _fitted_step(estimator, _TERMS, "plot its terms")
    estimator._one_fit("plot_terms")
    estimator = estimator._shown_fit()
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("plot_terms needs matplotlib: pip install 'orvel[plot]'") from error

    from . import _engine

    state = estimator._state
    sets = _engine.basis_sets(state)
    importances = np.asarray(estimator.term_importances_)
    shown = [t for t in np.argsort(-importances, kind="stable") if len(sets[t]) <= 2]
    shown = shown[:max_panels]

    # The training rows as the basis takes them (mapped to [0, 1] at orders
    # >= 1) and in the step's own units, on the covariates of the basis.
    rows = np.asarray(state.rows)
    kept = np.flatnonzero(estimator.support_)
    offset = estimator.covariate_offset_[kept]
    scale = estimator.covariate_scale_[kept]
    user = rows * scale + offset
    order = state.order

    # Every panel's points in one block of rows, the other covariates at
    # their training medians (a term depends only on its own), evaluated at
    # once.
    base = np.median(rows, axis=0)
    blocks, axes_values = [], []
    for t in shown:
        covariates = sets[t]
        if len(covariates) == 1:
            j = covariates[0]
            values = (np.unique(rows[:, j]) if order == 0
                      else np.linspace(rows[:, j].min(), rows[:, j].max(), grid_size))
            block = np.tile(base, (len(values), 1))
            block[:, j] = values
            axes_values.append((values,))
        else:
            a, b = covariates
            va = np.linspace(rows[:, a].min(), rows[:, a].max(), PAIR_GRID)
            vb = np.linspace(rows[:, b].min(), rows[:, b].max(), PAIR_GRID)
            ga, gb = np.meshgrid(va, vb)
            block = np.tile(base, (ga.size, 1))
            block[:, a] = ga.ravel()
            block[:, b] = gb.ravel()
            axes_values.append((va, vb))
        blocks.append(block)
    terms = (estimator._terms_of_rows(np.vstack(blocks)) if blocks
             else np.zeros((0, len(sets))))

    n_panels = max(len(shown), 1)
    n_cols = min(n_cols, n_panels)
    n_rows = -(-n_panels // n_cols)
    fig, grid = plt.subplots(n_rows, n_cols, squeeze=False,
                             figsize=figsize or (4.0 * n_cols, 3.0 * n_rows))
    flat = grid.ravel()
    for ax in flat[len(shown):]:
        ax.remove()
    unit = ", log-odds" if is_classifier(estimator) else ""
    names = estimator.term_names_
    start = 0
    for ax, t, values in zip(flat, shown, axes_values):
        covariates = sets[t]
        size = int(np.prod([len(v) for v in values]))
        column = terms[start:start + size, t]
        start += size
        title = f"{' · '.join(names[t])}   (variance {importances[t]:.3g})"
        if len(covariates) == 1:
            j = covariates[0]
            x = values[0] * scale[j] + offset[j]
            ax.plot(x, column, drawstyle="steps-post" if order == 0 else "default")
            ax.vlines(user[:, j], 0.0, 0.04, transform=ax.get_xaxis_transform(),
                      color="black", alpha=0.3, linewidth=0.5)
            ax.axhline(0.0, color="grey", linewidth=0.5, linestyle=":")
            ax.set_xlabel(names[t][0])
            ax.set_ylabel(f"f({names[t][0]}){unit}")
        else:
            a, b = covariates
            xa = values[0] * scale[a] + offset[a]
            xb = values[1] * scale[b] + offset[b]
            limit = float(np.max(np.abs(column))) or 1.0
            mesh = ax.pcolormesh(xa, xb, column.reshape(len(xb), len(xa)), shading="nearest",
                                 cmap="RdBu_r", vmin=-limit, vmax=limit)
            ax.scatter(user[:, a], user[:, b], s=2, color="black", alpha=0.3, linewidths=0)
            fig.colorbar(mesh, ax=ax, label=f"f({names[t][0]}, {names[t][1]}){unit}")
            ax.set_xlabel(names[t][0])
            ax.set_ylabel(names[t][1])
        ax.set_title(title, fontsize="medium")
    fig.tight_layout()
    return flat[:len(shown)]
