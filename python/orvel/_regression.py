"""The two regressors: closed-form PC-HAL and PC-GHAL."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, RegressorMixin, _fit_context
from sklearn.utils._param_validation import StrOptions

from . import _defaults, _engine, _search
from ._base import (CV_PARAMETERS, OPTIMIZER_PARAMETERS, CVEstimatorMixin, OptimizerCVMixin,
                    degree_candidates, degree_for)

# The core's codes for the options of the PC-GHAL start and stopping rule.
_INITS = {"lasso": "1", "ridge": "2"}
_STOPPING = {"gradient": "grad", "risk": "risk"}


class PCHALRegressor(CVEstimatorMixin, RegressorMixin, BaseEstimator):
    """Closed-form PC-HAL regression with a cross-validated penalty.

    Fits a LASSO (or ridge) regression on the leading principal components
    of the zero-order highly adaptive lasso (HAL) basis of the training rows,
    computed from the HAL kernel without forming the basis, and chooses the
    penalty by K-fold cross-validation. Every fit is in closed form, so the
    cost is the kernel's eigen-decomposition. The numbers are those of
    ``orvel_core.fasthal_cv_fit`` for the same data and settings.

    Parameters
    ----------
    max_degree : int, default=2
        Largest number of covariates in one basis function (2: main effects
        and two-way interactions).
    n_components : int or "auto", default="auto"
        Principal components requested, at least 1; "auto" requests
        ceil(2.5 * sqrt(n)) for n training rows (50 at n = 400). A fit keeps
        at most n - 1 of them when centring (n otherwise).
    lambdas : array-like of float, default=None
        Penalties to cross-validate, non-negative, in any order; of equal
        cross-validation errors the earliest wins. None builds a grid of
        ``n_lambdas`` values from the largest useful penalty (the smallest
        that makes the LASSO fit zero) down to ``lambda_ratio`` times it.
    n_lambdas : int, default=50
        Size of the grid built when ``lambdas`` is None.
    lambda_ratio : float, default=1e-4
        Smallest over largest penalty of that grid, in (0, 1].
    penalty : {"l1", "l2"}, default="l1"
        LASSO ("l1") or ridge ("l2") in component space.
    cv : int, default=5
        Number of folds, from 2 to the number of rows. Rows are assigned to
        folds by the compiled core's seeded shuffle, so repeated fits give
        identical results.
    center : bool, default=True
        Centre the basis columns and the outcome.
    eigen_solver : {"exact", "power"}, default="exact"
        Full eigen-decomposition, or approximate leading pairs by power
        iteration, whose random starts come from the C library's global
        generator (fits are then not reproducible).

    Attributes
    ----------
    lambdas_ : ndarray of shape (n_lambdas,)
        The penalties cross-validated, in the order tried.
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean test mean squared error over the folds.
    cv_fold_errors_ : ndarray of shape (cv, n_lambdas)
        The test mean squared error of each fold and penalty.
    best_lambda_ : float
        The chosen penalty (smallest ``cv_errors_``, the earliest of ties).
    component_coef_ : ndarray of shape (n_components_,)
        Coefficients on the components, fitted on all rows at
        ``best_lambda_``.
    intercept_ : float
        Mean of the training outcome when centring, else 0.
    n_components_ : int
        Number of components kept.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during fit, when ``X`` had string column
        names.

    See Also
    --------
    PCGHALRegressor : The same components with the PC-GHAL optimizer.

    Notes
    -----
    There is no ``n_jobs``: each fold and penalty costs a few microseconds
    (one projection serves every penalty of a fold), so nearly all of a fit is
    the single eigen-decomposition, which parallel workers could not share.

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

    _parameter_constraints: dict[str, list[Any]] = {
        **CV_PARAMETERS,
        "penalty": [StrOptions({"l1", "l2"})],
        "eigen_solver": [StrOptions({"exact", "power"})],
        "screen": ["boolean"],
    }

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 n_components: int | str = _defaults.N_COMPONENTS,
                 lambdas: ArrayLike | None = None,
                 n_lambdas: int = _defaults.N_LAMBDAS_CLOSED_FORM,
                 lambda_ratio: float = _defaults.LAMBDA_RATIO, penalty: str = "l1",
                 cv: int = _defaults.CV, center: bool = True, eigen_solver: str = "exact",
                 select_covariates: bool = _defaults.SELECT_COVARIATES,
                 screen: bool = _defaults.SCREEN, match_driver: bool = False):
        self.max_degree = max_degree
        self.n_components = n_components
        self.lambdas = lambdas
        self.n_lambdas = n_lambdas
        self.lambda_ratio = lambda_ratio
        self.penalty = penalty
        self.cv = cv
        self.center = center
        self.eigen_solver = eigen_solver
        self.select_covariates = select_covariates
        self.screen = screen
        self.match_driver = match_driver

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike) -> PCHALRegressor:
        """Choose the penalty by cross-validation and fit on all rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training covariates, finite.
        y : array-like of shape (n_samples,)
            Training outcome, finite.

        Returns
        -------
        self : PCHALRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or infinite values, fewer than two rows, a parameter
            outside its range (for example ``cv`` outside 2 to n or
            ``n_components`` below 1), all before any computation.
        """
        return self._cv_fit(X, y)

    def _fit_state(self, rows: NDArray[np.float64], n_components: int) -> _engine.FitState:
        return _engine.fasthal_state(rows, degree_for(self.max_degree), n_components,
                                     bool(self.center), self.eigen_solver == "power")

    def _searched_fit(self, rows: NDArray[np.float64], target: NDArray[np.float64],
                      n_folds: int, lambdas: list[float] | None, key: str) -> dict[str, Any]:
        center, l1 = bool(self.center), self.penalty == "l1"
        splits = _search.fold_indices(_engine.assign_folds(rows.shape[0], n_folds), n_folds)
        search = _search.search_structure(
            rows, target, splits, degrees=degree_candidates(self.max_degree),
            select_covariates=bool(self.select_covariates), center=center, l1=l1,
            n_components=self.n_components, lambdas=lambdas, n_lambdas=int(self.n_lambdas),
            lambda_ratio=float(self.lambda_ratio))
        best = search.best
        fit = _search.closed_form_fit(rows, target, best, center=center, l1=l1)
        fitted = _search.searched_attributes(search, fit, rows.shape[1])
        refit = None
        if self.screen and l1:
            screened = _search.screened_cv(rows, target, splits, best, center=center, l1=l1,
                                           sizes=_defaults.SCREEN_SIZES)
            if screened is not None and screened[0] < best.best_error:
                refit = _search.screened_fit(rows, target, fit, center=center, m=screened[1],
                                             alpha=screened[2])
                fitted["screen_cv_error_"] = screened[0]
        fitted["sparse_refit_"] = refit
        return fitted

    def _grid_kind(self) -> str:
        return "lasso" if self.penalty == "l1" else "ridge"

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str) -> NDArray[np.float64]:
        # One projection per fold serves every penalty: no parallel tasks.
        return np.asarray(_engine.fasthal_fold_errors(state, target, folds, n_folds, lambdas,
                                                      self.penalty == "l1"))

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str) -> dict[str, Any]:
        alpha, mean = _engine.fasthal_full_fit(state, target, lam, self.penalty == "l1")
        return {"component_coef_": alpha, "intercept_": mean}

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict the outcome of new rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Predictions; with ``match_driver=True`` equal to those
            ``orvel_core.fasthal_cv_fit`` returns for the same rows passed as
            ``predict``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        refit = getattr(self, "sparse_refit_", None)
        if refit is not None:
            return _search.sparse_predict(self._state, refit, self._new_rows(X))
        return self._scores(X) + self.intercept_


class PCGHALRegressor(OptimizerCVMixin, RegressorMixin, BaseEstimator):
    """PC-GHAL regression with a cross-validated penalty.

    Starts from the closed-form LASSO (or ridge) fit on the leading principal
    components of the zero-order HAL basis and refines it with the PC-GHAL
    optimizer, which lowers the squared error while holding the L1 norm of
    the basis coefficients at its starting value. The penalty of the start is
    chosen by K-fold cross-validation; the fold x penalty fits can run in
    parallel (``n_jobs``, or any joblib backend, Dask included). The numbers
    are those of ``orvel_core.pcghal_cv_fit`` for the same data and settings.

    Parameters
    ----------
    max_degree : int, default=2
        Largest number of covariates in one basis function.
    n_components : int or "auto", default="auto"
        Principal components requested, at least 1; "auto" requests
        ceil(2.5 * sqrt(n)) for n training rows (50 at n = 400). A fit keeps
        at most n - 1 of them when centring (n otherwise).
    lambdas : array-like of float, default=None
        Penalties of the start to cross-validate, non-negative, in any
        order; of equal errors the earliest wins. None builds a grid of
        ``n_lambdas`` values from the largest useful penalty down to
        ``lambda_ratio`` times it (for the LASSO start the smallest penalty
        that makes it zero; for the ridge start the leading eigenvalue over
        n).
    n_lambdas : int, default=10
        Size of the grid built when ``lambdas`` is None.
    lambda_ratio : float, default=1e-4
        Smallest over largest penalty of that grid, in (0, 1].
    init : {"lasso", "ridge"}, default="lasso"
        Closed-form start of every fit.
    cv : int, default=5
        Number of folds, from 2 to the number of rows (the core's seeded
        assignment: repeated fits give identical results).
    max_iter : int, default=2000
        Largest number of optimizer iterations per fit.
    tol : float, default=1e-3
        Stopping tolerance, non-negative (0 runs ``max_iter`` iterations).
    step_factor : float, default=0.8
        Largest relative change of any basis coefficient in one step, in
        (0, 1).
    stopping : {"gradient", "risk"}, default="gradient"
        Stop when the norm of the tangent gradient, or the decrease of the
        risk in one step, falls below ``tol``.
    center : bool, default=True
        Centre the basis columns and the outcome.
    n_jobs : int, default=None
        Parallel workers for the fold x penalty fits (joblib: None means 1
        unless inside a ``joblib.parallel_backend`` context, -1 all cores).
        The results do not depend on it.
    verbose : int, default=0
        1 shows a progress bar over the fold x penalty fits with the time
        left (tqdm when installed, plain lines on stderr otherwise); 2 also
        prints the optimizer's lines for the final fit.

    Attributes
    ----------
    lambdas_ : ndarray of shape (n_lambdas,)
        The penalties cross-validated, in the order tried.
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean test mean squared error over the folds.
    cv_fold_errors_ : ndarray of shape (cv, n_lambdas)
        The test mean squared error of each fold and penalty.
    best_lambda_ : float
        The chosen penalty (smallest ``cv_errors_``, the earliest of ties).
    component_coef_ : ndarray of shape (n_components_,)
        Coefficients on the components of the final fit on all rows.
    initial_coef_ : ndarray of shape (n_components_,)
        The closed-form start of that fit.
    intercept_ : float
        Mean of the training outcome when centring, else 0.
    n_iter_ : int
        Optimizer iterations of the final fit.
    n_components_ : int
        Number of components kept.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during fit, when ``X`` had string column
        names.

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

    _parameter_constraints: dict[str, list[Any]] = {
        **CV_PARAMETERS,
        **OPTIMIZER_PARAMETERS,
        "init": [StrOptions(set(_INITS))],
        "stopping": [StrOptions(set(_STOPPING))],
    }
    # The regression driver averages a NaN fold error into its penalty's mean.
    _skips_nan_errors = False
    _fold_step = "regression_cv_errors"
    _heldout_step = "regression_heldout_errors"
    _penalty_major = False

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 n_components: int | str = _defaults.N_COMPONENTS,
                 lambdas: ArrayLike | None = None,
                 n_lambdas: int = _defaults.N_LAMBDAS_OPTIMIZER,
                 lambda_ratio: float = _defaults.LAMBDA_RATIO, init: str = "lasso",
                 cv: int = _defaults.CV, max_iter: int = _defaults.MAX_ITER_REGRESSOR,
                 tol: float = _defaults.TOL, step_factor: float = _defaults.STEP_FACTOR,
                 stopping: str = "gradient", center: bool = True,
                 select_covariates: bool = _defaults.SELECT_COVARIATES,
                 match_driver: bool = False, n_jobs: int | None = None, verbose: int = 0):
        self.max_degree = max_degree
        self.n_components = n_components
        self.lambdas = lambdas
        self.n_lambdas = n_lambdas
        self.lambda_ratio = lambda_ratio
        self.init = init
        self.cv = cv
        self.max_iter = max_iter
        self.tol = tol
        self.step_factor = step_factor
        self.stopping = stopping
        self.center = center
        self.select_covariates = select_covariates
        self.match_driver = match_driver
        self.n_jobs = n_jobs
        self.verbose = verbose

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike) -> PCGHALRegressor:
        """Choose the penalty by cross-validation and fit on all rows.

        Ctrl-C stops the fit (within about a second once the components are
        computed) with ``KeyboardInterrupt`` and leaves the estimator as it
        was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training covariates, finite.
        y : array-like of shape (n_samples,)
            Training outcome, finite.

        Returns
        -------
        self : PCGHALRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or infinite values, fewer than two rows, an unknown
            ``stopping`` or ``init``, ``cv`` outside 2 to n,
            ``n_components`` below 1 or another parameter outside its range,
            all before any computation.
        KeyboardInterrupt
            On Ctrl-C.
        """
        return self._cv_fit(X, y)

    def _run_options(self) -> dict[str, Any]:
        return dict(super()._run_options(), ini=_INITS[self.init],
                    crit=_STOPPING[self.stopping])

    def _state_of(self, rows: NDArray[np.float64], degree: int,
                  n_components: int) -> _engine.FitState:
        return _engine.regression_state(rows, degree, n_components, bool(self.center))

    def _tolerance_scale(self, target: NDArray[np.float64]) -> float:
        # The risk and its gradient scale with the outcome's variance.
        spread = float(np.mean((target - target.mean()) ** 2 if self.center else target ** 2))
        return spread if spread > 0.0 else 1.0

    def _grid_kind(self) -> str:
        return self.init

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, tol: float | None = None) -> dict[str, Any]:
        alpha0, alpha, _, n_iter, mean = _engine.regression_full_fit(
            state, target, lam, **self._final_options(key, tol))
        return {"component_coef_": alpha, "intercept_": mean, "initial_coef_": alpha0,
                "n_iter_": n_iter}

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """Predict the outcome of new rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            Predictions, equal to those ``orvel_core.pcghal_cv_fit`` returns
            for the same rows passed as ``predict_data``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        return self._scores(X) + self.intercept_
