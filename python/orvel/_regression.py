"""The two regressors: closed-form PC-HAL and PC-GHAL."""

from __future__ import annotations

import dataclasses
from numbers import Integral, Real
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, RegressorMixin, _fit_context
from sklearn.utils._param_validation import Interval, StrOptions

from . import _defaults, _engine, _search
from ._base import (CV_PARAMETERS, INT_MAX, OPTIMIZER_PARAMETERS, CVEstimatorMixin,
                    OptimizerCVMixin, closed_form_attributes, degree_for, order_for)
from ._parallel import SearchDisplay, Step
from ._search import (ClosedFormCV, ClosedFormFit, KnotScores, RowViews, SearchResult,
                      Structure, knot_poisson_cv, knot_poisson_fit)
from ._docstrings import shared_parameters
from ._scaling import OutcomeScaling
from ._terms import TermsMixin

# The core's codes for the PC-GHAL start.
_INITS = {"lasso": _engine.Start.lasso, "ridge": _engine.Start.ridge}


class PoissonLossMixin:
    """The regressors' ``loss``: squared error, or the log-link Poisson fit
    of a non-negative outcome (no outcome scaling, folds that each train on
    some positive count, predictions and ``score`` on the mean's scale)."""

    loss: str
    match_driver: bool
    n_components: int | str
    center: bool
    lambda_ratio: float
    # The fits a regressor averages on small data (see averaged_structures).
    averaged_structures_: list[tuple[tuple[int, ...], int | str, int, bool]]

    def _loss(self) -> str:
        return str(self.loss)

    def _fit_outcome(self, target: NDArray[np.float64]
                     ) -> tuple[NDArray[np.float64], OutcomeScaling]:
        # The Poisson fit takes the outcome as given: the log link moves its
        # units into the intercept, and a count divided by its spread would
        # no longer be one.
        if self.loss != "poisson":
            return super()._fit_outcome(target)  # type: ignore[misc]
        self._check_counts(target)
        return target, OutcomeScaling()

    def _check_counts(self, target: NDArray[np.float64]) -> None:
        """ValueError unless the Poisson fit of `target` is defined."""
        name = type(self).__name__
        if self.match_driver:
            raise ValueError(f"{name}: match_driver=True reproduces the compiled driver's "
                             "squared-error fit; it does not apply to loss='poisson'")
        if np.any(target < 0):
            raise ValueError(f"{name}: loss='poisson' needs a non-negative outcome (counts or "
                             f"rates), but y has {int(np.sum(target < 0))} negative values")
        if not np.any(target > 0):
            raise ValueError(f"{name}: loss='poisson' cannot fit an outcome that is zero on "
                             "every row: the fitted mean would be 0, the log link's intercept "
                             "minus infinity")

    def _folds(self, rows: NDArray[np.float64], target: NDArray[np.float64],
               groups: ArrayLike | None) -> tuple[list[int], int]:
        folds, n_folds = super()._folds(rows, target, groups)  # type: ignore[misc]
        if self.loss == "poisson":
            self._check_counts(target)
            labels = np.asarray(folds)
            for f in range(n_folds):
                if not np.any(target[labels != f] > 0):
                    raise ValueError(
                        f"{type(self).__name__}: loss='poisson' cannot cross-validate on these "
                        f"folds: the outcome is zero on every training row of fold {f}, where "
                        "the Poisson fit is undefined; use fewer folds or a splitter that "
                        "spreads the positive counts (StratifiedKFold on y > 0)")
        return folds, n_folds

    def _judges_on_knots(self, target: NDArray[np.float64]) -> bool:
        return True

    def _averages_fits(self) -> bool:
        # A mean of Poisson fits' means is no fit of the log mean: none there.
        return self.loss != "poisson"

    def _knot_cv(self, views: RowViews, work: NDArray[np.float64],
                 splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], scored: KnotScores,
                 structure: Structure, lambdas: list[float] | None, n_lambdas: int,
                 weights: NDArray[np.float64] | None) -> ClosedFormCV:
        # The Poisson fits on the knot scores are IRLS runs judged by deviance.
        if self.loss != "poisson":
            return super()._knot_cv(views, work, splits, scored,  # type: ignore[misc]
                                    structure, lambdas, n_lambdas, weights)
        penalties = self._search_penalties(lambdas)  # type: ignore[attr-defined]
        return knot_poisson_cv(work, scored, structure, n_components=self.n_components,
                               center=bool(self.center), penalties=penalties, lambdas=lambdas,
                               n_lambdas=n_lambdas, lambda_ratio=float(self.lambda_ratio),
                               weights=weights)

    def _knot_fit(self, views: RowViews, work: NDArray[np.float64], cv: ClosedFormCV,
                  scored: KnotScores, weights: NDArray[np.float64] | None) -> ClosedFormFit:
        if self.loss != "poisson":
            return super()._knot_fit(views, work, cv, scored, weights)  # type: ignore[misc]
        return knot_poisson_fit(work, cv, scored)

    def _mean_of(self, eta: NDArray[np.float64]) -> NDArray[np.float64]:
        """Predictions from the linear predictor: the mean exp(eta) for the
        Poisson loss's log link, eta itself for squared error."""
        return np.exp(eta) if self.loss == "poisson" else eta

    def score(self, X: ArrayLike, y: ArrayLike,
              sample_weight: ArrayLike | None = None) -> float:
        """The coefficient of determination R^2 of the predictions, or for
        ``loss="poisson"`` the share of Poisson deviance explained D^2 (as
        scikit-learn's ``PoissonRegressor.score``).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Test covariates.
        y : array-like of shape (n_samples,)
            Their outcome.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the rows.

        Returns
        -------
        score : float
            R^2 or D^2 (1 for a perfect fit; 0 for the constant mean).
        """
        if self.loss != "poisson":
            return float(super().score(X, y,  # type: ignore[misc]
                                       sample_weight=sample_weight))
        from sklearn.metrics import d2_tweedie_score

        predict = self.predict  # type: ignore[attr-defined]
        return float(d2_tweedie_score(y, predict(X), sample_weight=sample_weight, power=1))


@shared_parameters
class PCHALRegressor(TermsMixin, PoissonLossMixin, CVEstimatorMixin, RegressorMixin,
                     BaseEstimator):
    """Closed-form PC-HAL regression with a cross-validated penalty.

    Fits a LASSO (or ridge) regression on the leading principal components
    of the highly adaptive lasso (HAL) basis of the training rows, of
    smoothness order 0 (indicators), 1 or 2 (hinges), computed from the
    basis's Gram matrix without forming the basis, and chooses the penalty
    by K-fold cross-validation. Every fit is in closed form, so the cost is
    the eigen-decomposition. The fit works on the outcome centred and
    scaled to unit spread and reports its results in the outcome's units, so
    multiplying y by a constant multiplies the predictions by it (see
    ``match_driver`` for the compiled driver's own numbers at order 0).

    Parameters
    ----------
    max_degree : int, "auto" or "all", default="auto"
        Largest number of covariates in one basis function (2: main effects
        and two-way interactions). "auto" chooses among 1, 2 and 3 when
        ``search`` is on (1 and 2 on every covariate, 3 on those kept and
        only for order 0, and no basis of more than 500 covariate sets), else
        is 2. "all" takes every covariate set at once, set s weighted by
        w^|s| (``set_weight``), through its kernel
        sum_r [(1 + w)^c_r(a, b) - 1] over the knots r, where c_r(a, b)
        counts the covariates in which both rows lie at or above knot r: no
        set is formed, whatever the number of covariates; at order 1 the
        kernel is sum_r [prod_j (1 + w (a_j - X_rj)_+ (b_j - X_rj)_+) - 1].
        It is of order 0 or 1 ("auto" tries both with ``search``, else is
        0), has no basis columns (so no screened refit) and is not offered
        by the PC-GHAL estimators, whose optimizer needs them.
    set_weight : float or "auto", default="auto"
        With ``max_degree="all"``: the weight w > 0 of a covariate in a set
        (set s weighs w^|s|; small w favours sets of few covariates, w = 1
        weighs all alike and gives the basis of degree p). "auto" chooses it
        among 0.1, 0.3, 1 and 3 by the search's cross-validation, and is 0.3
        without ``search``.
    %(n_components)s
    lambdas : array-like of float, default=None
        Penalties to cross-validate, non-negative, in any order; of equal
        cross-validation errors the earliest wins. None builds a grid of
        ``n_lambdas`` values from the largest useful penalty (the smallest
        that makes the LASSO fit zero) down to ``lambda_ratio`` times it.
    n_lambdas : int, default=50
        Size of the grid built when ``lambdas`` is None.
    lambda_ratio : float, default=1e-4
        Smallest over largest penalty of that grid, in (0, 1]. With
        ``search``, a grid whose cross-validated minimum lies at its
        smallest penalty (or, for ridge, its largest) is extended past that
        end at the same spacing, 10 penalties at a time, up to three times,
        so ``lambdas_`` may hold more than ``n_lambdas`` penalties.
    penalty : {"auto", "l1", "l2"}, default="auto"
        LASSO ("l1") or ridge ("l2") in component space; "auto" lets the
        structure search judge every structure with both (on the data-driven
        grids: with given ``lambdas`` it means "l1", whose penalties are in
        the outcome's units) and keeps the kind of lower cross-validated
        error, and is "l1" without the search (``penalty_``).
    cv : int, cross-validation generator or iterable, default=None
        The folds: None for 5, a number of folds from 2 to the number of
        rows, a splitter (``KFold``, ``GroupKFold``, ...) or an iterable of
        (train, test) index arrays. Each row must be in exactly one test
        set, and each split must train on all other rows. A number of folds
        (or None) assigns the rows by the compiled core's seeded shuffle, as
        ``orvel_core.fasthal_cv_fit`` does, so repeated fits give identical
        results.
    %(random_state)s
    %(center)s
    %(smoothness_order)s
    %(search)s
    %(select_covariates)s
    screen : bool, default=True
        With ``search``: also cross-validate a LASSO refit on the basis
        columns with the largest coefficients in the closed-form fit (500 or
        1000 of them), and keep it (``sparse_refit_``) when its
        cross-validated error is lower and its refit on all rows fits them
        no worse than that error (a refit missing its own rows by more has
        not carried over from the folds).
    linear_part : bool, default=True
        With ``search``: also cross-validate the best structure on the
        covariates kept with an unpenalised linear part beside its basis,
        y = b0 + x'b + f(x) (b by least squares on the covariates of the
        support, f fitted to the residuals, in each fold as on all rows),
        and keep it (``linear_coef_``) when its cross-validated error is
        lower, and lower than the screened refit's of the structure without
        it. The linear part carries the trend beyond the training range,
        where f is held at its edge.
    eigen_solver : {"exact", "power", "nystrom"}, default="exact"
        Full eigen-decomposition, or approximate leading pairs by power
        iteration, whose random starts come from the C library's global
        generator (fits are then not reproducible), or by the Nystrom
        construction: the components of the kernel columns of a fixed random
        sample of twice ``n_components`` training rows, extended to all rows
        (for many rows: no n x 2k Krylov basis, about half the kernel
        products). With ``search=True`` the structure search's states
        take their own rule: Nystrom at orders 1 and 2 from 8,000 training
        rows (``NYSTROM_MIN_ROWS``), exact otherwise.
    match_driver : bool, default=False
        Reproduce the compiled driver ``orvel_core.fasthal_cv_fit`` number
        for number (the outcome as given, in the driver's arithmetic). The
        default fits the outcome centred (when ``center``) and divided by its
        root mean square, with the LASSO penalties divided by that scale,
        and maps coefficients, intercept, penalties and cross-validation
        errors back: the same fit in exact arithmetic, whose numbers agree
        with the driver's to rounding on outcomes of moderate magnitude and
        stay finite where the driver's overflow. It also drops components
        whose scale is below 1e-6 of the largest (rounding noise when tied
        rows leave the kernel fewer dimensions than components asked for),
        which the driver keeps down to an absolute 1e-12.
    loss : {"squared_error", "poisson"}, default="squared_error"
        The loss of the fits. "poisson" fits the mean of a non-negative
        outcome (counts, rates) through a log link: the component
        coefficients a and intercept b minimise the mean Poisson half
        deviance (1/(2n)) sum_i w_i d(y_i, exp(b + z_i' a)) plus
        ``lambda * ||a||_1`` (LASSO) or ``lambda / 2 * ||a||^2`` (ridge,
        scikit-learn's ``PoissonRegressor`` objective at ``alpha=lambda``),
        by penalised iteratively reweighted least squares on the component
        scores z_i, with weights w scaled to sum to n (``sample_weight`` acts
        as an exposure, as for ``PoissonRegressor``). The intercept is fitted
        when ``center``. The outcome is fitted as given (no scaling: the log
        link takes its units into the intercept), ``cv_errors_`` are mean
        Poisson deviances, the structure search judges every structure by
        them (on at most 200 components and 20 penalties per grid: each
        Newton step forms a k x k weighted Gram), ``predict`` returns the
        mean exp(b + z' a), ``predict_terms`` the terms of the log mean and
        ``score`` the share of Poisson deviance explained (D^2). Both kinds
        of penalty are in the outcome's units: fitting y / c at lambda is
        fitting y at c * lambda (the mean divided by c). Not with ``match_driver``
        (the compiled driver fits squared error); ``screen`` is not applied
        (the screened refit is a squared-error LASSO).
    n_jobs : int, default=None
        Parallel workers for the per-fold decompositions of the structure
        search (joblib: None means 1 unless inside a
        ``joblib.parallel_backend`` context, -1 all cores); threads unless
        such a context names another backend. The BLAS pools are held to
        one thread during the fit (the workers are its parallelism), so the
        results do not depend on it.
    verbose : int, default=0
        1 shows the structure search's progress (the structure it judges of
        about how many, the fold decompositions done and the time left; tqdm
        when installed, plain lines on stderr otherwise), or without the
        search says how long the components took.

    Attributes
    ----------
    %(lambdas_)s
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean test mean squared error over the folds (for
        ``loss="poisson"``, the mean Poisson deviance).
    cv_fold_errors_ : ndarray of shape (n_splits, n_lambdas)
        The test mean squared error (or mean Poisson deviance) of each fold
        (one row per split) and penalty
        (with ``sample_weight``, the weighted mean over the fold's test rows;
        NaN for a fold whose training or test rows all have weight zero,
        which is left out of ``cv_errors_`` with a warning).
    %(best_lambda_)s
    penalty_ : {"l1", "l2"}
        The kind of penalty of the fit.
    component_coef_ : ndarray of shape (n_components_,)
        Coefficients on the components, fitted on all rows at
        ``best_lambda_``.
    intercept_ : float
        Mean of the training outcome when centring, else 0; with
        ``sample_weight``, the weighted fit's intercept (the weighted mean of
        the outcome less that of the component scores times
        ``component_coef_``). For ``loss="poisson"``, the intercept of the
        log mean (0 without ``center``).
    %(n_components_)s
    %(covariate_offset_)s
    %(covariate_scale_)s
    max_degree_ : int or str
        The degree of the fitted basis ("all" for the every-degree kernel).
    set_weight_ : float or None
        The set weight of the every-degree kernel, None for other bases.
    %(smoothness_order_)s
    %(support_)s
    cv_structures_ : list of tuple
        Every structure cross-validated, in the order tried: (covariates,
        degree, order, cross-validated error of its best count and penalty,
        infinite for a candidate dropped after its first folds, where it was
        clearly worse than the structure it had to beat); the degree of the
        every-degree kernel at weight w reads "all:w"; the linear-part
        candidate, last, repeats the structure it extends.
    %(averaged_structures_)s
    sparse_refit_ : SparseRefit or None
        The screened LASSO refit that predicts instead of the components
        (its basis columns, coefficients, intercept and penalty), or None.
    %(linear_coef_)s
    %(term_names_)s
    %(term_importances_)s
    %(n_features_in_)s
    %(feature_names_in_)s

    See Also
    --------
    PCGHALRegressor : The same components with the PC-GHAL optimizer.

    Notes
    -----
    With ``search``, nearly all of a fit is the per-fold decompositions, one
    per fold and structure judged, which ``n_jobs`` workers share; each fold
    and penalty then costs microseconds (one projection serves every
    penalty and count of a fold). Without it the fit is the single
    decomposition of all rows, which workers cannot share.

    Examples
    --------
    >>> import numpy as np
    >>> from orvel import PCHALRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(150, 3))
    >>> y = np.sin(6 * X[:, 0]) + (X[:, 1] > 0.5) + 0.1 * rng.standard_normal(150)
    >>> reg = PCHALRegressor(n_components=30).fit(X, y)
    >>> reg.predict(X[:4]).shape
    (4,)
    >>> bool(reg.score(X, y) > 0.9)
    True
    """

    sparse_refit_: _search.SparseRefit | None
    linear_coef_: NDArray[np.float64] | None
    penalty_: str
    set_weight_: float | None

    _parameter_constraints: dict[str, list[Any]] = {
        **CV_PARAMETERS,
        "max_degree": [Interval(Integral, 1, INT_MAX, closed="both"), StrOptions({"auto", "all"})],
        "set_weight": [Interval(Real, 0, None, closed="neither"), StrOptions({"auto"})],
        "penalty": [StrOptions({"l1", "l2", "auto"})],
        "eigen_solver": [StrOptions({"exact", "power", "nystrom"})],
        "screen": ["boolean"],
        "linear_part": ["boolean"],
        "loss": [StrOptions({"squared_error", "poisson"})],
        "n_jobs": OPTIMIZER_PARAMETERS["n_jobs"],
        "verbose": OPTIMIZER_PARAMETERS["verbose"],
    }

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 set_weight: float | str = _defaults.SET_WEIGHT,
                 n_components: int | str = _defaults.N_COMPONENTS,
                 lambdas: ArrayLike | None = None,
                 n_lambdas: int = _defaults.N_LAMBDAS_CLOSED_FORM,
                 lambda_ratio: float = _defaults.LAMBDA_RATIO,
                 penalty: str = _defaults.PENALTY, cv: Any = None, random_state: Any = None,
                 center: bool = True, eigen_solver: str = "exact",
                 smoothness_order: int | str = _defaults.SMOOTHNESS_ORDER,
                 search: bool = _defaults.SEARCH,
                 select_covariates: bool = _defaults.SELECT_COVARIATES,
                 screen: bool = _defaults.SCREEN,
                 linear_part: bool = _defaults.LINEAR_PART, n_jobs: int | None = None,
                 verbose: int = 0,
                 match_driver: bool = False, loss: str = "squared_error"):
        self.max_degree = max_degree
        self.set_weight = set_weight
        self.n_components = n_components
        self.lambdas = lambdas
        self.n_lambdas = n_lambdas
        self.lambda_ratio = lambda_ratio
        self.penalty = penalty
        self.cv = cv
        self.random_state = random_state
        self.center = center
        self.smoothness_order = smoothness_order
        self.eigen_solver = eigen_solver
        self.search = search
        self.select_covariates = select_covariates
        self.screen = screen
        self.linear_part = linear_part
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.match_driver = match_driver
        self.loss = loss

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            groups: ArrayLike | None = None) -> PCHALRegressor:
        """Choose the penalty by cross-validation and fit on all rows.

        Parameters
        ----------
        %(fit_X)s
        y : array-like of shape (n_samples,)
            Training outcome, finite; of any magnitude whose squared spread
            does not overflow (outcomes of denormal magnitude included); for
            ``loss="poisson"`` non-negative and positive on some row of
            positive weight.
        sample_weight : array-like of shape (n_samples,), default=None
            Case weights, finite and non-negative, not all zero (zero weights
            allowed). They weight the risk of every fit and the
            cross-validated errors (weighted means over each fold's test
            rows); the principal components stay those of the unweighted
            rows. None, and constant weights, give the unweighted fit. For
            ``loss="poisson"`` a weight is an exposure: fit a rate y / t
            with ``sample_weight=t``, as for ``PoissonRegressor``.
        groups : array-like of shape (n_samples,), default=None
            Group labels of the rows, for a group splitter given as ``cv``
            (``GroupKFold``, ``LeaveOneGroupOut``).

        Returns
        -------
        self : PCHALRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or infinite values (in ``X``, ``y`` or
            ``sample_weight``), negative or all-zero weights, fewer than two
            rows, a parameter
            outside its range (for example ``cv`` outside 2 to n or
            ``n_components`` below 1), splits that do not divide the rows into
            folds, an outcome whose squared spread
            overflows, or for ``loss="poisson"`` a negative outcome, one
            zero on every row of positive weight, or ``match_driver``, all
            before any computation; and when the fit's
            numbers would not be finite. The estimator is then left as it
            was.
        RuntimeError
            When the compiled engine fails for another reason (its error is
            the cause).

        Warns
        -----
        UserWarning
            When the case weights leave a fold no training or no test weight:
            it is left out of the cross-validated errors.
        """
        self._check_every_degree()
        return self._cv_fit(X, y, sample_weight, groups)

    def _set_weight_candidates(self, n_features: int) -> tuple[float, ...]:
        searched = self.max_degree == "all" or (self.max_degree == "auto"
                                                and _defaults.EVERY_DEGREE_SEARCHED)
        if not searched:
            return ()
        if self.set_weight == "auto":
            return _defaults.SET_WEIGHT_CANDIDATES
        return (float(self.set_weight),)

    def _fit_state(self, rows: NDArray[np.float64], n_components: int,
                   cancel: _engine.CancelFlag | None = None) -> _engine.FitState:
        if self.max_degree == "all":
            weight = (_defaults.SET_WEIGHT_FIXED if self.set_weight == "auto"
                      else float(self.set_weight))
            return _engine.every_degree_state(rows, weight, n_components, bool(self.center),
                                              self.eigen_solver == "power",
                                              relative_floor=self._relative_floor(),
                                              order=order_for(self.smoothness_order))
        return _engine.fasthal_state(rows, degree_for(self.max_degree), n_components,
                                     bool(self.center), self.eigen_solver == "power",
                                     relative_floor=self._relative_floor(),
                                     order=order_for(self.smoothness_order), cancel=cancel,
                                     eigen_method=("nystrom" if self.eigen_solver == "nystrom"
                                                   else "auto"))

    def _searched_fit(self, views: RowViews, work: NDArray[np.float64],
                      splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                      lambdas: list[float] | None, key: str, scaling: OutcomeScaling,
                      display: SearchDisplay,
                      weights: NDArray[np.float64] | None = None) -> dict[str, Any]:
        center = bool(self.center)
        floor = self._relative_floor()
        search, fit_all = self._search(views, work, splits, lambdas, int(self.n_lambdas), key,
                                       display, weights)
        best = search.best
        refit, screen_error = None, None
        # On the knot path the screened refit is not tried: it would
        # cross-validate LASSO fits on basis columns of all rows, the cost
        # that path avoids.
        if self.screen and self.loss != "poisson" and not search.on_knots:
            # The refit screens a fit without a linear part: a linear part
            # chosen over that fit's closed form still competes with its
            # refit.
            base = best
            if best.structure.linear:
                twin = dataclasses.replace(best.structure, linear=False)
                found_twin = [r for r in search.judged if r.structure == twin]
                # Judged as the best was, on its folds' solves.
                judge = search.judge or self._judge(views, work, splits, lambdas,
                                                    int(self.n_lambdas), key, display,
                                                    weights=weights)[0]
                base = found_twin[0] if found_twin else judge(twin)
            # The every-degree kernel has no basis columns to screen.
            screened = (None if base.structure.set_weight else
                        _search.screened_cv(views, work, splits, base, center=center,
                                            sizes=_defaults.SCREEN_SIZES, floor=floor,
                                            weights=weights))
            if screened is not None and screened[0] < best.best_error:
                base_fit = fit_all(base)
                found = _search.screened_fit(views, work, base_fit, center=center,
                                             m=screened[1], alpha=screened[2], weights=weights)
                if _search.refit_carries_over(views, work, base_fit, found, screened[0]):
                    best, refit, screen_error = base, found, screened[0]
        fitted = self._closed_form_fitted(search, best, fit_all(best), views, scaling)
        others = (_search.averaged_structures(search.judged, best, len(work))
                  if self._averages_fits() and not search.on_knots else [])
        fitted["_averaged"] = [self._closed_form_fitted(search, cv, fit_all(cv), views, scaling)
                               for cv in others]
        display.finish()
        if refit is not None:
            refit = _search.SparseRefit(refit.columns, scaling.coefficients(refit.coef),
                                        scaling.intercept(refit.intercept),
                                        scaling.user_penalties([refit.alpha], lasso=True)[0])
            fitted["screen_cv_error_"] = float(scaling.errors(np.asarray(screen_error)))
        fitted["sparse_refit_"] = refit
        return fitted

    def _closed_form_fitted(self, search: SearchResult, best: ClosedFormCV,
                            fit: ClosedFormFit, views: RowViews,
                            scaling: OutcomeScaling) -> dict[str, Any]:
        """The fitted attributes, in the user's units, of the closed-form fit
        on all rows at what `best` chose (no screened refit)."""
        intercept = scaling.intercept(fit.mean)
        return {
            "component_coef_": scaling.coefficients(fit.coef), "intercept_": intercept,
            "linear_coef_": None, "component_counts_": np.asarray(best.counts),
            "cv_count_errors_": scaling.errors(best.errors),
            **closed_form_attributes(search, best, fit, views, scaling, intercept),
            "penalty_": "l1" if best.l1 else "l2",
            "set_weight_": best.structure.set_weight or None, "sparse_refit_": None,
        }

    def _grid_kind(self) -> str:
        return "lasso" if self.penalty in ("l1", "auto") else "ridge"

    def _search_penalties(self, lambdas: list[float] | None) -> tuple[bool, ...]:
        # "auto" judges both kinds on the data-driven grids; given penalties
        # are LASSO ones (their units are the outcome's, a ridge's have none).
        if self.penalty == "auto" and lambdas is None:
            return (True, False)
        return (self._grid_kind() == "lasso",)

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str, scaling: OutcomeScaling,
                     weights: NDArray[np.float64] | None) -> NDArray[np.float64]:
        # One projection (with weights, one k x k Gram) per fold serves every
        # penalty: no parallel tasks. The Poisson fits run each fold's
        # penalty path warm-started.
        step = (_engine.poisson_fold_deviances if self.loss == "poisson"
                else _engine.fasthal_fold_errors)
        return np.asarray(step(state, target, folds, n_folds, lambdas,
                               self._grid_kind() == "lasso", weights=weights))

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, scaling: OutcomeScaling,
                   weights: NDArray[np.float64] | None) -> dict[str, Any]:
        l1 = self._grid_kind() == "lasso"
        if self.loss == "poisson":
            alpha, intercept, _, _ = _engine.poisson_full_fit(state, target, lam, l1,
                                                              weights=weights)
        else:
            alpha, intercept = _engine.fasthal_full_fit(state, target, lam, l1, weights=weights)
        return {"component_coef_": scaling.coefficients(alpha),
                "intercept_": scaling.intercept(intercept), "sparse_refit_": None,
                "penalty_": "l1" if l1 else "l2", "set_weight_": state.set_weight or None,
                "linear_coef_": None}

    def _linear_candidate(self) -> bool:
        # A linear part of the log mean is no least-squares fit: none for
        # the Poisson loss.
        return bool(self.linear_part) and self.loss != "poisson"

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict the outcome of new rows.

        Parameters
        ----------
        %(new_X)s

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Predictions (for ``loss="poisson"`` the fitted means
            exp(intercept_ + scores)); with ``match_driver=True`` equal to
            those ``orvel_core.fasthal_cv_fit`` returns for the same rows
            passed as ``predict``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        members = getattr(self, "_averaged_fits", None)
        if members:
            return np.mean([member.predict(X) for member in members], axis=0)
        refit = getattr(self, "sparse_refit_", None)
        if refit is not None:
            return _search.sparse_predict(self._state, refit, self._new_rows(X))
        return self._mean_of(self._scores(X) + self.intercept_ + self._linear_scores(X))


@shared_parameters
class PCGHALRegressor(TermsMixin, PoissonLossMixin, OptimizerCVMixin, RegressorMixin,
                      BaseEstimator):
    """PC-GHAL regression with a cross-validated penalty.

    Starts from the closed-form LASSO (or ridge) fit on the leading principal
    components of the HAL basis (of smoothness order 0, 1 or 2) and refines
    it with the PC-GHAL optimizer, which lowers the squared error while
    holding the L1 norm of the basis coefficients at its starting value. The
    penalty of the start is chosen by K-fold cross-validation; the fold x
    penalty fits can run in parallel (``n_jobs``, or any joblib backend, Dask
    included). The fit works on the outcome centred and scaled to unit
    spread and reports its results in the outcome's units (see
    ``match_driver`` for the compiled driver's own numbers at order 0).

    Parameters
    ----------
    max_degree : int or "auto", default="auto"
        Largest number of covariates in one basis function (2: main effects
        and two-way interactions). "auto" chooses among 1, 2 and 3 when
        ``search`` is on (1 and 2 on every covariate, 3 on those kept and
        only for order 0, and no basis of more than 500 covariate sets), else
        is 2.
    %(n_components)s
    lambdas : array-like of float, default=None
        Penalties of the start to cross-validate, non-negative, in any
        order; of equal errors the earliest wins. None builds a grid of
        ``n_lambdas`` values from the largest useful penalty down to
        ``lambda_ratio`` times it (for the LASSO start the smallest penalty
        that makes it zero; for the ridge start the leading eigenvalue over
        n).
    %(n_lambdas)s
    %(lambda_ratio)s
    init : {"lasso", "ridge"}, default="lasso"
        Closed-form start of every fit.
    cv : int, cross-validation generator or iterable, default=None
        The folds: None for 5, a number of folds from 2 to the number of
        rows, a splitter (``KFold``, ``GroupKFold``, ...) or an iterable of
        (train, test) index arrays. Each row must be in exactly one test
        set, and each split must train on all other rows. A number of folds
        (or None) assigns the rows by the compiled core's seeded shuffle, as
        ``orvel_core.pcghal_cv_fit`` does, so repeated fits give identical
        results.
    %(random_state)s
    max_iter : int, default=2000
        Largest number of optimizer iterations per fit.
    tol : float, default=1e-3
        Stopping tolerance, non-negative (0 runs ``max_iter`` iterations):
        for the "relative" rule a share of the risk at the start (no units);
        for "gradient" and "risk" in the units of the outcome squared (the
        gradient norm and the risk decrease it bounds scale with the
        outcome's square).
    %(step_factor)s
    stopping : {"auto", "relative", "gradient", "risk"}, default="auto"
        Stop when one step lowers the risk by less than ``tol`` times the
        risk at the start ("relative"), when the norm of the tangent
        gradient ("gradient") or the decrease of the risk in one step
        ("risk") falls below ``tol``. "auto" is "relative", or "gradient"
        (the compiled driver's rule) under ``match_driver``.
    %(center)s
    %(smoothness_order)s
    %(search)s
    %(select_covariates)s
    linear_part : bool, default=True
        With ``search``: also judge the best structure on the covariates
        kept with an unpenalised linear part beside its basis, y = b0 + x'b
        + f(x) (b by least squares on the covariates of the support, the
        PC-GHAL fit f fitted to the residuals, in each fold as on all rows),
        and keep it (``linear_coef_``) when the closed form's
        cross-validated error is lower. The linear part carries the trend
        beyond the training range, where f is held at its edge.
    %(n_jobs)s
    %(verbose)s
    match_driver : bool, default=False
        Reproduce the compiled driver ``orvel_core.pcghal_cv_fit`` number for
        number (the outcome as given, in the driver's arithmetic). The
        default fits the outcome centred (when ``center``) and divided by its
        root mean square, with LASSO-start penalties divided by that scale
        and ``tol`` by its square, so that the same runs stop at the same
        iteration, and maps coefficients, intercept, penalties and
        cross-validation errors back: the same fit in exact arithmetic,
        whose numbers agree with the driver's to rounding on outcomes of
        moderate magnitude and stay finite where the driver's overflow. It
        also drops components whose scale is below 1e-6 of the largest
        (rounding noise when tied rows leave the kernel fewer dimensions
        than components asked for), which the driver keeps down to an
        absolute 1e-12.
    loss : {"squared_error", "poisson"}, default="squared_error"
        The loss of the fits. "poisson" fits the mean of a non-negative
        outcome (counts, rates) through a log link: the start is the
        penalised Poisson fit on the components (iteratively reweighted
        least squares, the one ``PCHALRegressor(loss="poisson")`` makes with
        the penalty kind of ``init``, whose objective, exposures as
        ``sample_weight`` and penalty units are described there), and the
        optimizer then lowers the mean Poisson half deviance of the linear
        predictor at the start's intercept, holding the L1 norm of the basis
        coefficients, after which the intercept is refitted. The outcome is
        fitted as given (no scaling); the cross-validation (and the search,
        judged by the closed-form start's deviance) uses mean Poisson
        deviances; ``predict`` returns the mean, ``predict_terms`` the terms
        of the log mean, ``score`` the share of Poisson deviance explained
        (D^2). No linear part; not with ``match_driver``. The refinement
        moves these fits little: on Poisson counts of Friedman #1's function
        over 5 (600 training rows, ``search=False``, three seeds) the mean
        test deviance was 3.4200 for the start alone (``max_iter=0``),
        3.4199 at the default ``tol`` (the relative rule stopped after one
        step) and 3.4079 after 2,000 steps at ``tol=0`` (70 times the
        processor time).

    Attributes
    ----------
    %(lambdas_)s
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean test mean squared error over the folds (for
        ``loss="poisson"``, the mean Poisson deviance).
    cv_fold_errors_ : ndarray of shape (n_splits, n_lambdas)
        The test mean squared error (or mean Poisson deviance) of each fold
        (one row per split) and penalty
        (with ``sample_weight``, the weighted mean over the fold's test rows;
        NaN for a fold whose training or test rows all have weight zero,
        which is left out of ``cv_errors_`` with a warning).
    %(best_lambda_)s
    component_coef_ : ndarray of shape (n_components_,)
        Coefficients on the components of the final fit on all rows.
    initial_coef_ : ndarray of shape (n_components_,)
        The closed-form start of that fit.
    intercept_ : float
        Mean of the training outcome when centring, else 0; with
        ``sample_weight``, the weighted fit's intercept (the weighted mean of
        the outcome less that of the component scores times
        ``component_coef_``). For ``loss="poisson"``, the intercept of the
        log mean (0 without ``center``).
    n_iter_ : int
        Optimizer iterations of the final fit.
    %(n_components_)s
    %(covariate_offset_)s
    %(covariate_scale_)s
    %(max_degree_)s
    %(smoothness_order_)s
    %(support_)s
    cv_structures_ : list of tuple
        Every structure cross-validated, in the order tried: (covariates,
        degree, order, cross-validated error of its best count and penalty,
        infinite for a candidate dropped after its first folds, where it was
        clearly worse than the structure it had to beat); the linear-part
        candidate, last, repeats the structure it extends.
    %(averaged_structures_)s
    %(linear_coef_)s
    %(term_names_)s
    %(term_importances_)s
    %(n_features_in_)s
    %(feature_names_in_)s

    See Also
    --------
    PCHALRegressor : The closed-form fit alone, much faster.
    PCGHALClassifier : The same model with the logistic loss.

    Examples
    --------
    >>> import numpy as np
    >>> from orvel import PCGHALRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(120, 3))
    >>> y = np.sin(6 * X[:, 0]) + (X[:, 1] > 0.5) + 0.1 * rng.standard_normal(120)
    >>> reg = PCGHALRegressor(n_components=20, n_lambdas=4, max_iter=200).fit(X, y)
    >>> reg.cv_errors_.shape
    (4,)
    >>> bool(reg.score(X, y) > 0.8)
    True
    """

    initial_coef_: NDArray[np.float64]
    linear_coef_: NDArray[np.float64] | None

    _parameter_constraints: dict[str, list[Any]] = {
        **CV_PARAMETERS,
        **OPTIMIZER_PARAMETERS,
        "init": [StrOptions(set(_INITS))],
        "linear_part": ["boolean"],
        "loss": [StrOptions({"squared_error", "poisson"})],
    }
    _penalty_major = False

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 n_components: int | str = _defaults.N_COMPONENTS,
                 lambdas: ArrayLike | None = None,
                 n_lambdas: int = _defaults.N_LAMBDAS_OPTIMIZER,
                 lambda_ratio: float = _defaults.LAMBDA_RATIO, init: str = "lasso",
                 cv: Any = None, random_state: Any = None,
                 max_iter: int = _defaults.MAX_ITER_REGRESSOR,
                 tol: float = _defaults.TOL, step_factor: float = _defaults.STEP_FACTOR,
                 stopping: str = "auto", center: bool = True,
                 smoothness_order: int | str = _defaults.SMOOTHNESS_ORDER,
                 search: bool = _defaults.SEARCH,
                 select_covariates: bool = _defaults.SELECT_COVARIATES,
                 linear_part: bool = _defaults.LINEAR_PART,
                 n_jobs: int | None = None, verbose: int = 0, match_driver: bool = False,
                 loss: str = "squared_error"):
        self.max_degree = max_degree
        self.n_components = n_components
        self.lambdas = lambdas
        self.n_lambdas = n_lambdas
        self.lambda_ratio = lambda_ratio
        self.init = init
        self.cv = cv
        self.random_state = random_state
        self.max_iter = max_iter
        self.tol = tol
        self.step_factor = step_factor
        self.stopping = stopping
        self.center = center
        self.smoothness_order = smoothness_order
        self.search = search
        self.select_covariates = select_covariates
        self.linear_part = linear_part
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.match_driver = match_driver
        self.loss = loss

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            groups: ArrayLike | None = None) -> PCGHALRegressor:
        """Choose the penalty by cross-validation and fit on all rows.

        Ctrl-C stops the fit (within about a second once the components are
        computed) with ``KeyboardInterrupt`` and leaves the estimator as it
        was.

        Parameters
        ----------
        %(fit_X)s
        y : array-like of shape (n_samples,)
            Training outcome, finite; of any magnitude whose squared spread
            does not overflow (outcomes of denormal magnitude included); for
            ``loss="poisson"`` non-negative and positive on some row of
            positive weight.
        %(fit_sample_weight)s
            For ``loss="poisson"`` a weight is an exposure: fit a rate y / t
            with ``sample_weight=t``, as for ``PoissonRegressor``.
        groups : array-like of shape (n_samples,), default=None
            Group labels of the rows, for a group splitter given as ``cv``
            (``GroupKFold``, ``LeaveOneGroupOut``).

        Returns
        -------
        self : PCGHALRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or infinite values (in ``X``, ``y`` or
            ``sample_weight``), negative or all-zero weights, fewer than two
            rows, an unknown
            ``stopping`` or ``init``, ``cv`` outside 2 to n, splits that do not
            divide the rows into folds,
            ``n_components`` below 1, another parameter outside its range,
            an outcome whose squared spread overflows, or for
            ``loss="poisson"`` a negative outcome, one zero on every row of
            positive weight or on every training row of a fold, or
            ``match_driver``, all before any computation; and when the
            fit's numbers would not be finite. The estimator is then left as
            it was.
        RuntimeError
            When the compiled engine fails for another reason (its error is
            the cause).
        KeyboardInterrupt
            On Ctrl-C.

        Warns
        -----
        sklearn.exceptions.ConvergenceWarning
            When the final fit stops at ``max_iter`` iterations before its
            stopping rule is met.
        UserWarning
            When the case weights leave a fold no training or no test weight:
            it is left out of the cross-validated errors.
        """
        return self._cv_fit(X, y, sample_weight, groups)

    def _run_options(self, scaling: OutcomeScaling) -> _engine.RegressionOptions:
        return _engine.RegressionOptions(start=_INITS[self.init],
                                         **self._optimizer_settings(scaling))

    _state_kind = _engine.StateKind.regression

    @property
    def _skips_nan_errors(self) -> bool:  # type: ignore[override]
        # The regression driver averages a NaN fold error into its penalty's
        # mean; the Poisson steps have no driver, and their mean leaves out a
        # fold of no weight, as PCHALRegressor's does.
        return self.loss == "poisson"

    @property
    def _fold_step(self) -> Step:  # type: ignore[override]
        if self.loss == "poisson":
            return Step(_engine.poisson_refined_cv_deviances, counts_iterations=True)
        return Step(_engine.regression_cv_errors, counts_iterations=True)

    @property
    def _heldout_step(self) -> Step:  # type: ignore[override]
        if self.loss == "poisson":
            return Step(_engine.poisson_refined_heldout_deviances)
        return Step(_engine.regression_heldout_errors)

    def _state_of(self, rows: NDArray[np.float64], degree: int, order: int,
                  n_components: int, **eigen: Any) -> _engine.FitState:
        return _engine.regression_state(rows, degree, n_components, bool(self.center),
                                        relative_floor=self._relative_floor(), order=order,
                                        **eigen)

    def _grid_kind(self) -> str:
        return self.init

    def _structure_penalties(self, lambdas: list[float] | None) -> tuple[bool, ...]:
        # The structure is judged by the closed form of lower error, LASSO or
        # ridge: the optimizer's own penalty is chosen afterwards, by its
        # cross-validation on the chosen structure's fold components. Judged
        # by its start's kind alone, the search settled on degree 1 for
        # interactions (the jumps). The Poisson search keeps its start's kind
        # (not measured there).
        if (lambdas is None and self.loss != "poisson"
                and _defaults.PCGHAL_STRUCTURE_BOTH_PENALTIES):
            return (True, False)
        return self._search_penalties(lambdas)

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, scaling: OutcomeScaling,
                   weights: NDArray[np.float64] | None,
                   searched: bool = False, options: Any = None) -> dict[str, Any]:
        step = (_engine.poisson_refined_full_fit if self.loss == "poisson"
                else _engine.regression_full_fit)
        alpha0, alpha, _, n_iter, intercept = step(
            state, target, lam, **self._final_options(key, scaling, weights, searched, options))
        return {"component_coef_": scaling.coefficients(alpha),
                "intercept_": scaling.intercept(intercept),
                "initial_coef_": scaling.coefficients(alpha0), "n_iter_": n_iter,
                "linear_coef_": None}

    def _linear_candidate(self) -> bool:
        # A linear part of the log mean is no least-squares fit: none for
        # the Poisson loss.
        return bool(self.linear_part) and self.loss != "poisson"

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict the outcome of new rows.

        Parameters
        ----------
        %(new_X)s

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Predictions (for ``loss="poisson"`` the fitted means
            exp(intercept_ + scores)); with ``match_driver=True`` equal to
            those ``orvel_core.pcghal_cv_fit`` returns for the same rows
            passed as ``predict_data``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        members = getattr(self, "_averaged_fits", None)
        if members:
            return np.mean([member.predict(X) for member in members], axis=0)
        return self._mean_of(self._scores(X) + self.intercept_ + self._linear_scores(X))
