"""The estimators of the orvel package: the compiled drivers' numbers, the
fitted state that predicts and pickles, class labels, the penalty grid, the
checks made before any work, scikit-learn composition and progress output."""
import pickle

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import orvel_core as oc
from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _engine


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.uniform(-1.0, 1.0, size=(90, 3))
    y = np.sin(3.0 * X[:, 0]) + (X[:, 1] > 0.2) + 0.3 * rng.standard_normal(90)
    X_new = rng.uniform(-1.0, 1.0, size=(11, 3))
    return X, y, X_new


SMALL = dict(n_components=15, n_lambdas=4, cv=4)
# The compiled drivers' cross-validation: shared components, the structure as given.
DRIVER = dict(match_driver=True, max_degree=2)


# --- the drivers' numbers --------------------------------------------------


@pytest.mark.parametrize("center, init, stopping", [
    (True, "lasso", "gradient"),
    (False, "ridge", "risk"),
    (True, "ridge", "gradient"),
    (False, "lasso", "risk"),
])
def test_pcghal_regressor_equals_the_driver(data, center, init, stopping):
    X, y, X_new = data
    est = PCGHALRegressor(**SMALL, **DRIVER, max_iter=150, init=init, stopping=stopping,
                          center=center).fit(X, y)
    fit = oc.pcghal_cv_fit(X, y, 2, 15, est.lambdas_.tolist(), 4, X_new, max_iter=150,
                           crit={"gradient": "grad", "risk": "risk"}[stopping], center=center,
                           ini={"lasso": "1", "ridge": "2"}[init])
    assert est.cv_errors_.tolist() == fit.mses
    assert est.best_lambda_ == fit.best_lambda
    np.testing.assert_allclose(est.component_coef_, fit.best_alpha, rtol=1e-10, atol=0)
    np.testing.assert_allclose(est.predict(X_new), fit.predictions, rtol=1e-10, atol=0)
    # The per-fold errors average to the reported ones.
    np.testing.assert_allclose(est.cv_fold_errors_.mean(axis=0), est.cv_errors_, rtol=1e-12)


@pytest.mark.parametrize("penalty, center", [("l1", True), ("l2", False), ("l2", True)])
def test_pchal_regressor_equals_the_driver(data, penalty, center):
    X, y, X_new = data
    est = PCHALRegressor(n_components=15, n_lambdas=12, cv=4, penalty=penalty,
                         center=center, **DRIVER).fit(X, y)
    fit = oc.fasthal_cv_fit(X, y, 15, est.lambdas_.tolist(), 4, X_new, 2, center=center,
                            l1=penalty == "l1")
    assert est.cv_errors_.tolist() == fit.mses
    assert est.best_lambda_ == fit.best_lambda
    np.testing.assert_allclose(est.component_coef_, fit.best_alpha, rtol=1e-10, atol=0)
    np.testing.assert_allclose(est.predict(X_new), fit.predictions, rtol=1e-10, atol=0)


@pytest.mark.parametrize("refine, center", [(True, True), (False, True), (True, False)])
def test_pcghal_classifier_equals_the_driver(data, refine, center):
    X, y, X_new = data
    labels = np.where(y > np.median(y), "high", "low")
    est = PCGHALClassifier(**SMALL, **DRIVER, max_iter=150, refine=refine,
                           center=center).fit(X, labels)
    # classes_ sorts to ["high", "low"]: "low" is the class coded 1.
    coded = (labels == est.classes_[1]).astype(float)
    fit = oc.pcghal_cv_classi_fit(X, coded, 2, 15, est.lambdas_.tolist(), 4, X_new,
                                  max_iter=150, center=center, with_pgd=refine)
    assert est.cv_errors_.tolist() == fit.deviances
    assert est.best_lambda_ == fit.best_lambda
    np.testing.assert_allclose(est.component_coef_, fit.best_alpha, rtol=1e-10, atol=0)
    np.testing.assert_allclose(est.predict_proba(X_new)[:, 1], fit.predictions, rtol=1e-10,
                               atol=0)


# --- the fitted state ----------------------------------------------------------


@pytest.fixture(scope="module")
def fitted(data):
    X, y, _ = data
    labels = np.where(y > np.median(y), 7, -3)
    return [
        PCHALRegressor(n_components=15, cv=4).fit(X, y),
        PCGHALRegressor(**SMALL, max_iter=100).fit(X, y),
        PCGHALClassifier(**SMALL, max_iter=100).fit(X, labels),
    ]


@pytest.mark.parametrize("index", [0, 1, 2], ids=["PCHAL", "PCGHAL", "classifier"])
def test_pickle_round_trip_predicts_identically(fitted, data, index):
    est = fitted[index]
    X_new = data[2]
    again = pickle.loads(pickle.dumps(est))
    methods = ["predict", "predict_proba", "decision_function"] if index == 2 else ["predict"]
    for method in methods:
        np.testing.assert_array_equal(getattr(again, method)(X_new),
                                      getattr(est, method)(X_new))


def test_state_with_inconsistent_sizes_is_refused(fitted):
    fields = list(fitted[1]._state.__getstate__())
    fields[4] = fields[4][:-1]  # one row of U fewer than rows of X
    state = _engine.FitState.__new__(_engine.FitState)
    with pytest.raises(ValueError, match="inconsistent sizes"):
        state.__setstate__(tuple(fields))


# --- labels ----------------------------------------------------------------------


@pytest.mark.parametrize("pair", [(0, 1), (7, -3), ("dog", "cat"), (True, False), (2.0, 1.0)])
def test_any_two_labels_give_the_fit_of_their_sorted_coding(data, pair):
    X, y, X_new = data
    high = y > np.median(y)
    labels = np.where(high, pair[0], pair[1])
    est = PCGHALClassifier(**SMALL, max_iter=100).fit(X, labels)
    assert est.classes_.tolist() == sorted(pair)
    reference = PCGHALClassifier(**SMALL, max_iter=100).fit(X, labels == est.classes_[1])
    proba = est.predict_proba(X_new)
    np.testing.assert_array_equal(proba, reference.predict_proba(X_new))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-15)
    margin = est.decision_function(X_new)
    np.testing.assert_array_equal(est.predict(X_new), est.classes_[(margin > 0).astype(int)])
    assert np.all((proba[:, 1] > 0.5) == (margin > 0))


# --- the penalty grid ----------------------------------------------------------------


def test_lasso_grid_starts_at_the_smallest_penalty_that_zeroes_the_fit(data):
    X, y, _ = data
    est = PCHALRegressor(n_components=15, n_lambdas=7, lambda_ratio=1e-2, cv=4,
                         **DRIVER).fit(X, y)
    top = est.lambdas_[0]
    zero, _ = _engine.fasthal_full_fit(est._state, y, top, True)
    below, _ = _engine.fasthal_full_fit(est._state, y, top * (1 - 1e-9), True)
    assert not np.any(zero) and np.any(below)
    np.testing.assert_allclose(est.lambdas_, np.geomspace(top, top * 1e-2, 7), rtol=1e-12)


def test_ridge_grid_starts_where_the_leading_coefficient_is_halved(data):
    X, y, _ = data
    est = PCHALRegressor(n_components=15, penalty="l2", cv=4, **DRIVER).fit(X, y)
    shrunk, _ = _engine.fasthal_full_fit(est._state, y, est.lambdas_[0], False)
    free, _ = _engine.fasthal_full_fit(est._state, y, 0.0, False)
    assert shrunk[0] == pytest.approx(free[0] / 2, rel=1e-12)


def test_given_lambdas_keep_their_order(data):
    X, y, _ = data
    est = PCGHALRegressor(n_components=15, cv=4, max_iter=50, lambdas=[1e-3, 1e-1, 1e-3]).fit(X, y)
    assert est.lambdas_.tolist() == [1e-3, 1e-1, 1e-3]
    assert est.cv_errors_[0] == est.cv_errors_[2] != est.cv_errors_[1]


@pytest.mark.parametrize("make", [
    lambda **kw: PCHALRegressor(n_lambdas=4, cv=4, **DRIVER, **kw),
    lambda **kw: PCGHALRegressor(n_lambdas=3, cv=4, max_iter=30, **DRIVER, **kw),
    lambda **kw: PCGHALClassifier(n_lambdas=3, cv=4, max_iter=30, **DRIVER, **kw),
])
@pytest.mark.parametrize("n, requested", [(90, 24), (8, 8)])
def test_auto_components_grow_as_the_root_of_n_and_stop_at_n_minus_one(data, make, n,
                                                                         requested):
    X, y, X_new = data
    X, y = X[:n], (y[:n] > np.median(y[:n])).astype(int)
    auto = make().fit(X, y)  # n_components defaults to "auto"
    assert auto.n_components_ == min(requested, n - 1)
    given = make(n_components=requested).fit(X, y)
    assert auto.component_coef_.tolist() == given.component_coef_.tolist()
    np.testing.assert_array_equal(auto.predict(X_new), given.predict(X_new))


# --- refused before any work -------------------------------------------------------


@pytest.fixture
def no_work(monkeypatch):
    """Makes every state build fail the test: the checks must come first."""
    def refuse(*args, **kwargs):
        raise AssertionError("work started before the arguments were checked")
    for name in ("regression_state", "fasthal_state", "classification_state"):
        monkeypatch.setattr(_engine, name, refuse)


def _nan_in_y(X, y):
    y = y.copy()
    y[5] = np.nan
    return X, y


def _inf_in_X(X, y):
    X = X.copy()
    X[2, 1] = np.inf
    return X, y


def _three_classes(X, y):
    return X, np.digitize(y, np.quantile(y, [0.33, 0.66]))


@pytest.mark.parametrize("make, data_change, match", [
    (lambda: PCGHALRegressor(stopping="grad"), None, "stopping"),
    (lambda: PCGHALRegressor(stopping="Gradient"), None, "stopping"),
    (lambda: PCGHALRegressor(cv=1), None, r"'cv' parameter .* an int in the range \[2, inf\)"),
    (lambda: PCGHALClassifier(cv=91), None, "cv must be between 2 and 90"),
    (lambda: PCHALRegressor(cv=2.0), None, "'cv' parameter .* must be an int"),
    (lambda: PCHALRegressor(n_components=-1), None, "n_components"),
    (lambda: PCGHALClassifier(n_components=0), None, "n_components"),
    (lambda: PCHALRegressor(n_components="all"), None, "n_components"),
    (lambda: PCGHALRegressor(max_degree=0), None, "max_degree"),
    (lambda: PCHALRegressor(max_degree="all"), None, "max_degree"),
    (lambda: PCGHALClassifier(select_covariates="yes"), None, "select_covariates"),
    (lambda: PCHALRegressor(screen=1), None, "screen"),
    (lambda: PCGHALRegressor(match_driver=None), None, "match_driver"),
    (lambda: PCGHALRegressor(init="1"), None, "init"),
    (lambda: PCHALRegressor(penalty="l3"), None, "penalty"),
    (lambda: PCHALRegressor(eigen_solver="lanczos"), None, "eigen_solver"),
    (lambda: PCGHALRegressor(lambdas=[]), None, "lambdas"),
    (lambda: PCGHALRegressor(lambdas=[0.1, -0.1]), None, "lambdas"),
    (lambda: PCHALRegressor(lambdas=[np.nan]), None, "lambdas"),
    (lambda: PCGHALRegressor(lambda_ratio=0.0), None, "lambda_ratio"),
    (lambda: PCGHALRegressor(step_factor=1.0), None, "step_factor"),
    (lambda: PCGHALClassifier(max_iter=-1), None, "max_iter"),
    (lambda: PCGHALRegressor(tol=-1e-3), None, "tol"),
    (lambda: PCGHALClassifier(refine="yes"), None, "refine"),
    (lambda: PCGHALRegressor(n_jobs=0), None, "n_jobs"),
    (lambda: PCGHALRegressor(verbose=-1), None, "verbose"),
    (lambda: PCGHALClassifier(verbose="yes"), None, "verbose"),
    (lambda: PCGHALRegressor(), _nan_in_y, "NaN"),
    (lambda: PCHALRegressor(), _inf_in_X, "infinity"),
    (lambda: PCGHALClassifier(), _inf_in_X, "infinity"),
    (lambda: PCGHALClassifier(), _three_classes, "Only binary classification"),
])
def test_refused_with_value_error_before_any_work(data, no_work, make, data_change, match):
    X, y, _ = data
    if isinstance(make(), PCGHALClassifier) and data_change is not _three_classes:
        y = y > np.median(y)
    if data_change is not None:
        X, y = data_change(X, y)
    with pytest.raises(ValueError, match=match):
        make().fit(X, y)


@pytest.mark.parametrize("index", [0, 1, 2], ids=["PCHAL", "PCGHAL", "classifier"])
def test_new_rows_of_the_wrong_width_or_with_nan_are_refused(fitted, data, index):
    est = fitted[index]
    X_new = data[2]
    with pytest.raises(ValueError, match="features"):
        est.predict(X_new[:, :2])
    with_nan = X_new.copy()
    with_nan[0, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        est.predict(with_nan)


# --- scikit-learn composition --------------------------------------------------------


def test_pipeline_grid_search_and_cross_validation(data):
    X, y, X_new = data
    pipe = make_pipeline(StandardScaler(), PCGHALRegressor(**SMALL, max_iter=60))
    search = GridSearchCV(pipe, {"pcghalregressor__max_degree": [1, 2]}, cv=3).fit(X, y)
    assert search.best_params_["pcghalregressor__max_degree"] in (1, 2)
    assert search.predict(X_new).shape == (11,)
    labels = y > np.median(y)
    scores = cross_val_score(PCGHALClassifier(**SMALL, max_iter=60), X, labels, cv=3,
                             scoring="roc_auc")
    assert scores.shape == (3,) and scores.mean() > 0.7


# --- progress ----------------------------------------------------------------------------


@pytest.mark.parametrize("classify", [False, True])
def test_verbose_shows_a_bar_over_the_fold_fits(data, capsys, classify):
    # Everything goes through sys.stdout and sys.stderr, as a notebook shows them.
    X, y, _ = data
    est = PCGHALClassifier if classify else PCGHALRegressor
    est(**SMALL, max_iter=30, verbose=2).fit(X, y > 0 if classify else y)
    out, err = capsys.readouterr()
    assert est.__name__ in err and "16/16" in err  # 4 folds x 4 penalties
    # The final fit's optimizer lines, from its first to its choice of iterate.
    assert out.startswith("Classification mode (logistic loss)\n" if classify else "Init | Risk")
    assert "Iter 1 |" in out and "[Best solution]" in out


def test_without_tqdm_progress_is_plain_lines_with_the_time_left(data, capsys, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    X, y, _ = data
    PCGHALClassifier(**SMALL, max_iter=30, verbose=1).fit(X, y > 0)
    lines = capsys.readouterr().err.strip().splitlines()
    assert lines and lines[-1].startswith("PCGHALClassifier: 16/16 fold fits")
    assert all("s left" in line for line in lines)
