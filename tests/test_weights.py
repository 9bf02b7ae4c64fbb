"""Case weights (sample_weight): the weighted closed forms against their
objectives' optima, integer weights against repeated rows with the components
held fixed, the operator model against the dense one under weights, the
cross-validation errors as weighted fold means, and the estimators (weights
of one give today's fits to the bit; bad weights are refused)."""
import numpy as np
import pytest
from sklearn.linear_model import Lasso, Ridge
from sklearn.model_selection import KFold

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _engine, _search

_dev = pytest.importorskip("orvel._dev")


@pytest.fixture(scope="module")
def design():
    """Correlated scores, an outcome, and integer weights with zeros."""
    rng = np.random.default_rng(11)
    n, k = 40, 6
    X = rng.standard_normal((n, k)) @ np.diag([3.0, 2.0, 1.5, 1.0, 0.5, 0.2])
    y = X @ rng.standard_normal(k) + 0.5 + 0.3 * rng.standard_normal(n)
    counts = rng.integers(0, 4, size=n).astype(float)
    return X, y, counts


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(5)
    X = rng.uniform(-1.0, 1.0, size=(70, 3))
    y = np.sin(3.0 * X[:, 0]) + (X[:, 1] > 0.2) + 0.3 * rng.standard_normal(70)
    counts = rng.integers(0, 4, size=70).astype(float)
    return X, y, counts


def repeated(counts, *arrays):
    """Each row repeated by its (integer) weight."""
    index = np.repeat(np.arange(len(counts)), counts.astype(int))
    return [a[index] for a in arrays]


def sklearn_optimum(X, y, lam, l1, center, sample_weight=None):
    """scikit-learn's fit of the same objective: its Lasso is ours; its Ridge
    penalises sum w e^2 + alpha ||a||^2, ours (1/n) sum w e^2 + lam ||a||^2
    with w summing to n, so alpha = lam * sum(w)."""
    total = len(y) if sample_weight is None else float(np.sum(sample_weight))
    model = (Lasso(alpha=lam, fit_intercept=center, tol=1e-14, max_iter=1_000_000)
             if l1 else Ridge(alpha=lam * total, fit_intercept=center, solver="cholesky"))
    model.fit(X, y, sample_weight=sample_weight)
    return model.coef_, float(model.intercept_)


# --- the weighted closed forms ---------------------------------------------


@pytest.mark.parametrize("l1, center, lam", [
    (True, True, 0.05), (True, False, 0.2), (False, True, 0.05), (False, False, 0.0),
])
def test_weighted_closed_forms_reach_their_optimum(design, l1, center, lam):
    X, y, counts = design
    w = counts + 0.5  # non-integer weights
    a, b = _dev.weighted_closed_form(X, y, w, lam, l1, center)
    ref, ref_b = sklearn_optimum(X, y, lam, l1, center, sample_weight=w)
    np.testing.assert_allclose(a, ref, rtol=1e-9, atol=1e-11)
    assert b == pytest.approx(ref_b, rel=1e-9, abs=1e-11)
    if l1:
        # KKT: the weighted gradient equals -lam sign(a) on the support and is
        # at most lam off it.
        wn = w * len(w) / w.sum()
        xm, ym = (wn @ X / len(w), wn @ y / len(w)) if center else (0.0, 0.0)
        grad = (X - xm).T @ (wn * ((y - ym) - (X - xm) @ a)) / len(w)
        active = a != 0.0
        np.testing.assert_allclose(grad[active], lam * np.sign(a[active]), rtol=1e-10, atol=1e-12)
        assert np.all(np.abs(grad[~active]) <= lam * (1 + 1e-10))


@pytest.mark.parametrize("l1", [True, False])
def test_integer_weights_equal_repeated_rows_in_the_closed_forms(design, l1):
    X, y, counts = design
    a, b = _dev.weighted_closed_form(X, y, counts, 0.03, l1, True)
    Xr, yr = repeated(counts, X, y)
    ref, ref_b = sklearn_optimum(Xr, yr, 0.03, l1, True)
    np.testing.assert_allclose(a, ref, rtol=1e-9, atol=1e-11)
    assert b == pytest.approx(ref_b, rel=1e-9, abs=1e-11)


def test_warm_started_lasso_path_equals_cold_starts(design):
    X, y, counts = design
    lambdas = np.geomspace(1.0, 1e-3, 12)
    path = _dev.weighted_lasso_path(X, y, counts, lambdas.tolist(), True)
    for lam, row in zip(lambdas, path):
        cold, _ = _dev.weighted_closed_form(X, y, counts, lam, True, True)
        np.testing.assert_allclose(row, cold, rtol=1e-10, atol=1e-12)


def test_orthonormal_scores_with_unit_weights_give_the_soft_threshold():
    # The unweighted closed form's own case: an orthogonal, centred design.
    rng = np.random.default_rng(2)
    Q, _ = np.linalg.qr(rng.standard_normal((30, 30)))
    U = Q[:, 1:6]  # orthogonal to the constant column after centring below
    U = U - U.mean(axis=0)
    U, _ = np.linalg.qr(U)
    s = np.array([4.0, 3.0, 2.0, 1.0, 0.5])
    y = rng.standard_normal(30)
    a, _ = _dev.weighted_closed_form(U * s, y, np.ones(30), 0.02, True, True)
    z = U.T @ (y - y.mean())
    expected = np.sign(z) * np.maximum(np.abs(z) - 30 * 0.02 / s, 0.0) / s
    np.testing.assert_allclose(a, expected, rtol=1e-12, atol=1e-14)


# --- the optimizer -----------------------------------------------------------


@pytest.mark.parametrize("logistic", [False, True])
def test_integer_weights_equal_repeated_rows_in_the_optimizer(design, logistic):
    X, y, counts = design
    rng = np.random.default_rng(4)
    E = rng.standard_normal((25, X.shape[1]))
    Y = np.where(y > np.median(y), 1.0, -1.0) if logistic else y - y.mean()
    alpha0 = rng.uniform(0.1, 0.5, size=X.shape[1])
    weighted = _dev.weighted_dense_optimizer(Y, X, E, alpha0, counts, logistic=logistic,
                                             max_iter=60, tol=0.0)
    Xr, Yr = repeated(counts, X, Y)
    plain = _dev.weighted_dense_optimizer(Yr, Xr, E, alpha0, None, logistic=logistic,
                                          max_iter=60, tol=0.0)
    np.testing.assert_allclose(weighted["alphaiters"], plain["alphaiters"], rtol=1e-9,
                               atol=1e-12)
    assert weighted["risk"] == pytest.approx(plain["risk"], rel=1e-12)


# Optimizer steps of the operator-against-dense comparisons: rounding differs
# between the two models' products, and many steps would amplify it.
STEPS = 20


def weighted_centre(w, *arrays):
    wn = w / w.sum()
    return [a - wn @ a for a in arrays]


@pytest.mark.parametrize("init", ["1", "2"])
def test_operator_model_equals_dense_model_under_weights(rows, init):
    # The engine's weighted fit profiles the intercept out inside its k x k
    # forms; the dense model gets the weighted-centred scores explicitly.
    X, y, counts = rows
    w = counts + 0.25
    comp = _dev.fit_components(X, 2, 12, True)
    state = _engine.regression_state(X, 2, 12, True)
    np.testing.assert_array_equal(state.components, comp["U"])
    start_rule = _engine.Start.lasso if init == "1" else _engine.Start.ridge
    options = _engine.RegressionOptions(max_iter=STEPS, tol=0.0, step_factor=0.8,
                                        start=start_rule)
    alpha0, alpha, _, _, b = _engine.regression_full_fit(state, y, 0.01, options, weights=w)
    Xt = comp["Xtilde"]
    start, _ = _dev.weighted_closed_form(Xt, y, w, 0.01, init == "1", True)
    np.testing.assert_allclose(alpha0, start, rtol=1e-10, atol=1e-13)
    Xc, yc = weighted_centre(w, Xt, y)
    dense = _dev.weighted_dense_optimizer(yc, Xc, comp["ENn"], alpha0, w, max_iter=STEPS,
                                          tol=0.0)
    assert np.max(np.abs(alpha - alpha0)) > 1e-4  # the optimizer moved
    np.testing.assert_allclose(alpha, dense["alpha"], rtol=1e-9, atol=1e-12)
    wn = w / w.sum()
    assert b == pytest.approx(wn @ y - (wn @ Xt) @ alpha, rel=1e-12)


def test_weighted_classification_fit_equals_its_pieces(rows):
    X, y, counts = rows
    labels = (y > np.median(y)).astype(float)
    w = counts + 0.25
    wn = w * len(w) / w.sum()
    state = _engine.classification_state(X, 2, 10, True)
    options = _engine.ClassificationOptions(max_iter=STEPS, tol=0.0, step_factor=0.8)
    alpha, b, _, _ = _engine.classification_full_fit(state, labels, 0.01, options, weights=w)
    comp = _dev.fit_components(X, 2, 10, True)
    Xt = state.components * state.scale
    start = _dev.logistic_ridge_start(labels, Xt, 0.01, wn)
    dense = _dev.weighted_dense_optimizer(np.where(labels > 0.5, 1.0, -1.0), Xt, comp["ENn"],
                                          start, w, logistic=True, max_iter=STEPS, tol=0.0)
    assert np.max(np.abs(alpha - start)) > 1e-4  # the optimizer moved
    np.testing.assert_allclose(alpha, dense["alpha"], rtol=1e-9, atol=1e-12)
    assert b == pytest.approx(_dev.calibrate_logistic_intercept(labels, Xt @ alpha, wn),
                              rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("lam", [0.0, 0.1, 3.0])
def test_integer_weights_equal_repeated_rows_in_the_logistic_pieces(design, lam):
    X, y, counts = design
    labels = (y > np.median(y)).astype(float)
    wn = counts * len(counts) / counts.sum()
    start = _dev.logistic_ridge_start(labels, X, lam, wn)
    Xr, lr = repeated(counts, X, labels)
    np.testing.assert_allclose(start, _dev.logistic_ridge_start(lr, Xr, lam), rtol=1e-7,
                               atol=1e-9)
    eta = X @ start
    (er,) = repeated(counts, eta)
    b = _dev.calibrate_logistic_intercept(labels, eta, wn)
    assert b == pytest.approx(_dev.calibrate_logistic_intercept(lr, er), rel=1e-9, abs=1e-12)
    assert _dev.mean_log_loss(labels, eta, b, counts) == pytest.approx(
        _dev.mean_log_loss(lr, er, b), rel=1e-12)


# --- cross-validation errors with the components of a fixed state -------------


def fold_rows(folds, f):
    folds = np.asarray(folds)
    return np.flatnonzero(folds != f), np.flatnonzero(folds == f)


@pytest.mark.parametrize("l1", [True, False])
def test_closed_form_fold_errors_equal_repeated_rows(rows, l1):
    X, y, counts = rows
    state = _engine.fasthal_state(X, 2, 15, True, False)
    folds = _engine.assign_folds(len(y), 4)
    lambdas = [0.05, 0.01, 0.002]
    errors = _engine.fasthal_fold_errors(state, y, folds, 4, lambdas, l1, weights=counts)
    Xt = state.components * state.scale
    for f in range(4):
        train, test = fold_rows(folds, f)
        Xr, yr = repeated(counts[train], Xt[train], y[train])
        Xe, ye = repeated(counts[test], Xt[test], y[test])
        for j, lam in enumerate(lambdas):
            coef, b = sklearn_optimum(Xr, yr, lam, l1, True)
            assert errors[f, j] == pytest.approx(np.mean((ye - Xe @ coef - b) ** 2), rel=1e-7)


def test_optimizer_fold_errors_equal_repeated_rows(rows):
    X, y, counts = rows
    state = _engine.regression_state(X, 2, 10, True)
    comp = _dev.fit_components(X, 2, 10, True)
    folds = _engine.assign_folds(len(y), 3)
    runs = [(f, lam) for f in range(3) for lam in (0.02, 0.004)]
    errors = _engine.regression_cv_errors(
        state, y, folds, runs, _engine.RegressionOptions(max_iter=40, tol=0.0), weights=counts)
    Xt = comp["Xtilde"]
    for (f, lam), error in zip(runs, errors):
        train, test = fold_rows(folds, f)
        Xr, yr = repeated(counts[train], Xt[train], y[train])
        Xe, ye = repeated(counts[test], Xt[test], y[test])
        Xc, yc = Xr - Xr.mean(axis=0), yr - yr.mean()
        start, _ = sklearn_optimum(Xc, yc, lam, True, False)
        fit = _dev.weighted_dense_optimizer(yc, Xc, comp["ENn"], start, None, max_iter=40,
                                            tol=0.0)
        b = yr.mean() - Xr.mean(axis=0) @ fit["alpha"]
        assert error == pytest.approx(np.mean((ye - Xe @ fit["alpha"] - b) ** 2), rel=1e-6)


def test_classification_fold_deviances_equal_repeated_rows(rows):
    X, y, counts = rows
    labels = (y > np.median(y)).astype(float)
    state = _engine.classification_state(X, 2, 10, True)
    comp = _dev.fit_components(X, 2, 10, True)
    folds = _engine.assign_folds(len(y), 3)
    runs = [(f, lam) for lam in (0.05, 0.005) for f in range(3)]
    deviances = _engine.classification_cv_deviances(
        state, labels, folds, runs, _engine.ClassificationOptions(max_iter=30, tol=0.0),
        weights=counts)
    Xt = state.components * state.scale
    for (f, lam), deviance in zip(runs, deviances):
        train, test = fold_rows(folds, f)
        Xr, lr = repeated(counts[train], Xt[train], labels[train])
        Xe, le = repeated(counts[test], Xt[test], labels[test])
        start = _dev.logistic_ridge_start(lr, Xr, lam)
        fit = _dev.weighted_dense_optimizer(np.where(lr > 0.5, 1.0, -1.0), Xr, comp["ENn"],
                                            start, None, logistic=True, max_iter=30, tol=0.0)
        b = _dev.calibrate_logistic_intercept(lr, Xr @ fit["alpha"])
        assert deviance == pytest.approx(_dev.mean_log_loss(le, Xe @ fit["alpha"], b), rel=1e-6)


def test_a_fold_without_weight_gives_nan(rows):
    X, y, _ = rows
    folds = np.asarray(_engine.assign_folds(len(y), 4))
    w = np.where(folds == 1, 0.0, 1.0 + (folds == 2))
    state = _engine.fasthal_state(X, 2, 10, True, False)
    errors = _engine.fasthal_fold_errors(state, y, folds.tolist(), 4, [0.01, 0.001], True,
                                         weights=w)
    assert np.all(np.isnan(errors[1])) and np.all(np.isfinite(np.delete(errors, 1, axis=0)))
    reg_state = _engine.regression_state(X, 2, 10, True)
    runs = [(f, 0.01) for f in range(4)]
    reg = _engine.regression_cv_errors(reg_state, y, folds.tolist(), runs,
                                       _engine.RegressionOptions(max_iter=10, tol=0.0),
                                       weights=w)
    assert np.isnan(reg[1]) and np.all(np.isfinite(np.delete(reg, 1)))
    labels = (y > np.median(y)).astype(float)
    cls_state = _engine.classification_state(X, 2, 10, True)
    dev = _engine.classification_cv_deviances(cls_state, labels, folds.tolist(), runs,
                                              _engine.ClassificationOptions(max_iter=10, tol=0.0),
                                              weights=w)
    assert np.isnan(dev[1]) and np.all(np.isfinite(np.delete(dev, 1)))


# --- the estimators -----------------------------------------------------------

ESTIMATORS = [
    PCHALRegressor(n_components=12, n_lambdas=5, cv=3),
    PCHALRegressor(n_components=12, n_lambdas=4, cv=3, loss="poisson"),
    PCHALRegressor(n_components=12, n_lambdas=5, cv=3, penalty="l2", center=False),
    PCGHALRegressor(n_components=12, n_lambdas=3, cv=3, max_iter=60),
    PCGHALClassifier(n_components=12, n_lambdas=3, cv=3, max_iter=30),
]


def target_for(est, y):
    if isinstance(est, PCGHALClassifier):
        return (y > np.median(y)).astype(int)
    if est.get_params().get("loss") == "poisson":
        return np.floor(np.exp(y))  # counts of a log mean that moves with y
    return y


def fitted_attributes(est):
    return {k: v for k, v in vars(est).items() if k.endswith("_") and not k.startswith("_")}


@pytest.mark.parametrize("est", ESTIMATORS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("constant", [1.0, 2.5, 3.0])
def test_constant_weights_give_the_unweighted_fit_to_the_bit(rows, est, constant):
    X, y, _ = rows
    t = target_for(est, y)
    plain = est.__class__(**est.get_params()).fit(X, t)
    weighted = est.__class__(**est.get_params()).fit(X, t, sample_weight=np.full(len(y), constant))
    a, b = fitted_attributes(plain), fitted_attributes(weighted)
    assert a.keys() == b.keys()
    for name in a:
        if isinstance(a[name], list):
            assert a[name] == b[name], name
        else:
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)
    predict = getattr(plain, "predict_proba", plain.predict)
    np.testing.assert_array_equal(predict(X), getattr(weighted, predict.__name__)(X))


@pytest.mark.parametrize("weights, message", [
    (lambda n: -np.ones(n), "Negative"),
    (lambda n: np.r_[np.nan, np.ones(n - 1)], "NaN"),
    (lambda n: np.r_[np.inf, np.ones(n - 1)], "infinity"),
    (lambda n: np.zeros(n), "zero"),
    (lambda n: np.ones(n - 1), "shape"),
])
def test_bad_weights_are_refused(rows, weights, message):
    X, y, _ = rows
    for est in ESTIMATORS[:2] + ESTIMATORS[3:]:  # one fit of each kind
        with pytest.raises(ValueError, match=message):
            est.__class__(**est.get_params()).fit(X, target_for(est, y),
                                                  sample_weight=weights(len(y)))


@pytest.mark.parametrize("search", [False, True])
@pytest.mark.parametrize("penalty", ["l1", "l2"])
def test_weighted_pchal_fit_is_the_weighted_optimum_on_its_components(rows, penalty, search,
                                                                      one_fit):
    X, y, counts = rows
    w = counts + 0.1
    est = PCHALRegressor(n_components=12, n_lambdas=6, cv=3, penalty=penalty, search=search,
                         screen=False).fit(X, y, sample_weight=w)
    Xt = est._state.components * est._state.scale
    coef, b = sklearn_optimum(Xt, y, est.best_lambda_, penalty == "l1", True, sample_weight=w)
    np.testing.assert_allclose(est.component_coef_, coef, rtol=1e-7, atol=1e-10)
    assert est.intercept_ == pytest.approx(b, rel=1e-9)
    np.testing.assert_allclose(est.predict(X), Xt @ coef + b, rtol=1e-8, atol=1e-10)
    if search:
        return  # its folds' errors are those of the held-out steps (tested below)
    # Its CV errors are the means of the engine's weighted fold errors.
    folds = _engine.assign_folds(len(y), 3)
    fold_errors = _engine.fasthal_fold_errors(est._state, y, folds, 3, est.lambdas_.tolist(),
                                              penalty == "l1", weights=w)
    # The estimator fits the scaled outcome: equal up to rounding.
    np.testing.assert_allclose(est.cv_fold_errors_, fold_errors, rtol=1e-12)


def test_the_weighted_grid_starts_at_the_weighted_threshold(rows):
    X, y, counts = rows
    w = counts + 0.1
    est = PCHALRegressor(n_components=12, n_lambdas=4, cv=3, search=False).fit(
        X, y, sample_weight=w)
    top = est.lambdas_[0]
    at, _ = _engine.fasthal_full_fit(est._state, y, top * (1 + 1e-9), True, weights=w)
    below, _ = _engine.fasthal_full_fit(est._state, y, top * 0.99, True, weights=w)
    assert np.all(at == 0.0) and np.any(below != 0.0)


def test_zero_weights_leave_their_rows_out_of_the_risk(rows):
    # With the components held fixed (the same state), a row of weight zero
    # changes nothing, whatever its outcome.
    X, y, counts = rows
    state = _engine.regression_state(X, 2, 10, True)
    w = counts.copy()
    w[:5] = 0.0
    moved = y.copy()
    moved[:5] += 100.0
    fits = [_engine.regression_full_fit(state, t, 0.01,
                                        _engine.RegressionOptions(max_iter=50, tol=0.0),
                                        weights=w)
            for t in (y, moved)]
    np.testing.assert_allclose(fits[0][1], fits[1][1], rtol=1e-9, atol=1e-12)
    assert fits[0][4] == pytest.approx(fits[1][4], rel=1e-12)


def test_weights_move_the_fit_towards_the_heavy_rows():
    rng = np.random.default_rng(8)
    X = rng.uniform(size=(80, 2))
    y = np.where(np.arange(80) < 40, 0.0, 1.0) + 0.05 * rng.standard_normal(80)
    X[:, 0] = 0.5 + 0.01 * rng.standard_normal(80)  # the rows look alike: one level fits
    w = np.where(np.arange(80) < 40, 1.0, 9.0)
    for cls in (PCHALRegressor, PCGHALRegressor):
        est = cls(n_components=5, lambdas=[0.5], cv=2, max_degree=1, **(
            {"max_iter": 20} if cls is PCGHALRegressor else {}))
        plain = est.fit(X, y).intercept_
        heavy = cls(**est.get_params()).fit(X, y, sample_weight=w).intercept_
        assert abs(heavy - 0.9) < abs(plain - 0.9)


# --- the search's per-fold steps -------------------------------------------------


@pytest.fixture(scope="module")
def fold_state(rows):
    """A fold's own state (the components of its training rows), its
    held-out rows' scores, and integer weights of both sides with zeros."""
    X, y, counts = rows
    train, test = np.arange(50), np.arange(50, 70)
    # With its loading operator, so that the fits on all its rows can run on it.
    state, scores = _engine.scored_state(_engine.StateKind.regression, X[train], X[test], 2, 12,
                                         True, loadings=True)
    return state, np.asarray(scores), y[train], y[test], counts[train], counts[test]


@pytest.mark.parametrize("l1", [True, False])
def test_closed_form_heldout_errors_equal_repeated_rows(fold_state, l1):
    # Each count's fit is the weighted optimum on the leading training scores
    # (the weighted Gram is not diagonal, so not the leading coefficients of
    # the fit on all of them), tested on the held-out rows repeated.
    state, Zte, ytr, yte, wtr, wte = fold_state
    lambdas, counts = [0.05, 0.01, 0.001], [3, 7, state.n_components]
    errors = np.asarray(_engine.closed_form_heldout_errors(
        state, ytr, Zte, yte, lambdas, counts, l1, weights=wtr, test_weights=wte))
    Xt = state.components * state.scale
    for c, count in enumerate(counts):
        Xr, yr = repeated(wtr, Xt[:, :count], ytr)
        Xe, ye = repeated(wte, Zte[:, :count], yte)
        for j, lam in enumerate(lambdas):
            coef, b = sklearn_optimum(Xr, yr, lam, l1, True)
            assert errors[j, c] == pytest.approx(np.mean((ye - Xe @ coef - b) ** 2), rel=1e-7)


def test_heldout_optimizer_steps_are_the_weighted_fits_on_all_the_states_rows(fold_state, rows):
    # The held-out fits under weights are the weighted fits on all of the
    # state's rows (each tested against repeated rows above), scored on the
    # held-out rows by the weighted test mean.
    state, Zte, ytr, yte, wtr, wte = fold_state
    lambdas = [0.02, 0.004]
    settings = dict(max_iter=40, tol=0.0, step_factor=0.8)
    options = _engine.RegressionOptions(**settings)
    errors = _engine.regression_heldout_errors(state, ytr, Zte, yte, lambdas, options,
                                               weights=wtr, test_weights=wte)
    for lam, error in zip(lambdas, errors):
        _, alpha, _, _, b = _engine.regression_full_fit(state, ytr, lam, options, weights=wtr)
        expected = np.average((yte - Zte @ alpha - b) ** 2, weights=wte)
        assert error == pytest.approx(expected, rel=1e-9)
    X, _, _ = rows
    labels = (ytr > np.median(ytr)).astype(float)
    test_labels = (yte > np.median(ytr)).astype(float)
    cls_state, cls_scores = _engine.scored_state(_engine.StateKind.classification, X[:50],
                                                 X[50:], 2, 12, True, loadings=True)
    for newton in (False, True):
        cls_options = _engine.ClassificationOptions(newton_start=newton, **settings)
        deviances = _engine.classification_heldout_deviances(
            cls_state, labels, cls_scores, test_labels, lambdas, cls_options, weights=wtr,
            test_weights=wte)
        for lam, deviance in zip(lambdas, deviances):
            alpha, b, _, _ = _engine.classification_full_fit(cls_state, labels, lam, cls_options,
                                                             weights=wtr)
            expected = _dev.mean_log_loss(test_labels, np.asarray(cls_scores) @ alpha, b, w=wte)
            # The optimizer's batched and single runs round differently.
            assert deviance == pytest.approx(expected, rel=1e-6)


def test_heldout_steps_without_weight_on_a_side_give_nan(fold_state):
    state, Zte, ytr, yte, wtr, wte = fold_state
    none_tr, none_te = np.zeros_like(wtr), np.zeros_like(wte)
    for weights, test_weights in [(none_tr, wte), (wtr, none_te)]:
        closed = _engine.closed_form_heldout_errors(state, ytr, Zte, yte, [0.01], [3], True,
                                                    weights=weights, test_weights=test_weights)
        optimized = _engine.regression_heldout_errors(
            state, ytr, Zte, yte, [0.01], _engine.RegressionOptions(max_iter=5, tol=0.0),
            weights=weights, test_weights=test_weights)
        assert np.all(np.isnan(closed)) and np.all(np.isnan(optimized))


@pytest.mark.parametrize("lam", [0.1, 0.01])
def test_weighted_newton_start_equals_repeated_rows_and_is_stationary(design, lam):
    X, y, counts = design
    labels = (y > np.median(y)).astype(float)
    w = counts * len(y) / counts.sum()  # scaled to sum n, as the engine passes them
    newton = _dev.logistic_ridge_newton(labels, X, lam, w=w)
    Xr, lr = repeated(counts, X, labels)
    # Weights summing to n make the objective n / sum(counts) times that of
    # the repeated rows at the same penalty.
    reference = _dev.logistic_ridge_newton(lr, Xr, lam)
    np.testing.assert_allclose(newton, reference, rtol=1e-7, atol=1e-10)
    # The weighted objective's gradient vanishes there.
    mu = 1.0 / (1.0 + np.exp(-X @ newton))
    gradient = X.T @ (w * (mu - labels)) + 2.0 * len(y) * lam * newton
    np.testing.assert_allclose(gradient, 0.0, atol=1e-8 * len(y))


def test_weighted_lasso_top_is_the_weighted_fits_threshold(fold_state):
    state, _, ytr, _, wtr, _ = fold_state
    top = _search.lasso_top(state, ytr, wtr)
    at, _ = _engine.fasthal_full_fit(state, ytr, top * (1 + 1e-9), True, weights=wtr)
    below, _ = _engine.fasthal_full_fit(state, ytr, top * 0.99, True, weights=wtr)
    assert np.all(np.asarray(at) == 0.0) and np.any(np.asarray(below) != 0.0)


def test_screened_lasso_under_integer_weights_equals_repeated_rows(design):
    X, y, counts = design
    alphas = np.asarray([0.2, 0.05, 0.01])
    # The same objective (the weighted rows' is the repeated rows' times a
    # constant), so the same descent to rounding.
    Aw, yw, a_mean, y_mean = _search.weighted_design(X, y, True, counts)
    coefs, _ = _search._lasso_coefs(Aw, yw, False, alphas)
    intercepts = y_mean - a_mean @ coefs
    Xr, yr = repeated(counts, X, y)
    reference, reference_intercepts = _search._lasso_coefs(Xr - Xr.mean(axis=0), yr, True,
                                                           alphas)
    np.testing.assert_allclose(coefs, reference, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(intercepts, reference_intercepts - Xr.mean(axis=0) @ coefs,
                               rtol=1e-9, atol=1e-12)


def fold_weighted_rows():
    rng = np.random.default_rng(21)
    X = rng.uniform(size=(90, 4))
    y = np.sin(5 * X[:, 0]) + 2 * (X[:, 1] > 0.5) + 0.2 * rng.standard_normal(90)
    return X, y


@pytest.mark.parametrize("make", [
    lambda: PCHALRegressor(n_lambdas=6, cv=KFold(3)),
    lambda: PCHALRegressor(n_lambdas=4, cv=KFold(3), loss="poisson"),
    lambda: PCGHALRegressor(n_lambdas=3, cv=KFold(3), max_iter=30),
    lambda: PCGHALClassifier(n_lambdas=3, cv=KFold(3), max_iter=30),
], ids=["PCHALRegressor", "PCHALRegressor-poisson", "PCGHALRegressor", "PCGHALClassifier"])
def test_weighted_fits_search_and_skip_weightless_folds(make):
    X, y = fold_weighted_rows()
    target = target_for(make(), y)
    w = np.random.default_rng(3).uniform(0.5, 2.0, len(y))
    searched = make().fit(X, target, sample_weight=w)
    assert len(searched.cv_structures_) > 1  # the search ran
    w[:30] = 0.0  # KFold(3): the first fold's test rows
    with pytest.warns(UserWarning, match=r"folds \[0\] \(of 3\)"):
        est = make().fit(X, target, sample_weight=w)
    assert len(est.cv_structures_) > 1
    assert np.all(np.isnan(est.cv_fold_errors_[0]))
    assert np.all(np.isfinite(est.cv_errors_))


def test_weighted_ridge_path_equals_the_ridge_solve_at_each_penalty(design):
    X, y, counts = design
    lambdas = [1.0, 0.1, 0.003, 0.0]  # 0: the LDLT fallback
    path = np.asarray(_dev.weighted_ridge_path(X, y, counts + 0.5, lambdas, True))
    for lam, column in zip(lambdas, path.T):
        solved, _ = _dev.weighted_closed_form(X, y, counts + 0.5, lam, False, True)
        np.testing.assert_allclose(column, solved, rtol=1e-10, atol=1e-12)


def test_weighted_linear_part_equals_repeated_rows(design):
    X, y, counts = design
    slopes, intercept = _search.linear_part(X, y, counts)
    Xr, yr = repeated(counts, X, y)
    ref_slopes, ref_intercept = _search.linear_part(Xr, yr)
    np.testing.assert_allclose(slopes, ref_slopes, rtol=1e-9, atol=1e-12)
    assert intercept == pytest.approx(ref_intercept, rel=1e-9, abs=1e-12)
