"""The estimators of the orvel package: the compiled drivers' numbers, the
fitted state that predicts and pickles, class labels, the penalty grid, the
checks made before any work, scikit-learn composition and progress output."""
import pickle
import sys
import types
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning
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


# --- the drivers' numbers --------------------------------------------------
# match_driver=True reproduces the drivers number for number; the default
# fit of the regressors is the driver's fit of the centred and scaled
# outcome, mapped back.

STOPPING = {"gradient": "grad", "risk": "risk"}
INITS = {"lasso": "1", "ridge": "2"}


def scaled_outcome(y, center):
    """The outcome the default regressors fit, computed plainly: centred when
    the fit centres, divided by its root mean square."""
    shift = y.mean() if center else 0.0
    scale = np.sqrt(np.mean((y - shift) ** 2))
    return (y - shift) / scale, shift, scale


@pytest.mark.parametrize("center, init, stopping", [
    (True, "lasso", "gradient"),
    (False, "ridge", "risk"),
    (True, "ridge", "gradient"),
    (False, "lasso", "risk"),
])
def test_pcghal_regressor_equals_the_driver(data, center, init, stopping):
    X, y, X_new = data
    est = PCGHALRegressor(**SMALL, max_iter=150, init=init, stopping=stopping,
                          center=center, match_driver=True).fit(X, y)
    fit = oc.pcghal_cv_fit(X, y, 2, 15, est.lambdas_.tolist(), 4, X_new, max_iter=150,
                           crit=STOPPING[stopping], center=center, ini=INITS[init])
    assert est.cv_errors_.tolist() == fit.mses
    assert est.best_lambda_ == fit.best_lambda
    np.testing.assert_allclose(est.component_coef_, fit.best_alpha, rtol=1e-10, atol=0)
    np.testing.assert_allclose(est.predict(X_new), fit.predictions, rtol=1e-10, atol=0)
    # The per-fold errors average to the reported ones.
    np.testing.assert_allclose(est.cv_fold_errors_.mean(axis=0), est.cv_errors_, rtol=1e-12)

    # Without the structure search: the driver's fit on the scaled outcome,
    # with the LASSO start's penalties and the tolerance in its units.
    est = PCGHALRegressor(**SMALL, max_iter=150, init=init, stopping=stopping,
                          center=center, search=False).fit(X, y)
    work, shift, scale = scaled_outcome(y, center)
    lambdas = est.lambdas_ / scale if init == "lasso" else est.lambdas_
    fit = oc.pcghal_cv_fit(X, work, 2, 15, lambdas.tolist(), 4, X_new, max_iter=150,
                           tol=1e-3 / scale**2, crit=STOPPING[stopping], center=center,
                           ini=INITS[init])
    np.testing.assert_allclose(est.cv_errors_, scale**2 * np.array(fit.mses), rtol=1e-9)
    assert est.best_lambda_ == est.lambdas_[lambdas.tolist().index(fit.best_lambda)]
    np.testing.assert_allclose(est.component_coef_, scale * fit.best_alpha, rtol=1e-9,
                               atol=1e-12 * scale * np.max(np.abs(fit.best_alpha)))
    np.testing.assert_allclose(est.predict(X_new), shift + scale * fit.predictions,
                               rtol=1e-9)


@pytest.mark.parametrize("penalty, center", [("l1", True), ("l2", False), ("l2", True)])
def test_pchal_regressor_equals_the_driver(data, penalty, center):
    X, y, X_new = data
    est = PCHALRegressor(n_components=15, n_lambdas=12, cv=4, penalty=penalty,
                         center=center, match_driver=True).fit(X, y)
    fit = oc.fasthal_cv_fit(X, y, 15, est.lambdas_.tolist(), 4, X_new, 2, center=center,
                            l1=penalty == "l1")
    assert est.cv_errors_.tolist() == fit.mses
    assert est.best_lambda_ == fit.best_lambda
    np.testing.assert_allclose(est.component_coef_, fit.best_alpha, rtol=1e-10, atol=0)
    np.testing.assert_allclose(est.predict(X_new), fit.predictions, rtol=1e-10, atol=0)

    # Without the structure search: the driver's fit on the scaled outcome
    # (closed form: it equals the driver's on y to rounding too).
    est = PCHALRegressor(n_components=15, n_lambdas=12, cv=4, penalty=penalty,
                         center=center, search=False).fit(X, y)
    work, shift, scale = scaled_outcome(y, center)
    lambdas = est.lambdas_ / scale if penalty == "l1" else est.lambdas_
    fit = oc.fasthal_cv_fit(X, work, 15, lambdas.tolist(), 4, X_new, 2, center=center,
                            l1=penalty == "l1")
    np.testing.assert_allclose(est.cv_errors_, scale**2 * np.array(fit.mses), rtol=1e-12)
    np.testing.assert_allclose(est.predict(X_new), shift + scale * fit.predictions, rtol=1e-12)
    on_y = oc.fasthal_cv_fit(X, y, 15, est.lambdas_.tolist(), 4, X_new, 2, center=center,
                             l1=penalty == "l1")
    np.testing.assert_allclose(est.cv_errors_, on_y.mses, rtol=1e-10)
    np.testing.assert_allclose(est.predict(X_new), on_y.predictions, rtol=1e-10)


@pytest.mark.parametrize("refine, center", [(True, True), (False, True), (True, False)])
@pytest.mark.parametrize("match_driver", [True, False])
def test_pcghal_classifier_equals_the_driver(data, refine, center, match_driver):
    # Labels have no units: with the driver's stopping rule the default fit
    # is the driver's too (no component of these data is negligible).
    X, y, X_new = data
    labels = np.where(y > np.median(y), "high", "low")
    stopping = "auto" if match_driver else "gradient"
    est = PCGHALClassifier(**SMALL, max_iter=150, refine=refine, center=center,
                           stopping=stopping, search=False,
                           match_driver=match_driver).fit(X, labels)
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
    # On the outcome as given, so that the engine's fits below see the
    # grid's own numbers (the default fit's grid is the same one scaled).
    X, y, _ = data
    est = PCHALRegressor(n_components=15, n_lambdas=7, lambda_ratio=1e-2, cv=4,
                         match_driver=True).fit(X, y)
    top = est.lambdas_[0]
    zero, _ = _engine.fasthal_full_fit(est._state, y, top, True)
    below, _ = _engine.fasthal_full_fit(est._state, y, top * (1 - 1e-9), True)
    assert not np.any(zero) and np.any(below)
    np.testing.assert_allclose(est.lambdas_, np.geomspace(top, top * 1e-2, 7), rtol=1e-12)


def test_ridge_grid_starts_where_the_leading_coefficient_is_halved(data):
    X, y, _ = data
    est = PCHALRegressor(n_components=15, penalty="l2", cv=4, search=False).fit(X, y)
    shrunk, _ = _engine.fasthal_full_fit(est._state, y, est.lambdas_[0], False)
    free, _ = _engine.fasthal_full_fit(est._state, y, 0.0, False)
    assert shrunk[0] == pytest.approx(free[0] / 2, rel=1e-12)


def test_given_lambdas_keep_their_order(data):
    X, y, _ = data
    est = PCGHALRegressor(n_components=15, cv=4, max_iter=50, lambdas=[1e-3, 1e-1, 1e-3]).fit(X, y)
    assert est.lambdas_.tolist() == [1e-3, 1e-1, 1e-3]
    assert est.cv_errors_[0] == est.cv_errors_[2] != est.cv_errors_[1]


@pytest.mark.parametrize("make", [
    lambda **kw: PCHALRegressor(n_lambdas=4, cv=4, search=False, **kw),
    lambda **kw: PCGHALRegressor(n_lambdas=3, cv=4, max_iter=30, search=False, **kw),
    lambda **kw: PCGHALClassifier(n_lambdas=3, cv=4, max_iter=30, search=False, **kw),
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


def _nan_in_y(X, y):
    y = y.copy()
    y[5] = np.nan
    return X, y


def _inf_in_X(X, y):
    X = X.copy()
    X[2, 1] = np.inf
    return X, y


def _huge_y(X, y):
    return X, 1e160 * y  # its squared errors overflow in any fit


def _continuous(X, y):
    return X, y + 0.5  # not class labels


@pytest.mark.parametrize("make, data_change, match", [
    (lambda: PCGHALRegressor(stopping="grad"), None, "stopping"),
    (lambda: PCGHALRegressor(stopping="Gradient"), None, "stopping"),
    (lambda: PCGHALRegressor(cv=1), None, r"'cv' parameter .* an int in the range \[2, inf\)"),
    (lambda: PCGHALClassifier(cv=91), None, "cv=91 needs at least 91 rows"),
    (lambda: PCHALRegressor(cv=2.0), None, "'cv' parameter .* must be an int"),
    (lambda: PCHALRegressor(n_components=-1), None, "n_components"),
    (lambda: PCGHALClassifier(n_components=0), None, "n_components"),
    (lambda: PCHALRegressor(n_components="all"), None, "n_components"),
    (lambda: PCGHALRegressor(max_degree=0), None, "max_degree"),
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
    (lambda: PCHALRegressor(match_driver="yes"), None, "match_driver"),
    (lambda: PCHALRegressor(max_degree=2**31), None, "max_degree"),
    (lambda: PCGHALRegressor(n_components=2**31), None, "n_components"),
    (lambda: PCGHALClassifier(n_lambdas=2**31), None, "n_lambdas"),
    (lambda: PCHALRegressor(cv=2**31), None, "cv"),
    (lambda: PCGHALRegressor(max_iter=2**31), None, "max_iter"),
    (lambda: PCHALRegressor(), _huge_y, "squared overflows floating point"),
    (lambda: PCGHALRegressor(match_driver=True), _huge_y, "squared overflows floating point"),
    (lambda: PCGHALRegressor(), _nan_in_y, "NaN"),
    (lambda: PCHALRegressor(), _inf_in_X, "infinity"),
    (lambda: PCGHALClassifier(), _inf_in_X, "infinity"),
    (lambda: PCGHALClassifier(), _continuous, "Unknown label type"),
    (lambda: PCGHALClassifier(class_weight={"yes": 2.0}), None, "not in class_weight"),
])
def test_refused_with_value_error_before_any_work(data, no_work, make, data_change, match):
    X, y, _ = data
    if isinstance(make(), PCGHALClassifier) and data_change is not _continuous:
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
    monkeypatch.setitem(sys.modules, "tqdm", None)
    X, y, _ = data
    PCGHALClassifier(**SMALL, max_iter=30, verbose=1, search=False).fit(X, y > 0)
    lines = capsys.readouterr().err.strip().splitlines()
    fits = [line for line in lines if "fold fits" in line]
    assert fits and fits[-1].startswith("PCGHALClassifier: 16/16 fold fits")
    assert all("s left" in line for line in fits)
    # The eigen stage, which reports nothing while it runs, is announced.
    assert lines[0] == "PCGHALClassifier: computing up to 15 components of 90 rows"
    assert lines[1].startswith("PCGHALClassifier: 15 components in ")


def test_the_bar_moves_with_the_iterations_inside_a_task(data, capsys, monkeypatch):
    from orvel import _parallel

    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(_parallel, "PROGRESS_EVERY", 0.01)
    monkeypatch.setattr(_parallel, "PLAIN_LINE_EVERY", 0.0)
    X, y, _ = data
    # One task of 16 fits (n_jobs=1), each running all its iterations.
    PCGHALRegressor(**SMALL, max_iter=3000, tol=0.0, verbose=1).fit(X, y)
    done = [float(line.split(": ")[1].split("/")[0])
            for line in capsys.readouterr().err.splitlines() if "fold fits" in line]
    assert done[-1] == 16 and len(done) > 2 and 0 < done[0] < 16
    assert done == sorted(done)


def test_in_a_notebook_without_widgets_the_text_bar_is_drawn_without_a_warning(
        data, capfd, monkeypatch):
    pytest.importorskip("tqdm")
    # A Jupyter kernel (tqdm's test for one) without ipywidgets.
    shell = types.SimpleNamespace(config={"IPKernelApp": {}})
    monkeypatch.setitem(sys.modules, "IPython",
                        types.SimpleNamespace(get_ipython=lambda: shell))
    monkeypatch.setitem(sys.modules, "ipywidgets", None)
    for name in ("tqdm.auto", "tqdm.autonotebook"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    X, y, _ = data
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        PCGHALRegressor(**SMALL, max_iter=20, verbose=1).fit(X, y)
    err = capfd.readouterr().err
    assert "16/16" in err and "fit/s" in err  # tqdm's text bar


def test_probabilities_of_the_prediction_plan_are_the_engines(fitted, data):
    # The default fit's probabilities come through its prediction plan; the
    # engine's own route (the driver's arithmetic) gives them to rounding.
    est = fitted[2]
    X_new = data[2]
    positive = _engine.class_probabilities(est._state, est.component_coef_, est.intercept_,
                                           est._new_rows(X_new))
    np.testing.assert_allclose(est.predict_proba(X_new)[:, 1], positive, rtol=1e-12,
                               atol=1e-15)


# --- conventions -------------------------------------------------------------------------


def test_log_probabilities_stay_finite_where_probabilities_round_off(fitted, data):
    est = fitted[2]
    X_new = data[2]
    np.testing.assert_allclose(est.predict_log_proba(X_new), np.log(est.predict_proba(X_new)),
                               rtol=1e-12, atol=1e-15)
    sure = pickle.loads(pickle.dumps(est))
    sure.intercept_ = est.intercept_ + 800.0  # probabilities of exactly 1 and 0
    assert np.all(sure.predict_proba(X_new)[:, 0] == 0.0)
    log_proba = sure.predict_log_proba(X_new)
    assert np.all(np.isfinite(log_proba))
    np.testing.assert_allclose(log_proba[:, 0], -sure.decision_function(X_new), rtol=1e-12)


@pytest.mark.parametrize("make, warns", [
    (lambda: PCGHALRegressor(**SMALL, max_iter=2, stopping="gradient", tol=1e-12), True),
    (lambda: PCGHALClassifier(**SMALL, max_iter=2, stopping="gradient"), True),
    (lambda: PCGHALRegressor(**SMALL, max_iter=2, tol=1e-12), True),  # the relative rule
    (lambda: PCGHALRegressor(**SMALL, max_iter=2, tol=0.0), False),  # every iteration asked for
    (lambda: PCGHALClassifier(**SMALL, max_iter=2, refine=False), False),  # no optimizer
    (lambda: PCGHALRegressor(**SMALL, max_iter=50, tol=1e3), False),  # stops at once
])
def test_a_final_fit_stopped_by_max_iter_warns(data, make, warns):
    X, y, _ = data
    est = make()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est.fit(X, y if isinstance(est, PCGHALRegressor) else y > 0)
    convergence = [w for w in caught if issubclass(w.category, ConvergenceWarning)]
    assert len(convergence) == int(warns)
    assert (est.n_iter_ == est.max_iter) == (warns or est.tol == 0.0)
    if warns:
        assert "max_iter=2" in str(convergence[0].message)
