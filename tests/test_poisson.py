"""The Poisson loss: the IRLS ridge against scikit-learn's PoissonRegressor
on the same component scores, the IRLS LASSO against its optimality
conditions, integer weights against repeated rows with the components held
fixed, the held-out deviances (weighted or not) against their definition,
and the estimator (the search judged by deviance, under exposure weights
too; refused outcomes)."""
import numpy as np
import pytest
from sklearn.linear_model import PoissonRegressor
from sklearn.metrics import mean_poisson_deviance
from sklearn.model_selection import KFold

from orvel import PCGHALRegressor, PCHALRegressor
from orvel import _engine
from orvel._scaling import OutcomeScaling

_dev = pytest.importorskip("orvel._dev")


@pytest.fixture(scope="module")
def counts_data():
    """Rows, a count outcome of a smooth log mean, and integer weights with zeros."""
    rng = np.random.default_rng(3)
    n = 120
    X = rng.uniform(size=(n, 3))
    mu = np.exp(0.3 + np.sin(4.0 * X[:, 0]) + 0.8 * (X[:, 1] > 0.5))
    y = rng.poisson(mu).astype(float)
    w = rng.integers(0, 4, size=n).astype(float)
    return X, y, w


@pytest.fixture(scope="module")
def scored(counts_data):
    """A state of the rows and its training component scores."""
    X, y, _ = counts_data
    state = _engine.fasthal_state(X, 2, 12, True, False)
    return state, np.asarray(state.components) * np.asarray(state.scale)


def half_deviance_gradient(Z, y, w, coef, intercept):
    """(1/n) Z' W (mu - y) and its intercept entry, w scaled to sum n."""
    wn = w * (len(w) / w.sum())
    r = wn * (np.exp(intercept + Z @ coef) - y)
    return Z.T @ r / len(y), r.sum() / len(y)


@pytest.mark.parametrize("lam", [1e-3, 0.3])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_ridge_matches_poisson_regressor(counts_data, scored, lam, center, weighted):
    # Ours: (1/(2n)) sum w d + lam/2 ||a||^2 with w scaled to sum n, which is
    # PoissonRegressor's 1/(2 sum w) sum w d + alpha/2 ||coef||^2 at alpha = lam.
    X, y, w = counts_data
    _, Z = scored
    weights = w if weighted else np.ones_like(y)
    coef, b, _, converged = _dev.poisson_design_fit(Z, y, weights, lam, False, center)
    ref = PoissonRegressor(alpha=lam, fit_intercept=center, solver="newton-cholesky",
                           tol=1e-12, max_iter=1000).fit(Z, y, sample_weight=weights)
    assert converged
    np.testing.assert_allclose(coef, ref.coef_, rtol=0, atol=1e-6)
    assert abs(b - ref.intercept_) < 1e-6


@pytest.mark.parametrize("share", [0.5, 0.1, 0.01])
@pytest.mark.parametrize("weighted", [False, True])
def test_lasso_meets_its_optimality_conditions(counts_data, scored, share, weighted):
    X, y, w = counts_data
    _, Z = scored
    weights = w if weighted else np.ones_like(y)
    g0, _ = half_deviance_gradient(Z, y, weights, np.zeros(Z.shape[1]),
                                   np.log(np.average(y, weights=weights)))
    lam = share * np.max(np.abs(g0))  # below the threshold that leaves a = 0
    coef, b, _, converged = _dev.poisson_design_fit(Z, y, weights, lam, True, True)
    assert converged
    g, gb = half_deviance_gradient(Z, y, weights, coef, b)
    active = coef != 0.0
    assert active.any()
    assert abs(gb) < 1e-8
    np.testing.assert_allclose(g[active], -lam * np.sign(coef[active]), rtol=0, atol=1e-8)
    assert np.all(np.abs(g[~active]) <= lam * (1 + 1e-8))


def test_lasso_above_threshold_is_the_intercept_alone(counts_data, scored):
    X, y, _ = counts_data
    _, Z = scored
    g0, _ = half_deviance_gradient(Z, y, np.ones_like(y), np.zeros(Z.shape[1]), np.log(y.mean()))
    coef, b, _, _ = _dev.poisson_design_fit(Z, y, np.ones_like(y),
                                            1.001 * np.max(np.abs(g0)), True, True)
    assert np.all(coef == 0.0)
    assert abs(b - np.log(y.mean())) < 1e-10


@pytest.mark.parametrize("l1", [False, True])
def test_integer_weights_are_repeated_rows(counts_data, scored, l1):
    X, y, w = counts_data
    _, Z = scored
    index = np.repeat(np.arange(len(y)), w.astype(int))
    weighted = _dev.poisson_design_fit(Z, y, w, 0.01, l1, True)
    repeated = _dev.poisson_design_fit(Z[index], y[index], np.ones(len(index)), 0.01, l1, True)
    np.testing.assert_allclose(weighted[0], repeated[0], rtol=0, atol=1e-9)
    assert abs(weighted[1] - repeated[1]) < 1e-9


def test_full_fit_is_the_design_fit_on_the_state_scores(counts_data, scored):
    X, y, w = counts_data
    state, Z = scored
    coef, b, _, _ = _engine.poisson_full_fit(state, y, 0.05, False, weights=w)
    ref = _dev.poisson_design_fit(Z, y, w, 0.05, False, True)
    np.testing.assert_allclose(coef, ref[0], rtol=0, atol=1e-12)


def test_fold_deviances_are_held_out_mean_deviances(counts_data, scored):
    X, y, w = counts_data
    state, Z = scored
    labels = _engine.assign_folds(len(y), 4)
    lambdas = [0.3, 0.03, 0.003]
    for weights in (None, w):
        got = np.asarray(_engine.poisson_fold_deviances(state, y, labels, 4, lambdas, True,
                                                        weights=weights))
        for f in range(4):
            test = np.asarray(labels) == f
            wtr = np.ones(int((~test).sum())) if weights is None else weights[~test]
            for j, lam in enumerate(lambdas):
                coef, b, _, _ = _dev.poisson_design_fit(Z[~test], y[~test], wtr, lam, True, True)
                mu = np.exp(b + Z[test] @ coef)
                want = mean_poisson_deviance(y[test], mu, sample_weight=None if weights is None
                                             else weights[test])
                assert got[f, j] == pytest.approx(want, rel=1e-7)


def test_heldout_deviances_fit_each_count_on_its_own(counts_data):
    X, y, _ = counts_data
    train, test = np.arange(90), np.arange(90, 120)
    state, Zte = _engine.scored_state(_engine.StateKind.closed_form, X[train], X[test], 2, 10, True,
                                      1e-6, 0)
    Zte = np.asarray(Zte)
    Ztr = np.asarray(state.components) * np.asarray(state.scale)
    lambdas, counts = [0.1, 0.01], [3, 10]
    got = np.asarray(_engine.poisson_heldout_deviances(state, y[train], Zte, y[test],
                                                       lambdas, counts, False))
    for i, lam in enumerate(lambdas):
        for j, c in enumerate(counts):
            coef, b, _, _ = _dev.poisson_design_fit(Ztr[:, :c], y[train], np.ones(90), lam,
                                                    False, True)
            want = mean_poisson_deviance(y[test], np.exp(b + Zte[:, :c] @ coef))
            assert got[i, j] == pytest.approx(want, rel=1e-7)


@pytest.fixture(scope="module")
def fold(counts_data):
    """A fold's own state, its training and held-out scores, outcomes and
    integer weights (with zeros)."""
    X, y, w = counts_data
    train, test = np.arange(90), np.arange(90, 120)
    state, Zte = _engine.scored_state(_engine.StateKind.closed_form, X[train], X[test], 2, 10,
                                      True, 1e-6, 0)
    Ztr = np.asarray(state.components) * np.asarray(state.scale)
    return state, Ztr, np.asarray(Zte), y[train], y[test], w[train], w[test]


@pytest.mark.parametrize("l1", [False, True])
def test_weighted_heldout_deviances_equal_repeated_rows(fold, l1):
    # Training weights weight each count's fit, test weights the mean
    # deviance: the fits and the means of the rows repeated by their weights
    # (and, for the ridge, PoissonRegressor under the same sample_weight).
    state, Ztr, Zte, ytr, yte, wtr, wte = fold
    lambdas, counts = [0.1, 0.01], [3, 10]
    got = np.asarray(_engine.poisson_heldout_deviances(state, ytr, Zte, yte, lambdas, counts, l1,
                                                       weights=wtr, test_weights=wte))
    rows = np.repeat(np.arange(len(ytr)), wtr.astype(int))
    tests = np.repeat(np.arange(len(yte)), wte.astype(int))
    for i, lam in enumerate(lambdas):
        for j, c in enumerate(counts):
            coef, b, _, _ = _dev.poisson_design_fit(Ztr[rows, :c], ytr[rows], np.ones(len(rows)),
                                                    lam, l1, True)
            want = mean_poisson_deviance(yte[tests], np.exp(b + Zte[tests, :c] @ coef))
            assert got[i, j] == pytest.approx(want, rel=1e-7)
            if not l1:
                ref = PoissonRegressor(alpha=lam, solver="newton-cholesky", tol=1e-12,
                                       max_iter=1000).fit(Ztr[:, :c], ytr, sample_weight=wtr)
                assert got[i, j] == pytest.approx(mean_poisson_deviance(
                    yte, ref.predict(Zte[:, :c]), sample_weight=wte), rel=1e-6)


@pytest.mark.parametrize("sides", [
    lambda ytr, wtr, wte: (0.0 * wtr, wte),                      # no training weight
    lambda ytr, wtr, wte: (wtr, 0.0 * wte),                      # no test weight
    lambda ytr, wtr, wte: (np.where(ytr == 0, 1.0, 0.0), wte),   # weighted counts all zero
], ids=["train", "test", "zero-counts"])
def test_weighted_heldout_deviances_without_a_fit_are_nan(fold, sides):
    state, _, Zte, ytr, yte, wtr, wte = fold
    weights, test_weights = sides(ytr, wtr, wte)
    got = np.asarray(_engine.poisson_heldout_deviances(state, ytr, Zte, yte, [0.1, 0.01], [3],
                                                       True, weights=weights,
                                                       test_weights=test_weights))
    assert got.shape == (2, 1) and np.all(np.isnan(got))


def test_weighted_search_is_judged_by_the_weighted_fold_fits(counts_data):
    # One structure searched under exposures: each fold's deviances are
    # those of PoissonRegressor under the fold's training weights on the
    # components of its own rows, averaged under its test weights, and the
    # final fit is PoissonRegressor's on the components of all rows.
    X, y, w = counts_data
    w = w + 0.5
    cv = KFold(3)
    est = PCHALRegressor(loss="poisson", max_degree=2, smoothness_order=0,
                         select_covariates=False, n_components=10, penalty="l2", cv=cv,
                         n_lambdas=4).fit(X, y, sample_weight=w)
    assert len(est.cv_structures_) == 1
    floor = est._relative_floor()
    for f, (train, test) in enumerate(cv.split(X)):
        state, Zte = _engine.scored_state(_engine.StateKind.closed_form, X[train], X[test], 2,
                                          10, True, floor, 0)
        Ztr = np.asarray(state.components) * np.asarray(state.scale)
        for j, lam in enumerate(est.lambdas_):
            ref = PoissonRegressor(alpha=lam, solver="newton-cholesky", tol=1e-12,
                                   max_iter=1000).fit(Ztr, y[train], sample_weight=w[train])
            want = mean_poisson_deviance(y[test], ref.predict(np.asarray(Zte)),
                                         sample_weight=w[test])
            assert est.cv_fold_errors_[f, j] == pytest.approx(want, rel=1e-6)
    Z = np.asarray(est._state.components) * np.asarray(est._state.scale)
    ref = PoissonRegressor(alpha=est.best_lambda_, solver="newton-cholesky", tol=1e-12,
                           max_iter=1000).fit(Z, y, sample_weight=w)
    np.testing.assert_allclose(est.component_coef_, ref.coef_, rtol=0, atol=1e-6)
    np.testing.assert_allclose(est.predict(X), ref.predict(Z), rtol=1e-6)


@pytest.mark.parametrize("search", [False, True])
def test_estimator_predicts_means_judged_by_deviance(counts_data, search):
    X, y, _ = counts_data
    reg = PCHALRegressor(loss="poisson", search=search, n_components=20,
                         max_degree=2 if not search else "auto").fit(X, y)
    pred = reg.predict(X)
    assert np.all(pred > 0)
    eta = reg._scores(X) + reg.intercept_
    np.testing.assert_allclose(pred, np.exp(eta))
    # The chosen penalty's error is the least mean deviance of the folds.
    assert reg.cv_errors_[list(reg.lambdas_).index(reg.best_lambda_)] == pytest.approx(
        np.nanmin(reg.cv_errors_), rel=1e-9)
    # Better than the constant mean, as a count model should be on these data.
    assert reg.score(X, y) > 0.2
    assert mean_poisson_deviance(y, pred) < mean_poisson_deviance(y, np.full_like(y, y.mean()))


def test_estimator_final_fit_is_the_engine_fit(counts_data):
    X, y, w = counts_data
    reg = PCHALRegressor(loss="poisson", search=False, n_components=15, penalty="l2",
                         max_degree=2, n_lambdas=5).fit(X, y, sample_weight=w)
    coef, b, _, _ = _engine.poisson_full_fit(reg._state, y, reg.best_lambda_, False, weights=w)
    np.testing.assert_allclose(reg.component_coef_, coef, rtol=0, atol=0)
    assert reg.intercept_ == b


def test_exposure_scales_the_fitted_rate(counts_data):
    # Counts over a constant exposure c fitted as rates y / c with weight c:
    # the objective of the rates is that of the counts over c with eta less
    # log c, so at penalty lam it is the counts' fit at c * lam over c.
    X, y, _ = counts_data
    params = dict(loss="poisson", search=False, n_components=15, penalty="l2", max_degree=2)
    c = 2.5
    counts = PCHALRegressor(**params, lambdas=[c * 0.01]).fit(X, y)
    rates = PCHALRegressor(**params, lambdas=[0.01]).fit(X, y / c,
                                                         sample_weight=np.full_like(y, c))
    np.testing.assert_allclose(rates.predict(X), counts.predict(X) / c, rtol=1e-8)


REGRESSORS = [PCHALRegressor, PCGHALRegressor]


@pytest.mark.parametrize("cls", REGRESSORS)
@pytest.mark.parametrize("outcome, message", [
    (lambda y: y - 1.0, "non-negative"),
    (lambda y: 0.0 * y, "zero on every row"),
])
def test_outcomes_without_a_poisson_fit_are_refused(counts_data, cls, outcome, message):
    X, y, _ = counts_data
    reg = cls(loss="poisson")
    with pytest.raises(ValueError, match=f"{cls.__name__}: .*{message}"):
        reg.fit(X, outcome(y))
    assert not hasattr(reg, "component_coef_")


@pytest.mark.parametrize("cls", REGRESSORS)
def test_a_fold_without_positive_training_counts_is_refused(counts_data, cls):
    X, y, _ = counts_data
    sparse = np.zeros_like(y)
    sparse[7] = 3.0  # one positive row: the fold that tests it trains on zeros
    with pytest.raises(ValueError, match="zero on every training row of fold"):
        cls(loss="poisson", search=False).fit(X, sparse)


@pytest.mark.parametrize("cls", REGRESSORS)
def test_match_driver_and_unknown_loss_are_refused(counts_data, cls):
    X, y, _ = counts_data
    with pytest.raises(ValueError, match="match_driver"):
        cls(loss="poisson", match_driver=True).fit(X, y)
    with pytest.raises(ValueError, match="loss"):
        cls(loss="gamma").fit(X, y)


# --- the PC-GHAL refinement of the Poisson fit ------------------------------------

#: Optimizer steps of the refinement tests: enough to move the fit.
STEPS = 40


def half_deviance(y, eta, w):
    """(1/n) sum w (y log(y / mu) - y + mu), w scaled to sum n."""
    wn = w * (len(w) / w.sum())
    mu = np.exp(eta)
    ylogy = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0)), 0.0)
    return float(np.mean(wn * (ylogy - y * eta - y + mu)))


def refine_options(max_iter=STEPS, init="lasso"):
    start = _engine.Start.lasso if init == "lasso" else _engine.Start.ridge
    return _engine.RegressionOptions(max_iter=max_iter, tol=0.0, step_factor=0.8, start=start)


@pytest.mark.parametrize("init", ["lasso", "ridge"])
@pytest.mark.parametrize("weighted", [False, True])
def test_refined_poisson_fit_is_the_dense_optimizer_run(counts_data, init, weighted):
    # The start is the IRLS fit; the refinement is the optimizer's run on the
    # Poisson half deviance with the start's intercept held (the outcome over
    # exp(b), the weights times exp(b)), here on the explicit loadings (whose
    # runner scales the weights to sum n, taking exp(b) out of the risk: the
    # same iterates, rounded differently); it keeps the start's L1 norm to
    # first order, and the intercept refitted after it meets its score
    # equation.
    X, y, w = counts_data
    weights = w + 0.25 if weighted else np.ones_like(y)
    lam = 0.02
    state = _engine.regression_state(X, 2, 12, True)
    comp = _dev.fit_components(X, 2, 12, True)
    Z, ENn = comp["Xtilde"], comp["ENn"]
    a0, a, risk, n_iter, b = _engine.poisson_refined_full_fit(
        state, y, lam, refine_options(init=init), weights=weights if weighted else None)
    start, b0, _, _ = _dev.poisson_design_fit(Z, y, weights, lam, init == "lasso", True)
    np.testing.assert_allclose(a0, start, rtol=0, atol=1e-12)
    wn = weights / weights.mean()
    dense = _dev.weighted_dense_optimizer(y / np.exp(b0), Z, ENn, a0, wn * np.exp(b0),
                                          max_iter=STEPS, tol=0.0, poisson=True)
    assert n_iter == STEPS and np.max(np.abs(a - a0)) > 1e-5  # the optimizer moved
    np.testing.assert_allclose(a, dense["alpha"], rtol=1e-6, atol=1e-12)
    assert risk == pytest.approx(half_deviance(y, b0 + Z @ a, weights), rel=1e-10)
    l1, l1_start = np.abs(ENn @ a).sum(), np.abs(ENn @ a0).sum()
    assert abs(l1 / l1_start - 1) < 1e-3
    assert np.sum(weights * (y - np.exp(b + Z @ a))) == pytest.approx(0.0, abs=1e-9 * y.sum())


def test_refined_heldout_deviances_are_the_full_fits_scored(fold):
    # A fold's held-out step is the refined fit on all the fold state's rows,
    # scored on its held-out rows (weighted means under test weights).
    state, _, Zte, ytr, yte, wtr, wte = fold
    lambdas = [0.05, 0.01]
    got = _engine.poisson_refined_heldout_deviances(state, ytr, Zte, yte, lambdas,
                                                    refine_options(), weights=wtr,
                                                    test_weights=wte)
    for lam, value in zip(lambdas, got):
        _, a, _, _, b = _engine.poisson_refined_full_fit(state, ytr, lam, refine_options(),
                                                         weights=wtr)
        # The starts along the penalties are warm there and cold here.
        assert value == pytest.approx(mean_poisson_deviance(yte, np.exp(b + Zte @ a),
                                                            sample_weight=wte), rel=1e-6)


def test_refined_cv_runs_start_at_the_closed_form_and_stand_alone(counts_data):
    # Without steps the shared-components runs are the closed form's fold
    # fits; with them, a run's deviance does not depend on the runs beside it.
    X, y, w = counts_data
    state = _engine.regression_state(X, 2, 12, True)
    labels = _engine.assign_folds(len(y), 4)
    lambdas = [0.3, 0.03]
    runs = [(f, lam) for f in range(4) for lam in lambdas]
    for weights in (None, w):
        closed = np.asarray(_engine.poisson_fold_deviances(state, y, labels, 4, lambdas, True,
                                                           weights=weights))
        start = _engine.poisson_refined_cv_deviances(state, y, labels, runs, refine_options(0),
                                                     weights=weights)
        np.testing.assert_allclose(np.reshape(start, (4, 2)), closed, rtol=1e-7)
        together = _engine.poisson_refined_cv_deviances(state, y, labels, runs,
                                                        refine_options(), weights=weights)
        alone = [_engine.poisson_refined_cv_deviances(state, y, labels, [run], refine_options(),
                                                      weights=weights)[0] for run in runs]
        np.testing.assert_array_equal(together, alone)
        assert not np.allclose(together, start, rtol=1e-9)
    # A fold whose test rows weigh nothing has no deviance; the others do.
    silent = w + 0.5
    silent[np.asarray(labels) == 0] = 0.0
    dev = _engine.poisson_refined_cv_deviances(state, y, labels, [(0, 0.1), (1, 0.1)],
                                               refine_options(5), weights=silent)
    assert np.isnan(dev[0]) and np.isfinite(dev[1])


@pytest.mark.parametrize("sides", [
    lambda ytr, wtr, wte: (0.0 * wtr, wte),                      # no training weight
    lambda ytr, wtr, wte: (wtr, 0.0 * wte),                      # no test weight
    lambda ytr, wtr, wte: (np.where(ytr == 0, 1.0, 0.0), wte),   # weighted counts all zero
], ids=["train", "test", "zero-counts"])
def test_refined_heldout_deviances_without_a_fit_are_nan(fold, sides):
    state, _, Zte, ytr, yte, wtr, wte = fold
    weights, test_weights = sides(ytr, wtr, wte)
    held = _engine.poisson_refined_heldout_deviances(state, ytr, Zte, yte, [0.1, 0.01],
                                                     refine_options(), weights=weights,
                                                     test_weights=test_weights)
    assert np.all(np.isnan(held))


@pytest.mark.parametrize("init", ["lasso", "ridge"])
@pytest.mark.parametrize("search", [False, True])
@pytest.mark.parametrize("weighted", [False, True])
def test_pcghal_poisson_start_is_the_closed_form_poisson_fit(counts_data, init, search, weighted):
    # Without optimizer steps PCGHALRegressor's Poisson fit is its start, the
    # closed-form Poisson fit: on given penalties its cross-validation is
    # PCHALRegressor's, searched its structure search is, and its fit on all
    # rows is the IRLS fit (PoissonRegressor's for the ridge).
    X, y, w = counts_data
    weights = w + 0.5 if weighted else None
    common = dict(loss="poisson", search=search, cv=3, n_components=15)
    if search:
        common["n_lambdas"] = 50
    else:
        common.update(max_degree=2, lambdas=[0.3, 0.03, 0.003])
    ours = PCGHALRegressor(init=init, max_iter=0, **common).fit(X, y, sample_weight=weights)
    ref = PCHALRegressor(penalty="l1" if init == "lasso" else "l2", **common).fit(
        X, y, sample_weight=weights)
    assert ours.n_iter_ == 0
    np.testing.assert_array_equal(ours.initial_coef_, ours.component_coef_)
    if search:
        assert ours.cv_structures_ == ref.cv_structures_
    else:
        np.testing.assert_allclose(ours.cv_fold_errors_, ref.cv_fold_errors_, rtol=1e-7)
        assert ours.best_lambda_ == ref.best_lambda_
        np.testing.assert_allclose(ours.predict(X), ref.predict(X), rtol=1e-8)
    Z = np.asarray(ours._state.components) * np.asarray(ours._state.scale)
    coef, b, _, _ = _dev.poisson_design_fit(Z, y, np.ones_like(y) if weights is None else weights,
                                            ours.best_lambda_, init == "lasso", True)
    np.testing.assert_allclose(ours.component_coef_, coef, rtol=0, atol=1e-10)
    assert ours.intercept_ == pytest.approx(b, abs=1e-9)
    if init == "ridge":
        glm = PoissonRegressor(alpha=ours.best_lambda_, solver="newton-cholesky", tol=1e-12,
                               max_iter=1000).fit(Z, y, sample_weight=weights)
        np.testing.assert_allclose(ours.predict(X), glm.predict(Z), rtol=1e-6)


@pytest.mark.parametrize("search", [False, True])
def test_pcghal_poisson_fit_is_the_engines_refined_fit(counts_data, search):
    X, y, w = counts_data
    est = PCGHALRegressor(loss="poisson", search=search, n_components=15, n_lambdas=4, cv=3,
                          max_iter=STEPS, tol=0.0).fit(X, y, sample_weight=w + 0.5)
    options = refine_options()
    options.stopping = est._run_options(OutcomeScaling()).stopping
    a0, a, _, n_iter, b = _engine.poisson_refined_full_fit(est._state, y, est.best_lambda_,
                                                           options, weights=w + 0.5)
    np.testing.assert_array_equal(est.initial_coef_, a0)
    np.testing.assert_array_equal(est.component_coef_, a)
    assert est.intercept_ == b and est.n_iter_ == n_iter == STEPS
    np.testing.assert_allclose(est.predict(X), np.exp(est._scores(X) + b), rtol=1e-12)
    assert est.score(X, y) > 0.2


def test_terms_split_the_log_mean(counts_data):
    X, y, _ = counts_data
    reg = PCHALRegressor(loss="poisson", search=False, n_components=15, max_degree=2).fit(X, y)
    np.testing.assert_allclose(reg.intercept_ + reg.predict_terms(X).sum(axis=1),
                               np.log(reg.predict(X)), rtol=0, atol=1e-10)
