"""The folds: a fold count keeps the compiled core's seeded folds (the
drivers' numbers), ``random_state`` shuffles them as KFold or
StratifiedKFold would, and any splitter or iterable of splits whose test sets
divide the rows gives its own folds, one row of fold errors per split;
splitters that cannot are refused before any work."""
import numpy as np
import pytest
from sklearn.model_selection import (GroupKFold, KFold, LeaveOneGroupOut, PredefinedSplit,
                                     ShuffleSplit, StratifiedKFold, TimeSeriesSplit,
                                     cross_val_score)

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _defaults, _engine


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(8)
    X = rng.uniform(size=(60, 3))
    y = np.sin(5 * X[:, 0]) + (X[:, 1] > 0.5) + 0.3 * rng.standard_normal(60)
    groups = rng.integers(0, 6, size=60)
    return X, y, groups


ESTIMATORS = {
    "PCHAL": lambda **kw: PCHALRegressor(n_components=12, n_lambdas=6, **kw),
    "PCGHAL": lambda **kw: PCGHALRegressor(n_components=12, n_lambdas=3, max_iter=40, **kw),
    "classifier": lambda **kw: PCGHALClassifier(n_components=12, n_lambdas=3, max_iter=40,
                                                **kw),
}


def target(kind, y):
    return (y > np.median(y)).astype(int) if kind == "classifier" else y


def fit(kind, data, groups=None, **params):
    X, y, _ = data
    return ESTIMATORS[kind](**params).fit(X, target(kind, y), groups=groups)


def assert_same_fit(a, b):
    np.testing.assert_array_equal(a.cv_fold_errors_, b.cv_fold_errors_)
    assert a.best_lambda_ == b.best_lambda_
    np.testing.assert_array_equal(a.component_coef_, b.component_coef_)


@pytest.mark.parametrize("kind", list(ESTIMATORS))
def test_the_core_folds_as_a_predefined_split_give_the_fit_of_the_fold_count(data, kind):
    labels = _engine.assign_folds(len(data[1]), 4)
    assert_same_fit(fit(kind, data, cv=PredefinedSplit(labels)), fit(kind, data, cv=4))


@pytest.mark.parametrize("kind", list(ESTIMATORS))
def test_random_state_shuffles_as_the_splitter_it_stands_for(data, kind):
    X, y, _ = data
    splitter = StratifiedKFold if kind == "classifier" else KFold
    shuffled = fit(kind, data, cv=4, random_state=3)
    assert_same_fit(shuffled, fit(kind, data, cv=splitter(4, shuffle=True, random_state=3)))
    assert not np.array_equal(shuffled.cv_fold_errors_, fit(kind, data, cv=4).cv_fold_errors_)
    # A Generator draws the seed of its fit from itself.
    drawn = fit(kind, data, cv=4, random_state=np.random.default_rng(1))
    seed = int(np.random.default_rng(1).integers(np.iinfo(np.int32).max))
    assert_same_fit(drawn, fit(kind, data, cv=4, random_state=seed))


@pytest.mark.parametrize("kind", list(ESTIMATORS))
def test_the_default_folds(data, kind):
    default = fit(kind, data)
    if kind == "classifier":
        # Stratified: every fold has the class shares of all rows, to a row.
        expected = StratifiedKFold(_defaults.CV, shuffle=True,
                                   random_state=_defaults.STRATIFIED_SEED)
        assert_same_fit(default, fit(kind, data, cv=expected))
        y = target(kind, data[1])
        for _, test in expected.split(data[0], y):
            assert abs(y[test].mean() - y.mean()) * len(test) <= 1.0
    else:
        assert_same_fit(default, fit(kind, data, cv=_defaults.CV))
    assert default.cv_fold_errors_.shape == (_defaults.CV, len(default.lambdas_))


@pytest.mark.parametrize("kind", list(ESTIMATORS))
def test_groups_reach_a_group_splitter_and_each_split_gives_a_row(data, kind):
    X, y, groups = data
    by_group = fit(kind, data, cv=LeaveOneGroupOut(), groups=groups)
    assert by_group.cv_fold_errors_.shape == (6, len(by_group.lambdas_))
    # The same splits handed over as a list, in reverse order: the rows of
    # fold errors follow the splits.
    splits = list(LeaveOneGroupOut().split(X, y, groups))[::-1]
    reversed_ = fit(kind, data, cv=splits)
    np.testing.assert_array_equal(reversed_.cv_fold_errors_, by_group.cv_fold_errors_[::-1])
    np.testing.assert_allclose(reversed_.cv_errors_, by_group.cv_errors_, rtol=1e-12)
    # A generator of splits serves once.
    generated = fit(kind, data, cv=LeaveOneGroupOut().split(X, y, groups))
    np.testing.assert_array_equal(generated.cv_fold_errors_, by_group.cv_fold_errors_)
    with pytest.raises(ValueError, match="groups"):
        fit(kind, data, cv=GroupKFold(3))


@pytest.mark.parametrize("kind", list(ESTIMATORS))
@pytest.mark.parametrize("cv, match", [
    (ShuffleSplit(4, random_state=0), "exactly one test set"),
    (TimeSeriesSplit(3), "exactly one test set"),
    (lambda n: [(np.arange(1, n), np.arange(0, n))], "exactly one test set"),
    (lambda n: [(np.arange(n // 2), np.arange(n // 2, n))], "exactly one test set"),
    (lambda n: [(np.arange(n // 2), np.arange(n // 2, n + 1))], "outside 0 to"),
    (lambda n: [(np.arange(0), np.arange(n))], "at least 2 splits"),
    (lambda n: 61, "cv=61 needs at least 61 rows"),
], ids=["ShuffleSplit", "TimeSeriesSplit", "overlap", "one half", "out of range", "one split",
        "more folds than rows"])
def test_splits_that_do_not_divide_the_rows_are_refused_before_any_work(data, no_work, kind,
                                                                          cv, match):
    if callable(cv):
        cv = cv(len(data[1]))
    with pytest.raises(ValueError, match=match):
        fit(kind, data, cv=cv)


def test_two_rows_and_one_class_are_explained():
    X = np.array([[0.0, 1.0], [1.0, 0.0]])
    with pytest.raises(ValueError, match="cv=5 needs at least 5 rows .* the data have 2"):
        PCGHALRegressor().fit(X, [0.0, 1.0])
    with pytest.raises(ValueError, match="only one class: 'yes'"):
        PCGHALClassifier().fit(np.vstack([X, X]), ["yes"] * 4)


def test_a_splitter_object_works_inside_cross_validation(data):
    X, y, _ = data
    scores = cross_val_score(ESTIMATORS["classifier"](cv=StratifiedKFold(3)), X,
                             target("classifier", y), cv=3, scoring="roc_auc")
    assert scores.shape == (3,) and np.all(scores > 0.6)
