"""orvel: nonparametric regression and classification of the highly adaptive
lasso (HAL) family in principal-component form, as scikit-learn estimators.

Estimators
----------
PCHALRegressor
    Closed-form LASSO or ridge fit on the leading principal components of the
    HAL basis, penalty chosen by cross-validation.
PCGHALRegressor
    The PC-GHAL fit (squared error), penalty chosen by cross-validation.
PCGHALClassifier
    The PC-GHAL fit with the logistic loss, for two classes.

Functions
---------
plot_cv_path
    The cross-validation error against the penalty (needs matplotlib).
plot_terms
    The fitted function's terms by covariate set, a curve per covariate and
    a heat map per pair, the most important first (needs matplotlib).

Each estimator also splits its fit by covariate set (``predict_terms``,
``term_names_``, ``term_importances_``) and lists its largest basis
functions (``basis_summary``).

The compiled functions these are built on are in the module ``orvel_core``.
"""

from importlib.metadata import PackageNotFoundError, version

from ._classification import PCGHALClassifier
from ._plot import plot_cv_path, plot_terms
from ._regression import PCGHALRegressor, PCHALRegressor

try:
    __version__ = version("orvel")
except PackageNotFoundError:  # a developer build on PYTHONPATH, not installed
    __version__ = "0+unknown"

__all__ = ["PCGHALClassifier", "PCGHALRegressor", "PCHALRegressor", "plot_cv_path",
           "plot_terms", "__version__"]
