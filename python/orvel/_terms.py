"""The fitted function by covariate set: its terms at new rows, their
importances and the largest basis functions, for the three estimators.

A fit is a sum over the basis columns, and every column belongs to one set
of covariates (a block of the basis), so the fitted function splits exactly
into one term per set: f(x) = intercept + sum_s f_s(x_s), each f_s the sum of
its block's columns times their coefficients beta = ENn alpha (an h-vector).
The engine evaluates every block in one pass over the sets.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine


def _basis_coefficients(state: _engine.FitState, coef: NDArray[np.float64],
                        refit: Any) -> NDArray[np.float64]:
    """The coefficients of the fitted function on the state's basis columns:
    those of the components (ENn alpha), or the screened refit's on its
    columns (zero elsewhere) when the refit predicts. A classifier of
    several classes has one row of ``coef`` per class, and gets one row of
    basis coefficients per class."""
    if coef.ndim == 2:
        return np.asarray([_basis_coefficients(state, c, refit) for c in coef])
    if refit is None:
        return np.asarray(_engine.basis_coefficients(state, coef))
    sets = len(_engine.basis_sets(state))
    beta = np.zeros(sets * state.n_samples)
    beta[np.asarray(refit.columns, dtype=np.intp)] = refit.coef
    return beta


def _covariate_labels(support: NDArray[np.bool_], names: Any) -> list[str]:
    """Names of the covariates of the basis (those of ``support``): the
    training columns' names, else x<i> by their index among all columns."""
    kept = np.flatnonzero(support)
    if names is None:
        return [f"x{j}" for j in kept]
    return [str(names[j]) for j in kept]


def term_attributes(fitted: dict[str, Any]) -> dict[str, Any]:
    """The fitted attributes of the terms, from a fit's other attributes:
    the names of the covariate sets and each term's variance over the
    training rows."""
    state = fitted["_state"]
    labels = _covariate_labels(fitted["support_"], fitted.get("feature_names_in_"))
    if state.set_weight:
        # The every-degree kernel never forms its sets: the fit is one term
        # of all its covariates (its fitted values less the intercept).
        # One fit per class (rows of coef): one row of importances each.
        coef = np.asarray(fitted["component_coef_"])
        fitted_values = (np.asarray(state.components) * np.asarray(state.scale)) @ coef.T
        importances = np.var(fitted_values, axis=0)
        return {"term_names_": [tuple(labels)],
                "term_importances_": importances[:, None] if coef.ndim == 2
                else np.asarray([importances])}
    beta = _basis_coefficients(state, fitted["component_coef_"], fitted.get("sparse_refit_"))
    sets = _engine.basis_sets(state)
    if beta.ndim == 2:  # one fit per class: one row of importances per class
        importances = np.asarray([_engine.basis_term_variances(state, b) for b in beta])
    else:
        importances = np.asarray(_engine.basis_term_variances(state, beta))
    slopes = fitted.get("linear_coef_")
    if slopes is not None:
        # A linear part belongs to the one-covariate terms: their variances
        # are those of the sums (for one fit per class, of each class's).
        rows = np.asarray(state.rows)
        centred = rows - fitted["_linear_rows"][2]
        if beta.ndim == 2:
            terms = with_linear_part(
                np.stack([_engine.basis_terms(state, b, rows) for b in beta], axis=1), sets,
                centred[:, None, :] * slopes)
        else:
            terms = with_linear_part(np.asarray(_engine.basis_terms(state, beta, rows)), sets,
                                     centred * slopes)
        single = [q for q, s in enumerate(sets) if len(s) == 1]
        importances = importances.copy()
        importances[..., single] = terms[..., single].var(axis=0)
    return {"term_names_": [tuple(labels[j] for j in s) for s in sets],
            "term_importances_": importances}


def with_linear_part(terms: NDArray[np.float64], sets: list[Any],
                     linear: NDArray[np.float64] | None) -> NDArray[np.float64]:
    """The terms with a linear part's columns (one per covariate of the
    basis, the last axis; for one fit per class, rows x classes x columns)
    added to the terms of the one-covariate sets."""
    if linear is None:
        return terms
    terms = terms.copy()
    for q, covariates in enumerate(sets):
        if len(covariates) == 1:
            terms[..., q] += linear[..., covariates[0]]
    return terms


def averaged_terms(members: list[Any], X: ArrayLike
                   ) -> tuple[list[tuple[str, ...]], NDArray[np.float64]]:
    """The terms of the mean of the fits `members` at rows `X`: one per
    covariate set of any of them (in the order they first appear), each
    the mean over the fits of their term of that set (zero for a fit
    without it)."""
    names: list[tuple[str, ...]] = []
    index: dict[tuple[str, ...], int] = {}
    for member in members:
        for name in member.term_names_:
            if name not in index:
                index[name] = len(names)
                names.append(name)
    total: NDArray[np.float64] | None = None
    for member in members:
        terms = np.asarray(member.predict_terms(X))
        if total is None:
            total = np.zeros((terms.shape[0], len(names)))
        total[:, [index[name] for name in member.term_names_]] += terms
    assert total is not None
    return names, total / len(members)


def averaged_attributes(members: list[Any], rows: NDArray[np.float64]) -> dict[str, Any]:
    """The fitted attributes of the mean of the fits `members` on the
    training `rows`: the mean intercept and the terms' names and variances
    over the rows (see averaged_terms)."""
    names, terms = averaged_terms(members, rows)
    return {"intercept_": float(np.mean([m.intercept_ for m in members])),
            "term_names_": names, "term_importances_": np.var(terms, axis=0)}


def _number(value: float) -> str:
    return f"{value:.4g}"


def _function_text(names: tuple[str, ...], knots: tuple[float, ...], order: int) -> str:
    """A basis function in the covariates' own units, as a formula."""
    if order == 0:
        return " * ".join(f"1({name} >= {_number(k)})" for name, k in zip(names, knots))
    power = "" if order == 1 else f"^{order}"
    return " * ".join(f"({name} - {_number(k)})_+{power}" for name, k in zip(names, knots))


class TermsMixin:
    """The fitted function by covariate set (``predict_terms``,
    ``term_names_``, ``term_importances_``) and its largest basis functions
    (``basis_summary``). The term attributes are formed with the fit's
    other attributes and stored with them."""

    term_names_: list[tuple[str, ...]]
    term_importances_: NDArray[np.float64]

    # Set by the fit (CVEstimatorMixin).
    _state: _engine.FitState
    component_coef_: NDArray[np.float64]
    support_: NDArray[np.bool_]
    covariate_offset_: NDArray[np.float64]
    covariate_scale_: NDArray[np.float64]

    def _store(self, fitted: dict[str, Any]) -> None:
        # The terms of averaged fits are those of their mean, given.
        terms = {} if fitted.get("_averaged_fits") else term_attributes(fitted)
        super()._store(dict(fitted, **terms))  # type: ignore[misc]

    def _shown_fit(self) -> Any:
        """The fit basis_summary and plot_terms show: this one, or of averaged
        fits the chosen structure's (their basis functions and sets are its)."""
        members = getattr(self, "_averaged_fits", None)
        return members[0] if members else self

    def _basis_coef(self) -> NDArray[np.float64]:
        return _basis_coefficients(self._state, self.component_coef_,
                                   getattr(self, "sparse_refit_", None))

    def _terms_of_rows(self, rows: NDArray[np.float64]) -> NDArray[np.float64]:
        """The terms at rows already mapped as the basis takes them (for
        several classes, rows x classes x terms)."""
        if self._state.set_weight:
            if self.component_coef_.ndim == 2:
                return np.stack([_engine.new_row_scores(self._state, c, rows)
                                 for c in self.component_coef_], axis=1)[:, :, None]
            return np.asarray(_engine.new_row_scores(self._state, self.component_coef_,
                                                     rows))[:, None]
        beta = self._basis_coef()
        if beta.ndim == 2:
            return np.stack([_engine.basis_terms(self._state, b, rows) for b in beta], axis=1)
        return np.asarray(_engine.basis_terms(self._state, beta, rows))

    def _one_fit(self, what: str) -> None:
        """ValueError for a classifier of several classes, whose one fit per
        class `what` cannot show at once."""
        if np.ndim(self.component_coef_) == 2:
            raise ValueError(f"{type(self).__name__} of {len(self.component_coef_)} classes has "
                             f"one fit per class; {what} shows one fit: use predict_terms "
                             "and term_importances_, which have one entry per class")

    def predict_terms(self, X: ArrayLike) -> NDArray[np.float64]:
        """The fitted function at new rows, split into one term per covariate set.

        The fit is a sum of basis functions, each of which belongs to one set
        of covariates, so it splits exactly: f(x) = ``intercept_`` +
        sum_s f_s(x_s), summed over the sets of the fitted basis (every set
        of at most ``max_degree_`` covariates of ``support_``), each term the
        sum of its set's basis functions times their coefficients (with a
        linear part, ``linear_coef_``, its slope of a covariate enters that
        covariate's own term). Each term
        is centred at its mean over the training rows when the fit centres
        (``center=True``), so that ``intercept_`` holds the mean of the fit;
        with ``center=False`` the basis is not centred and the terms are the
        sets' sums as they are. For the regressors
        ``predict(X) == intercept_ + predict_terms(X).sum(axis=1)`` (with
        ``loss="poisson"``, the log of ``predict(X)``: the terms are those of
        the log mean), and for
        the classifier the same holds for ``decision_function(X)`` (the
        log-odds of ``classes_[1]``), to rounding; for several classes the
        terms have one row per class (the one-vs-rest fits), and
        ``decision_function(X) == intercept_ + predict_terms(X).sum(axis=2)``.
        A fit whose screened
        refit predicts (``sparse_refit_``) splits its basis columns the same
        way. The every-degree kernel (``max_degree_ == "all"``) forms no
        sets: its fit is one term of all the covariates of ``support_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        terms : ndarray of shape (n_samples, n_terms) or (n_samples, n_classes, n_terms)
            Column t is the term of the covariate set ``term_names_[t]``
            (of each class's fit, for several classes).

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.

        Examples
        --------
        >>> import numpy as np
        >>> from orvel import PCHALRegressor
        >>> rng = np.random.default_rng(0)
        >>> X = rng.uniform(size=(100, 2))
        >>> y = np.sin(6 * X[:, 0]) + X[:, 0] * X[:, 1]
        >>> reg = PCHALRegressor(search=False, n_components=20).fit(X, y)
        >>> reg.term_names_
        [('x0',), ('x1',), ('x0', 'x1')]
        >>> terms = reg.predict_terms(X[:3])
        >>> bool(np.allclose(reg.intercept_ + terms.sum(axis=1), reg.predict(X[:3])))
        True
        """
        members = getattr(self, "_averaged_fits", None)
        if members:
            return averaged_terms(members, X)[1]
        terms = self._terms_of_rows(self._new_rows(X))  # type: ignore[attr-defined]
        return with_linear_part(terms, _engine.basis_sets(self._state),
                                self._linear_columns(X))  # type: ignore[attr-defined]

    def basis_summary(self, n: int = 20) -> Any:
        """The fit's largest basis functions, with their covariates, knots and coefficients.

        Each basis function belongs to a covariate set s and a knot (a
        training row r): 1(x_j >= X_rj) for every j in s multiplied together
        at smoothness order 0, (x_j - X_rj)_+^k at order k >= 1. Basis
        functions of the same set and equal knots (ties in the training
        rows) are one function here, their coefficients added. They are
        listed by the absolute value of their coefficient in the fitted
        basis (``beta``: at orders >= 1 on covariates mapped to [0, 1] by
        ``covariate_offset_`` and ``covariate_scale_``, so that coefficients
        of covariates in different units compare), largest first. The fit
        uses the functions centred at their training means when it centres;
        the intercept absorbs the means. A regressor that averages fits
        (``averaged_structures_``) lists those of the chosen structure's.

        Parameters
        ----------
        n : int, default=20
            Most basis functions to list (fewer when fewer have a nonzero
            coefficient).

        Returns
        -------
        summary : pandas.DataFrame or list of dict
            One row per basis function, with the columns ``term`` (the
            covariate set, as the names of ``term_names_``), ``knots``
            (the knot's value of each of its covariates, in the covariates'
            own units), ``function`` (the basis function as a formula in
            those units), ``coef`` (its coefficient as written there:
            ``beta`` divided by ``covariate_scale_ ** k`` of each covariate
            at order k >= 1, equal to ``beta`` at order 0) and ``beta``. A
            ``pandas.DataFrame`` when pandas is installed, else a list of
            one dict per row.

        Raises
        ------
        ValueError
            For ``n`` below 1, for a classifier of several classes, and for
            the every-degree kernel (``max_degree_ == "all"``), which forms
            no basis functions.
        sklearn.exceptions.NotFittedError
            Before ``fit``.

        Examples
        --------
        >>> import numpy as np
        >>> from orvel import PCHALRegressor
        >>> rng = np.random.default_rng(0)
        >>> X = rng.uniform(size=(100, 2))
        >>> y = (X[:, 0] > 0.5) + 0.1 * rng.standard_normal(100)
        >>> reg = PCHALRegressor(search=False, n_components=20, max_degree=1).fit(X, y)
        >>> top = reg.basis_summary(n=3)
        >>> list(top.columns)
        ['term', 'knots', 'function', 'coef', 'beta']
        >>> top["term"].iloc[0]
        ('x0',)
        """
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(self, "component_coef_")
        self._one_fit("basis_summary")
        shown = self._shown_fit()
        if shown is not self:
            return shown.basis_summary(n)
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"n must be a positive integer, got {n!r}")
        state = self._state
        if state.set_weight:
            raise ValueError("the every-degree kernel (max_degree='all') forms no basis "
                             "functions to list")
        rows = state.rows
        n_rows = state.n_samples
        order = state.order
        kept = np.flatnonzero(self.support_)
        offset, scale = self.covariate_offset_[kept], self.covariate_scale_[kept]
        beta = self._basis_coef()
        candidates = []  # (|beta|, set index, knot values in the basis's units, beta)
        for q, covariates in enumerate(_engine.basis_sets(state)):
            block = beta[q * n_rows:(q + 1) * n_rows]
            if not np.any(block):
                continue
            knots, which = np.unique(rows[:, covariates], axis=0, return_inverse=True)
            summed = np.bincount(which.ravel(), weights=block, minlength=len(knots))
            top = np.flatnonzero(summed)
            top = top[np.argsort(-np.abs(summed[top]), kind="stable")[:n]]
            candidates.extend((abs(summed[i]), q, knots[i], summed[i]) for i in top)
        candidates.sort(key=lambda c: -c[0])
        sets = _engine.basis_sets(state)
        records = []
        for _, q, knot, value in candidates[:n]:
            covariates = sets[q]
            name = self.term_names_[q]
            user = tuple(float(v) for v in knot * scale[covariates] + offset[covariates])
            coef = float(value) / float(np.prod(scale[covariates] ** order))
            records.append({"term": name, "knots": user,
                            "function": _function_text(name, user, order),
                            "coef": coef, "beta": float(value)})
        try:
            import pandas as pd
        except ImportError:
            return records
        return pd.DataFrame.from_records(
            records, columns=["term", "knots", "function", "coef", "beta"])
