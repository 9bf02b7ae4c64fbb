"""The parameter, fitted-attribute and method-argument descriptions the
estimators share, written once and composed into the estimators' numpydoc
docstrings (``shared_parameters``)."""

from __future__ import annotations

import inspect
import re
import textwrap
from typing import TypeVar

#: Each shared parameter's numpydoc entry (name line and description).
PARAMETERS: dict[str, str] = {
    "n_components": """\
n_components : int or "auto", default="auto"
    Principal components requested, at least 1; "auto" requests
    ceil(2.5 * sqrt(n)) for n training rows (50 at n = 400), or with
    ``search`` the count of least cross-validated error on a ladder from
    10 up to 400 components. A fit keeps
    at most n - 1 of them when centring (n otherwise).""",
    "n_lambdas": """\
n_lambdas : int, default=10
    Size of the grid built when ``lambdas`` is None.""",
    "lambda_ratio": """\
lambda_ratio : float, default=1e-4
    Smallest over largest penalty of that grid, in (0, 1].""",
    "random_state": """\
random_state : int, RandomState instance, Generator or None, default=None
    Shuffle of the folds when ``cv`` is a number of folds or None: None
    keeps the compiled core's seeded folds; anything else shuffles rows
    into folds as ``KFold(shuffle=True, random_state=random_state)``
    does. A splitter passed as ``cv`` brings its own.""",
    "step_factor": """\
step_factor : float, default=0.8
    Largest relative change of any basis coefficient in one step, in
    (0, 1).""",
    "center": """\
center : bool, default=True
    Centre the basis columns and the outcome.""",
    "smoothness_order": """\
smoothness_order : {0, 1, 2} or "auto", default="auto"
    Smoothness order k of the basis: basis function (s, r) is the
    product over the covariates j in s of (x_j - X_rj)_+^k, so 0 gives
    the indicators 1{x_j >= X_rj} (piecewise-constant fits), 1 hinges
    (piecewise linear) and 2 squared hinges. For k >= 1 every covariate
    is first mapped to [0, 1] by the training rows' minimum and range
    (``covariate_offset_``, ``covariate_scale_``; new rows go through
    the same map), so that the fit does not depend on the covariates'
    units; order 0 depends only on their ranks and takes them as given.
    New rows beyond the training range of a covariate are held to it
    for k >= 1, as a tree holds them: past the last knot the fit stays
    at its value at the edge rather than extrapolating the last hinges'
    slope (order 0's indicators are flat there already).
    "auto" chooses between 0 and 1 when ``search`` is on, else is 0.""",
    "search": """\
search : bool, default=True
    Choose the structure by cross-validation on per-fold components:
    each fold's fits use the components of its own training rows (one
    partial decomposition per fold), so the cross-validated errors are
    those of fits that never saw their test rows; on them the search
    chooses the smoothness order and degree (where "auto"), the
    covariates (``select_covariates``) and, for ``n_components="auto"``,
    the component count, by the closed form's cross-validated error.
    Off, the folds share the components of all training rows, as the
    compiled drivers do. With ``sample_weight`` every per-fold fit is
    the weighted one (on the components of the fold's unweighted rows)
    and its error the weighted mean over the fold's test rows (for
    ``loss="poisson"``, the weighted mean deviance). Not applied under
    ``match_driver``, and left for the shared fit when a fold's training
    rows leave no component (a handful of tied rows). With more than
    ``SEARCH_ROWS`` (1,000) training rows the structure is chosen on a
    seeded sample of that many, and its component count and penalty are
    then cross-validated on all rows: above ``KNOT_ROWS`` (1,500) rows on
    every row's scores on the components of its basis with knots at a
    seeded sample of 1,500 rows (or one more than an integer
    ``n_components``), the fit on all rows made on the same scores
    (without the screened refit, and for ``PCGHALRegressor`` without the
    optimizer's refinement: ``n_iter_`` is 0; for ``loss="poisson"`` the
    fits are IRLS runs judged by deviance, their penalty cross-validated on
    a seeded sample of at most ``KNOT_CV_ROWS``, 20,000, rows).""",
    "select_covariates": """\
select_covariates : bool, default=True
    With ``search``: backward elimination of covariates, those that move
    the fit least first, while the cross-validated error does not grow
    (``support_``).""",
    "n_jobs": """\
n_jobs : int, default=None
    Parallel workers for the search's per-fold decompositions and the
    fold x penalty fits (joblib: None means 1
    unless inside a ``joblib.parallel_backend`` context, -1 all cores).
    They are threads unless such a context names another backend (the
    compiled fits release the interpreter lock and share the fitted
    state). The BLAS pools are held to one thread during the fit (the
    workers are its parallelism), so the results do not depend on it.""",
    "verbose": """\
verbose : int, default=0
    1 shows, with ``search``, the structure search's progress (the
    structure it judges of about how many, the fold decompositions done
    and the time left), then a progress bar over the fold x penalty fits
    with the time left, which moves with the optimizer's iterations
    (tqdm when installed, plain lines on stderr otherwise), and without
    the search says how long the components took; 2 also prints the
    optimizer's lines for the final fit.""",
}

#: Each shared fitted attribute's numpydoc entry (name line and description).
ATTRIBUTES: dict[str, str] = {
    "lambdas_": """\
lambdas_ : ndarray of shape (n_lambdas,)
    The penalties cross-validated, in the order tried.""",
    "best_lambda_": """\
best_lambda_ : float
    The chosen penalty (smallest ``cv_errors_``, the earliest of ties).""",
    "n_components_": """\
n_components_ : int
    Number of components kept (fewer than requested when some carry no
    signal, see ``match_driver``).""",
    "covariate_offset_": """\
covariate_offset_ : ndarray of shape (n_features_in_,)
    Subtracted from each covariate before the basis is formed: its
    training minimum for ``smoothness_order`` >= 1, else 0.""",
    "covariate_scale_": """\
covariate_scale_ : ndarray of shape (n_features_in_,)
    The covariate is then divided by it: its training range (1 for a
    constant covariate) for ``smoothness_order`` >= 1, else 1.""",
    "max_degree_": """\
max_degree_ : int
    The degree of the fitted basis.""",
    "smoothness_order_": """\
smoothness_order_ : int
    The smoothness order of the fitted basis.""",
    "support_": """\
support_ : ndarray of shape (n_features_in_,), dtype=bool
    The covariates that enter the basis (all unless ``search`` and
    ``select_covariates`` dropped some).""",
    "averaged_structures_": """\
averaged_structures_ : list of tuple
    On small data (at most 400 training rows by default) the fits on all
    rows of the structures whose cross-validated errors lie within
    2 / sqrt(n) (relative) of the least, at most five, the chosen one
    first (for ``PCGHALRegressor`` the others are their closed-form fits):
    (covariates, degree, order, with a linear part); ``predict`` is the
    mean of their predictions, and ``intercept_``, ``predict_terms``,
    ``term_names_`` and ``term_importances_`` are those of the mean (the
    terms of every set any of them has), while the other attributes
    describe the chosen structure's fit; the mean may use covariates
    outside ``support_``. Empty when one fit predicts.""",
    "linear_coef_": """\
linear_coef_ : ndarray of shape (n_support,) or None
    Slopes of the linear part on the covariates of ``support_`` (as the
    basis maps them: over ``covariate_scale_`` for ``smoothness_order_``
    >= 1), its intercept in ``intercept_``; None without one.""",
    "term_names_": """\
term_names_ : list of tuple of str
    The covariate sets of the fitted basis, one per term of
    ``predict_terms`` (names from ``feature_names_in_``, else x<i> by the
    column's index in ``X``).""",
    "term_importances_": """\
term_importances_ : ndarray of shape (n_terms,)
    Variance of each term over the training rows, aligned with
    ``term_names_``: how much of the fit's spread each covariate set
    carries (in the outcome's units squared).""",
    "n_features_in_": """\
n_features_in_ : int
    Number of features seen during fit.""",
    "feature_names_in_": """\
feature_names_in_ : ndarray of shape (n_features_in_,)
    Names of the features seen during fit, when ``X`` had string column
    names.""",
}

#: The entries of methods' arguments that several methods share, keyed by
#: method and argument (the fit's ``X`` is not the new rows' ``X``).
METHOD_PARAMETERS: dict[str, str] = {
    "fit_X": """\
X : {array-like, sparse matrix} of shape (n_samples, n_features)
    Training covariates, finite: NaN and infinite values are
    refused with scikit-learn's message (impute them first, with
    ``SimpleImputer`` say). A scipy.sparse matrix (a one-hot
    encoding, say) is densified when the dense copy takes at most a
    quarter of the memory the process can have (physical memory,
    lowered to the control group's and resource limits), else
    ValueError naming its size.""",
    "new_X": """\
X : {array-like, sparse matrix} of shape (n_samples, n_features_in_)
    New covariates, finite (NaN refused); sparse matrices as in
    ``fit``.""",
    "fit_sample_weight": """\
sample_weight : array-like of shape (n_samples,), default=None
    Case weights, finite and non-negative, not all zero (zero weights
    allowed). They weight the risk of every fit and the
    cross-validated errors (weighted means over each fold's test
    rows); the principal components stay those of the unweighted
    rows. None, and constant weights, give the unweighted fit.""",
}

# Parameter names never end in "_", attribute names always do and the method
# keys are prefixed, so one placeholder syntax serves every section.
ENTRIES: dict[str, str] = {**PARAMETERS, **ATTRIBUTES, **METHOD_PARAMETERS}

_PLACEHOLDER = re.compile(r"^( *)%\((\w+)\)s$", re.MULTILINE)

T = TypeVar("T", bound=type)


def _compose(doc: str) -> str:
    def entry(match: re.Match[str]) -> str:
        return textwrap.indent(ENTRIES[match[2]], match[1])

    return _PLACEHOLDER.sub(entry, doc)


def shared_parameters(cls: T) -> T:
    """Class decorator: each line ``%(name)s`` of the docstring, and of the
    docstrings of the methods the class defines, becomes the shared entry
    of that parameter, fitted attribute or method argument, indented as the
    line is."""
    cls.__doc__ = _compose(cls.__doc__ or "")
    for member in vars(cls).values():
        if inspect.isfunction(member) and member.__doc__:
            member.__doc__ = _compose(member.__doc__)
    return cls
