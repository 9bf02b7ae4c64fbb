"""A fit happens whole or not at all: wherever a refit on rows of another
width fails (a bad parameter, bad data, bad folds, Ctrl-C, an error of the
compiled core, a failing worker), a fitted estimator keeps every attribute
it had, and an unfitted one stays unfitted."""
import joblib
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import ShuffleSplit
from sklearn.utils.validation import check_is_fitted

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _engine
from orvel._parallel import Step

ESTIMATORS = {
    "PCHAL": lambda: PCHALRegressor(n_components=10, n_lambdas=4, cv=3),
    "PCGHAL": lambda: PCGHALRegressor(n_components=10, n_lambdas=3, cv=3, max_iter=30),
    "classifier": lambda: PCGHALClassifier(n_components=10, n_lambdas=3, cv=3, max_iter=30),
}
# The fold steps of the default fits: per-fold cross-validation (structure
# search) for all three.

STATES = {"PCHAL": "fasthal_state", "PCGHAL": "regression_state",
          "classifier": "classification_state"}
FOLD_STEPS = {"PCHAL": "closed_form_heldout_errors", "PCGHAL": "regression_heldout_errors",
              "classifier": "classification_heldout_deviances"}
FINAL_FITS = {"PCHAL": "fasthal_full_fit", "PCGHAL": "regression_full_fit",
              "classifier": "classification_full_fit"}


def data(width, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(40, width))
    y = np.sin(5 * X[:, 0]) + 0.2 * rng.standard_normal(40)
    return X, y


def target(kind, y):
    return np.where(y > np.median(y), "up", "down") if kind == "classifier" else y


def raising(error):
    def step(*args, **kwargs):
        raise error
    return step


# Each failure point: how it is brought about on a refit of 5 columns.
def bad_parameter(est, kind, monkeypatch):
    est.set_params(n_components=0)


def bad_data(est, kind, monkeypatch):
    return lambda X, y: (np.where(X > 0.9, np.nan, X), y)


def bad_folds(est, kind, monkeypatch):
    est.set_params(cv=ShuffleSplit(3, random_state=0))


def ctrl_c_in_the_final_fit(est, kind, monkeypatch):
    monkeypatch.setattr(_engine, FINAL_FITS[kind], raising(KeyboardInterrupt("fit cancelled")))


def core_error_in_the_components(est, kind, monkeypatch):
    monkeypatch.setattr(_engine, STATES[kind], raising(RuntimeError("core failure")))


def worker_failure(est, kind, monkeypatch):
    # Two worker threads; each fold-fit task fails in its worker.
    failing = raising(RuntimeError("worker failure"))
    if kind == "PCHAL":
        monkeypatch.setattr(_engine, FOLD_STEPS[kind], failing)
    else:
        # The optimizer estimators' runner takes the step the estimator names.
        monkeypatch.setattr(type(est), "_heldout_step", Step(failing))
    est.set_params(n_jobs=2)


FAILURES = {
    bad_parameter: ValueError,
    bad_data: ValueError,
    bad_folds: ValueError,
    ctrl_c_in_the_final_fit: KeyboardInterrupt,
    core_error_in_the_components: RuntimeError,
    worker_failure: RuntimeError,
}


@pytest.mark.parametrize("failure", list(FAILURES), ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind", list(ESTIMATORS))
@pytest.mark.parametrize("fitted", [True, False], ids=["fitted", "unfitted"])
def test_a_failed_refit_on_another_width_leaves_the_estimator_as_it_was(
        monkeypatch, failure, kind, fitted):
    est = ESTIMATORS[kind]()
    X3, y3 = data(3)
    X_new = data(3, seed=1)[0]
    if fitted:
        est.fit(X3, target(kind, y3))
        before = est.predict(X_new)
    attributes = dict(vars(est))

    X5, y5 = data(5, seed=2)
    change = failure(est, kind, monkeypatch)
    if change is not None:
        X5, y5 = change(X5, y5)
    params = est.get_params()
    with joblib.parallel_backend("threading"), pytest.raises(FAILURES[failure]):
        est.fit(X5, target(kind, y5))
    monkeypatch.undo()

    # Every attribute is the very object it was (parameters aside, which the
    # failure point may have set); none was added.
    changed = {name for name, value in params.items() if value is not attributes[name]}
    assert vars(est).keys() == attributes.keys()
    for name, value in attributes.items():
        if name not in changed:
            assert vars(est)[name] is value, name
    if fitted:
        assert est.n_features_in_ == 3
        np.testing.assert_array_equal(est.predict(X_new), before)
    else:
        with pytest.raises(NotFittedError):
            check_is_fitted(est)


@pytest.mark.parametrize("kind", list(ESTIMATORS))
def test_a_refit_without_column_names_drops_the_names_of_the_last_fit(kind):
    pd = pytest.importorskip("pandas")
    X, y = data(3)
    est = ESTIMATORS[kind]().fit(pd.DataFrame(X, columns=["a", "b", "c"]), target(kind, y))
    assert est.feature_names_in_.tolist() == ["a", "b", "c"]
    est.fit(X, target(kind, y))
    assert not hasattr(est, "feature_names_in_") and est.n_features_in_ == 3
