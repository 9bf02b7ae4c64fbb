"""scikit-learn's own estimator checks, on small fits (the classifier's with
three classes too, sparse input densified).

One check, on dense and on sparse input, is not applicable and is expected
to fail: weights of zero or of
an integer must equal dropping or repeating rows. The estimators' principal
components are those of the unweighted rows (weights change the fit on the
components, not the components), and repeating or dropping rows changes the
kernel and so the components; the check also needs ``cv`` to take a list of
splits. tests/test_weights.py checks the equivalence where it holds: with
the components held fixed.
"""
from sklearn.utils.estimator_checks import parametrize_with_checks

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor

# Small components, grids and iteration counts keep the ~160 checks quick.
# The per-fold cross-validation runs on one structure (degree, order and
# covariates fixed): the checks are of the interface, and the search over
# structures would multiply their fits (tests/test_search.py checks the
# search itself).
ONE_STRUCTURE = dict(max_degree=2, smoothness_order=0, select_covariates=False)
ESTIMATORS = [
    PCHALRegressor(n_components=10, n_lambdas=5, **ONE_STRUCTURE),
    PCGHALRegressor(n_components=10, n_lambdas=3, max_iter=50, **ONE_STRUCTURE),
    PCGHALClassifier(n_components=10, n_lambdas=3, max_iter=50, **ONE_STRUCTURE),
    # The hinge bases, whose covariates go through the fitted unit map, on
    # the shared-components fit, and the classifier's on its search.
    PCHALRegressor(n_components=10, n_lambdas=5, smoothness_order=1, search=False),
    PCGHALRegressor(n_components=10, n_lambdas=3, max_iter=50, smoothness_order=2,
                    search=False),
    PCGHALClassifier(n_components=10, n_lambdas=3, max_iter=50, max_degree=2,
                     smoothness_order=1),
]

WEIGHTS_NOT_ROWS = ("the components are those of the unweighted rows: repeating or dropping "
                    "rows changes them, weights do not")
NOT_APPLICABLE = {
    "check_sample_weight_equivalence_on_dense_data": WEIGHTS_NOT_ROWS,
    "check_sample_weight_equivalence_on_sparse_data": WEIGHTS_NOT_ROWS,
}


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=lambda estimator: NOT_APPLICABLE)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
