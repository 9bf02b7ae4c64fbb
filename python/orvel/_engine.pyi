"""orvel estimator engine: fitted states and the fit steps on them (internal)."""

import enum
from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Array = NDArray[np.float64]

#: Fold fits the optimizer advances together.
BATCH_RUNS: int

class CancelFlag:
    """Raised by the package to stop the optimizer runs that were given it."""

    def __init__(self) -> None: ...
    def set(self) -> None: ...
    @property
    def is_set(self) -> bool: ...

class IterationCount:
    """Counts the optimizer iterations of the fold fits given it while they
    run; a run that stops early adds the iterations it did not need, so
    each run counts max_iter in all."""

    def __init__(self) -> None: ...
    @property
    def value(self) -> int: ...

class FitState:
    """What a fit keeps: the training rows, the degree, the centring, the
    smoothness order of the basis and the components of one decomposition.
    Pickles (the loading operator is rebuilt from the rows)."""

    @property
    def n_samples(self) -> int: ...
    @property
    def n_features(self) -> int: ...
    @property
    def n_components(self) -> int: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def center(self) -> bool: ...
    @property
    def order(self) -> int: ...
    @property
    def set_weight(self) -> float: ...
    def rows(self) -> _Array: ...
    @property
    def components(self) -> _Array: ...
    @property
    def eigenvalues(self) -> _Array: ...
    @property
    def scale(self) -> _Array: ...
    @property
    def top_eigenvalues(self) -> _Array: ...

class DataError(RuntimeError):
    """A failure that comes from the data: a fit's numbers overflow."""

class NonFiniteStart(DataError):
    """The squared errors (or log-loss) of a run's start are not finite."""

class NonFiniteGradient(DataError):
    """A run's gradient is not finite."""

class DesignTooWide(DataError):
    """The basis has more functions than the build can index."""

class Start(enum.Enum):
    """The start of a regression fit: the closed-form fit of this penalty."""

    lasso = ...
    ridge = ...

class Stopping(enum.Enum):
    """The optimizer's stopping rule besides max_iter."""

    gradient = ...
    risk = ...
    relative = ...

class StateKind(enum.Enum):
    """Whose rule builds a state's components."""

    regression = ...
    closed_form = ...
    classification = ...

class RegressionOptions:
    """The options of the regression steps (checked by the step)."""

    max_iter: int
    tol: float
    step_factor: float
    stopping: Stopping
    verbose: bool
    start: Start
    def __init__(self, *, max_iter: int = 5000, tol: float = 0.001, step_factor: float = 0.8,
                 stopping: Stopping = ..., verbose: bool = False,
                 start: Start = ...) -> None: ...

class ClassificationOptions:
    """The options of the classification steps (checked by the step)."""

    max_iter: int
    tol: float
    step_factor: float
    stopping: Stopping
    verbose: bool
    refine: bool
    newton_start: bool
    start_intercept: bool
    def __init__(self, *, max_iter: int = 5000, tol: float = 0.001, step_factor: float = 0.8,
                 stopping: Stopping = ..., verbose: bool = False, refine: bool = True,
                 newton_start: bool = False, start_intercept: bool = False) -> None: ...

_Runs = Sequence[tuple[int, float]]

def regression_state(X: ArrayLike, maxdeg: int, npc: int, center: bool,
                     relative_floor: float = 0.0, order: int = 0,
                     cancel: CancelFlag | None = None,
                     eigen_method: str = "auto", landmarks: int = 0) -> FitState: ...
def fasthal_state(X: ArrayLike, maxdeg: int, npc: int, center: bool, approx: bool,
                  relative_floor: float = 0.0, order: int = 0,
                  cancel: CancelFlag | None = None,
                     eigen_method: str = "auto", landmarks: int = 0) -> FitState: ...
def classification_state(X: ArrayLike, maxdeg: int, npc: int, center: bool,
                         relative_floor: float = 0.0, order: int = 0,
                         cancel: CancelFlag | None = None,
                         eigen_method: str = "auto", landmarks: int = 0) -> FitState: ...
def scored_state(kind: StateKind, X: ArrayLike, Xnew: ArrayLike, maxdeg: int, npc: int,
                 center: bool, relative_floor: float = 0.0, order: int = 0,
                 loadings: bool = False,
                 cancel: CancelFlag | None = None, eigen_method: str = "auto",
                 landmarks: int = 0) -> tuple[FitState, _Array]: ...
def leading_state(state: FitState, k: int) -> FitState: ...
def assign_folds(n: int, nfolds: int) -> list[int]: ...
def regression_cv_errors(state: FitState, Y: ArrayLike, labels: Sequence[int], runs: _Runs,
                         options: RegressionOptions, cancel: CancelFlag | None = None,
                         weights: ArrayLike | None = None,
                         counter: IterationCount | None = None) -> list[float]: ...
def regression_full_fit(state: FitState, Y: ArrayLike, __lambda: float,
                        options: RegressionOptions, cancel: CancelFlag | None = None,
                        weights: ArrayLike | None = None
                        ) -> tuple[_Array, _Array, float, int, float]: ...
def regression_heldout_errors(state: FitState, y_train: ArrayLike, Zte: ArrayLike,
                              y_test: ArrayLike, lambdas: Sequence[float],
                              options: RegressionOptions,
                              cancel: CancelFlag | None = None,
                              weights: ArrayLike | None = None,
                              test_weights: ArrayLike | None = None) -> list[float]: ...
def classification_cv_deviances(state: FitState, Y: ArrayLike, labels: Sequence[int],
                                runs: _Runs, options: ClassificationOptions,
                                cancel: CancelFlag | None = None,
                                weights: ArrayLike | None = None,
                                counter: IterationCount | None = None) -> list[float]: ...
def classification_full_fit(state: FitState, Y: ArrayLike, __lambda: float,
                            options: ClassificationOptions, cancel: CancelFlag | None = None,
                            weights: ArrayLike | None = None
                            ) -> tuple[_Array, float, float, int]: ...
def classification_heldout_deviances(state: FitState, y_train: ArrayLike, Zte: ArrayLike,
                                     y_test: ArrayLike, lambdas: Sequence[float],
                                     options: ClassificationOptions,
                                     cancel: CancelFlag | None = None,
                                     weights: ArrayLike | None = None,
                                     test_weights: ArrayLike | None = None) -> list[float]: ...
def classification_heldout_margins(state: FitState, y_train: ArrayLike, Zte: ArrayLike,
                                   y_test: ArrayLike, lambdas: Sequence[float],
                                   options: ClassificationOptions,
                                   cancel: CancelFlag | None = None,
                                   weights: ArrayLike | None = None,
                                   test_weights: ArrayLike | None = None) -> list[_Array]: ...
def classification_cv_margins(state: FitState, Y: ArrayLike, labels: Sequence[int],
                              runs: _Runs, options: ClassificationOptions,
                              cancel: CancelFlag | None = None,
                              weights: ArrayLike | None = None,
                              counter: IterationCount | None = None) -> list[_Array]: ...
def memory_budget() -> int: ...
def host_lapack(enable: bool | None = None) -> bool: ...
def fasthal_fold_errors(state: FitState, Y: ArrayLike, labels: Sequence[int], nfolds: int,
                        lambdas: Sequence[float], l1: bool,
                        weights: ArrayLike | None = None) -> _Array: ...
def fasthal_full_fit(state: FitState, Y: ArrayLike, __lambda: float, l1: bool,
                     weights: ArrayLike | None = None) -> tuple[_Array, float]: ...
def closed_form_heldout_errors(state: FitState, y_train: ArrayLike, Zte: ArrayLike,
                               y_test: ArrayLike, lambdas: Sequence[float], counts: Sequence[int],
                               l1: bool, weights: ArrayLike | None = None,
                               test_weights: ArrayLike | None = None) -> _Array: ...
class ScoreFolds:
    n_rows: int
    n_folds: int
    n_components: int
def score_folds(Z: ArrayLike, labels: Sequence[int], nfolds: int, center: bool,
                weights: ArrayLike | None = None) -> ScoreFolds: ...
def score_fold_errors(folds: ScoreFolds, targets: ArrayLike, lambdas: Sequence[float],
                      counts: Sequence[int], l1: bool) -> _Array: ...
def score_full_fit(folds: ScoreFolds, y: ArrayLike, count: int, __lambda: float,
                   l1: bool) -> tuple[_Array, float]: ...
def score_fold_log_losses(folds: ScoreFolds, y01: ArrayLike, lambdas: Sequence[float],
                          count: int, rows: Sequence[int] | None = None) -> _Array: ...
def score_logistic_fit(folds: ScoreFolds, y01: ArrayLike, count: int,
                       __lambda: float) -> tuple[_Array, float]: ...
def score_fold_deviances(folds: ScoreFolds, y: ArrayLike, lambdas: Sequence[float],
                         counts: Sequence[int], l1: bool,
                         rows: Sequence[int] | None = None) -> _Array: ...
def score_poisson_fit(folds: ScoreFolds, y: ArrayLike, count: int, __lambda: float,
                      l1: bool) -> tuple[_Array, float]: ...
#: Errors this close (relative) count as equal for the estimators' choices.
ROUNDING_TIE: float

def lasso_top_penalty(state: FitState, y: ArrayLike, weights: ArrayLike | None = None
                      ) -> float: ...
def columns_lasso_top_penalty(A: ArrayLike, y: ArrayLike, center: bool) -> float: ...
def ridge_top_penalty(state: FitState) -> float: ...
def fold_mean_errors(errors: ArrayLike) -> list[float]: ...
def nan_mean_columns(errors: ArrayLike) -> list[float]: ...
def pick_penalty(errors: Sequence[float], skip_nan: bool, rounding_tie: float = 0.0) -> int: ...
def poisson_fold_deviances(state: FitState, Y: ArrayLike, labels: Sequence[int], nfolds: int,
                           lambdas: Sequence[float], l1: bool,
                           weights: ArrayLike | None = None) -> _Array: ...
def poisson_full_fit(state: FitState, Y: ArrayLike, __lambda: float, l1: bool,
                     weights: ArrayLike | None = None) -> tuple[_Array, float, int, bool]: ...
def poisson_heldout_deviances(state: FitState, y_train: ArrayLike, Zte: ArrayLike,
                              y_test: ArrayLike, lambdas: Sequence[float], counts: Sequence[int],
                              l1: bool, weights: ArrayLike | None = None,
                              test_weights: ArrayLike | None = None) -> _Array: ...
def poisson_refined_cv_deviances(state: FitState, Y: ArrayLike, labels: Sequence[int],
                                 runs: _Runs, options: RegressionOptions,
                                 cancel: CancelFlag | None = None,
                                 weights: ArrayLike | None = None,
                                 counter: IterationCount | None = None) -> list[float]: ...
def poisson_refined_full_fit(state: FitState, Y: ArrayLike, __lambda: float,
                             options: RegressionOptions, cancel: CancelFlag | None = None,
                             weights: ArrayLike | None = None
                             ) -> tuple[_Array, _Array, float, int, float]: ...
def poisson_refined_heldout_deviances(state: FitState, y_train: ArrayLike, Zte: ArrayLike,
                                      y_test: ArrayLike, lambdas: Sequence[float],
                                      options: RegressionOptions,
                                      cancel: CancelFlag | None = None,
                                      weights: ArrayLike | None = None,
                                      test_weights: ArrayLike | None = None) -> list[float]: ...
def mean_poisson_deviance(y: ArrayLike, eta: ArrayLike,
                          weights: ArrayLike | None = None) -> float: ...
def new_row_scores(state: FitState, alpha: ArrayLike, Xnew: ArrayLike,
                   plan: PredictionPlan | None = None) -> _Array: ...

class PredictionPlan: ...

def prediction_plan(state: FitState, alpha: ArrayLike) -> PredictionPlan: ...
def new_row_components(state: FitState, Xnew: ArrayLike) -> _Array: ...
def basis_coefficients(state: FitState, alpha: ArrayLike) -> _Array: ...
def basis_columns(state: FitState, cols: Sequence[int], Xnew: ArrayLike) -> _Array: ...
def class_probabilities(state: FitState, alpha: ArrayLike, b: float, Xnew: ArrayLike) -> _Array: ...
def every_degree_state(X: ArrayLike, set_weight: float, npc: int, center: bool,
                       approx: bool = False, relative_floor: float = 0.0,
                       order: int = 0) -> FitState: ...
def every_degree_scored_state(X: ArrayLike, Xnew: ArrayLike, set_weight: float, npc: int,
                              center: bool, relative_floor: float = 0.0, order: int = 0
                              ) -> tuple[FitState, _Array]: ...
def basis_sets(state: FitState) -> list[list[int]]: ...
def basis_terms(state: FitState, beta: ArrayLike, Xnew: ArrayLike) -> _Array: ...
def basis_term_variances(state: FitState, beta: ArrayLike) -> _Array: ...
