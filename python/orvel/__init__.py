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

The compiled functions these are built on are in the module ``orvel_core``.
"""

from importlib.metadata import PackageNotFoundError, version

from ._classification import PCGHALClassifier
from ._plot import plot_cv_path
from ._regression import PCGHALRegressor, PCHALRegressor

try:
    __version__ = version("orvel")
except PackageNotFoundError:  # a developer build on PYTHONPATH, not installed
    __version__ = "0+unknown"

__all__ = ["PCGHALClassifier", "PCGHALRegressor", "PCHALRegressor", "plot_cv_path",
           "__version__"]
