"""Cross-validation on per-fold components and the structure search: the
engine steps against the explicit basis and single fits, the estimators'
fold errors against fits on each fold's own rows, covariate selection, the
screened LASSO refit against scikit-learn's LASSO on the explicit columns."""
import dataclasses
import functools
import pickle

import numpy as np
import pytest
from sklearn.linear_model import Lasso

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _defaults, _engine, _search

from reference import hal_basis


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(70, 3))
    y = np.sin(4.0 * X[:, 0]) + (X[:, 1] > 0.4) + 0.2 * rng.standard_normal(70)
    X_new = rng.uniform(size=(9, 3))
    return X, y, X_new


def dense_components(X, maxdeg, k, order=0):
    """Centred explicit basis, its leading eigenpairs of Hc Hc^T and the
    column means."""
    H = hal_basis(X, maxdeg, order=order)
    mu = H.mean(axis=0)
    Hc = H - mu
    w, V = np.linalg.eigh(Hc @ Hc.T)
    top = np.argsort(w)[::-1][:k]
    return Hc, mu, V[:, top], np.sqrt(w[top])


# --- engine steps ------------------------------------------------------------------


@pytest.mark.parametrize("maxdeg, order", [(1, 0), (2, 0), (3, 0), (2, 1), (3, 2)])
def test_new_row_components_are_the_dense_scores_of_each_component(data, maxdeg, order):
    X, _, X_new = data
    # 40 components: more than one block of the smooth bases' route.
    state = _engine.fasthal_state(X, maxdeg, 40, True, False, order=order)
    Z = _engine.new_row_components(state, X_new)
    H_new = hal_basis(X_new, maxdeg, knots=X, order=order)
    Hc, mu, _, _ = dense_components(X, maxdeg, 40, order)
    U, s = state.components, state.scale
    expected = (H_new - mu) @ Hc.T @ U / s
    np.testing.assert_allclose(Z, expected, rtol=1e-9, atol=1e-9)
    # Times coefficients, they are the predictions.
    alpha = np.linspace(-1.0, 1.0, state.n_components)
    np.testing.assert_allclose(Z @ alpha, _engine.new_row_scores(state, alpha, X_new),
                               rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("kind", list(_engine.StateKind.__members__.values()))
@pytest.mark.parametrize("maxdeg, order, nan", [(1, 0, False), (2, 0, False), (2, 0, True),
                                                (3, 0, False), (1, 1, False), (2, 1, True),
                                                (2, 2, False), (3, 1, False)])
def test_scored_state_is_the_state_and_its_new_row_components(data, kind, maxdeg, order, nan):
    # One pass over the knots for both Gram matrices (sets of up to two
    # covariates, the basis's NaN rule) or the state and new_row_components
    # otherwise: the same components and scores either way.
    X, _, X_new = data
    if nan:
        X, X_new = X.copy(), X_new.copy()
        X[3, 1] = X_new[2, 0] = np.nan
    kinds = _engine.StateKind
    build = {kinds.closed_form: lambda: _engine.fasthal_state(X, maxdeg, 30, True, False, 1e-6,
                                                              order),
             kinds.regression: lambda: _engine.regression_state(X, maxdeg, 30, True, 1e-6, order),
             kinds.classification: lambda: _engine.classification_state(X, maxdeg, 30, True,
                                                                        1e-6, order)}[kind]
    state = build()
    scored, Z = _engine.scored_state(kind, X, X_new, maxdeg, 30, True, 1e-6, order)
    k = state.n_components
    assert scored.n_components == k and scored.order == order
    np.testing.assert_allclose(scored.eigenvalues, state.eigenvalues, rtol=1e-10,
                               atol=1e-10 * state.eigenvalues[0])
    # Components are defined up to sign (and within tied eigenvalues, which
    # these continuous covariates do not have).
    signs = np.sign(np.sum(scored.components * state.components, axis=0))
    np.testing.assert_allclose(scored.components * signs, state.components, atol=1e-8)
    np.testing.assert_allclose(Z * signs, _engine.new_row_components(state, X_new), atol=1e-8)
    with pytest.raises(TypeError):
        _engine.scored_state("other", X, X_new, maxdeg, 30, True)
    with pytest.raises(ValueError):
        _engine.scored_state(kind, X, X_new[:, :2], maxdeg, 30, True)


@pytest.mark.parametrize("order", [0, 1, 2])
def test_basis_coefficients_and_columns_are_those_of_the_explicit_basis(data, order):
    X, _, X_new = data
    state = _engine.fasthal_state(X, 2, 10, True, False, order=order)
    alpha = np.linspace(0.5, -0.5, state.n_components)
    Hc, mu, _, _ = dense_components(X, 2, 10, order)
    beta = np.asarray(_engine.basis_coefficients(state, alpha))
    np.testing.assert_allclose(beta, Hc.T @ state.components @ (alpha / state.scale),
                               rtol=1e-9, atol=1e-12)
    cols = [0, 5, 69, 70, 200, Hc.shape[1] - 1]
    at_new = np.asarray(_engine.basis_columns(state, cols, X_new))
    np.testing.assert_allclose(at_new, hal_basis(X_new, 2, knots=X, order=order)[:, cols]
                               - mu[cols], rtol=1e-12, atol=1e-14)
    uncentred = _engine.fasthal_state(X, 2, 10, False, False, order=order)
    np.testing.assert_allclose(_engine.basis_columns(uncentred, cols, X),
                               hal_basis(X, 2, order=order)[:, cols], rtol=1e-12, atol=0)
    with pytest.raises(ValueError):
        _engine.basis_columns(state, [Hc.shape[1]], X_new)


@pytest.mark.parametrize("l1", [True, False])
def test_held_out_errors_of_every_count_are_fits_on_that_many_components(data, l1):
    X, y, X_new = data
    y_new = np.cos(X_new[:, 0])
    state = _engine.fasthal_state(X, 2, 30, True, False)
    Z = _engine.new_row_components(state, X_new)
    lambdas, counts = [0.3, 0.01, 1e-4], [1, 7, 30]
    errors = np.asarray(_engine.closed_form_heldout_errors(state, y, Z, y_new, lambdas, counts,
                                                           l1))
    for c_index, count in enumerate(counts):
        # An independent decomposition of just `count` components.
        small = _engine.fasthal_state(X, 2, count, True, False)
        for l_index, lam in enumerate(lambdas):
            alpha, mean = _engine.fasthal_full_fit(small, y, lam, l1)
            pred = _engine.new_row_scores(small, alpha, X_new) + mean
            assert errors[l_index, c_index] == pytest.approx(np.mean((pred - y_new) ** 2),
                                                             rel=1e-8)


def test_optimizer_held_out_errors_equal_single_fits_tested_on_the_rows(data):
    X, y, X_new = data
    y_new = np.cos(X_new[:, 0])
    state = _engine.regression_state(X, 2, 15, True)
    Z = _engine.new_row_components(state, X_new)
    lambdas = [0.05, 0.005]
    options = _engine.RegressionOptions(max_iter=40, tol=1e-6, step_factor=0.8)
    errors = _engine.regression_heldout_errors(state, y, Z, y_new, lambdas, options)
    for lam, error in zip(lambdas, errors):
        _, alpha, _, _, mean = _engine.regression_full_fit(state, y, lam, options)
        pred = _engine.new_row_scores(state, alpha, X_new) + mean
        assert error == pytest.approx(np.mean((pred - y_new) ** 2), rel=1e-9)
    # Without iterations they are the closed form's (the LASSO start).
    start = _engine.regression_heldout_errors(state, y, Z, y_new, lambdas,
                                              _engine.RegressionOptions(max_iter=0, tol=0.0))
    closed = _engine.closed_form_heldout_errors(state, y, Z, y_new, lambdas, [15], True)
    np.testing.assert_allclose(start, closed[:, 0], rtol=1e-12)


@pytest.mark.parametrize("with_pgd", [False, True])
def test_classification_held_out_deviances_equal_single_fits(data, with_pgd):
    X, y, X_new = data
    labels = (y > np.median(y)).astype(float)
    labels_new = (X_new[:, 1] > 0.4).astype(float)
    state = _engine.classification_state(X, 2, 12, True)
    Z = _engine.new_row_components(state, X_new)
    lambdas = [0.1, 0.001]
    options = _engine.ClassificationOptions(max_iter=30, tol=1e-6, step_factor=0.8,
                                            refine=with_pgd)
    dev = _engine.classification_heldout_deviances(state, labels, Z, labels_new, lambdas,
                                                    options)
    for lam, value in zip(lambdas, dev):
        alpha, b, _, _ = _engine.classification_full_fit(state, labels, lam, options)
        p = 1.0 / (1.0 + np.exp(-(Z @ alpha + b)))
        expected = -np.mean(labels_new * np.log(p) + (1 - labels_new) * np.log(1 - p))
        assert value == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("kind", [_engine.StateKind.regression, _engine.StateKind.classification])
@pytest.mark.parametrize("order", [0, 1])
def test_held_out_optimizer_steps_build_the_loadings_a_scored_state_lacks(data, kind, order):
    # Scored fold states keep no loading operator unless asked; the optimizer
    # steps build one for their run, and their fits are those on a state that
    # kept it.
    X, y, X_new = data
    lean, Z = _engine.scored_state(kind, X, X_new, 2, 12, True, 1e-6, order)
    kept, Z_kept = _engine.scored_state(kind, X, X_new, 2, 12, True, 1e-6, order, loadings=True)
    np.testing.assert_array_equal(Z, Z_kept)
    lambdas = [0.05, 0.002]
    if kind == _engine.StateKind.regression:
        y_new = np.cos(X_new[:, 0])
        run = lambda state: _engine.regression_heldout_errors(  # noqa: E731
            state, y, Z, y_new, lambdas,
            _engine.RegressionOptions(max_iter=30, tol=1e-6, step_factor=0.8))
    else:
        labels = (y > np.median(y)).astype(float)
        labels_new = (X_new[:, 1] > 0.4).astype(float)
        run = lambda state: _engine.classification_heldout_deviances(  # noqa: E731
            state, labels, Z, labels_new, lambdas,
            _engine.ClassificationOptions(max_iter=30, tol=1e-6, step_factor=0.8))
    np.testing.assert_array_equal(run(lean), run(kept))


# --- the estimators' cross-validation ----------------------------------------------------


def test_fold_errors_are_those_of_fits_on_each_folds_own_rows(data):
    X, y, _ = data
    est = PCHALRegressor(search=True, max_degree=2, smoothness_order=0, n_components=12, n_lambdas=6, cv=4,
                         select_covariates=False, screen=False, linear_part=False).fit(X, y)
    labels = np.asarray(_engine.assign_folds(len(y), 4))
    for f in range(4):
        train, test = labels != f, labels == f
        state = _engine.fasthal_state(X[train], 2, 12, True, False)
        for j, lam in enumerate(est.lambdas_):
            alpha, mean = _engine.fasthal_full_fit(state, y[train], lam, True)
            pred = _engine.new_row_scores(state, alpha, X[test]) + mean
            assert est.cv_fold_errors_[f, j] == pytest.approx(np.mean((pred - y[test]) ** 2),
                                                             rel=1e-8)
    np.testing.assert_allclose(est.cv_errors_, est.cv_fold_errors_.mean(axis=0), rtol=1e-12)
    assert est.best_lambda_ == est.lambdas_[np.argmin(est.cv_errors_)]
    assert est.support_.all() and est.max_degree_ == 2


def test_count_ladder_and_chosen_count(data):
    X, y, X_new = data
    est = PCHALRegressor(search=True, max_degree=2, smoothness_order=0, select_covariates=False,
                         screen=False, cv=4, linear_part=False).fit(X, y)
    counts = est.component_counts_.tolist()
    # From the ladder's start up by its step to every component a fold keeps.
    smallest_fold_train = len(y) - np.bincount(_engine.assign_folds(len(y), 4)).max()
    assert counts == [5, 10, 20, 40, smallest_fold_train - 1]
    row, col = np.unravel_index(np.nanargmin(est.cv_count_errors_), est.cv_count_errors_.shape)
    assert est.best_lambda_ == est.lambdas_[col]
    chosen = counts[row] if row < len(counts) - 1 else len(y) - 1
    assert est.n_components_ == chosen
    refit = _engine.fasthal_state(X, 2, chosen, True, False)
    alpha, mean = _engine.fasthal_full_fit(refit, y, est.best_lambda_, True)
    np.testing.assert_allclose(est.predict(X_new), _engine.new_row_scores(refit, alpha, X_new)
                               + mean, rtol=1e-9, atol=1e-12)


@pytest.fixture(scope="module")
def noisy():
    """Two covariates carry the signal, three are noise."""
    rng = np.random.default_rng(5)
    X = rng.uniform(size=(160, 5))
    y = 2.0 * (X[:, 1] > 0.5) + np.sin(5.0 * X[:, 3]) + 0.2 * rng.standard_normal(160)
    return X, y


@pytest.mark.parametrize("make", [
    lambda **kw: PCHALRegressor(search=True, max_degree=2, smoothness_order=0, **kw),
    lambda **kw: PCGHALRegressor(search=True, max_degree=2, smoothness_order=0, n_lambdas=3, max_iter=20,
                                 **kw),
    lambda **kw: PCGHALClassifier(search=True, max_degree=2, smoothness_order=0, n_lambdas=3, max_iter=20,
                                  **{"select_covariates": True, **kw}),
], ids=["PCHAL", "PCGHAL", "classifier"])
def test_noise_covariates_are_dropped_and_predictions_ignore_them(noisy, make, one_fit):
    # The classifier's elimination ranks the covariates by the logistic
    # start's fit and judges them by held-out log-loss.
    X, y = noisy
    target = y > np.median(y) if "Classifier" in type(make()).__name__ else y
    est = make().fit(X, target)
    assert est.support_[[1, 3]].all() and not est.support_.all()
    tried = [set(support) for support, _, _, _ in est.cv_structures_]
    assert tried[0] == set(range(5)) and set(np.flatnonzero(est.support_)) in tried
    # The dropped covariates do not matter to the predictions.
    shifted = X.copy()
    shifted[:, ~est.support_] = np.random.default_rng(1).uniform(size=(len(X), 1))
    np.testing.assert_array_equal(est.predict(shifted), est.predict(X))
    off = make(select_covariates=False).fit(X, target)
    assert off.support_.all()


@pytest.mark.parametrize("min_rows, eliminates", [(160, True), (161, False)])
def test_the_classifiers_auto_selection_eliminates_from_its_row_threshold(noisy, monkeypatch,
                                                                          min_rows, eliminates):
    # The noisy task has 160 rows: "auto" is the elimination from the
    # threshold on and none below it, structure for structure.
    X, y = noisy
    target = y > np.median(y)
    monkeypatch.setattr(_defaults, "SELECT_COVARIATES_MIN_ROWS_CLASSIFIER", min_rows)
    make = functools.partial(PCGHALClassifier, max_degree=2, smoothness_order=0, n_lambdas=3,
                             max_iter=20, linear_part=False)
    auto = make(select_covariates="auto").fit(X, target)
    fixed = make(select_covariates=eliminates).fit(X, target)
    assert auto.cv_structures_ == fixed.cv_structures_
    np.testing.assert_array_equal(auto.predict_proba(X), fixed.predict_proba(X))
    assert (len(auto.cv_structures_) > 1) == eliminates


def test_the_classifier_keeps_the_start_of_least_cross_validated_error(noisy, monkeypatch):
    # Unbalanced classes (a quarter positive): the start with an unpenalised
    # intercept and the one without are each cross-validated on the chosen
    # structure's folds; "auto" is the fit of the lower error.
    X, y = noisy
    target = y > np.quantile(y, 0.75)
    make = functools.partial(PCGHALClassifier, max_degree=2, smoothness_order=0, n_lambdas=4,
                             max_iter=20, linear_part=False)
    fits = {}
    for choice in (False, True, "auto"):
        monkeypatch.setattr(_defaults, "START_INTERCEPT_CLASSIFIER", choice)
        fits[choice] = make().fit(X, target)
    assert fits[False].cv_structures_ == fits[True].cv_structures_
    least = {c: float(np.min(f.cv_errors_)) for c, f in fits.items()}
    assert least[False] != least[True]
    chosen = min((False, True), key=least.get)
    assert least["auto"] == least[chosen]
    np.testing.assert_array_equal(fits["auto"].predict_proba(X), fits[chosen].predict_proba(X))
    assert not np.allclose(fits[True].predict_proba(X), fits[False].predict_proba(X))


def test_screened_refit_is_the_lasso_on_the_chosen_explicit_columns(noisy):
    X, y = noisy
    est = PCHALRegressor(search=True, max_degree=2, smoothness_order=0, select_covariates=False).fit(X, y)
    refit = est.sparse_refit_
    assert refit is not None  # a sparse step function: the refit wins here
    H = hal_basis(X, 2)
    mu = H.mean(axis=0)
    A = H[:, refit.columns] - mu[refit.columns]
    X_new = np.random.default_rng(2).uniform(size=(20, 5))
    A_new = hal_basis(X_new, 2, knots=X)[:, refit.columns] - mu[refit.columns]
    np.testing.assert_allclose(est.predict(X_new), A_new @ refit.coef + refit.intercept,
                               rtol=1e-12, atol=1e-12)
    assert refit.intercept == pytest.approx(y.mean(), rel=1e-15)

    # Its coefficients reach the LASSO's optimum on those columns, to the
    # coordinate descent's tolerance on the duality gap (relative to the
    # outcome's mean square).
    def objective(coef):
        return (np.sum((y - y.mean() - A @ coef) ** 2) / (2 * len(y))
                + refit.alpha * np.abs(coef).sum())
    optimum = Lasso(alpha=refit.alpha, tol=1e-12, max_iter=200_000).fit(A, y - y.mean()).coef_
    gap_bound = _defaults.SCREEN_LASSO_TOL * np.mean((y - y.mean()) ** 2)
    assert objective(optimum) <= objective(refit.coef) <= objective(optimum) + gap_bound
    # The columns are those of the largest basis coefficients of the closed form.
    beta = np.abs(_engine.basis_coefficients(est._state, est.component_coef_))
    assert min(beta[refit.columns]) >= np.sort(beta)[::-1][len(refit.columns) - 1]
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.predict(X_new), est.predict(X_new))
    plain = PCHALRegressor(search=True, max_degree=2, smoothness_order=0, select_covariates=False,
                           screen=False).fit(X, y)
    assert plain.sparse_refit_ is None
    np.testing.assert_array_equal(plain.component_coef_, est.component_coef_)


def test_auto_degree_tries_each_candidate_and_keeps_the_least_error(noisy):
    X, y = noisy
    est = PCHALRegressor(search=True, smoothness_order=0, select_covariates=False,
                         screen=False, linear_part=False).fit(X, y)
    errors = {degree: error for _, degree, _, error in est.cv_structures_}
    assert sorted(errors) == [1, 2, 3]
    assert est.max_degree_ == min(errors, key=errors.get)
    assert min(est.cv_errors_) == errors[est.max_degree_]


@pytest.mark.parametrize("both", [True, False], ids=["both kinds", "start's kind"])
def test_pcghal_structures_are_judged_as_the_closed_form_search_judges_them(data, both,
                                                                            monkeypatch):
    # The optimizer's structure search is the closed form's search with the
    # same kinds of penalty: the same structures, errors, choice and count.
    monkeypatch.setattr(_defaults, "PCGHAL_STRUCTURE_BOTH_PENALTIES", both)
    X, y, _ = data
    est = PCGHALRegressor(max_iter=5, n_lambdas=3).fit(X, y)
    closed = {kind: PCHALRegressor(screen=False, penalty=kind).fit(X, y)
              for kind in ("auto", "l1")}
    # The two kinds of judgement differ on these rows, so the match is telling.
    assert closed["auto"].cv_structures_ != closed["l1"].cv_structures_
    same = closed["auto" if both else "l1"]
    assert est.cv_structures_ == same.cv_structures_
    assert (est.max_degree_, est.smoothness_order_, est.n_components_) == (
        same.max_degree_, same.smoothness_order_, same.n_components_)


def test_search_count_ladder_rules():
    assert _search.count_ladder(7, 50, True) == ([7], False)
    assert _search.count_ladder(80, 50, True) == ([49], True)
    counts, every = _search.count_ladder("auto", 30, True)
    assert counts == [5, 10, 20, 29] and every


@pytest.mark.parametrize("make", [
    lambda: PCHALRegressor(cv=2),
    lambda: PCGHALRegressor(cv=2, max_iter=5),
])
def test_folds_left_without_components_fall_back_to_the_shared_fit(make):
    # One training row per fold, centred: no component to search with.
    X, y = np.array([[2.0], [2.0]]), np.array([0.27, -0.46])
    est = make().fit(X, y)
    shared = make().set_params(search=False).fit(X, y)
    assert len(est.cv_structures_) == 1
    np.testing.assert_array_equal(est.predict(X), shared.predict(X))
    assert np.all(np.isfinite(est.predict(np.array([[1.0], [3.0]]))))


@pytest.mark.parametrize("classify", [False, True])
def test_relative_stopping_is_the_risk_rule_scaled_by_the_start_risk(data, classify):
    # The estimators' relative rule stops where the absolute risk rule with
    # tol times the start's risk does: same iteration, same coefficients.
    X, y, _ = data
    if classify:
        state = _engine.classification_state(X, 2, 20, True)
        target = (y > np.median(y)).astype(float)

        def fit(rule, tol, max_iter=300):
            options = _engine.ClassificationOptions(max_iter=max_iter, tol=tol, stopping=rule)
            alpha, _, risk, n_iter = _engine.classification_full_fit(state, target, 1e-3,
                                                                     options)
            return np.asarray(alpha), risk, n_iter
    else:
        state = _engine.regression_state(X, 2, 20, True)
        target = y

        def fit(rule, tol, max_iter=300):
            options = _engine.RegressionOptions(max_iter=max_iter, tol=tol, stopping=rule)
            _, alpha, risk, n_iter, _ = _engine.regression_full_fit(state, target, 1e-3, options)
            return np.asarray(alpha), risk, n_iter
    rules = _engine.Stopping
    _, start_risk, _ = fit(rules.risk, 0.0, max_iter=0)
    for tol in (1e-2, 1e-4, 1e-6):
        relative = fit(rules.relative, tol)
        absolute = fit(rules.risk, tol * start_risk)
        assert relative[2] == absolute[2] and relative[2] >= 1
        np.testing.assert_array_equal(relative[0], absolute[0])
    # tol 0 asks for every iteration, even where a step raises the risk.
    assert fit(rules.relative, 0.0, max_iter=40)[2] == 40
    # The options refuse what no rule names, and their own check refuses a
    # negative max_iter before any work.
    with pytest.raises(TypeError):
        fit("relative", 1e-3)
    with pytest.raises(ValueError, match="max_iter"):
        fit(rules.relative, 1e-3, max_iter=-1)


def test_search_sample_keeps_each_rows_fold():
    folds = np.arange(50) % 4
    splits = _search.fold_indices(folds.tolist(), 4)
    assert _search.search_sample(50, splits) is None  # below SEARCH_ROWS
    n = _defaults.SEARCH_ROWS + 37
    folds = np.random.default_rng(0).integers(0, 5, size=n)
    splits = _search.fold_indices(folds.tolist(), 5)
    rows, sample_splits = _search.search_sample(n, splits)
    assert len(rows) == _defaults.SEARCH_ROWS and np.all(np.diff(rows) > 0)
    for f, (train, test) in enumerate(sample_splits):
        np.testing.assert_array_equal(folds[rows[test]], f)
        assert np.all(folds[rows[train]] != f)
        assert len(train) + len(test) == len(rows)


def test_many_rows_search_a_sample_and_judge_the_choice_on_all(noisy, monkeypatch, one_fit):
    # Above SEARCH_ROWS the structure comes from a sample; its count and
    # penalty from the closed form's per-fold cross-validation on all rows.
    X, y = noisy
    monkeypatch.setattr(_defaults, "SEARCH_ROWS", 100)
    est = PCHALRegressor(max_degree=2, smoothness_order=0).fit(X, y)
    support, degree, order, error = est.cv_structures_[-1]
    assert set(support) == set(np.flatnonzero(est.support_))
    assert (degree, order) == (est.max_degree_, est.smoothness_order_)
    work, scaling = est._fit_outcome(y)  # the scaled outcome the engine fits
    folds = _engine.assign_folds(len(y), 5)
    views = {0: X}
    full = _search.closed_form_cv(views, work, _search.fold_indices(folds, 5),
                                  _search.Structure(tuple(support), degree, order),
                                  n_components="auto", center=True, penalties=(True, False),
                                  lambdas=None, n_lambdas=est.n_lambdas, lambda_ratio=1e-4,
                                  floor=_defaults.RELATIVE_SCALE_FLOOR)
    assert error == pytest.approx(float(scaling.errors(np.asarray(full.best_error))), rel=1e-12)
    assert est.n_components_ == full.components_for(len(y), True)
    assert len(est.cv_structures_) >= 2


@pytest.mark.parametrize("grid, chosen, l1, expected", [
    ([8.0, 4.0, 2.0], 2, True, [8.0, 4.0, 2.0] + [2.0 * 0.5 ** i for i in range(1, 11)]),
    ([8.0, 4.0, 2.0], 0, False, [8.0 / 0.5 ** i for i in range(10, 0, -1)] + [8.0, 4.0, 2.0]),
    ([8.0, 4.0, 2.0], 0, True, None),   # the top of a LASSO grid fits zero: nothing above
    ([8.0, 4.0, 2.0], 1, False, None),  # an inner minimum
    ([5.0], 0, False, None),            # one penalty: no spacing to continue
])
def test_edge_of_the_penalty_grid_extends_it_at_its_spacing(grid, chosen, l1, expected):
    got = _search.extended_grid(grid, chosen, l1)
    if expected is None:
        assert got is None
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("penalty", ["l1", "l2"])
def test_a_minimum_at_the_grid_edge_is_searched_past_it(noisy, penalty):
    # A grid of three penalties over one decade ends far above the best
    # LASSO penalty of a nearly noiseless step (and the ridge's too), so the
    # search continues it at its spacing until the CV error turns up.
    X, y = noisy
    est = PCHALRegressor(search=True, max_degree=1, smoothness_order=0, n_lambdas=3,
                         lambda_ratio=0.1, penalty=penalty, screen=False,
                         select_covariates=False).fit(X, y)
    lambdas = est.lambdas_
    assert len(lambdas) > 3
    np.testing.assert_allclose(lambdas[1:] / lambdas[:-1], np.sqrt(0.1), rtol=1e-9)
    best = int(np.flatnonzero(lambdas == est.best_lambda_)[0])
    inner = 0 < best < len(lambdas) - 1
    assert inner or len(lambdas) == 3 + _defaults.MAX_EDGE_EXTENSIONS * _defaults.EDGE_EXTENSION
    assert est.cv_errors_[best] == pytest.approx(np.nanmin(est.cv_errors_), rel=1e-9)
    # Given penalties are cross-validated as given.
    given = PCHALRegressor(search=True, max_degree=1, smoothness_order=0, screen=False,
                           penalty=penalty, select_covariates=False,
                           lambdas=lambdas[:3]).fit(X, y)
    assert len(given.lambdas_) == 3


def test_no_degree_above_the_covariates_it_combines():
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(80, 1))
    y = np.sin(6.0 * X[:, 0]) + 0.1 * rng.standard_normal(80)
    est = PCHALRegressor(search=True, linear_part=False).fit(X, y)
    assert est.max_degree_ == 1
    structures = [(support, degree, order) for support, degree, order, _ in est.cv_structures_]
    assert all(degree <= len(support) for support, degree, _ in structures)
    assert len(set(structures)) == len(structures)  # none judged twice


@pytest.mark.parametrize("bound, kept", [(0.0, False), (1e300, True)])
def test_a_refit_missing_its_own_rows_is_rejected(noisy, monkeypatch, bound, kept):
    # A bound of 0 rejects every refit (its training error is positive), an
    # unbounded one keeps the refit the CV prefers.
    X, y = noisy
    monkeypatch.setattr(_defaults, "SCREEN_MAX_TRAIN_OVER_CV", bound)
    est = PCHALRegressor(search=True, max_degree=2, smoothness_order=0,
                         select_covariates=False).fit(X, y)
    assert (est.sparse_refit_ is not None) == kept
    if kept:
        # The rule compares the refit's own training error with its CV error.
        train = np.mean((est.predict(X) - y) ** 2)
        assert train <= est.screen_cv_error_


@pytest.mark.parametrize("make", [
    lambda: PCHALRegressor(smoothness_order=1, search=False),
    lambda: PCHALRegressor(smoothness_order=2, linear_part=False),
    lambda: PCGHALRegressor(smoothness_order=1, max_iter=20, linear_part=False),
    lambda: PCGHALClassifier(smoothness_order=1, max_iter=20),
], ids=["PCHAL-fixed", "PCHAL-searched", "PCGHAL", "classifier"])
def test_new_rows_beyond_the_training_range_are_held_to_it(make):
    # The hinges would extrapolate their last slopes (a row at 9 sd of a
    # covariate whose training rows end at 4 sd); held to the range, a row
    # beyond it is predicted as the row at its edge, like a tree's.
    rng = np.random.default_rng(4)
    X = rng.standard_normal(size=(120, 2))
    y = 2.0 * X[:, 0] + np.sin(2.0 * X[:, 1]) + 0.2 * rng.standard_normal(120)
    target = y > 0 if "Classifier" in type(make()).__name__ else y
    est = make().fit(X, target)
    low, high = X.min(axis=0), X.max(axis=0)
    far = np.array([[9.0, 0.3], [-9.0, 0.3], [0.2, 1e6], [1e9, -1e9]])
    edge = np.clip(far, low, high)
    predict = est.decision_function if hasattr(est, "decision_function") else est.predict
    np.testing.assert_array_equal(predict(far), predict(edge))
    assert np.all(np.isfinite(predict(far)))


@pytest.fixture(scope="module")
def trend():
    """A linear trend in two covariates beside a step in a third."""
    rng = np.random.default_rng(9)
    X = rng.uniform(size=(150, 3)) * [10.0, 2.0, 1.0]
    y = 0.8 * X[:, 0] - 1.5 * X[:, 1] + (X[:, 2] > 0.5) + 0.2 * rng.standard_normal(150)
    return X, y


def test_linear_part_is_least_squares_plus_the_basis_fit_of_its_residuals(trend, one_fit):
    X, y = trend
    est = PCHALRegressor(select_covariates=False).fit(X, y)
    assert est.linear_coef_ is not None  # a trend the penalised basis would have to build
    rows = X if est.smoothness_order_ == 0 else (X - est.covariate_offset_) / est.covariate_scale_
    Z = np.column_stack([np.ones(len(y)), rows])
    b = np.linalg.lstsq(Z, y, rcond=None)[0]
    np.testing.assert_allclose(est.linear_coef_, b[1:], rtol=1e-8)
    # The basis part: the same structure, count and penalty fitted to the
    # residuals on all rows.
    plain = PCHALRegressor(search=False, max_degree=est.max_degree_,
                           smoothness_order=est.smoothness_order_,
                           n_components=est.n_components_, penalty=est.penalty_,
                           lambdas=[est.best_lambda_]).fit(X, y - Z @ b)
    X_new = np.random.default_rng(3).uniform(size=(25, 3)) * [10.0, 2.0, 1.0]
    new_rows = (X_new if est.smoothness_order_ == 0
                else (X_new - est.covariate_offset_) / est.covariate_scale_)
    expected = np.column_stack([np.ones(len(X_new)), new_rows]) @ b + plain.predict(X_new)
    np.testing.assert_allclose(est.predict(X_new), expected, rtol=1e-8, atol=1e-8)
    # Beyond the training range the basis part is held, the linear part goes on.
    far = np.array([[30.0, 1.0, 0.7], [-20.0, 5.0, 0.2]])
    edge = np.clip(far, X.min(axis=0), X.max(axis=0))
    shift = (far - edge) / (est.covariate_scale_ if est.smoothness_order_ else 1.0)
    np.testing.assert_allclose(est.predict(far) - est.predict(edge), shift @ est.linear_coef_,
                               rtol=1e-9)
    # The terms take the slopes into the one-covariate terms and still add
    # up to the fit.
    np.testing.assert_allclose(est.intercept_ + est.predict_terms(X_new).sum(axis=1),
                               est.predict(X_new), rtol=1e-9, atol=1e-9)
    terms = est.predict_terms(X)
    np.testing.assert_allclose(est.term_importances_, terms.var(axis=0), rtol=1e-7, atol=1e-12)
    # Judged by the search as one more candidate, last.
    assert est.cv_structures_[-1][3] == pytest.approx(min(est.cv_errors_), rel=1e-9)
    off = PCHALRegressor(select_covariates=False, linear_part=False).fit(X, y)
    assert off.linear_coef_ is None
    assert len(off.cv_structures_) == len(est.cv_structures_) - 1
    assert off.cv_structures_[-1][3] > est.cv_structures_[-1][3]


def test_pcghal_linear_part_is_least_squares_plus_the_optimizer_fit_of_its_residuals(trend,
                                                                                    one_fit):
    X, y = trend
    est = PCGHALRegressor(select_covariates=False, max_iter=20).fit(X, y)
    assert est.linear_coef_ is not None
    rows = X if est.smoothness_order_ == 0 else (X - est.covariate_offset_) / est.covariate_scale_
    Z = np.column_stack([np.ones(len(y)), rows])
    b = np.linalg.lstsq(Z, y, rcond=None)[0]
    np.testing.assert_allclose(est.linear_coef_, b[1:], rtol=1e-8)
    # The optimizer's part: its final fit on the residuals, predicted alone.
    residual = est.predict(X) - Z @ b
    # (intercept_ holds the linear part's value at the rows' mean.)
    f_mean = est.intercept_ - b[0] - rows.mean(axis=0) @ b[1:]
    np.testing.assert_allclose(residual, est._scores(X) + f_mean, rtol=1e-9, atol=1e-9)
    off = PCGHALRegressor(select_covariates=False, max_iter=20, linear_part=False).fit(X, y)
    assert off.linear_coef_ is None
    # Refitting without the linear part forgets it.
    est.set_params(linear_part=False).fit(X, y)
    np.testing.assert_array_equal(est.predict(X), off.predict(X))


def test_no_linear_part_for_the_poisson_loss(trend):
    # The linear part is a least-squares fit: the log link's search never
    # judges one.
    X, y = trend
    counts = np.random.default_rng(2).poisson(np.exp(0.2 * (y - y.mean())))
    est = PCHALRegressor(loss="poisson", select_covariates=False).fit(X, counts)
    assert est.linear_coef_ is None
    assert len({(s, d, o) for s, d, o, _ in est.cv_structures_}) == len(est.cv_structures_)


# --- fold states solved once and reused ----------------------------------------------


def _one_structure_cv(X, y, structure, **options):
    folds = _engine.assign_folds(len(y), 5)
    splits = _search.fold_indices(folds, 5)
    settings = dict(n_components="auto", center=True, penalties=(True,), lambdas=None,
                    n_lambdas=20, lambda_ratio=1e-4, floor=_defaults.RELATIVE_SCALE_FLOOR)
    settings.update(options)
    return splits, _search.closed_form_cv({structure.order: X}, y, splits, structure,
                                          **settings)


@pytest.mark.parametrize("structure", [_search.Structure((0, 1, 3), 2, 1),
                                       _search.Structure((0, 2, 3), 1, 0)])
def test_kept_fold_states_cut_to_a_count_are_the_states_solved_at_it(noisy, structure):
    # Oracle: the fold solved again at the count (the path before states were kept).
    X, y = noisy
    splits, cv = _one_structure_cv(X, y, structure)
    count = cv.best_count
    assert count < cv.counts[-1]  # a count below the one solved
    # Kept one rung above it, for a twin of the same basis.
    assert cv.solved_at == cv.counts[cv.best[0] + 1]
    assert [state.n_components for state, _ in cv.fold_states] == [cv.solved_at] * len(splits)
    rows = X[:, list(structure.support)]
    for (state, scores), (train, test) in zip(cv.states_at(), splits):
        fresh, fresh_scores = _search.scored_fold_state(rows, train, test, structure, count,
                                                        True, _defaults.RELATIVE_SCALE_FLOOR)
        assert state.n_components == fresh.n_components == count
        signs = np.sign(np.sum(state.components * fresh.components, axis=0))
        np.testing.assert_allclose(state.components * signs, fresh.components, atol=1e-8)
        np.testing.assert_allclose(scores * signs, fresh_scores, rtol=1e-8, atol=1e-8)
        lambdas = [1e-2, 1e-3]
        np.testing.assert_allclose(
            _engine.closed_form_heldout_errors(state, y[train], scores, y[test], lambdas,
                                               [count], True),
            _engine.closed_form_heldout_errors(fresh, y[train], fresh_scores, y[test], lambdas,
                                               [count], True), rtol=1e-9)


def test_leading_state_refuses_more_components_than_it_has(noisy):
    X, _ = noisy
    state = _engine.fasthal_state(X, 1, 10, True, False)
    assert _engine.leading_state(state, 4).n_components == 4
    with pytest.raises(ValueError):
        _engine.leading_state(state, state.n_components + 1)


def test_a_ladder_grown_from_a_smaller_solve_is_the_full_solve_where_both_reach(noisy):
    # Fixed penalties (the grid of a smaller solve may start elsewhere): the
    # errors of every count both solves have agree, and the grown solve
    # reaches the top when its best count is the largest it solved.
    X, y = noisy
    structure = _search.Structure((1, 3), 2, 1)
    lambdas = [float(v) for v in np.geomspace(0.3, 1e-4, 15)]
    _, full = _one_structure_cv(X, y, structure, lambdas=lambdas)
    for start in full.counts[:-1]:
        _, grown = _one_structure_cv(X, y, structure, lambdas=lambdas, solve_from=start)
        shared = min(len(grown.counts), len(full.counts))
        np.testing.assert_allclose(grown.errors[:shared - 1], full.errors[:shared - 1],
                                   rtol=1e-8)
        if grown.counts[-1] < full.counts[-1]:
            assert grown.best[0] < len(grown.counts) - 1  # stopped below its top
            assert grown.best_count == full.best_count or \
                full.best_count > grown.counts[-1]
        else:
            assert grown.best == full.best


def test_the_screened_refit_on_kept_states_is_the_one_on_states_solved_again(noisy):
    X, y = noisy
    structure = _search.Structure((0, 1, 3), 2, 0)
    splits, cv = _one_structure_cv(X, y, structure)
    settings = dict(center=True, sizes=(20, 40), floor=_defaults.RELATIVE_SCALE_FLOOR)
    kept = _search.screened_cv({0: X}, y, splits, cv, **settings)
    cv.fold_states = None  # the path that solves each fold again at the chosen count
    again = _search.screened_cv({0: X}, y, splits, cv, **settings)
    assert kept[1] == again[1]
    np.testing.assert_allclose(kept, again, rtol=1e-6)


@pytest.mark.parametrize("make", [
    lambda: PCGHALRegressor(max_degree=2, smoothness_order=0, n_lambdas=4, max_iter=30),
    lambda: PCGHALClassifier(max_degree=1, smoothness_order=0, n_lambdas=4, max_iter=10),
], ids=["regressor", "classifier"])
def test_held_out_fits_on_kept_states_match_those_on_states_solved_again(noisy, make,
                                                                        monkeypatch):
    X, y = noisy
    target = y if isinstance(make(), PCGHALRegressor) else y > np.median(y)
    kept = make().fit(X, target)
    monkeypatch.setattr(_search.ClosedFormCV, "states_at", lambda self, count=None: None)
    again = make().fit(X, target)
    assert kept.cv_structures_[-1][:3] == again.cv_structures_[-1][:3]
    np.testing.assert_allclose(kept.cv_fold_errors_, again.cv_fold_errors_, rtol=1e-6)
    assert kept.best_lambda_ == again.best_lambda_


def test_two_workers_give_the_search_of_one(noisy):
    X, y = noisy
    one = PCHALRegressor(max_degree=2, n_jobs=1).fit(X, y)
    two = PCHALRegressor(max_degree=2, n_jobs=2).fit(X, y)
    assert one.cv_structures_ == two.cv_structures_
    np.testing.assert_array_equal(one.cv_fold_errors_, two.cv_fold_errors_)
    np.testing.assert_array_equal(one.predict(X), two.predict(X))


def test_the_search_reports_what_it_does_while_it_runs(noisy, capsys, monkeypatch):
    from orvel import _parallel
    import sys

    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(_parallel, "PLAIN_LINE_EVERY", 0.0)
    solved = []
    scored_state = _engine.scored_state
    monkeypatch.setattr(_engine, "scored_state",
                        lambda *a, **k: solved.append(1) or scored_state(*a, **k))
    X, y = noisy
    est = PCHALRegressor(max_degree=2, verbose=1).fit(X, y)
    lines = [line for line in capsys.readouterr().err.splitlines()
             if line.startswith("PCHALRegressor: ")]
    # From the first structure on: which structure of about how many, the fold
    # solves done and the time left; the last line says it is done.
    assert lines[0].startswith("PCHALRegressor: structure 1 of about ")
    assert "time left not yet known" in lines[0]
    solves = [int(line.split(", ")[1].split()[0]) for line in lines]
    assert solves == sorted(solves) and solves[-1] == len(solved)
    # Fewer than five per structure: candidates dropped early, the linear
    # part's twin reused.
    assert len(solved) < 5 * len(est.cv_structures_)
    assert any(" s left" in line for line in lines[1:-1])
    assert lines[-1].endswith("done")


def _exit_worker(value):
    import os
    os._exit(3)


def test_a_dead_worker_process_is_reported_as_lost_not_as_an_engine_failure():
    import joblib
    from orvel import _parallel

    with _parallel.cancellable() as key, joblib.parallel_backend("loky"), \
            pytest.raises(_parallel.WorkerLost) as raised:
        _parallel.run_tasks(_parallel.Step(_exit_worker, cancellable=False), [(1,), (2,)],
                            key=key, n_jobs=2)
    assert not isinstance(raised.value, RuntimeError)  # not taken for the engine's


def test_a_screened_refit_not_kept_leaks_no_convergence_warnings(noisy, monkeypatch):
    # Two sweeps: every descent of the refit's cross-validation stops short.
    import warnings

    from sklearn.exceptions import ConvergenceWarning

    monkeypatch.setattr(_defaults, "SCREEN_LASSO_MAX_ITER", 2)
    monkeypatch.setattr(_defaults, "SCREEN_SIZES", (20, 40))
    X, y = noisy
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = PCHALRegressor(max_degree=2).fit(X, y)
    assert est.sparse_refit_ is None
    assert not [w for w in caught if issubclass(w.category, ConvergenceWarning)]


# Searched states of the smooth orders on NYSTROM_MIN_ROWS rows or more take
# the Nystrom construction; order 0, fewer rows and the every-degree kernel
# the exact solve (by the host's LAPACK). Oracle: the engine's state built
# with each method outright.
@pytest.mark.parametrize("order, n_train, method", [
    (1, 300, "nystrom"), (2, 300, "nystrom"), (1, 299, "lapack"), (0, 300, "lapack")])
def test_searched_fold_states_take_nystrom_from_the_row_threshold(monkeypatch, order, n_train,
                                                                   method):
    monkeypatch.setattr(_defaults, "NYSTROM_MIN_ROWS", 300)
    X = np.random.default_rng(13).uniform(size=(n_train + 20, 3))
    Xtr, Xte = X[:n_train], X[n_train:]
    kind = _engine.StateKind.closed_form
    state, scores = _search.solve_fold(kind, Xtr, Xte, 2, 20, True, 0.0, order)
    want, want_scores = _engine.scored_state(kind, Xtr, Xte, 2, 20, True, 0.0, order,
                                             eigen_method=method)
    other, _ = _engine.scored_state(kind, Xtr, Xte, 2, 20, True, 0.0, order,
                                    eigen_method="nystrom" if method == "lapack" else "lapack")
    np.testing.assert_array_equal(state.eigenvalues, want.eigenvalues)
    np.testing.assert_array_equal(np.asarray(scores), np.asarray(want_scores))
    assert not np.array_equal(state.eigenvalues, other.eigenvalues)
    fit_state = _search.structure_state(Xtr, _search.Structure((0, 1, 2), 2, order), 20, True,
                                        0.0)
    np.testing.assert_array_equal(fit_state.eigenvalues, want.eigenvalues)


# --- early rejection and solves reused ----------------------------------------------


def _counting_solver(calls):
    def run(tasks, sizes):
        calls.extend(len(task[1]) for task in tasks)
        return _search.solve_in_turn(tasks, sizes)
    return _search.FoldSolver(True, _defaults.RELATIVE_SCALE_FLOOR, run=run)


FIXED_LAMBDAS = [float(v) for v in np.geomspace(0.3, 1e-4, 15)]
GOOD = _search.Structure((1, 3), 2, 0)
NOISE = _search.Structure((0, 2, 4), 1, 0)


def test_a_candidate_clearly_worse_on_its_first_folds_is_dropped_there(noisy):
    # Oracle: the same candidate judged on every fold (fixed penalties: the
    # grid does not depend on the folds solved).
    X, y = noisy
    _, good = _one_structure_cv(X, y, GOOD, lambdas=FIXED_LAMBDAS)
    _, full = _one_structure_cv(X, y, NOISE, lambdas=FIXED_LAMBDAS)
    assert full.best_error > 1.5 * good.best_error
    calls = []
    splits, dropped = _one_structure_cv(X, y, NOISE, lambdas=FIXED_LAMBDAS,
                                   solver=_counting_solver(calls), bar=_search.bar_of(good))
    first = _search.judging_order(splits)[:_defaults.EARLY_REJECTION_FOLDS]
    assert dropped.rejected and len(calls) == len(first)
    np.testing.assert_array_equal(dropped.fold_errors, full.fold_errors[first])
    margin = _defaults.EARLY_REJECTION_MARGIN / np.sqrt(sum(len(splits[f][1]) for f in first))
    assert dropped.best_error > (1 + margin) * np.mean(
        good.fold_errors[first, good.best[0], good.best[1]])


@pytest.mark.parametrize("bar_from", ["itself", "worse", "none"])
def test_a_candidate_that_passes_its_bar_is_the_plain_cross_validation(noisy, bar_from):
    X, y = noisy
    _, plain = _one_structure_cv(X, y, GOOD)
    _, worse = _one_structure_cv(X, y, NOISE)
    bar = {"itself": _search.bar_of(plain), "worse": _search.bar_of(worse), "none": None}[bar_from]
    calls = []
    _, judged = _one_structure_cv(X, y, GOOD, solver=_counting_solver(calls), bar=bar)
    assert not judged.rejected
    assert len(calls) == 5  # each fold solved once
    np.testing.assert_array_equal(judged.errors, plain.errors)
    assert (judged.best, judged.lambdas) == (plain.best, plain.lambdas)


@pytest.mark.parametrize("structure", [GOOD, NOISE, _search.Structure((1, 3), 2, 1)])
def test_a_preview_resumed_is_the_cross_validation_on_every_fold(noisy, structure):
    X, y = noisy
    _, plain = _one_structure_cv(X, y, structure)
    calls = []
    splits, preview = _one_structure_cv(X, y, structure, solver=_counting_solver(calls),
                                        bar=_search.PREVIEW)
    first = _defaults.EARLY_REJECTION_FOLDS
    assert preview.rejected and len(preview.fold_states) == len(calls) == first
    _, resumed = _one_structure_cv(X, y, structure, solver=_counting_solver(calls),
                                   resume=preview)
    assert sorted(calls) == sorted(len(train) for train, _ in splits)  # each fold once
    np.testing.assert_allclose(resumed.errors, plain.errors, rtol=1e-9)
    assert resumed.best == plain.best


@pytest.mark.parametrize("structure", [GOOD, _search.Structure((1, 3), 1, 1)])
def test_the_linear_part_starts_from_its_twins_fold_states(noisy, structure):
    # Oracle: the structure with the linear part solved afresh.
    X, y = noisy
    _, twin = _one_structure_cv(X, y, structure)
    linear = dataclasses.replace(structure, linear=True)
    _, fresh = _one_structure_cv(X, y, linear)
    calls = []
    _, reused = _one_structure_cv(X, y, linear, solver=_counting_solver(calls),
                                  resume=twin)
    shared = min(len(reused.counts), len(fresh.counts)) - 1
    np.testing.assert_allclose(reused.errors[:shared], fresh.errors[:shared], rtol=1e-8)
    assert reused.best == fresh.best
    # Solved again (every fold, at the top) only when it chose the largest
    # count the twin kept.
    assert len(calls) == (0 if fresh.best_count < twin.solved_at else 5)


@pytest.mark.parametrize("make", [
    lambda: PCHALRegressor(max_degree=2),
    lambda: PCGHALRegressor(max_degree=2, n_lambdas=4, max_iter=30),
], ids=["PCHAL", "PCGHAL"])
def test_early_rejection_keeps_the_search_of_every_fold(noisy, make, monkeypatch):
    # Oracle: the search judging every candidate on every fold.
    X, y = noisy
    early = make().fit(X, y)
    monkeypatch.setattr(_defaults, "EARLY_REJECTION_MARGIN", float("inf"))
    full = make().fit(X, y)
    np.testing.assert_array_equal(early.predict(X), full.predict(X))
    # The linear-part candidate, last, repeats the structure it extends.
    assert early.cv_structures_[-1][:3] == full.cv_structures_[-1][:3]
    assert early.cv_structures_[-1][3] == pytest.approx(full.cv_structures_[-1][3], rel=1e-9)
    errors = {(s, d, o): e for s, d, o, e in full.cv_structures_[:-1]}
    assert np.isfinite(list(errors.values())).all()
    dropped = [entry for entry in early.cv_structures_ if entry[3] == np.inf]
    assert dropped
    chosen = min(errors.values())
    for support, degree, order, error in early.cv_structures_[:-1]:
        if error == np.inf:  # clearly worse in full too
            assert errors[support, degree, order] > chosen
        else:
            assert error == pytest.approx(errors[support, degree, order], rel=1e-9)


def test_bars_and_previews():
    part = lambda errors: _search.ClosedFormCV(
        GOOD, [10], [1.0], np.asarray([[np.mean(errors)]]),
        np.asarray(errors, dtype=float)[:, None, None], False)
    bar = _search.Bar(np.asarray([1.0, 2.0, 3.0, 4.0, 5.0]), 1.0)
    # Against the bar's errors on the same folds (here folds 4 and 0: 3), by a
    # margin shrinking as the root of the rows they hold out.
    for held_out in (9, 100, 400):
        margin = _defaults.EARLY_REJECTION_MARGIN / np.sqrt(held_out)
        assert bar.passed_by(part([3.0 * (1 + margin)] * 2), [4, 0], held_out)
        assert not bar.passed_by(part([3.0 * (1 + margin) * 1.01] * 2), [4, 0], held_out)
        assert _search.Bar(bar.fold_errors, 2.0).passed_by(part([5.9 * (1 + margin)] * 2),
                                                            [4, 0], held_out)
    assert bar.passed_by(part([np.nan, np.nan]), [0, 1], 100)  # nothing to compare
    assert not _search.PREVIEW.passed_by(part([0.0, 0.0]), [0, 1], 100)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("l1", [False, True])
def test_score_fold_errors_are_fits_on_each_folds_training_scores(weighted, l1):
    # Scores with a large common offset (the sums are gathered shifted, so
    # they must not cancel) and unequal folds; each fold's fit against an
    # explicit weighted ridge solve or scikit-learn's Lasso on its rows.
    rng = np.random.default_rng(1)
    n, k = 240, 9
    Z = rng.normal(size=(n, k)) + 50.0
    y = Z[:, :3] @ [1.0, -2.0, 0.5] + rng.normal(size=n) + 10.0
    labels = rng.integers(0, 4, n)
    w = rng.uniform(0.2, 2.0, n) if weighted else np.ones(n)
    lambdas, counts = [1.0, 0.1, 0.01], [4, 9]
    folds = _engine.score_folds(Z, labels.tolist(), 4, True, weights=w if weighted else None)
    got = np.asarray(_engine.score_fold_errors(folds, y[:, None], lambdas, counts, l1))
    assert got.shape == (4, len(counts) * len(lambdas))
    for f in range(4):
        tr, te = labels != f, labels == f
        for ci, c in enumerate(counts):
            A, wt = Z[tr, :c], w[tr] / w[tr].sum()
            mu, ym = wt @ A, wt @ y[tr]
            for li, lam in enumerate(lambdas):
                if l1:
                    model = Lasso(alpha=lam, tol=1e-12, max_iter=100_000).fit(
                        A, y[tr], sample_weight=wt * tr.sum())
                    pred = model.predict(Z[te, :c])
                else:
                    G = (A - mu).T @ (wt[:, None] * (A - mu))
                    a = np.linalg.solve(G + lam * np.eye(c), (A - mu).T @ (wt * (y[tr] - ym)))
                    pred = (Z[te, :c] - mu) @ a + ym
                want = np.average((y[te] - pred) ** 2, weights=w[te])
                assert got[f, ci * len(lambdas) + li] == pytest.approx(
                    want, rel=1e-6 if l1 else 1e-8)
    # The fit on all rows, with its intercept on the unshifted scores.
    coef, intercept = _engine.score_full_fit(folds, y, k, 0.1, False)
    wt = w / w.sum()
    mu, ym = wt @ Z, wt @ y
    G = (Z - mu).T @ (wt[:, None] * (Z - mu))
    a = np.linalg.solve(G + 0.1 * np.eye(k), (Z - mu).T @ (wt * (y - ym)))
    np.testing.assert_allclose(coef, a, rtol=1e-8)
    assert intercept == pytest.approx(ym - mu @ a, rel=1e-8)


def test_score_folds_refuse_what_they_cannot_split():
    Z = np.ones((4, 2))
    with pytest.raises(ValueError, match="label"):
        _engine.score_folds(Z, [0, 1, 2], 3, True)
    with pytest.raises(ValueError, match="labels must be in"):
        _engine.score_folds(Z, [0, 1, 2, 3], 3, True)
    folds = _engine.score_folds(Z, [0, 1, 0, 1], 2, True)
    with pytest.raises(ValueError, match="counts"):
        _engine.score_fold_errors(folds, np.ones((4, 1)), [1.0], [3], False)


def test_knot_scores_by_two_workers_give_the_fit_of_one(noisy, monkeypatch):
    # The knot path scores all rows in blocks, as tasks of the fit's workers:
    # with blocks of a few rows, two workers give one worker's fit bit for bit.
    X, y = noisy
    monkeypatch.setattr(_defaults, "SEARCH_ROWS", 100)
    monkeypatch.setattr(_defaults, "KNOT_ROWS", 120)
    monkeypatch.setattr(_search, "SCORE_BLOCK_ROWS", 37)
    one = PCHALRegressor(max_degree=2, n_jobs=1).fit(X, y)
    two = PCHALRegressor(max_degree=2, n_jobs=2).fit(X, y)
    assert one._state.n_samples == 120
    np.testing.assert_array_equal(one.cv_errors_, two.cv_errors_)
    np.testing.assert_array_equal(one.predict(X), two.predict(X))


@pytest.mark.parametrize("make", [PCHALRegressor, PCGHALRegressor])
def test_many_more_rows_are_judged_on_a_knot_samples_scores(noisy, monkeypatch, make):
    # Above KNOT_ROWS the chosen structure's count and penalty come from
    # ridge or LASSO fits on all rows' scores on the components of a knot
    # sample: the cross-validation of scikit-learn's Ridge on those scores,
    # with the same folds, is the oracle, and the fit is Ridge's on all rows.
    from sklearn.linear_model import Ridge

    X, y = noisy
    monkeypatch.setattr(_defaults, "SEARCH_ROWS", 100)
    monkeypatch.setattr(_defaults, "KNOT_ROWS", 120)
    est = make(max_degree=2, smoothness_order=0, linear_part=False,
               **({"penalty": "l2"} if make is PCHALRegressor else {"init": "ridge"})).fit(X, y)
    support, degree, order, _ = est.cv_structures_[-1]
    knots = _search.knot_sample(len(y), 120, _defaults.SEARCH_SEED)
    assert est._state.n_samples == len(knots)
    rows = X[:, list(support)]
    state, Z = _engine.scored_state(_engine.StateKind.closed_form, rows[knots], rows, degree,
                                    len(knots) - 1, True, _defaults.RELATIVE_SCALE_FLOOR, order)
    Z = np.asarray(Z)[:, :est.n_components_]
    work, scaling = est._fit_outcome(y)
    folds = np.asarray(_engine.assign_folds(len(y), 5))
    lam = scaling.fit_penalties([est.best_lambda_], lasso=False)[0]
    errors = []
    for f in range(5):
        tr, te = folds != f, folds == f
        model = Ridge(alpha=lam * tr.sum()).fit(Z[tr], work[tr])
        errors.append(np.mean((model.predict(Z[te]) - work[te]) ** 2))
    chosen = int(np.flatnonzero(est.lambdas_ == est.best_lambda_)[0])
    assert float(scaling.errors(np.asarray(np.mean(errors)))) == pytest.approx(
        est.cv_errors_[chosen], rel=1e-8)
    model = Ridge(alpha=lam * len(y)).fit(Z, work)
    new = np.random.default_rng(3).uniform(size=(30, 5))
    new_rows = new[:, list(support)]
    _, Znew = _engine.scored_state(_engine.StateKind.closed_form, rows[knots], new_rows, degree,
                                   len(knots) - 1, True, _defaults.RELATIVE_SCALE_FLOOR, order)
    want = scaling.intercept(0.0) + scaling.coefficients(1.0) * model.predict(
        np.asarray(Znew)[:, :est.n_components_])
    np.testing.assert_allclose(est.predict(new), want, rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("make", [PCHALRegressor, PCGHALRegressor])
def test_poisson_fits_of_many_rows_are_made_on_a_knot_samples_scores(noisy, monkeypatch, make):
    # Above KNOT_ROWS a Poisson fit's count and penalty come from IRLS fits
    # on all rows' scores on a knot sample's components, judged by deviance
    # (never the squared error's closed form): the fit is scikit-learn's
    # PoissonRegressor on those scores at the chosen penalty.
    from sklearn.linear_model import PoissonRegressor

    X, y = noisy
    monkeypatch.setattr(_defaults, "SEARCH_ROWS", 100)
    monkeypatch.setattr(_defaults, "KNOT_ROWS", 120)
    counts = np.random.default_rng(4).poisson(np.exp(0.5 * y))
    ridge = {"penalty": "l2"} if make is PCHALRegressor else {"init": "ridge"}
    est = make(loss="poisson", max_degree=2, smoothness_order=0, n_lambdas=4,
               **ridge).fit(X, counts)
    knots = _search.knot_sample(len(y), 120, _defaults.SEARCH_SEED)
    assert est._state.n_samples == len(knots)
    assert len(est.cv_fold_errors_) == 5 and np.all(np.isfinite(est.cv_errors_))
    support, degree, order, _ = est.cv_structures_[-1]
    rows = X[:, list(support)]
    new = np.random.default_rng(3).uniform(size=(30, 5))
    _, Z = _engine.scored_state(_engine.StateKind.closed_form, rows[knots],
                                np.vstack([rows, new[:, list(support)]]), degree,
                                est.n_components_, True, _defaults.RELATIVE_SCALE_FLOOR, order)
    Z = np.asarray(Z)
    model = PoissonRegressor(alpha=est.best_lambda_, tol=1e-12, max_iter=10_000).fit(
        Z[:len(y)], counts)
    np.testing.assert_allclose(est.predict(new), model.predict(Z[len(y):]), rtol=1e-5)


def _logistic_start(X, y, lam, w):
    """The classifier's start by independent tools: the ridge logit without
    intercept on centred columns (objective sum w loss + n lam ||a||^2, w
    scaled to sum n), then the intercept matching the weighted mean label."""
    from scipy.optimize import brentq
    from scipy.special import expit
    from sklearn.linear_model import LogisticRegression

    n = len(y)
    ws = w * n / w.sum()
    model = LogisticRegression(C=1.0 / (2.0 * lam * n), fit_intercept=False, tol=1e-12,
                               max_iter=10_000).fit(X, y, sample_weight=ws)
    a = model.coef_[0]
    b = brentq(lambda b: ws @ (expit(X @ a + b) - y), -50.0, 50.0, xtol=1e-14)
    return a, b


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("weighted", [False, True])
def test_score_fold_log_losses_are_the_logistic_start_on_each_folds_rows(weighted):
    from scipy.special import expit

    rng = np.random.default_rng(2)
    n, k, count = 240, 6, 4
    Z = rng.normal(size=(n, k)) + 5.0
    y = (rng.random(n) < expit(2.0 * (Z[:, 0] - 5.0))).astype(float)
    labels = rng.integers(0, 3, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else np.ones(n)
    folds = _engine.score_folds(Z, labels.tolist(), 3, True, weights=w if weighted else None)
    lambdas = [0.1, 0.01]
    got = np.asarray(_engine.score_fold_log_losses(folds, y, lambdas, count))
    for f in range(3):
        tr, te = labels != f, labels == f
        mean = np.average(Z[tr, :count], axis=0, weights=w[tr])
        for j, lam in enumerate(lambdas):
            a, b = _logistic_start(Z[tr, :count] - mean, y[tr], lam, w[tr])
            p = expit((Z[te, :count] - mean) @ a + b)
            want = np.average(-(y[te] * np.log(p) + (1 - y[te]) * np.log(1 - p)), weights=w[te])
            assert got[f, j] == pytest.approx(want, rel=1e-6)
    coef, intercept = _engine.score_logistic_fit(folds, y, count, 0.01)
    mean = np.average(Z[:, :count], axis=0, weights=w)
    a, b = _logistic_start(Z[:, :count] - mean, y, 0.01, w)
    np.testing.assert_allclose(coef, a, rtol=1e-6, atol=1e-9)
    assert intercept == pytest.approx(b - mean @ a, rel=1e-6)


@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_many_more_rows_classify_on_a_knot_samples_scores(noisy, monkeypatch):
    from scipy.special import expit

    X, y = noisy
    labels = (y > np.median(y)).astype(int)
    monkeypatch.setattr(_defaults, "SEARCH_ROWS", 100)
    monkeypatch.setattr(_defaults, "KNOT_ROWS", 120)
    est = PCGHALClassifier(max_degree=2, smoothness_order=0).fit(X, labels)
    support, degree, order, _ = est.cv_structures_[-1]
    knots = _search.knot_sample(len(y), 120, _defaults.SEARCH_SEED)
    assert est._state.n_samples == len(knots) and est.n_iter_ == 0
    rows = X[:, list(support)]
    new = np.random.default_rng(3).uniform(size=(30, 5))
    state, Z = _engine.scored_state(_engine.StateKind.closed_form, rows[knots],
                                    np.vstack([rows, new[:, list(support)]]), degree,
                                    est.n_components_, True, _defaults.RELATIVE_SCALE_FLOOR,
                                    order)
    Z = np.asarray(Z)
    mean = Z[:len(y)].mean(axis=0)
    a, b = _logistic_start(Z[:len(y)] - mean, labels.astype(float),
                           est.best_lambda_, np.ones(len(y)))
    np.testing.assert_allclose(est.predict_proba(new)[:, 1],
                               expit((Z[len(y):] - mean) @ a + b), rtol=1e-6, atol=1e-9)


def test_the_solver_memo_serves_each_fold_its_own_solve(noisy):
    # Oracle: each fold solved on its own; the folds asked for a few at a
    # time, in any order, are each solved once.
    X, y = noisy
    splits = _search.fold_indices(_engine.assign_folds(len(y), 5), 5)
    rows = X[:, [1, 3]]
    calls = []
    solver = dataclasses.replace(_counting_solver(calls), memo={})
    first = solver(rows, [splits[3], splits[0]], GOOD, 20)
    every = solver(rows, splits, GOOD, 20)
    assert len(calls) == 5
    assert every[3] is first[0] and every[0] is first[1]
    for (state, scores), (train, test) in zip(every, splits):
        fresh, fresh_scores = _search.scored_fold_state(rows, train, test, GOOD, 20, True,
                                                        _defaults.RELATIVE_SCALE_FLOOR)
        np.testing.assert_array_equal(scores, fresh_scores)
    solver(rows, splits[:1], NOISE, 20)  # another basis: the memo starts again
    solver(rows, splits[:1], GOOD, 20)
    assert len(calls) == 7


def test_score_fold_log_losses_on_a_sample_of_rows_are_those_rows_own_folds():
    from scipy.special import expit

    rng = np.random.default_rng(4)
    n, k = 300, 5
    Z = rng.normal(size=(n, k)) + 2.0
    y = (rng.random(n) < expit(Z[:, 0] - 2.0)).astype(float)
    labels = rng.integers(0, 3, n)
    rows = np.sort(rng.choice(n, size=120, replace=False))
    everything = _engine.score_folds(Z, labels.tolist(), 3, True)
    alone = _engine.score_folds(Z[rows], labels[rows].tolist(), 3, True)
    lambdas = [0.05, 0.005]
    np.testing.assert_allclose(
        _engine.score_fold_log_losses(everything, y, lambdas, 4, rows=rows.tolist()),
        _engine.score_fold_log_losses(alone, y[rows], lambdas, 4), rtol=1e-9)
    with pytest.raises(ValueError, match="rows outside"):
        _engine.score_fold_log_losses(everything, y, lambdas, 4, rows=[n])


@pytest.mark.parametrize("weighted", [False, True])
def test_score_fold_deviances_are_poisson_fits_on_each_folds_rows(weighted):
    # The ridge objective is scikit-learn's PoissonRegressor's at alpha =
    # lambda; weights are exposures (sample_weight) on both sides.
    from sklearn.linear_model import PoissonRegressor
    from sklearn.metrics import mean_poisson_deviance

    rng = np.random.default_rng(6)
    n, k = 240, 5
    Z = rng.normal(size=(n, k)) + 3.0
    y = rng.poisson(np.exp(0.4 * (Z[:, 0] - 3.0) + 0.5)).astype(float)
    labels = rng.integers(0, 3, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else np.ones(n)
    folds = _engine.score_folds(Z, labels.tolist(), 3, True, weights=w if weighted else None)
    lambdas, counts = [0.1, 0.01], [2, 5]
    got = np.asarray(_engine.score_fold_deviances(folds, y, lambdas, counts, False))
    for f in range(3):
        tr, te = labels != f, labels == f
        for ci, c in enumerate(counts):
            for li, lam in enumerate(lambdas):
                model = PoissonRegressor(alpha=lam, tol=1e-12, max_iter=10_000).fit(
                    Z[tr, :c], y[tr], sample_weight=w[tr])
                want = mean_poisson_deviance(y[te], model.predict(Z[te, :c]),
                                             sample_weight=w[te])
                assert got[f, ci * len(lambdas) + li] == pytest.approx(want, rel=1e-6)
    coef, intercept = _engine.score_poisson_fit(folds, y, 5, 0.01, False)
    model = PoissonRegressor(alpha=0.01, tol=1e-12, max_iter=10_000).fit(Z, y, sample_weight=w)
    np.testing.assert_allclose(coef, model.coef_, rtol=1e-5, atol=1e-6)
    assert intercept == pytest.approx(model.intercept_, rel=1e-6)


def _basis_key(support, degree, order):
    """A basis's covariates (indices), degree and order."""
    return tuple(sorted(int(j) for j in support)), degree, order


def _fitted_basis(est):
    return _basis_key(np.flatnonzero(est.support_), est.max_degree_, est.smoothness_order_)


@pytest.mark.parametrize("make", [
    lambda: PCHALRegressor(),
    lambda: PCGHALRegressor(n_lambdas=3, max_iter=20),
], ids=["PCHAL", "PCGHAL"])
def test_small_data_predict_the_mean_of_the_fits_within_noise(noisy, monkeypatch, make):
    # Oracle: the fit without averaging, and the least cross-validated
    # errors of the other bases the search lists.
    X, y = noisy
    X_new = np.random.default_rng(4).uniform(size=(30, 5))
    monkeypatch.setattr(_defaults, "AVERAGE_MAX_ROWS", 0)
    single = make().fit(X, y)
    assert single.averaged_structures_ == []
    monkeypatch.setattr(_defaults, "AVERAGE_MAX_ROWS", len(y))
    # Within 50 / sqrt(160) of the least: every structure tried is within noise.
    monkeypatch.setattr(_defaults, "AVERAGE_TOLERANCE", 50.0)
    est = make().fit(X, y)
    members = est._averaged_fits
    # The chosen structure's fit first, as fitted alone.
    np.testing.assert_allclose(members[0].predict(X_new), single.predict(X_new), rtol=1e-12)
    chosen = _fitted_basis(single)
    least: dict = {}
    for support, degree, order, error in est.cv_structures_:
        key = _basis_key(support, degree, order)
        if np.isfinite(error):
            least[key] = min(error, least.get(key, np.inf))
    others = sorted((error, key) for key, error in least.items() if key != chosen)
    assert len(members) == min(_defaults.AVERAGE_MAX_FITS, 1 + len(others)) > 1
    assert [_fitted_basis(m) for m in members[1:]] == [key for _, key in others[:len(members) - 1]]
    assert [s[:3] for s in est.averaged_structures_] == [_fitted_basis(m) for m in members]
    assert [s[3] for s in est.averaged_structures_] == [m.linear_coef_ is not None
                                                        for m in members]
    # The others are closed-form fits (no refinement, no screened refit).
    assert all(getattr(m, "sparse_refit_", None) is None for m in members[1:])
    assert all(getattr(m, "n_iter_", 0) == 0 for m in members[1:])
    # The estimator predicts their mean, and its terms add up to it.
    np.testing.assert_allclose(est.predict(X_new), np.mean([m.predict(X_new) for m in members],
                                                           axis=0), rtol=1e-12)
    np.testing.assert_allclose(est.intercept_ + est.predict_terms(X_new).sum(axis=1),
                               est.predict(X_new), rtol=1e-9, atol=1e-9)
    assert set(est.term_names_) == set().union(*(m.term_names_ for m in members))
    np.testing.assert_allclose(est.term_importances_, est.predict_terms(X).var(axis=0),
                               rtol=1e-7, atol=1e-12)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(X_new),
                                  est.predict(X_new))
    # The basis functions shown are the chosen structure's.
    summary, alone = est.basis_summary(5), single.basis_summary(5)
    assert list(summary["term"]) == list(alone["term"])
    np.testing.assert_array_equal(summary["beta"], alone["beta"])


@pytest.mark.parametrize("limit, loss, averaged", [(160, "squared_error", True),
                                                   (159, "squared_error", False),
                                                   (160, "poisson", False)])
def test_fits_are_averaged_up_to_the_row_limit_for_the_squared_error(noisy, monkeypatch, limit,
                                                                      loss, averaged):
    X, y = noisy
    target = np.round(np.exp(y)) if loss == "poisson" else y
    monkeypatch.setattr(_defaults, "AVERAGE_MAX_ROWS", limit)
    monkeypatch.setattr(_defaults, "AVERAGE_TOLERANCE", 50.0)
    est = PCHALRegressor(loss=loss).fit(X, target)
    assert bool(est.averaged_structures_) == averaged


def test_averaged_fits_plot_the_chosen_structures_terms(noisy, monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from orvel import plot_terms

    X, y = noisy
    monkeypatch.setattr(_defaults, "AVERAGE_MAX_ROWS", len(y))
    monkeypatch.setattr(_defaults, "AVERAGE_TOLERANCE", 50.0)
    est = PCHALRegressor().fit(X, y)
    assert est.averaged_structures_
    titles = [ax.get_title() for ax in plot_terms(est, max_panels=100)]
    chosen = est._averaged_fits[0]
    assert titles == [ax.get_title() for ax in plot_terms(chosen, max_panels=100)]
    plt.close("all")
