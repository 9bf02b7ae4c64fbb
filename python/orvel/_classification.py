"""The PC-GHAL classifier."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.utils.multiclass import check_classification_targets, type_of_target

from . import _defaults, _engine
from ._base import CV_PARAMETERS, OPTIMIZER_PARAMETERS, OptimizerCVMixin, components_for
from ._parallel import run_heldout_fits
from ._search import (ClosedFormCV, ClosedFormFit, Evaluate, FitAll, FoldTooSmall, RowViews,
                      Structure, scored_fold_state, structure_rows)
from ._search import penalty_grid as closed_form_penalty_grid
from ._docstrings import shared_parameters
from ._scaling import OutcomeScaling
from ._terms import TermsMixin


@shared_parameters
class PCGHALClassifier(TermsMixin, OptimizerCVMixin, ClassifierMixin, BaseEstimator):
    """PC-GHAL binary classification with a cross-validated penalty.

    Fits a logistic ridge regression on the leading principal components of
    the HAL basis (of smoothness order 0, 1 or 2), refines it with the
    PC-GHAL optimizer (logistic loss, L1 norm of the basis coefficients held
    at its starting value), and calibrates the intercept so that the fitted
    probabilities add up to the number of positive labels. The ridge penalty
    is chosen by K-fold cross-validation of the held-out log-loss; the fold x
    penalty fits can run in parallel (``n_jobs``, or any joblib backend, Dask
    included). With ``match_driver=True`` at order 0 the numbers are those of
    ``orvel_core.pcghal_cv_classi_fit`` for the same data and settings, with
    ``classes_[1]`` coded as 1.

    Parameters
    ----------
    %(max_degree)s
    n_components : int or "auto", default="auto"
        Principal components requested, at least 1; "auto" requests
        ceil(2.5 * sqrt(n)) for n training rows (50 at n = 400), or with
        ``search`` ceil(10 * sqrt(n)) for the folds' n, at most 200 (179
        for 318-row folds; more components tested better on log-loss, and
        the held-out log-loss of small folds is too noisy to choose the
        count). A fit keeps at most n - 1 of them when centring (n
        otherwise).
    lambdas : array-like of float, default=None
        Ridge penalties to cross-validate, non-negative, in any order; of
        equal errors the earliest wins. None builds a grid of ``n_lambdas``
        values from the leading eigenvalue over n down to ``lambda_ratio``
        times it.
    %(n_lambdas)s
    %(lambda_ratio)s
    refine : bool, default=True
        Refine each logistic ridge start with the PC-GHAL optimizer; False
        keeps the ridge fits.
    cv : int, cross-validation generator or iterable, default=None
        The folds: None for 5 stratified folds (each with about the share of
        each class that all rows have, shuffled with a fixed seed), a number
        of folds from 2 to the number of rows, a splitter
        (``StratifiedKFold``, ``GroupKFold``, ...) or an iterable of (train,
        test) index arrays. Each row must be in exactly one test set, and
        each split must train on all other rows. A number of folds assigns
        the rows by the compiled core's seeded shuffle, as
        ``orvel_core.pcghal_cv_classi_fit`` does. Repeated fits give
        identical results.
    random_state : int, RandomState instance, Generator or None, default=None
        Shuffle of the folds when ``cv`` is a number of folds or None: None
        keeps the folds described above; anything else shuffles rows into
        folds as ``StratifiedKFold(shuffle=True, random_state=random_state)``
        does. A splitter passed as ``cv`` brings its own.
    max_iter : int, default=100
        Largest number of optimizer iterations per fit.
    tol : float, default=1e-3
        Stopping tolerance, non-negative (0 runs ``max_iter`` iterations):
        for the "relative" rule a share of the log-loss at the start, for
        "gradient" a bound on the norm of the tangent gradient and for
        "risk" on the decrease of the log-loss in one step.
    stopping : {"auto", "relative", "gradient", "risk"}, default="auto"
        Stop when one step lowers the log-loss by less than ``tol`` times
        its value at the start ("relative"), when the norm of the tangent
        gradient ("gradient") or the decrease in one step ("risk") falls
        below ``tol``. "auto" is "relative", or "gradient" (the compiled
        driver's rule) under ``match_driver``.
    %(step_factor)s
    center : bool, default=True
        Centre the basis columns.
    %(smoothness_order)s
    search : bool, default=True
        Choose the structure by cross-validation on per-fold components:
        each fold's fits use the components of its own training rows (one
        partial decomposition per fold), so the cross-validated errors are
        those of fits that never saw their test rows; on them the search
        chooses the smoothness order (0 or 1) and degree (1 or 2) where
        "auto", and the covariates (``select_covariates``), by the held-out
        log-loss of the logistic ridge start, with the component count of
        ``n_components`` (``"auto"``: ceil(10 sqrt(n)) for the folds' n, at
        most 200).
        Off, the folds share the components of all training rows, as the
        compiled drivers do. Not applied with ``sample_weight`` (the
        per-fold steps are not weighted) nor under ``match_driver``, and
        left for the shared fit when a fold's training rows leave no
        component (a handful of tied rows).
    select_covariates : bool, default=False
        With ``search``: backward elimination of covariates, those that move
        the fit least first, while the cross-validated error does not grow
        (``support_``).
    %(n_jobs)s
    %(verbose)s
    match_driver : bool, default=False
        Reproduce the compiled driver ``orvel_core.pcghal_cv_classi_fit``
        number for number, in the driver's arithmetic. The default drops
        components whose scale is below 1e-6 of the largest (rounding noise
        when tied rows leave the kernel fewer dimensions than components
        asked for), which the driver keeps down to an absolute 1e-12. Labels
        have no units: unlike the regressors, the classifier does not scale
        them.

    Attributes
    ----------
    classes_ : ndarray of shape (2,)
        The two class labels, sorted; ``classes_[1]`` is the positive class.
    lambdas_ : ndarray of shape (n_lambdas,)
        The penalties cross-validated, in the order tried.
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean over the folds of the held-out mean log-loss.
    cv_fold_errors_ : ndarray of shape (n_splits, n_lambdas)
        The held-out mean log-loss of each fold (one row per split) and penalty
        (with ``sample_weight``, the weighted mean over the fold's test rows;
        NaN for a fold whose training or test rows all have weight zero).
    best_lambda_ : float
        The chosen penalty (smallest ``cv_errors_``, the earliest of ties).
    component_coef_ : ndarray of shape (n_components_,)
        Coefficients on the components of the final fit on all rows.
    intercept_ : float
        The calibrated intercept of that fit (with ``sample_weight``, the
        weighted predicted probabilities sum to the weighted labels).
    n_iter_ : int
        Optimizer iterations of the final fit (0 when ``refine`` is False).
    n_components_ : int
        Number of components kept (fewer than requested when some carry no
        signal, see ``match_driver``).
    covariate_offset_ : ndarray of shape (n_features_in_,)
        Subtracted from each covariate before the basis is formed: its
        training minimum for ``smoothness_order`` >= 1, else 0.
    covariate_scale_ : ndarray of shape (n_features_in_,)
        The covariate is then divided by it: its training range (1 for a
        constant covariate) for ``smoothness_order`` >= 1, else 1.
    max_degree_ : int
        The degree of the fitted basis.
    smoothness_order_ : int
        The smoothness order of the fitted basis.
    support_ : ndarray of shape (n_features_in_,), dtype=bool
        The covariates that enter the basis (all unless ``search`` and
        ``select_covariates`` dropped some).
    cv_structures_ : list of tuple
        Every structure cross-validated, in the order tried: (covariates,
        degree, order, cross-validated error of its best count and penalty).
    term_names_ : list of tuple of str
        The covariate sets of the fitted basis, one per term of
        ``predict_terms`` (names from ``feature_names_in_``, else x<i> by the
        column's index in ``X``).
    term_importances_ : ndarray of shape (n_terms,)
        Variance of each term over the training rows, aligned with
        ``term_names_``: how much of the fit's spread each covariate set
        carries (on the log-odds scale).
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
    classes_: NDArray[Any]

    _fold_step = "classification_cv_deviances"
    _heldout_step = "classification_heldout_deviances"
    _penalty_major = True
    _scales_outcome = False
    _stratified_default = True

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 n_components: int | str = _defaults.N_COMPONENTS,
                 lambdas: ArrayLike | None = None,
                 n_lambdas: int = _defaults.N_LAMBDAS_OPTIMIZER,
                 lambda_ratio: float = _defaults.LAMBDA_RATIO, refine: bool = True,
                 cv: Any = None, random_state: Any = None,
                 max_iter: int = _defaults.MAX_ITER_CLASSIFIER,
                 tol: float = _defaults.TOL, step_factor: float = _defaults.STEP_FACTOR,
                 stopping: str = "auto", center: bool = True,
                 smoothness_order: int | str = _defaults.SMOOTHNESS_ORDER,
                 search: bool = _defaults.SEARCH_CLASSIFIER,
                 select_covariates: bool = _defaults.SELECT_COVARIATES_CLASSIFIER,
                 n_jobs: int | None = None, verbose: int = 0, match_driver: bool = False):
        self.max_degree = max_degree
        self.n_components = n_components
        self.lambdas = lambdas
        self.n_lambdas = n_lambdas
        self.lambda_ratio = lambda_ratio
        self.refine = refine
        self.cv = cv
        self.random_state = random_state
        self.max_iter = max_iter
        self.tol = tol
        self.stopping = stopping
        self.step_factor = step_factor
        self.center = center
        self.smoothness_order = smoothness_order
        self.search = search
        self.select_covariates = select_covariates
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.match_driver = match_driver

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            groups: ArrayLike | None = None) -> PCGHALClassifier:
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
        sample_weight : array-like of shape (n_samples,), default=None
            Case weights, finite and non-negative, not all zero (zero weights
            allowed). They weight the risk of every fit and the
            cross-validated errors (weighted means over each fold's test
            rows); the principal components stay those of the unweighted
            rows. None, and constant weights, give the unweighted fit.
        groups : array-like of shape (n_samples,), default=None
            Group labels of the rows, for a group splitter given as ``cv``
            (``GroupKFold``, ``StratifiedGroupKFold``, ``LeaveOneGroupOut``).

        Returns
        -------
        self : PCGHALClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or infinite values (in ``X``, ``y`` or
            ``sample_weight``), negative or all-zero weights, fewer than two
            rows, labels of one
            class or of more than two, continuous targets, ``cv`` outside 2
            to n, splits that do not divide the rows into folds,
            ``n_components`` below 1 or another parameter outside its
            range, all before any computation; and when the fit's numbers
            would not be finite. The estimator is then left as it was.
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
        """
        return self._cv_fit(X, y, sample_weight, groups)

    def _training_data(self, X: ArrayLike, y: ArrayLike
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64], dict[str, Any]]:
        """The rows, the labels coded 0 and 1 (``classes_[1]`` as 1) and
        ``classes_``."""
        rows, labels, seen = self._validated(X, y)
        check_classification_targets(labels)
        target = type_of_target(labels, input_name="y")
        classes, encoded = np.unique(labels, return_inverse=True)
        name = type(self).__name__
        if len(classes) == 1:
            raise ValueError(f"{name} needs labels of two classes, but y has only one class: "
                             f"{classes.tolist()[0]!r}")
        if target != "binary" or len(classes) != 2:
            raise ValueError(
                f"Only binary classification is supported. The type of the target is {target}; "
                f"{name} needs labels of exactly two classes, got "
                f"{len(classes)}: {list(classes)[:10]}")
        return rows, encoded.astype(np.float64), dict(seen, classes_=classes)

    def _run_options(self, scaling: OutcomeScaling) -> _engine.ClassificationOptions:
        return _engine.ClassificationOptions(refine=bool(self.refine),
                                             **self._optimizer_settings(scaling))

    _state_kind = _engine.StateKind.classification

    # The searched fits take their logistic ridge start by Newton's method:
    # the drivers' iteration stops at its cap short of the optimum where the
    # rows are nearly separable (on breast cancer it took 150-200 steps where
    # Newton's took 14-21).
    _searched_options = {"newton_start": True}

    def _state_of(self, rows: NDArray[np.float64], degree: int, order: int,
                  n_components: int) -> _engine.FitState:
        return _engine.classification_state(rows, degree, n_components, bool(self.center),
                                            relative_floor=self._relative_floor(), order=order)

    def _grid_kind(self) -> str:
        return "ridge"

    def _judge(self, views: RowViews, work: NDArray[np.float64],
               splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
               lambdas: list[float] | None, n_lambdas: int, key: str
               ) -> tuple[Evaluate, FitAll]:
        """A structure judged by the held-out log-loss of the logistic ridge
        start (the optimizer's closed-form start, whose fits cost no
        iterations) on per-fold components: the squared error of the labels,
        which the regressors' search lowers, is not what the classifier is
        judged by. Covariates are ranked by how much they move that start's
        fit on all rows. The component count is that of ``n_components`` for
        the folds' rows."""
        n_train = min(len(train) for train, _ in splits)
        count = components_for(self.n_components, n_train,
                               per_root_n=_defaults.COMPONENTS_PER_ROOT_N_SEARCHED_CLASSIFIER,
                               cap=_defaults.MAX_COMPONENTS_SEARCHED_CLASSIFIER)
        center, floor = bool(self.center), self._relative_floor()
        start_only = self._heldout_options()
        start_only.max_iter, start_only.refine = 0, False
        options = {"options": start_only}

        def evaluate(structure: Structure) -> ClosedFormCV:
            X = structure_rows(views, structure)
            parts = []
            for train, test in splits:
                state, scores = scored_fold_state(X, train, test, structure, count, center,
                                                  floor, kind=self._state_kind)
                parts.append((state, train, test, scores))
            kept = min(state.n_components for state, *_ in parts)
            if kept < 1:
                raise FoldTooSmall
            grid = lambdas or closed_form_penalty_grid(parts, work, False, self.n_lambdas,
                                                       float(self.lambda_ratio))
            fold_errors = np.asarray(run_heldout_fits(
                self._heldout_step, [(st, work[tr], sc, work[te]) for st, tr, te, sc in parts],
                grid, options, key=key, n_jobs=self.n_jobs, verbose=0,
                desc=type(self).__name__))
            errors = np.asarray(_engine.nan_mean_columns(fold_errors))
            same = all(st.n_components == kept for st, *_ in parts)
            return ClosedFormCV(structure, [kept], list(grid), errors[None, :],
                                fold_errors[:, None, :], False, False,
                                [(st, sc) for st, _, _, sc in parts] if same else None)

        def fit_all(cv: ClosedFormCV) -> ClosedFormFit:
            X = structure_rows(views, cv.structure)
            state = self._state_of(X, cv.structure.degree, cv.structure.order, cv.best_count)
            start = _engine.ClassificationOptions(max_iter=0, tol=float(self.tol),
                                                  step_factor=float(self.step_factor),
                                                  refine=False, **self._searched_options)
            alpha, b, _, _ = _engine.classification_full_fit(state, work, cv.best_lambda, start)
            return ClosedFormFit(cv.structure, state, np.asarray(alpha), float(b))

        return evaluate, fit_all

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, scaling: OutcomeScaling,
                   weights: NDArray[np.float64] | None,
                   searched: bool = False) -> dict[str, Any]:
        # Labels have no units: the scaling is the identity.
        alpha, intercept, _, n_iter = _engine.classification_full_fit(
            state, target, lam, **self._final_options(key, scaling, weights, searched))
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

    def predict_log_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Logarithms of the class probabilities of new rows.

        Computed from the decision function, so they stay finite where a
        probability rounds to 0 or 1.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            New covariates, finite.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, 2)
            Log-probabilities of ``classes_[0]`` and ``classes_[1]``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        margin = self.decision_function(X)
        # log sigma(z) = -log(1 + exp(-z)), log(1 - sigma(z)) = -log(1 + exp(z)).
        return np.column_stack([-np.logaddexp(0.0, margin), -np.logaddexp(0.0, -margin)])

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
