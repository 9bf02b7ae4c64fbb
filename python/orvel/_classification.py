"""The PC-GHAL classifier."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import validate_data

from . import _defaults, _engine
from ._base import CV_PARAMETERS, OPTIMIZER_PARAMETERS, OptimizerCVMixin


class PCGHALClassifier(OptimizerCVMixin, ClassifierMixin, BaseEstimator):
    """PC-GHAL binary classification with a cross-validated penalty.

    Fits a logistic ridge regression on the leading principal components of
    the zero-order HAL basis, refines it with the PC-GHAL optimizer (logistic
    loss, L1 norm of the basis coefficients held at its starting value), and
    calibrates the intercept so that the fitted probabilities add up to the
    number of positive labels. The ridge penalty is chosen by K-fold
    cross-validation of the held-out log-loss; the fold x penalty fits can
    run in parallel (``n_jobs``, or any joblib backend, Dask included). The
    numbers are those of ``orvel_core.pcghal_cv_classi_fit`` for the same
    data and settings, with ``classes_[1]`` coded as 1.

    Parameters
    ----------
    max_degree : int, default=2
        Largest number of covariates in one basis function.
    n_components : int or "auto", default="auto"
        Principal components requested, at least 1; "auto" requests
        ceil(2.5 * sqrt(n)) for n training rows (50 at n = 400). A fit keeps
        at most n - 1 of them when centring (n otherwise).
    lambdas : array-like of float, default=None
        Ridge penalties to cross-validate, non-negative, in any order; of
        equal errors the earliest wins. None builds a grid of ``n_lambdas``
        values from the leading eigenvalue over n down to ``lambda_ratio``
        times it.
    n_lambdas : int, default=10
        Size of the grid built when ``lambdas`` is None.
    lambda_ratio : float, default=1e-4
        Smallest over largest penalty of that grid, in (0, 1].
    refine : bool, default=True
        Refine each logistic ridge start with the PC-GHAL optimizer; False
        keeps the ridge fits.
    cv : int, default=5
        Number of folds, from 2 to the number of rows (the core's seeded
        assignment: repeated fits give identical results).
    max_iter : int, default=100
        Largest number of optimizer iterations per fit.
    tol : float, default=1e-3
        Stopping tolerance on the norm of the tangent gradient, non-negative.
    step_factor : float, default=0.8
        Largest relative change of any basis coefficient in one step, in
        (0, 1).
    center : bool, default=True
        Centre the basis columns.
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
    classes_ : ndarray of shape (2,)
        The two class labels, sorted; ``classes_[1]`` is the positive class.
    lambdas_ : ndarray of shape (n_lambdas,)
        The penalties cross-validated, in the order tried.
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean over the folds of the held-out mean log-loss.
    cv_fold_errors_ : ndarray of shape (cv, n_lambdas)
        The held-out mean log-loss of each fold and penalty.
    best_lambda_ : float
        The chosen penalty (smallest ``cv_errors_``, the earliest of ties).
    component_coef_ : ndarray of shape (n_components_,)
        Coefficients on the components of the final fit on all rows.
    intercept_ : float
        The calibrated intercept of that fit.
    n_iter_ : int
        Optimizer iterations of the final fit (0 when ``refine`` is False).
    n_components_ : int
        Number of components kept.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during fit, when ``X`` had string column
        names.

    See Also
    --------
    PCGHALRegressor : The same model with the squared-error loss.

    Examples
    --------
    >>> import numpy as np
    >>> from orvel import PCGHALClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(size=(120, 2))
    >>> y = np.where(X[:, 0] + X[:, 1] > 1.0, "yes", "no")
    >>> clf = PCGHALClassifier(n_components=20, n_lambdas=4, max_iter=200).fit(X, y)
    >>> clf.classes_
    array(['no', 'yes'], dtype='<U3')
    >>> clf.predict_proba(X[:2]).shape
    (2, 2)
    >>> bool(clf.score(X, y) > 0.9)
    True
    """

    _parameter_constraints: dict[str, list[Any]] = {
        **CV_PARAMETERS,
        **OPTIMIZER_PARAMETERS,
        "refine": ["boolean"],
    }
    _fold_step = "classification_cv_deviances"
    _heldout_step = "classification_heldout_deviances"
    _penalty_major = True

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 n_components: int | str = _defaults.N_COMPONENTS,
                 lambdas: ArrayLike | None = None,
                 n_lambdas: int = _defaults.N_LAMBDAS_OPTIMIZER,
                 lambda_ratio: float = _defaults.LAMBDA_RATIO, refine: bool = True,
                 cv: int = _defaults.CV, max_iter: int = _defaults.MAX_ITER_CLASSIFIER,
                 tol: float = _defaults.TOL, step_factor: float = _defaults.STEP_FACTOR,
                 center: bool = True, select_covariates: bool = _defaults.SELECT_COVARIATES,
                 match_driver: bool = False, n_jobs: int | None = None, verbose: int = 0):
        self.max_degree = max_degree
        self.n_components = n_components
        self.lambdas = lambdas
        self.n_lambdas = n_lambdas
        self.lambda_ratio = lambda_ratio
        self.refine = refine
        self.cv = cv
        self.max_iter = max_iter
        self.tol = tol
        self.step_factor = step_factor
        self.center = center
        self.select_covariates = select_covariates
        self.match_driver = match_driver
        self.n_jobs = n_jobs
        self.verbose = verbose

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike) -> PCGHALClassifier:
        """Choose the penalty by cross-validation and fit on all rows.

        Ctrl-C stops the fit (within about a second once the components are
        computed) with ``KeyboardInterrupt`` and leaves the estimator as it
        was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training covariates, finite.
        y : array-like of shape (n_samples,)
            Labels of exactly two classes (numbers, strings, booleans).

        Returns
        -------
        self : PCGHALClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or infinite values, fewer than two rows, labels of one
            class or of more than two, continuous targets, ``cv`` outside 2
            to n, ``n_components`` below 1 or another parameter outside its
            range, all before any computation.
        KeyboardInterrupt
            On Ctrl-C.
        """
        return self._cv_fit(X, y)

    def _training_data(self, X: ArrayLike, y: ArrayLike
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64], dict[str, Any]]:
        """The rows, the labels coded 0 and 1 (``classes_[1]`` as 1) and
        ``classes_``."""
        rows, labels = validate_data(self, X, y, dtype=np.float64, ensure_min_samples=2)
        check_classification_targets(labels)
        target = type_of_target(labels, input_name="y")
        classes, encoded = np.unique(labels, return_inverse=True)
        if target != "binary" or len(classes) != 2:
            raise ValueError(
                f"Only binary classification is supported. The type of the target is {target}; "
                f"{type(self).__name__} needs labels of exactly two classes, got "
                f"{len(classes)}: {list(classes)[:10]}")
        return rows, encoded.astype(np.float64), {"classes_": classes}

    def _run_options(self) -> dict[str, Any]:
        return dict(super()._run_options(), with_pgd=bool(self.refine))

    def _state_of(self, rows: NDArray[np.float64], degree: int,
                  n_components: int) -> _engine.FitState:
        return _engine.classification_state(rows, degree, n_components, bool(self.center))

    def _grid_kind(self) -> str:
        return "ridge"

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, tol: float | None = None) -> dict[str, Any]:
        alpha, intercept, _, n_iter = _engine.classification_full_fit(
            state, target, lam, **self._final_options(key, tol))
        return {"component_coef_": alpha, "intercept_": intercept, "n_iter_": n_iter}

    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        """Log-odds of the positive class ``classes_[1]`` for new rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        margin : ndarray of shape (n_samples,)
            The linear predictor plus the intercept; positive means
            ``classes_[1]``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        return self._scores(X) + self.intercept_

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Class probabilities of new rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        proba : ndarray of shape (n_samples, 2)
            Probabilities of ``classes_[0]`` and ``classes_[1]``; the second
            column equals what ``orvel_core.pcghal_cv_classi_fit`` returns
            for the same rows passed as ``predict_data``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        rows = self._new_rows(X)
        positive = _engine.class_probabilities(self._state, self.component_coef_,
                                               self.intercept_, rows)
        return np.column_stack([1.0 - positive, positive])

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """Predict the class of new rows.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            ``classes_[1]`` where the decision function is positive, else
            ``classes_[0]``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        positive = self.decision_function(X) > 0.0
        return self.classes_[positive.astype(np.intp)]
