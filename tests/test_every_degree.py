"""The every-degree kernel (max_degree="all"): the kernel against the Gram
matrix of its basis written out set by set, its closed-form state against a
dense kernel ridge solve on the same kernel, and the estimator's new rows."""
import pickle

import numpy as np
import pytest
from sklearn.kernel_ridge import KernelRidge

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor, _dev as dev, _engine
from reference import make_x

WEIGHTS = [0.1, 0.3, 1.0, 3.0]



def enumerated_grams(X, Xnew, w, center, order=0):
    """Hc Hc^T and (Hnew - mu) Hc^T of the basis with every set written out."""
    H = dev.every_degree_basis_reference(X, X, w, order)
    Hn = dev.every_degree_basis_reference(X, Xnew, w, order)
    mu = H.mean(axis=0) if center else np.zeros(H.shape[1])
    return (H - mu) @ (H - mu).T, (Hn - mu) @ (H - mu).T


# p = 9 takes the tile loop for any covariate count, the others the fixed ones.
CASES = [(1, 6, {}), (3, 23, dict(ties=True)), (5, 30, dict(nan=True)), (9, 14, {})]


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("w", WEIGHTS)
@pytest.mark.parametrize("p, n, kind", CASES, ids=lambda c: str(c))
def test_kernels_equal_the_gram_of_the_enumerated_basis(w, p, n, kind, order):
    X = make_x(n, p, seed=p, **kind)
    Xnew = make_x(5, p, seed=p + 100, **kind)
    for center in (True, False):
        K_ref, C_ref = enumerated_grams(X, Xnew, w, center, order)
        scale = np.abs(K_ref).max()
        np.testing.assert_allclose(dev.every_degree_kernel(X, w, order, center), K_ref,
                                   rtol=0, atol=1e-12 * scale)
        np.testing.assert_allclose(dev.every_degree_cross(X, Xnew, w, order, center), C_ref,
                                   rtol=0, atol=1e-12 * scale)
        train, cross, means = dev.every_degree_grams(X, Xnew, w, order, center)
        np.testing.assert_allclose(train, K_ref, rtol=0, atol=1e-12 * scale)
        np.testing.assert_allclose(cross, C_ref, rtol=0, atol=1e-12 * scale)
        assert np.array_equal(train, train.T)
        if center:
            np.testing.assert_allclose(means, enumerated_grams(X, X, w, False, order)[0].mean(0),
                                       rtol=1e-12)


def count_kernel(X, w):
    """sum over knots of (1 + w)^c - 1 in numpy, c the covariates where both
    rows are at or above the knot."""
    mn = np.minimum(X[:, None, :], X[None, :, :])
    c = (X[None, None, :, :] <= mn[:, :, None, :]).sum(axis=3)
    return ((1.0 + w) ** c - 1.0).sum(axis=2)


@pytest.mark.parametrize("p", [2, 6, 11])
def test_integer_weights_are_exact_and_weight_one_is_the_full_degree_kernel(p):
    X = make_x(40, p, seed=p, ties=True)
    for w in (1.0, 2.0, 3.0):  # integer counts times integer weights: exact sums
        assert np.array_equal(dev.every_degree_kernel(X, w, center=False), count_kernel(X, w))
    # w = 1 weighs every set alike: the HAL kernel of degree p, bit for bit
    # before centring (which subtracts the means in another order).
    assert np.array_equal(dev.every_degree_kernel(X, 1.0, center=False),
                          dev.mkernel_path(X, p, False, "auto"))
    centred = dev.every_degree_kernel(X, 1.0)
    full = dev.mkernel_path(X, p, True, "auto")
    np.testing.assert_allclose(centred, full, rtol=0, atol=1e-12 * np.abs(full).max())
    assert np.array_equal(centred, centred.T)


def test_every_instruction_path_and_knot_blocking_agree():
    X = make_x(600, 5, seed=1, ties=True)  # two knot chunks: blocks of one accumulate
    Xnew = make_x(9, 5, seed=2)
    wc = [(1.3 ** c) - 1.0 for c in range(6)]
    K = dev.count_kernel_path(X, wc, True, True, "portable")
    C = dev.count_cross_path(X, Xnew, wc, True, True, "portable")
    scale = np.abs(K).max()
    for path in dev.kernel_paths():
        for block in (0, 1):
            np.testing.assert_allclose(dev.count_kernel_path(X, wc, True, True, path, block), K,
                                       rtol=0, atol=1e-12 * scale)
            np.testing.assert_allclose(dev.count_cross_path(X, Xnew, wc, True, True, path, block),
                                       C, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(dev.every_degree_kernel(X, 0.3), K, rtol=0, atol=1e-12 * scale)


@pytest.mark.parametrize("w, p, order, match", [
    (0.0, 3, 0, "set weight"), (-1.0, 3, 0, "set weight"), (np.inf, 3, 1, "set weight"),
    (3.0, 600, 0, "overflows"), (0.3, 3, 2, "order 0 or 1")])
def test_bad_set_weights_and_orders_are_refused(w, p, order, match):
    with pytest.raises(ValueError, match=match):
        _engine.every_degree_state(np.zeros((4, p)), w, 2, True, order=order)


@pytest.mark.parametrize("w, order", [(0.3, 0), (3.0, 0), (1.0, 1)])
def test_closed_form_ridge_on_every_component_is_kernel_ridge(w, order):
    # With every component, the ridge fit in component space is kernel ridge
    # regression on the centred kernel with penalty n * lambda.
    X = make_x(60, 4, seed=3)
    Xnew = make_x(11, 4, seed=4)
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * make_x(60, 1, seed=5)[:, 0]
    n, lam = len(y), 1e-3
    est = PCHALRegressor(max_degree="all", set_weight=w, search=False, n_components=n,
                         penalty="l2", lambdas=[lam], smoothness_order=order).fit(X, y)
    assert est.max_degree_ == "all" and est.set_weight_ == w
    # Order 1 maps each covariate to [0, 1] by the training rows' range first
    # (new rows held to it).
    low, span = X.min(axis=0), X.max(axis=0) - X.min(axis=0)
    Xm, Xnm = (((X - low) / span, np.clip((Xnew - low) / span, 0.0, 1.0)) if order
               else (X, Xnew))
    K, C = enumerated_grams(Xm, np.vstack([Xm, Xnm]), w, True, order)
    ridge = KernelRidge(alpha=n * lam, kernel="precomputed").fit(K, y - y.mean())
    expected = ridge.predict(C) + y.mean()
    np.testing.assert_allclose(est.predict(np.vstack([X, Xnew])), expected, rtol=1e-6,
                               atol=1e-6 * np.abs(expected).max())


def test_fold_states_score_held_out_rows_as_kernel_ridge_predicts_them():
    X = make_x(50, 3, seed=6)
    y = X[:, 0] * X[:, 1] + np.cos(X[:, 2])
    train, test = np.arange(0, 38), np.arange(38, 50)
    w, lam = 1.0, 1e-2
    state, scores = _engine.every_degree_scored_state(X[train], X[test], w, len(train), True)
    assert state.set_weight == w and state.max_degree == 3
    k = state.n_components
    errors = np.asarray(_engine.closed_form_heldout_errors(state, y[train], scores, y[test],
                                                           [lam], [k], False))
    K, C = enumerated_grams(X[train], X[test], w, True)
    ytr = y[train] - y[train].mean()
    ridge = KernelRidge(alpha=len(train) * lam, kernel="precomputed").fit(K, ytr)
    expected = np.mean((ridge.predict(C) + y[train].mean() - y[test]) ** 2)
    np.testing.assert_allclose(errors[0, 0], expected, rtol=1e-6)
    np.testing.assert_allclose(scores, np.asarray(_engine.new_row_components(state, X[test])),
                               rtol=0, atol=1e-9 * np.abs(scores).max())


def test_state_components_are_the_kernels_leading_eigenpairs():
    X = make_x(80, 6, seed=7, ties=True)
    state = _engine.every_degree_state(X, 0.3, 12, True)
    values, vectors = np.linalg.eigh(dev.every_degree_kernel(X, 0.3))
    order = np.argsort(values)[::-1][:12]
    np.testing.assert_allclose(state.eigenvalues, values[order], rtol=1e-9)
    U = np.asarray(state.components)
    np.testing.assert_allclose(np.abs(U.T @ vectors[:, order]), np.eye(12), atol=1e-7)


@pytest.mark.parametrize("search, order", [(False, 0), (False, 1), (True, "auto")])
def test_training_rows_as_new_rows_get_the_fitted_values(search, order, one_fit):
    X = make_x(90, 5, seed=8)
    y = np.tanh(X[:, 0] + X[:, 1]) + X[:, 2] ** 2
    est = PCHALRegressor(max_degree="all", search=search, cv=3, smoothness_order=order).fit(X, y)
    state = est._state
    fitted = (np.asarray(state.components) * np.asarray(state.scale)) @ est.component_coef_
    rows = X[:, est.support_]
    np.testing.assert_allclose(est.predict(X), fitted + est.intercept_, rtol=0,
                               atol=1e-9 * np.abs(y).max())
    restored = pickle.loads(pickle.dumps(est))
    assert restored._state.set_weight == state.set_weight
    assert np.array_equal(restored.predict(X), est.predict(X))
    assert est.sparse_refit_ is None
    with pytest.raises(ValueError, match="every-degree"):
        _engine.basis_coefficients(state, est.component_coef_)
    with pytest.raises(ValueError, match="every-degree"):
        _engine.basis_columns(state, [0], rows)


def test_search_tries_each_set_weight_and_order_and_keeps_the_least_error(one_fit):
    X = make_x(120, 4, seed=9)
    y = X[:, 0] * X[:, 1] * X[:, 2] + 0.2 * make_x(120, 1, seed=10)[:, 0]
    est = PCHALRegressor(max_degree="all", select_covariates=False, cv=3).fit(X, y)
    errors = {(degree, order): error for _, degree, order, error in est.cv_structures_}
    assert set(errors) == {(f"all:{w:g}", order) for w in WEIGHTS for order in (0, 1)}
    assert errors[f"all:{est.set_weight_:g}", est.smoothness_order_] == min(errors.values())
    assert min(est.cv_errors_) == pytest.approx(min(errors.values()), rel=1e-12)


@pytest.mark.parametrize("make", [
    lambda: PCGHALRegressor(max_degree="all"),
    lambda: PCGHALClassifier(max_degree="all", smoothness_order=2),
    lambda: PCGHALClassifier(max_degree="all", match_driver=True),
    lambda: PCGHALClassifier(max_degree="all", set_weight=0.0),
    lambda: PCHALRegressor(max_degree="all", smoothness_order=2),
    lambda: PCHALRegressor(max_degree="all", match_driver=True),
    lambda: PCHALRegressor(max_degree="all", set_weight=0.0),
])
def test_every_degree_is_refused_where_it_has_no_fit(make):
    with pytest.raises(ValueError):
        make().fit(make_x(20, 2, seed=11), np.arange(20) % 2)


def test_the_optimizer_steps_refuse_a_state_without_loadings():
    # The PC-GHAL refinement holds the L1 norm of the basis coefficients,
    # which the every-degree kernel cannot form.
    X = make_x(30, 3, seed=12)
    y = X[:, 0] ** 2
    state, scores = _engine.every_degree_scored_state(X[:24], X[24:], 0.3, 10, True)
    with pytest.raises(ValueError, match="no loading operator"):
        _engine.regression_heldout_errors(state, y[:24], scores, y[24:], [0.01],
                                          _engine.RegressionOptions(max_iter=10, tol=1e-3))


def test_the_fit_is_one_term_of_all_its_covariates():
    X = make_x(60, 3, seed=13)
    y = np.sin(X[:, 0]) * X[:, 1]
    est = PCHALRegressor(max_degree="all", search=False, n_components=20).fit(X, y)
    assert est.term_names_ == [("x0", "x1", "x2")]
    terms = est.predict_terms(X[:7])
    assert terms.shape == (7, 1)
    np.testing.assert_allclose(est.intercept_ + terms.sum(axis=1), est.predict(X[:7]),
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(est.term_importances_,
                               [np.var(est.predict(X) - est.intercept_)], rtol=1e-9)
    with pytest.raises(ValueError, match="forms no basis functions"):
        est.basis_summary()


# ---- the classifier on the every-degree kernel ----------------------------------


def class_labels(X, seed):
    noise = np.random.default_rng(seed).logistic(size=len(X))
    return (2.0 * X[:, 0] * X[:, 1] + X[:, 2] + noise > 0).astype(int)


@pytest.mark.parametrize("cv", [4, 5])
def test_classifier_at_weight_one_is_the_fit_of_full_degree(cv):
    # At order 0, w = 1 weighs every set alike: the kernel, so the
    # components and every logistic ridge fit on them, of the basis of
    # degree p.
    order = 0
    X, Xnew = make_x(90, 3, seed=21), make_x(15, 3, seed=22)
    y = class_labels(X, seed=23)
    common = dict(search=False, refine=False, n_components=30, smoothness_order=order, cv=cv)
    every = PCGHALClassifier(max_degree="all", set_weight=1.0, **common).fit(X, y)
    full = PCGHALClassifier(max_degree=3, **common).fit(X, y)
    np.testing.assert_allclose(every.cv_errors_, full.cv_errors_, rtol=1e-6)
    assert every.best_lambda_ == pytest.approx(full.best_lambda_, rel=1e-12)
    np.testing.assert_allclose(every.predict_proba(Xnew), full.predict_proba(Xnew), rtol=1e-6,
                               atol=1e-9)
    assert (every.max_degree_, every.set_weight_, every.n_iter_) == ("all", 1.0, 0)
    assert full.set_weight_ is None


def kernel_ridge_logistic(state, y, lam, intercept):
    """The logistic ridge fit on the state's component scores at `lam`, by
    the compiled Newton start alone (no optimizer steps), with or without
    an unpenalised intercept in the start."""
    start = _engine.ClassificationOptions(max_iter=0, refine=False, newton_start=True,
                                          start_intercept=intercept)
    alpha, b = _engine.classification_full_fit(state, y, lam, start)[:2]
    return np.asarray(alpha), float(b)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_search_on_the_kernel_fits_the_chosen_weight_and_penalty(n_classes):
    X = make_x(150, 4, seed=24)
    y = class_labels(X, seed=25) + (n_classes == 3) * (X[:, 3] > 0.8)
    est = PCGHALClassifier(max_degree="all", select_covariates=False, cv=3,
                           linear_part=False).fit(X, y)
    errors = {(degree, order): error for _, degree, order, error in est.cv_structures_}
    assert set(errors) == {(f"all:{w:g}", order) for w in (0.3, 1.0) for order in (0, 1)}
    assert errors[f"all:{est.set_weight_:g}", est.smoothness_order_] == min(errors.values())
    assert est.max_degree_ == "all" and est.n_iter_ == 0
    # The fit on all rows is the logistic ridge start (of one kind or the
    # other) on the kernel's own components at the cross-validated penalty
    # (each class against the rest for three), and new rows are scored on
    # those components.
    rows = X if est.smoothness_order_ == 0 else (X - est.covariate_offset_) / est.covariate_scale_
    state = _engine.every_degree_state(rows, est.set_weight_, est.n_components_, True,
                                       relative_floor=1e-6, order=est.smoothness_order_)
    targets = [y] if n_classes == 2 else [(y == c).astype(float) for c in range(n_classes)]
    kinds = [[kernel_ridge_logistic(state, t.astype(float), est.best_lambda_, intercept)
              for t in targets] for intercept in (False, True)]
    gaps = [np.abs(np.atleast_2d(est.component_coef_) - [f[0] for f in fits]).max()
            for fits in kinds]
    fits = kinds[int(np.argmin(gaps))]
    coef = np.asarray([f[0] for f in fits])
    # The two states' solves agree to rounding (not bit for bit: a count
    # solved by itself or cut from more), which the Newton fit magnifies.
    np.testing.assert_allclose(np.atleast_2d(est.component_coef_), coef, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(np.atleast_1d(est.intercept_), [f[1] for f in fits], rtol=1e-8,
                               atol=1e-8)
    margins = est.decision_function(X[:20])
    scores = np.asarray(_engine.new_row_components(state, rows[:20])) @ coef.T + [f[1] for f in fits]
    np.testing.assert_allclose(margins.reshape(scores.shape), scores, rtol=1e-8, atol=1e-8)
    assert np.allclose(est.predict_proba(X).sum(axis=1), 1.0)


def test_classifier_penalty_grid_on_the_kernel_is_extended_past_a_winning_end():
    # Nearly separable classes: the least penalty of the first grid wins, and
    # the grid goes on below it at its own spacing.
    X = make_x(120, 3, seed=26)
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    est = PCGHALClassifier(max_degree="all", set_weight=0.3, smoothness_order=1, n_lambdas=6,
                           cv=3, linear_part=False).fit(X, y)
    grid = est.lambdas_
    assert len(grid) > 6
    ratios = grid[1:] / grid[:-1]
    np.testing.assert_allclose(ratios, ratios[0], rtol=1e-9)
    assert np.argmin(est.cv_errors_) >= 6 - 1
    assert est.best_lambda_ == grid[np.argmin(est.cv_errors_)]


@pytest.mark.parametrize("p, tried", [(10, False), (33, True)])
def test_classifier_search_tries_the_kernel_where_degree_two_is_out_of_reach(p, tried):
    X = make_x(70, p, seed=27)
    y = class_labels(X, seed=28)
    est = PCGHALClassifier(cv=3, n_components=15).fit(X, y)
    labels = {(degree, order) for _, degree, order, _ in est.cv_structures_
              if str(degree).startswith("all")}
    assert labels == ({("all:0.3", 1), ("all:1", 1)} if tried else set())
    assert not any(degree == 2 and len(support) == p
                   for support, degree, _, _ in est.cv_structures_) or not tried


def test_classifier_on_the_kernel_judged_on_knot_scores(monkeypatch):
    # Many rows: the sampled search's structure is judged and fitted on all
    # rows' scores on a knot sample's components, the kernel's too.
    from orvel import _defaults
    monkeypatch.setattr(_defaults, "SEARCH_ROWS", 120)
    monkeypatch.setattr(_defaults, "KNOT_ROWS", 150)
    X = make_x(260, 3, seed=29)
    y = class_labels(X, seed=30)
    est = PCGHALClassifier(max_degree="all", set_weight=0.3, smoothness_order=1, cv=3,
                           n_components=20).fit(X, y)
    assert (est.max_degree_, est.set_weight_, est.n_iter_) == ("all", 0.3, 0)
    assert est._state.set_weight == 0.3 and est._state.n_samples == 150
    rows = np.clip((X - est.covariate_offset_) / est.covariate_scale_, 0.0, 1.0)
    scores = np.asarray(_engine.new_row_components(est._state, rows))
    np.testing.assert_allclose(est.decision_function(X), scores @ est.component_coef_
                               + est.intercept_, rtol=1e-9, atol=1e-9)
