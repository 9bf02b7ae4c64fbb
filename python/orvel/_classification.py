"""The PC-GHAL classifier."""

from __future__ import annotations

import copy
import dataclasses
import math
from numbers import Integral, Real
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.special import expit, log_expit, logsumexp
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _defaults, _engine
from ._base import (CV_PARAMETERS, INT_MAX, OPTIMIZER_PARAMETERS, OptimizerCVMixin,
                    case_weights, components_for, order_for, prediction_plans,
                    solve_cost)
from ._parallel import SearchDisplay, Step, cancel_flag
from ._search import (Bar, ClosedFormCV, ClosedFormFit, Evaluate, FitAll, FoldTooSmall,
                      KnotScores, RowViews, Structure, clearly_below, eigen_method_for,
                      knot_log_loss_cv, knot_logistic_fit, set_count, side_weights,
                      structure_rows)
from ._search import penalty_grid as closed_form_penalty_grid
from ._docstrings import shared_parameters
from ._scaling import OutcomeScaling
from ._terms import TermsMixin


def ovr_log_probabilities(margins: NDArray[np.float64]) -> NDArray[np.float64]:
    """Log class probabilities of one-vs-rest margins (rows x classes): each
    class's probability sigma(margin) over their sum in its row, computed in
    logarithms so that rows of very negative margins stay finite."""
    logs = log_expit(margins)
    return logs - logsumexp(logs, axis=1, keepdims=True)


def multiclass_log_loss(margins: NDArray[np.float64], codes: NDArray[np.intp],
                        weights: NDArray[np.float64] | None = None) -> float:
    """Mean log-loss of rows whose classes are `codes` under the normalised
    one-vs-rest probabilities of `margins` (weighted mean under `weights`)."""
    log_p = ovr_log_probabilities(margins)[np.arange(len(codes)), codes]
    if weights is None:
        return float(-np.mean(log_p))
    total = float(np.sum(weights))
    return float(-np.sum(weights * log_p) / total) if total > 0 else math.nan


def class_count(target: NDArray[np.float64]) -> int:
    """The classes of a target of class codes 0 .. K - 1 (every code is a
    class of the training rows)."""
    return int(np.max(target)) + 1


def one_vs_rest(target: NDArray[np.float64], c: int) -> NDArray[np.float64]:
    """The labels of class `c` against the rest: 1 for its rows, 0 elsewhere."""
    return (target == c).astype(np.float64)


def start_only(options: _engine.ClassificationOptions) -> _engine.ClassificationOptions:
    """A copy of `options` for the logistic ridge start alone: the
    optimizer's closed-form start, which needs no basis (the every-degree
    kernel's fits are these)."""
    options = copy.copy(options)
    options.max_iter, options.refine = 0, False
    return options


#: The one-vs-rest fits' margins of several classes: on shared components,
#: and on each fold's own.
_CV_MARGINS = Step(_engine.classification_cv_margins, counts_iterations=True)
_HELDOUT_MARGINS = Step(_engine.classification_heldout_margins)


@shared_parameters
class PCGHALClassifier(TermsMixin, OptimizerCVMixin, ClassifierMixin, BaseEstimator):
    """PC-GHAL classification with a cross-validated penalty.

    Fits a logistic ridge regression on the leading principal components of
    the HAL basis (of smoothness order 0, 1 or 2), refines it with the
    PC-GHAL optimizer (logistic loss, L1 norm of the basis coefficients held
    at its starting value), and calibrates the intercept so that the fitted
    probabilities add up to the number of positive labels. The ridge penalty
    is chosen by K-fold cross-validation of the held-out log-loss; the fold x
    penalty fits can run in parallel (``n_jobs``, or any joblib backend, Dask
    included). With ``match_driver=True`` at order 0 the numbers are those of
    ``orvel_core.pcghal_cv_classi_fit`` for the same data and settings, with
    ``classes_[1]`` coded as 1. With ``search`` the fit's logistic ridge
    start on the chosen structure has an unpenalised intercept or, as the
    driver fits it, none (so that the centred components carry the
    classes' shares), whichever gives the lower cross-validated log-loss.

    Labels of more than two classes are fitted one class against the rest:
    the components do not depend on the labels, so one decomposition serves
    every class, and each class gets the binary fit above at a penalty
    shared by all classes. The probabilities are each class's one-vs-rest
    probability divided by their sum, and the penalty (and, with ``search``,
    the structure) is chosen by the held-out log-loss of those normalised
    probabilities. A multinomial PC-GHAL fit is not offered.

    Parameters
    ----------
    max_degree : int, "auto" or "all", default="auto"
        Largest number of covariates in one basis function (2: main effects
        and two-way interactions). "auto" chooses among 1, 2 and 3 when
        ``search`` is on (1 and 2 on every covariate, 3 on those kept and
        only for order 0, and no basis of more than 500 covariate sets;
        where degree 2 would exceed that, from 32 covariates, also the
        every-degree kernel at order 1), else is 2. "all" takes every
        covariate set at once, set s weighted by w^|s| (``set_weight``),
        through its kernel sum_r [(1 + w)^c_r(a, b) - 1] over the knots r,
        where c_r(a, b) counts the covariates in which both rows lie at or
        above knot r (at order 1, sum_r [prod_j (1 + w (a_j - X_rj)_+
        (b_j - X_rj)_+) - 1]): no set is formed, whatever the number of
        covariates. It is of order 0 or 1 ("auto" tries both with
        ``search``, else is 0) and has no basis columns, so its fits are
        the logistic ridge start alone (the optimizer's refinement needs
        the basis; ``n_iter_`` is 0).
    set_weight : float or "auto", default="auto"
        For the every-degree kernel: the weight w > 0 of a covariate in a
        set (small w favours sets of few covariates). "auto" chooses it
        among 0.3 and 1 by the search's cross-validation, and is 0.3
        without ``search``.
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
        chooses the smoothness order (0 or 1) and degree (``max_degree``) where
        "auto", and the covariates (``select_covariates``), by the held-out
        log-loss of the logistic ridge start, with the component count of
        ``n_components`` (``"auto"``: ceil(10 sqrt(n)) for the folds' n, at
        most 200).
        Off, the folds share the components of all training rows, as the
        compiled drivers do. With unequal ``sample_weight`` or
        ``class_weight`` weights every per-fold fit is the weighted one (on
        the components of the fold's unweighted rows) and its log-loss the
        weighted mean over the fold's test rows. Not applied under
        ``match_driver``, and left for the shared fit when a fold's
        training rows leave no component (a handful of tied rows). With
        more than ``SEARCH_ROWS`` (1,000) training rows the structure is
        chosen on a seeded sample of that many; for two classes above
        ``KNOT_ROWS`` (1,500) rows its penalty is then cross-validated on
        every row's scores on the components of its basis with knots at a
        seeded sample of 1,500 rows, and the fit on all rows is the logistic
        ridge start on those scores (``n_iter_`` is 0).
    select_covariates : bool or "auto", default="auto"
        With ``search``: backward elimination of covariates, those that move
        the fit least first, while the cross-validated error does not grow
        (``support_``). "auto" eliminates on more than 1,000 training rows
        (where the search runs on a sample of 1,000), unless the search
        tries the every-degree kernel (from 32 covariates, see
        ``max_degree``). It pays on large folds, at about 1.5 times the
        search's time.
    linear_part : bool, default=True
        With ``search``: also cross-validate the best structure on the
        covariates kept with a linear part in the logit beside its basis,
        margin = b0 + x'b + f(x) (b0, b and f fitted together by Newton's
        method; b on the standardised covariates of the support penalised
        by the components' ridge penalty times LINEAR_SHARE_CLASSIFIER (1),
        or ``linear_penalty_`` where larger; the
        optimizer then refines f with b0 + x'b held fixed, and the
        intercept is calibrated again), and keep it (``linear_coef_``) when
        its held-out log-loss is lower. The linear part carries the trend
        beyond the training range, where f is held at its edge. Not tried
        for two classes above ``KNOT_ROWS`` (1,500) rows, whose fit on all rows' knot
        scores has none.
    %(n_jobs)s
    %(verbose)s
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, as scikit-learn defines them
        (``compute_sample_weight``): a dict of label to weight (1 for the
        labels it leaves out), "balanced" for n / (n_classes * the class's
        count), None for equal weights. They multiply ``sample_weight``
        and act as case weights, in the structure search too (see
        ``search``); equal weights (None, or "balanced" on classes of equal
        counts) give the unweighted fit.
    match_driver : bool, default=False
        Reproduce the compiled driver ``orvel_core.pcghal_cv_classi_fit``
        number for number, in the driver's arithmetic. The default drops
        components whose scale is below 1e-6 of the largest (rounding noise
        when tied rows leave the kernel fewer dimensions than components
        asked for), which the driver keeps down to an absolute 1e-12. Labels
        have no units: unlike the regressors, the classifier does not scale
        them. The driver fits two classes; for more, each class's fit is the
        driver's fit of that class against the rest, and the penalty is
        chosen by the multiclass log-loss.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted; for two classes ``classes_[1]`` is the
        positive class.
    %(lambdas_)s
    cv_errors_ : ndarray of shape (n_lambdas,)
        Per penalty, the mean over the folds of the held-out mean log-loss
        (for several classes, of the normalised one-vs-rest probabilities).
    cv_fold_errors_ : ndarray of shape (n_splits, n_lambdas)
        The held-out mean log-loss of each fold (one row per split) and penalty
        (with ``sample_weight``, the weighted mean over the fold's test rows;
        NaN for a fold whose training or test rows all have weight zero,
        which is left out of ``cv_errors_`` with a warning).
    %(best_lambda_)s
    component_coef_ : ndarray of shape (n_components_,) or (n_classes, n_components_)
        Coefficients on the components of the final fit on all rows (for
        several classes, one row per class's one-vs-rest fit).
    intercept_ : float or ndarray of shape (n_classes,)
        The calibrated intercept of that fit (with ``sample_weight``, the
        weighted predicted probabilities sum to the weighted labels); one
        per class for several classes.
    n_iter_ : int
        Optimizer iterations of the final fit (0 when ``refine`` is False,
        on the every-degree kernel and for fits judged on knot scores; for
        several classes the most of the classes' fits).
    %(n_components_)s
    %(covariate_offset_)s
    %(covariate_scale_)s
    %(max_degree_)s
    %(smoothness_order_)s
    %(support_)s
    set_weight_ : float or None
        The set weight of the every-degree kernel, None for other bases.
    linear_coef_ : ndarray of shape (n_support,) or (n_classes, n_support), or None
        Slopes of the linear part of the logit on the covariates of
        ``support_`` (as the basis maps them: over ``covariate_scale_`` for
        ``smoothness_order_`` >= 1; one row per class's one-vs-rest fit for
        several classes), its intercept in ``intercept_``; None without one.
    linear_penalty_ : float or None
        The least penalty of the linear part's slopes, per row on the
        standardised covariates (with LINEAR_PENALTY_CV_CLASSIFIER, off by
        default, the one of least cross-validated log-loss of the linear
        logits alone, else 0; the slopes take the larger of it and
        LINEAR_SHARE_CLASSIFIER times ``best_lambda_``); None without a
        linear part.
    cv_structures_ : list of tuple
        Every structure cross-validated, in the order tried: (covariates,
        degree, order, cross-validated error of its best count and penalty);
        the degree of the every-degree kernel at weight w reads "all:w".
    %(term_names_)s
    term_importances_ : ndarray of shape (n_terms,) or (n_classes, n_terms)
        Variance of each term over the training rows, aligned with
        ``term_names_``: how much of the fit's spread each covariate set
        carries (on the log-odds scale; one row per class's one-vs-rest fit
        for several classes).
    %(n_features_in_)s
    %(feature_names_in_)s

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
        "max_degree": [Interval(Integral, 1, INT_MAX, closed="both"), StrOptions({"auto", "all"})],
        "set_weight": [Interval(Real, 0, None, closed="neither"), StrOptions({"auto"})],
        "select_covariates": ["boolean", StrOptions({"auto"})],
        "linear_part": ["boolean"],
        "refine": ["boolean"],
        "class_weight": [dict, StrOptions({"balanced"}), None],
    }
    classes_: NDArray[Any]
    set_weight_: float | None
    linear_coef_: NDArray[np.float64] | None
    linear_penalty_: float | None

    _fold_step = Step(_engine.classification_cv_deviances, counts_iterations=True)
    _heldout_step = Step(_engine.classification_heldout_deviances)
    _penalty_major = True
    _scales_outcome = False
    _stratified_default = True

    def __init__(self, *, max_degree: int | str = _defaults.MAX_DEGREE_SEARCHED,
                 set_weight: float | str = _defaults.SET_WEIGHT,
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
                 select_covariates: bool | str = _defaults.SELECT_COVARIATES_CLASSIFIER,
                 linear_part: bool = _defaults.LINEAR_PART_CLASSIFIER,
                 n_jobs: int | None = None, verbose: int = 0, match_driver: bool = False,
                 class_weight: dict[Any, float] | str | None = None):
        self.max_degree = max_degree
        self.set_weight = set_weight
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
        self.linear_part = linear_part
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.match_driver = match_driver
        self.class_weight = class_weight

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None,
            groups: ArrayLike | None = None) -> PCGHALClassifier:
        """Choose the penalty by cross-validation and fit on all rows.

        Ctrl-C stops the fit (within about a second once the components are
        computed) with ``KeyboardInterrupt`` and leaves the estimator as it
        was.

        Parameters
        ----------
        %(fit_X)s
        y : array-like of shape (n_samples,)
            Labels of at least two classes (numbers, strings, booleans).
        %(fit_sample_weight)s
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
            class, continuous targets, a sparse ``X`` too large to densify, ``cv`` outside 2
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
        UserWarning
            When the case weights leave a fold no training or no test weight:
            it is left out of the cross-validated errors.
        """
        self._check_every_degree()
        return self._cv_fit(X, y, sample_weight, groups)

    def _training_data(self, X: ArrayLike, y: ArrayLike
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64], dict[str, Any]]:
        """The rows, the labels coded 0 .. K - 1 in the order of ``classes_``
        (for two classes ``classes_[1]`` is 1) and ``classes_``."""
        rows, labels, seen = self._validated(X, y)
        check_classification_targets(labels)
        classes, encoded = np.unique(labels, return_inverse=True)
        if len(classes) == 1:
            raise ValueError(f"{type(self).__name__} needs labels of at least two classes, but "
                             f"y has only one class: {classes.tolist()[0]!r}")
        return rows, encoded.astype(np.float64), dict(seen, classes_=classes)

    def _case_weights(self, sample_weight: ArrayLike | None, rows: NDArray[np.float64],
                      target: NDArray[np.float64],
                      fitted: dict[str, Any]) -> NDArray[np.float64] | None:
        """The case weights times the class weights of ``class_weight`` (as
        scikit-learn's ``compute_class_weight`` gives them), or None for the
        unweighted fit (constant products included)."""
        weights = super()._case_weights(sample_weight, rows, target, fitted)
        if self.class_weight is None:
            return weights
        labels = fitted["classes_"][target.astype(np.intp)]
        rows_weight = compute_sample_weight(self.class_weight, labels)
        # Constant case weights (None here) leave the class weights' fit: the
        # engine scales weights to sum to the rows.
        if weights is not None:
            rows_weight = rows_weight * weights
        if not np.any(rows_weight > 0):
            raise ValueError("class_weight and sample_weight leave every row with weight zero")
        return case_weights(rows_weight, rows)

    def _run_options(self, scaling: OutcomeScaling) -> _engine.ClassificationOptions:
        options = _engine.ClassificationOptions(refine=bool(self.refine),
                                                **self._optimizer_settings(scaling))
        if self.max_degree == "all":
            # The every-degree kernel has no basis for the optimizer to move.
            options.max_iter, options.refine = 0, False
        return options

    def _start_options(self) -> _engine.ClassificationOptions:
        """The searched fits' options for the logistic ridge start alone, the
        drivers' kind (the fits that rank the covariates)."""
        return start_only(self._heldout_options())

    def _set_weight_candidates(self, n_features: int) -> tuple[float, ...]:
        """The every-degree kernel's weights: with max_degree="all", and with
        "auto" where the search cannot try degree 2 on every covariate (more
        than MAX_SETS_SEARCHED sets), so that interactions have a candidate."""
        tried = self.max_degree == "all" or (
            self.max_degree == "auto" and _defaults.EVERY_DEGREE_SEARCHED_CLASSIFIER
            and set_count(n_features, 2) > _defaults.MAX_SETS_SEARCHED)
        if not tried:
            return ()
        if self.set_weight == "auto":
            return _defaults.SET_WEIGHT_CANDIDATES_CLASSIFIER
        return (float(self.set_weight),)

    def _extends_penalty_grid(self, state: _engine.FitState) -> bool:
        return bool(state.set_weight) or _defaults.EDGE_EXTENSION_CLASSIFIER

    def _selects_covariates(self, n_rows: int, n_features: int) -> bool:
        if self.select_covariates != "auto":
            return bool(self.select_covariates)
        # The held-out log-loss of small folds is too noisy to judge a drop,
        # and an elimination on the every-degree kernel solves it again at
        # every step.
        return (n_rows >= _defaults.SELECT_COVARIATES_MIN_ROWS_CLASSIFIER
                and not self._set_weight_candidates(n_features))

    def _every_degree_orders(self) -> tuple[int, ...]:
        if self.max_degree == "all":
            return super()._every_degree_orders()
        return _defaults.EVERY_DEGREE_ORDERS_CLASSIFIER

    def _fit_state(self, rows: NDArray[np.float64], n_components: int,
                   cancel: _engine.CancelFlag | None = None) -> _engine.FitState:
        if self.max_degree != "all":
            return super()._fit_state(rows, n_components, cancel)
        weight = (_defaults.SET_WEIGHT_FIXED if self.set_weight == "auto"
                  else float(self.set_weight))
        return _engine.every_degree_state(rows, weight, n_components, bool(self.center),
                                          relative_floor=self._relative_floor(),
                                          order=order_for(self.smoothness_order))

    def _structure_state(self, rows: NDArray[np.float64], structure: Structure,
                         n_components: int, **eigen: Any) -> _engine.FitState:
        if not structure.set_weight:
            return super()._structure_state(rows, structure, n_components, **eigen)
        return _engine.every_degree_state(rows, structure.set_weight, n_components,
                                          bool(self.center),
                                          relative_floor=self._relative_floor(),
                                          order=structure.order)

    _state_kind = _engine.StateKind.classification

    # The searched fits take their logistic ridge start by Newton's method:
    # the drivers' iteration stops at its cap short of the optimum where the
    # rows are nearly separable (on breast cancer it took 150-200 steps where
    # Newton's took 14-21).
    _searched_options = {"newton_start": True}

    def _heldout_options(self) -> _engine.ClassificationOptions:
        # A linear part's slopes (of standardised covariates) take
        # LINEAR_SHARE_CLASSIFIER of the components' ridge penalty.
        options = super()._heldout_options()
        options.linear_share = _defaults.LINEAR_SHARE_CLASSIFIER
        return options

    def _start_variants(self, choice: bool | str) -> list[_engine.ClassificationOptions]:
        """The searched fits' options with the start of an unpenalised
        intercept (True), without it (False, the drivers' start), or each of
        the two ("auto")."""
        variants = []
        for flag in ((False, True) if choice == "auto" else (bool(choice),)):
            options = self._heldout_options()
            options.start_intercept = flag
            variants.append(options)
        return variants

    def _heldout_variants(self, linear: bool = False) -> list[_engine.ClassificationOptions]:
        # The penalty's cross-validation on the chosen structure; a linear
        # part brings its own intercept.
        return self._start_variants(True if linear else _defaults.START_INTERCEPT_CLASSIFIER)

    # The logit's linear part is fitted with the components (no residuals),
    # and not on the knot path, whose fits on all rows' scores have none.
    _linear_by_residuals = False
    _knots_take_linear = False

    def _linear_candidate(self) -> bool:
        return bool(self.linear_part)

    def _linear_margin(self) -> float:
        return float(_defaults.LINEAR_PART_SE_RULE_CLASSIFIER)

    def _linear_folds(self, X: NDArray[np.float64], work: NDArray[np.float64],
                      splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
                      weights: NDArray[np.float64] | None
                      ) -> tuple[list[dict[str, Any]], dict[str, Any]]:
        """Each fold's linear part's columns (its training and held-out
        rows of `X`) and the least penalty of the slopes, and the fit on
        all rows' columns and penalty. The penalty is that of the least
        cross-validated log-loss of the linear logits alone on these folds
        (LINEAR_PENALTIES_CLASSIFIER; for several classes the mean over the
        classes' one-vs-rest fits), or 0 without LINEAR_PENALTY_CV_CLASSIFIER."""
        penalty = 0.0
        if _defaults.LINEAR_PENALTY_CV_CLASSIFIER:
            grid = list(_defaults.LINEAR_PENALTIES_CLASSIFIER)
            fold_errors = np.asarray([
                _engine.linear_logistic_heldout_deviances(
                    X[train], y[train], X[test], y[test], grid,
                    **side_weights(weights, train, test))
                for y in self._class_targets(work) for train, test in splits])
            errors = _engine.nan_mean_columns(fold_errors)
            penalty = grid[_engine.pick_penalty(errors, skip_nan=True)]
        folds = [{"linear_train": X[train], "linear_test": X[test], "linear_penalty": penalty}
                 for train, test in splits]
        return folds, {"linear_rows": X, "linear_penalty": penalty}

    def _state_of(self, rows: NDArray[np.float64], degree: int, order: int,
                  n_components: int, **eigen: Any) -> _engine.FitState:
        return _engine.classification_state(rows, degree, n_components, bool(self.center),
                                            relative_floor=self._relative_floor(), order=order,
                                            **eigen)

    def _grid_kind(self) -> str:
        return "ridge"

    def _solved_count(self, n_train: int) -> int:
        return components_for(self.n_components, n_train,
                              per_root_n=_defaults.COMPONENTS_PER_ROOT_N_SEARCHED_CLASSIFIER,
                              cap=_defaults.MAX_COMPONENTS_SEARCHED_CLASSIFIER)

    def _judge(self, views: RowViews, work: NDArray[np.float64],
               splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]],
               lambdas: list[float] | None, n_lambdas: int, key: str,
               display: SearchDisplay, solve_from: int | None = None,
               weights: NDArray[np.float64] | None = None) -> tuple[Evaluate, FitAll]:
        """A structure judged by the held-out log-loss of the logistic ridge
        start (the optimizer's closed-form start, whose fits cost no
        iterations) on per-fold components: the squared error of the labels,
        which the regressors' search lowers, is not what the classifier is
        judged by. Covariates are ranked by how much they move that start's
        fit on all rows. The component count is that of ``n_components`` for
        the folds' rows (so `solve_from` does not apply). Under case
        `weights` the fits and log-losses are the weighted ones."""
        count = self._solved_count(min(len(train) for train, _ in splits))
        starts = [start_only(o) for o in self._start_variants(
            _defaults.START_INTERCEPT_SEARCH_CLASSIFIER)]

        solver = self._fold_solver(key, display, kind=self._state_kind)
        # The every-degree kernel's states are the closed form's kind.
        kernel_solver = self._fold_solver(key, display)
        states: dict[tuple[Structure, int], _engine.FitState] = {}

        def evaluate(structure: Structure, bar: Bar | None = None) -> ClosedFormCV:
            # Judged on every fold (the optimizer's held-out errors come in
            # one pass over the folds).
            X = structure_rows(views, structure)
            solve = kernel_solver if structure.set_weight else solver
            # A linear part leaves the basis and its fold states as they are.
            basis = dataclasses.replace(structure, linear=False)
            parts = [(state, train, test, scores) for (state, scores), (train, test)
                     in zip(solve(X, splits, basis, count), splits)]
            kept = min(state.n_components for state, *_ in parts)
            if kept < 1:
                raise FoldTooSmall
            grid = lambdas or closed_form_penalty_grid(parts, work, False, self.n_lambdas,
                                                       float(self.lambda_ratio))
            found = None
            linear = (self._linear_folds(X, work, splits, weights)[0] if structure.linear
                      else None)
            # The least error of the kinds of start (a linear part has its
            # intercept).
            for start in starts[:1] if linear else starts:
                fold_errors = self._heldout_errors(
                    [(st, work[tr], sc, work[te]) for st, tr, te, sc in parts], grid,
                    {"options": start}, key, verbose=0,
                    weights=None if weights is None else [side_weights(weights, tr, te)
                                                          for _, tr, te, _ in parts],
                    linear=linear)
                errors = np.asarray(_engine.nan_mean_columns(fold_errors))
                if found is None or clearly_below(float(np.nanmin(errors)),
                                                  float(np.nanmin(found[1]))):
                    found = (fold_errors, errors)
            fold_errors, errors = found
            same = all(st.n_components == kept for st, *_ in parts)
            return ClosedFormCV(structure, [kept], list(grid), errors[None, :],
                                fold_errors[:, None, :], False, False,
                                [(st, sc) for st, _, _, sc in parts] if same else None)

        def fit_all(cv: ClosedFormCV) -> ClosedFormFit:
            # The basis's fit, which ranks the covariates (the elimination
            # runs before any linear part is tried).
            X = structure_rows(views, cv.structure)
            basis = dataclasses.replace(cv.structure, linear=False)
            state = states.get((basis, cv.best_count))
            if state is None:
                state = self._structure_state(X, basis, cv.best_count,
                                              cancel=cancel_flag(key),
                                              eigen_method=eigen_method_for(X.shape[0],
                                                                            basis.order))
                states[(basis, cv.best_count)] = state
                display.advance(solve_cost(X.shape[0], cv.best_count), solves=0)
            return self._ranking_fit_on(cv, state, work, weights)

        return evaluate, fit_all

    def _ranking_fit_on(self, cv: ClosedFormCV, state: _engine.FitState,
                        target: NDArray[np.float64],
                        weights: NDArray[np.float64] | None) -> ClosedFormFit:
        # The logistic ridge start of each binary fit at the chosen penalty.
        start = self._start_options()
        fits = [_engine.classification_full_fit(state, y, cv.best_lambda, start, weights=weights)
                for y in self._class_targets(target)]
        if len(fits) == 1:
            return ClosedFormFit(cv.structure, state, np.asarray(fits[0][0]), float(fits[0][1]))
        # One fit per class (rows of coef): their moves add up.
        return ClosedFormFit(cv.structure, state, np.asarray([f[0] for f in fits]), 0.0)

    def _judges_on_knots(self, target: NDArray[np.float64]) -> bool:
        # Two classes: one logistic fit per fold on the knot scores (several
        # classes keep the per-fold components of their one-vs-rest fits).
        return class_count(target) == 2

    def _knot_cv(self, views: RowViews, work: NDArray[np.float64],
                 splits: list[tuple[NDArray[np.intp], NDArray[np.intp]]], scored: KnotScores,
                 structure: Structure, lambdas: list[float] | None, n_lambdas: int,
                 weights: NDArray[np.float64] | None) -> ClosedFormCV:
        return knot_log_loss_cv(work, scored, structure, lambdas=lambdas,
                                n_lambdas=int(self.n_lambdas),
                                lambda_ratio=float(self.lambda_ratio))

    def _knot_fit(self, views: RowViews, work: NDArray[np.float64], cv: ClosedFormCV,
                  scored: KnotScores, weights: NDArray[np.float64] | None) -> ClosedFormFit:
        return knot_logistic_fit(work, cv, scored)

    def _knot_coefficients(self, fit: ClosedFormFit, scaling: OutcomeScaling) -> dict[str, Any]:
        # Labels have no units: the scaling is the identity.
        return {"component_coef_": np.asarray(fit.coef), "intercept_": float(fit.mean),
                "set_weight_": fit.state.set_weight or None, "linear_coef_": None,
                "linear_penalty_": None}

    @staticmethod
    def _class_targets(target: NDArray[np.float64]) -> list[NDArray[np.float64]]:
        """The labels of each binary fit: for two classes the codes as they
        are (``classes_[1]`` is 1), else each class against the rest."""
        n_classes = class_count(target)
        if n_classes == 2:
            return [target]
        return [one_vs_rest(target, c) for c in range(n_classes)]

    def _final_fit(self, state: _engine.FitState, target: NDArray[np.float64], lam: float,
                   key: str, scaling: OutcomeScaling,
                   weights: NDArray[np.float64] | None,
                   searched: bool = False, options: Any = None,
                   linear_rows: NDArray[np.float64] | None = None,
                   linear_penalty: float = 0.0) -> dict[str, Any]:
        """The fit on all rows (with a linear part in the columns
        `linear_rows`, the support's rows as the basis takes them, its slopes'
        least penalty `linear_penalty`, when given). Labels have no units:
        the scaling is the identity."""
        options = self._final_options(key, scaling, weights, searched, options)
        if state.set_weight:
            options["options"] = start_only(options["options"])
        if linear_rows is not None:
            return {**self._linear_final_fit(state, target, lam,
                                             dict(options, linear_penalty=linear_penalty),
                                             linear_rows),
                    "linear_penalty_": linear_penalty}
        fits = [_engine.classification_full_fit(state, y, lam, **options)
                for y in self._class_targets(target)]
        kernel = {"set_weight_": state.set_weight or None, "linear_coef_": None,
                  "linear_penalty_": None}
        if len(fits) == 1:
            alpha, intercept, _, n_iter = fits[0]
            return {"component_coef_": alpha, "intercept_": intercept, "n_iter_": n_iter,
                    **kernel}
        return {"component_coef_": np.asarray([f[0] for f in fits]),
                "intercept_": np.asarray([f[1] for f in fits]),
                "n_iter_": max(int(f[3]) for f in fits), **kernel}

    def _linear_final_fit(self, state: _engine.FitState, target: NDArray[np.float64],
                          lam: float, options: dict[str, Any],
                          rows: NDArray[np.float64]) -> dict[str, Any]:
        """The fit on all rows with a linear part in the columns `rows`: its
        slopes, and the intercept at the rows' mean (as the regressors keep
        theirs, see linear_attributes)."""
        fits = [_engine.classification_linear_full_fit(state, y, lam, rows, **options)
                for y in self._class_targets(target)]
        mean = rows.mean(axis=0)
        linear = {"set_weight_": state.set_weight or None,
                  "_linear_rows": (rows.min(axis=0), rows.max(axis=0), mean)}
        if len(fits) == 1:
            alpha, slopes, intercept, _, n_iter = fits[0]
            slopes = np.asarray(slopes)
            return {"component_coef_": alpha, "intercept_": intercept + float(mean @ slopes),
                    "linear_coef_": slopes, "n_iter_": n_iter, **linear}
        slopes = np.asarray([f[1] for f in fits])
        return {"component_coef_": np.asarray([f[0] for f in fits]),
                "intercept_": np.asarray([f[2] for f in fits]) + slopes @ mean,
                "linear_coef_": slopes, "n_iter_": max(int(f[4]) for f in fits), **linear}

    def _fold_errors(self, state: _engine.FitState, target: NDArray[np.float64],
                     folds: list[int], n_folds: int, lambdas: list[float],
                     key: str, scaling: OutcomeScaling,
                     weights: NDArray[np.float64] | None) -> NDArray[np.float64]:
        """For two classes the binary fits' held-out log-loss; for more, one
        binary fit per class against the rest on the shared components, and
        the held-out multiclass log-loss of their normalised probabilities."""
        if class_count(target) == 2:
            return super()._fold_errors(state, target, folds, n_folds, lambdas, key, scaling,
                                        weights)
        runs = [(f, lam) for lam in lambdas for f in range(n_folds)]
        options = {"options": self._run_options(scaling), "weights": weights}
        margins = [self._fold_fit_values(_CV_MARGINS, state, y, folds, runs, options, key,
                                         desc=f"{type(self).__name__} class {c + 1}/{n}")
                   for c, y, n in self._ovr_targets(target)]
        labels = np.asarray(folds)
        codes = target.astype(np.intp)
        errors = np.full((n_folds, len(lambdas)), np.nan)
        for r, (f, _) in enumerate(runs):
            if len(margins[0][r]) == 0:
                continue  # no training or test weight: NaN, as the binary fits give
            test = labels == f
            errors[f, r // n_folds] = multiclass_log_loss(
                np.column_stack([m[r] for m in margins]), codes[test],
                None if weights is None else weights[test])
        return errors

    def _ovr_targets(self, target: NDArray[np.float64]
                     ) -> list[tuple[int, NDArray[np.float64], int]]:
        n_classes = class_count(target)
        return [(c, one_vs_rest(target, c), n_classes) for c in range(n_classes)]

    def _heldout_errors(self, folds: list[tuple[_engine.FitState, NDArray[np.float64],
                                                NDArray[np.float64], NDArray[np.float64]]],
                        lambdas: list[float], options: dict[str, Any], key: str,
                        verbose: int, weights: list[dict[str, NDArray[np.float64]]] | None = None,
                        linear: list[dict[str, NDArray[np.float64]]] | None = None
                        ) -> NDArray[np.float64]:
        """Per fold of its own components (state, training codes, held-out
        scores, held-out codes) and penalty the held-out log-loss: binary, or
        for more classes the multiclass log-loss of the one-vs-rest fits
        (weighted means under each fold's `weights`; with each fold's
        `linear` columns, fits with a linear part). Fits on the every-degree
        kernel's states are the logistic ridge start alone."""
        if folds and folds[0][0].set_weight:
            options = dict(options, options=start_only(options["options"]))
        n_classes = max(class_count(np.concatenate([tr, te])) for _, tr, _, te in folds)
        if n_classes == 2:
            return super()._heldout_errors(folds, lambdas, options, key, verbose, weights,
                                           linear)
        margins = [self._heldout_values(
            _HELDOUT_MARGINS,
            [(st, one_vs_rest(tr, c), sc, one_vs_rest(te, c)) for st, tr, sc, te in folds],
            lambdas, options, key, verbose,
            desc=f"{type(self).__name__} class {c + 1}/{n_classes}", weights=weights,
            linear=linear)
            for c in range(n_classes)]
        errors = np.empty((len(folds), len(lambdas)))
        for f, (_, _, _, test) in enumerate(folds):
            codes = test.astype(np.intp)
            test_weights = None if weights is None else weights[f]["test_weights"]
            for j in range(len(lambdas)):
                errors[f, j] = multiclass_log_loss(
                    np.column_stack([m[f][j] for m in margins]), codes, test_weights)
        return errors

    def _margins(self, X: ArrayLike) -> NDArray[np.float64]:
        """Margins of new rows: one column per class for several classes (the
        one-vs-rest fits' log-odds), else the positive class's."""
        check_is_fitted(self, "component_coef_")
        if self.component_coef_.ndim == 1:
            return self._scores(X) + self.intercept_ + self._linear_scores(X)
        # Each class's scores through its prediction plan (made once): the
        # new rows' components would take their cross kernel again each call.
        rows = self._new_rows(X)
        plans = prediction_plans(self._state, self.component_coef_)
        return np.column_stack([
            _engine.new_row_scores(self._state, coef, rows, plan=plan)
            for coef, plan in zip(self.component_coef_, plans)]) + self.intercept_ + \
            self._linear_scores(X)

    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]:
        """Log-odds of the positive class ``classes_[1]`` for new rows (for
        several classes, of each class against the rest).

        Parameters
        ----------
        %(new_X)s

        Returns
        -------
        margin : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The linear predictor plus the intercept; positive means
            ``classes_[1]``. For several classes one column per class (its
            one-vs-rest fit's), the largest the predicted class.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        return self._margins(X)

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Class probabilities of new rows.

        Parameters
        ----------
        %(new_X)s

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Probabilities of the classes in the order of ``classes_``; for
            two classes the second column equals what
            ``orvel_core.pcghal_cv_classi_fit`` returns for the same rows
            passed as ``predict_data``. For more, each class's one-vs-rest
            probability divided by their sum in the row (rows sum to 1).

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        check_is_fitted(self, "component_coef_")
        if self.component_coef_.ndim == 2:
            return np.exp(ovr_log_probabilities(self._margins(X)))
        if self.match_driver and getattr(self, "linear_coef_", None) is None:
            # The driver's own arithmetic where its numbers are promised.
            positive = _engine.class_probabilities(self._state, self.component_coef_,
                                                   self.intercept_, self._new_rows(X))
        else:
            # Through the fit's prediction plan (its basis coefficients made
            # once): a row in a fraction of a millisecond, not a rebuild per
            # call; with the linear part if there is one.
            positive = expit(self._margins(X))
        return np.column_stack([1.0 - positive, positive])

    def predict_log_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Logarithms of the class probabilities of new rows.

        Computed from the decision function, so they stay finite where a
        probability rounds to 0 or 1.

        Parameters
        ----------
        %(new_X)s

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            Log-probabilities of the classes in the order of ``classes_``.

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        margin = self.decision_function(X)
        if margin.ndim == 2:
            return ovr_log_probabilities(margin)
        # log sigma(z) = -log(1 + exp(-z)), log(1 - sigma(z)) = -log(1 + exp(z)).
        return np.column_stack([-np.logaddexp(0.0, margin), -np.logaddexp(0.0, -margin)])

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """Predict the class of new rows.

        Parameters
        ----------
        %(new_X)s

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            ``classes_[1]`` where the decision function is positive, else
            ``classes_[0]``; for several classes the class of the largest
            margin (and probability).

        Raises
        ------
        ValueError
            For a width other than ``n_features_in_`` or non-finite values.
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        margin = self.decision_function(X)
        if margin.ndim == 2:
            return self.classes_[np.argmax(margin, axis=1)]
        positive = margin > 0.0
        return self.classes_[positive.astype(np.intp)]
