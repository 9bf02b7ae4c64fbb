"""orvel: principal-component HAL (PC-HAL and PC-GHAL) regression and classification.

The compiled core: thirteen functions and six result records. Matrix and
vector arguments accept anything that converts to a float64 NumPy array (a
one-dimensional array is one column of a matrix; a vector may also be an
(n, 1) array); values are copied, the caller's arrays are never changed.
Errors found by the library are ``RuntimeError`` with a fixed message,
arguments of the wrong type or shape ``TypeError``, lack of memory
``MemoryError``. Every call holds the interpreter lock until it returns.

An argument named ``lambda`` (a Python keyword) can only be passed by
position; this stub calls it ``__lambda``.
"""

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Array = NDArray[np.float64]

class DesignOutput:
    """Result of :func:`pchal_des`: the HAL basis and its principal components.

    Returned by the function only (the class has no constructor); the
    attributes are read-only, and the arrays are read-only views that keep
    the record alive.
    """

    @property
    def H(self) -> _Array:
        """n x h HAL basis of ``X``, uncentred: column (set s, knot r) is 1
        where a row is at or above training row r in every covariate of s."""
    @property
    def U(self) -> _Array:
        """n x k leading eigenvectors of the Gram matrix of the (centred)
        basis, leading first."""
    @property
    def d(self) -> _Array:
        """k singular values (square roots of those eigenvalues, 0 where not
        positive), non-increasing."""
    @property
    def V(self) -> _Array:
        """h x k loadings of the components on the basis columns (zero
        columns where d is at most 1e-12)."""

class OptimizerOutput:
    """Result of :func:`pcghal_call` and :func:`pcghal_classi_call`."""

    @property
    def alpha(self) -> _Array:
        """The selected iterate: of the last (up to 100) iterates, the one
        whose step had the smallest tangent-gradient norm."""
    @property
    def alphaiters(self) -> _Array:
        """(iter + 1) x k trajectory: row 0 is ``alpha0``, row t the iterate
        after iteration t."""
    @property
    def beta(self) -> _Array:
        """Basis coefficients ``ENn @ alpha`` of the returned ``alpha``."""
    @property
    def risk(self) -> float:
        """Empirical risk (mean squared error or mean logistic loss) of the
        returned ``alpha``."""
    @property
    def iter(self) -> int:
        """Number of the last iteration that ran (0 if none)."""

class SinglePcghalOutput:
    """Result of :func:`single_pcghal_fit`."""

    @property
    def alpha(self) -> _Array:
        """Coefficients on the k component scores."""
    @property
    def predictions(self) -> _Array:
        """One prediction per row of ``predict_data`` (empty when it has no
        rows or the wrong width)."""
    @property
    def lambda_val(self) -> float:
        """The penalty as given."""
    @property
    def risk(self) -> float:
        """The optimizer's final risk."""
    @property
    def iter(self) -> int:
        """The optimizer's last iteration."""

class CVOutput:
    """Result of :func:`pcghal_cv_fit`."""

    @property
    def mses(self) -> list[float]:
        """Per penalty (in the order of ``lambdas``), the mean over the folds
        of the test mean squared error; a new list on every read."""
    @property
    def lambdas(self) -> list[float]:
        """The penalties as given."""
    @property
    def best_lambda(self) -> float:
        """The chosen penalty: the first smallest entry of ``mses``."""
    @property
    def best_alpha(self) -> _Array:
        """Coefficients of the final fit on all rows."""
    @property
    def predictions(self) -> _Array:
        """One prediction per row of ``predict_data`` (empty when it has no
        rows or the wrong width)."""

class FastCVOutput:
    """Result of :func:`fasthal_cv_fit` (same fields as :class:`CVOutput`)."""

    @property
    def mses(self) -> list[float]:
        """Per penalty, the mean of the fold test errors that are not NaN
        (NaN when none is); a new list on every read."""
    @property
    def lambdas(self) -> list[float]:
        """The penalties as given."""
    @property
    def best_lambda(self) -> float:
        """The chosen penalty: the first smallest non-NaN entry of ``mses``."""
    @property
    def best_alpha(self) -> _Array:
        """Closed-form coefficients on all rows at ``best_lambda``."""
    @property
    def predictions(self) -> _Array:
        """One prediction per row of ``predict`` (empty when it has no rows)."""

class CVClassiOutput:
    """Result of :func:`pcghal_cv_classi_fit`."""

    @property
    def deviances(self) -> list[float]:
        """Per penalty, the mean over the folds of the held-out mean log-loss
        (training log-loss when ``nfolds`` < 2); a new list on every read."""
    @property
    def lambdas(self) -> list[float]:
        """The penalties as given."""
    @property
    def best_lambda(self) -> float:
        """The chosen penalty: the first smallest non-NaN deviance."""
    @property
    def best_alpha(self) -> _Array:
        """Coefficients (without intercept) at ``best_lambda``."""
    @property
    def predictions(self) -> _Array:
        """Class-1 probability of each row of ``predict_data`` (empty when it
        has no rows)."""

def pchal_des(X: ArrayLike, maxdeg: int, npc: int, center: bool = True) -> DesignOutput:
    """Zero-order HAL basis of ``X`` and its leading principal components.

    Parameters
    ----------
    X : array-like of shape (n, p)
        Covariates; every row is also a knot.
    maxdeg : int
        Largest number of covariates in one basis function (>= 1).
    npc : int
        Components to keep: at most n - 1 when centring (n otherwise), at
        least 1.
    center : bool, default=True
        Centre the basis columns before the decomposition.

    Returns
    -------
    DesignOutput
        ``H``, ``U``, ``d``, ``V``.

    Raises
    ------
    RuntimeError
        "X must have positive dimensions", "max_degree must be >= 1",
        "design matrix too wide for this build", "Eigendecomposition failed".
    """

def ridge_call(Y: ArrayLike, U: ArrayLike, D2: ArrayLike, __lambda: float) -> _Array:
    """Ridge coefficients in component space.

    Minimises (1/(2n)) ||Y - U diag(sqrt(D2)) a||^2 + (lambda/2) ||a||^2:
    ``a_j = sqrt(D2_j) z_j / (D2_j + n lambda)`` with ``z = U.T @ Y`` (0 where
    the denominator is at most 1e-12 or D2_j is negative).

    Parameters
    ----------
    Y : array-like of shape (n,)
        Outcome.
    U : array-like of shape (n, k)
        Eigenvectors.
    D2 : array-like of shape (k,)
        Their eigenvalues.
    lambda : float
        Penalty (positional only).

    Returns
    -------
    ndarray of shape (k,)

    Raises
    ------
    RuntimeError
        "Dimension mismatch: Y and U", "Dimension mismatch: D2 and U".
    """

def mkernel_call(X: ArrayLike, m: int, center: bool = True) -> _Array:
    """Training kernel of the degree-``m`` HAL basis, from the covariates.

    Entry (a, b) counts the basis functions that are 1 at both rows a and b
    (knots: the rows of ``X``); with ``center`` it is the inner product of
    the basis rows after removing the column means. Equal to ``Hc @ Hc.T``.

    Parameters
    ----------
    X : array-like of shape (n, p)
        Covariates.
    m : int
        Degree (0 or less gives zeros; above p acts as p).
    center : bool, default=True
        Double-centre the kernel.

    Returns
    -------
    ndarray of shape (n, n)

    Raises
    ------
    RuntimeError
        "Invalid matrix dimensions" for an empty ``X``.
    """

def kernel_cross_call(Xtr: ArrayLike, Xte: ArrayLike, m: int, center: bool = True) -> _Array:
    """Cross kernel between new rows and training rows of the HAL basis.

    Entry (i, j) is the inner product of the basis rows of new row i and
    training row j (knots: the training rows), centred with the training
    column means when ``center``.

    Parameters
    ----------
    Xtr : array-like of shape (ntr, p)
        Training covariates.
    Xte : array-like of shape (nte, p)
        New rows (columns beyond p are ignored).
    m : int
        Degree.
    center : bool, default=True
        Centre with the training means.

    Returns
    -------
    ndarray of shape (nte, ntr)

    Raises
    ------
    RuntimeError
        "Invalid matrix dimensions" for empty inputs.
    """

def pcghal_call(Y: ArrayLike, Xtilde: ArrayLike, ENn: ArrayLike, alpha0: ArrayLike,
                max_iter: int = 5000, tol: float = 0.001, step_factor: float = 0.8,
                verbose: bool = False, crit: str = "grad") -> OptimizerOutput:
    """PC-GHAL optimizer, squared-error risk.

    Lowers the mean squared error of ``Xtilde @ alpha`` by multiplicative
    steps along the tangent gradient, holding the L1 norm of the basis
    coefficients ``ENn @ alpha`` at its starting value; each step moves the
    fastest-changing basis coefficient by ``step_factor`` of its size.

    Parameters
    ----------
    Y : array-like of shape (n,)
        Outcome (centred by the caller if wanted).
    Xtilde : array-like of shape (n, k)
        Component scores.
    ENn : array-like of shape (h, k)
        Loadings: basis coefficients are ``ENn @ alpha``.
    alpha0 : array-like of shape (k,)
        Start.
    max_iter : int, default=5000
        Last iteration that may run.
    tol : float, default=0.001
        Threshold of the stopping rule.
    step_factor : float, default=0.8
        Largest relative change of a basis coefficient per step.
    verbose : bool, default=False
        Print one line per iteration (to ``sys.stdout``).
    crit : str, default="grad"
        "grad": stop when the tangent-gradient norm falls below ``tol``;
        "risk": when the risk falls by less than ``tol``; any other string
        never stops early.

    Returns
    -------
    OptimizerOutput

    Raises
    ------
    RuntimeError
        "Invalid dimensions", "alpha0 size mismatch", "Non-finite initial
        risk", "Non-finite gradient" (a step whose gradient, tangent
        projection, tangent-gradient norm, size or new iterate is not
        finite).
    """

def pcghal_classi_call(Y: ArrayLike, Xtilde: ArrayLike, ENn: ArrayLike, alpha0: ArrayLike,
                       max_iter: int = 5000, tol: float = 0.001, step_factor: float = 0.8,
                       verbose: bool = False) -> OptimizerOutput:
    """PC-GHAL optimizer, logistic risk.

    As :func:`pcghal_call` with the mean logistic loss of the margins
    ``Y * (Xtilde @ alpha)``, stopping on the tangent-gradient norm.

    Parameters
    ----------
    Y : array-like of shape (n,)
        Labels coded +1 / -1.
    Xtilde : array-like of shape (n, k)
        Component scores.
    ENn : array-like of shape (h, k)
        Loadings.
    alpha0 : array-like of shape (k,)
        Start.
    max_iter : int, default=5000
        Last iteration that may run.
    tol : float, default=0.001
        Stop when the tangent-gradient norm falls below it.
    step_factor : float, default=0.8
        Largest relative change of a basis coefficient per step.
    verbose : bool, default=False
        Print one line per iteration (to ``sys.stdout``).

    Returns
    -------
    OptimizerOutput

    Raises
    ------
    RuntimeError
        "Invalid dimensions", "Non-finite initial risk", "Non-finite
        gradient" (as for :func:`pcghal_call`).
    """

def fast_pchal_call(U: ArrayLike, D2: ArrayLike, Y: ArrayLike, __lambda: float) -> _Array:
    """LASSO coefficients in component space (soft thresholding).

    Minimises (1/(2n)) ||Y - U diag(s) b||^2 + lambda ||b||_1 with
    ``s = sqrt(D2)``: ``b_j = sign(z_j) max(|z_j| - n lambda / s_j, 0) / s_j``,
    ``z = U.T @ Y`` (0 where s_j is below 1e-12 or NaN).

    Parameters
    ----------
    U : array-like of shape (n, k)
        Eigenvectors.
    D2 : array-like of shape (k,)
        Their eigenvalues.
    Y : array-like of shape (n,)
        Outcome.
    lambda : float
        Penalty, non-negative (positional only).

    Returns
    -------
    ndarray of shape (k,)

    Raises
    ------
    RuntimeError
        "Invalid matrix dimensions", "Dimension mismatch", "lambda must be
        non-negative".
    """

def single_pcghal_fit(X: ArrayLike, Y: ArrayLike, maxdeg: int, npc: int, single_lambda: float,
                      predict_data: ArrayLike, max_iter: int = 5000, tol: float = 0.001,
                      step_factor: float = 0.8, verbose: bool = False, crit: str = "grad",
                      center: bool = True, approx: bool = False,
                      ini: str = "1") -> SinglePcghalOutput:
    """PC-GHAL regression at one penalty, from covariates to predictions.

    Components of the training kernel, a LASSO (``ini`` "1") or ridge ("2")
    start at ``single_lambda``, the optimizer of :func:`pcghal_call`, and
    predictions of ``predict_data`` through the cross kernel.

    Parameters
    ----------
    X : array-like of shape (n, p)
        Training covariates.
    Y : array-like of shape (n,)
        Outcome.
    maxdeg : int
        Basis degree.
    npc : int
        Components requested (capped at n - 1 when centring, n otherwise).
    single_lambda : float
        Penalty of the start.
    predict_data : array-like of shape (n_new, p)
        Rows to predict (no rows, or another width, gives no predictions).
    max_iter, tol, step_factor, verbose, crit
        As for :func:`pcghal_call`; ``verbose`` also prints a report.
    center : bool, default=True
        Centre the basis and the outcome.
    approx : bool, default=False
        Accepted and ignored.
    ini : str, default="1"
        "1" LASSO start, "2" ridge start.

    Returns
    -------
    SinglePcghalOutput

    Raises
    ------
    RuntimeError
        "Dimension mismatch: Y and X", "ini must be '1' (LASSO) or '2'
        (ridge), got: ...", and the errors of the steps.
    """

def pcghal_cv_fit(X: ArrayLike, Y: ArrayLike, maxdeg: int, npc: int, lambdas: Sequence[float],
                  nfolds: int, predict_data: ArrayLike, max_iter: int = 5000,
                  tol: float = 0.001, step_factor: float = 0.8, verbose: bool = False,
                  crit: str = "grad", center: bool = True, approx: bool = False,
                  ini: str = "1") -> CVOutput:
    """PC-GHAL regression with the penalty chosen by K-fold cross-validation.

    One set of components on all rows; for every fold and penalty a start
    and an optimizer run on the fold's training rows, scored on its test
    rows; the first penalty of smallest mean error; a refit on all rows; and
    predictions of ``predict_data``. Folds come from a fixed seed.

    Parameters
    ----------
    X : array-like of shape (n, p)
        Training covariates.
    Y : array-like of shape (n,)
        Outcome.
    maxdeg : int
        Basis degree.
    npc : int
        Components requested.
    lambdas : sequence of float
        Penalties, in any order.
    nfolds : int
        Folds, 1 to n.
    predict_data : array-like of shape (n_new, p)
        Rows to predict (no rows, or another width, gives no predictions).
    max_iter, tol, step_factor, crit
        As for :func:`pcghal_call`.
    verbose : bool, default=False
        Print a report and the final fit's optimizer lines.
    center : bool, default=True
        Centre the basis and the outcome.
    approx : bool, default=False
        Accepted and ignored.
    ini : str, default="1"
        "1" LASSO start, "2" ridge start.

    Returns
    -------
    CVOutput

    Raises
    ------
    RuntimeError
        "Dimension mismatch: Y and X", "lambdas vector is empty", "nfolds
        must be between 1 and the number of rows", an invalid ``ini``, and
        the errors of the steps.
    """

def fasthal_cv_fit(X: ArrayLike, Y: ArrayLike, npc: int, lambdas: Sequence[float], nfolds: int,
                   predict: ArrayLike, maxdeg: int, center: bool = True, approx: bool = False,
                   l1: bool = True) -> FastCVOutput:
    """Closed-form PC-HAL fit with the penalty chosen by K-fold cross-validation.

    Components of the training kernel (exact, or by power iteration when
    ``approx``), the LASSO (``l1``) or ridge closed form on every fold's
    training rows and every penalty, the first penalty of smallest mean
    non-NaN test error, the closed form on all rows, and predictions of
    ``predict``. Note the argument order: ``npc`` third, ``maxdeg`` seventh.

    Parameters
    ----------
    X : array-like of shape (n, p)
        Training covariates.
    Y : array-like of shape (n,)
        Outcome.
    npc : int
        Components requested (non-negative).
    lambdas : sequence of float
        Penalties, in any order.
    nfolds : int
        Folds, 1 to n.
    predict : array-like of shape (n_new, p)
        Rows to predict (no rows, or another width, gives no predictions).
    maxdeg : int
        Basis degree.
    center : bool, default=True
        Centre the kernel and the outcome.
    approx : bool, default=False
        Power iteration from the C library's random generator (results then
        vary between calls).
    l1 : bool, default=True
        LASSO; False for ridge.

    Returns
    -------
    FastCVOutput

    Raises
    ------
    RuntimeError
        "Invalid matrix dimensions", "Dimension mismatch: Y and X", "lambdas
        vector is empty", "nfolds must be between 1 and the number of rows",
        "npc must be non-negative", "Eigendecomposition failed", and the
        solvers' errors.
    """

def pcghal_cv_classi_fit(X: ArrayLike, Y: ArrayLike, maxdeg: int, npc: int,
                         lambdas: Sequence[float], nfolds: int, predict_data: ArrayLike,
                         max_iter: int = 5000, tol: float = 0.001, step_factor: float = 0.8,
                         verbose: bool = False, center: bool = True,
                         with_pgd: bool = True) -> CVClassiOutput:
    """PC-GHAL classification with the penalty chosen by cross-validated log-loss.

    A logistic ridge start on the component scores for every fold and
    penalty, refined by :func:`pcghal_classi_call` when ``with_pgd``, the
    intercept calibrated on the training rows; the penalty of smallest mean
    held-out log-loss; a refit on all rows; class-1 probabilities of
    ``predict_data``. With ``nfolds`` below 2 the penalty is chosen by the
    training log-loss instead.

    Parameters
    ----------
    X : array-like of shape (n, p)
        Training covariates.
    Y : array-like of shape (n,)
        Labels in [0, 1] (soft labels only with ``with_pgd`` False).
    maxdeg : int
        Basis degree.
    npc : int
        Components requested (non-negative).
    lambdas : sequence of float
        Ridge penalties, in any order.
    nfolds : int
        Folds (at most n); below 2 the in-sample path.
    predict_data : array-like of shape (n_new, p)
        Rows to score (may have no rows).
    max_iter, tol, step_factor, verbose
        As for :func:`pcghal_classi_call`.
    center : bool, default=True
        Centre the basis.
    with_pgd : bool, default=True
        Refine the ridge starts with the optimizer.

    Returns
    -------
    CVClassiOutput

    Raises
    ------
    RuntimeError
        "pcghal_cv_classi: length(Y) != nrow(X)", "pcghal_cv_classi: Y must
        be in [0,1]", the soft-label error, "pcghal_cv_classi: lambdas must
        be non-empty", "pcghal_cv_classi: npc must be >= 0",
        "pcghal_cv_classi: nfolds must not exceed the number of rows",
        "predict must have same #cols as X", and the errors of the steps.
    """

def logistic_ridge_init(Y: ArrayLike, X: ArrayLike, __lambda: float) -> _Array:
    """Ridge-penalised logistic regression without intercept, any labels.

    Labels above 0 count as 1, all others as 0; then
    :func:`logistic_ridge_init_y01`.

    Parameters
    ----------
    Y : array-like of shape (n,)
        Labels.
    X : array-like of shape (n, p)
        Design.
    lambda : float
        Penalty (positional only).

    Returns
    -------
    ndarray of shape (p,)

    Raises
    ------
    RuntimeError
        "logistic_ridge_init: Y length must match nrow(X)."
    """

def logistic_ridge_init_y01(Y: ArrayLike, X: ArrayLike, __lambda: float) -> _Array:
    """Ridge-penalised logistic regression without intercept, labels in [0, 1].

    Minimises the summed log-loss plus ``n * lambda * ||b||^2`` by
    iteratively reweighted least squares (at most 100 steps).

    Parameters
    ----------
    Y : array-like of shape (n,)
        Labels in [0, 1] (soft labels allowed).
    X : array-like of shape (n, p)
        Design.
    lambda : float
        Penalty (positional only).

    Returns
    -------
    ndarray of shape (p,)

    Raises
    ------
    RuntimeError
        "logistic_ridge_init: Y length must match nrow(X)."
    """
