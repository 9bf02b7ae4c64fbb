"""scikit-learn's own estimator checks, on small fits (none is expected to fail)."""
from sklearn.utils.estimator_checks import parametrize_with_checks

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor

# Small components, grids and iteration counts keep the ~160 checks quick.
ESTIMATORS = [
    PCHALRegressor(n_components=10, n_lambdas=5),
    PCGHALRegressor(n_components=10, n_lambdas=3, max_iter=50),
    PCGHALClassifier(n_components=10, n_lambdas=3, max_iter=50),
    # The hinge bases, whose covariates go through the fitted unit map.
    PCHALRegressor(n_components=10, n_lambdas=5, smoothness_order=1),
    PCGHALRegressor(n_components=10, n_lambdas=3, max_iter=50, smoothness_order=2),
    PCGHALClassifier(n_components=10, n_lambdas=3, max_iter=50, smoothness_order=1),
]


@parametrize_with_checks(ESTIMATORS)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
