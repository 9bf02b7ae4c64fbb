"""The fitting pipeline on the bases of smoothness order 1 and 2: components,
predictions of new rows, fold fits and the estimators.

Oracles: the explicit basis of reference.py (its dense Gram's eigenpairs,
its expansion at new rows), the dense optimizer on the dense Xtilde and ENn
formed from it, and the closed-form solvers on those components.
"""
import pickle

import numpy as np
import pytest

import orvel_core as oc
from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _dev as dev
from orvel import _engine
from reference import hal_basis

METHODS = ["full", "partial_dense", "partial_operator"]


def task(n, p, seed, nan_rows=()):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 2.0, size=(n, p))
    y = np.sin(2.0 * X[:, 0]) + X[:, 1] * X[:, -1] + 0.2 * rng.standard_normal(n)
    X[list(nan_rows), p - 1] = np.nan
    return X, y


def centred_basis(X, maxdeg, order, center, knots=None):
    H = hal_basis(X if knots is None else knots, maxdeg, order=order)
    mu = H.mean(axis=0) if center else np.zeros(H.shape[1])
    if knots is None:
        return H - mu
    return hal_basis(X, maxdeg, knots=knots, order=order) - mu


def dense_pairs(Hc, k):
    values, vectors = np.linalg.eigh(Hc @ Hc.T)
    top = np.argsort(values)[::-1][:k]
    return values[top], vectors[:, top]


def dense_loadings(Hc, U, scale):
    inv = np.where(scale > 1e-12, 1.0 / np.where(scale > 0, scale, 1.0), 0.0)
    return Hc.T @ U * inv


# --------------------------------------------------------------------- components


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n, p, maxdeg, k, center, nan_rows", [
    (320, 3, 2, 20, True, ()),
    (320, 3, 2, 20, False, (4, 50)),  # a NaN covariate gives 0
    (300, 4, 3, 15, True, ()),        # sets of three covariates
])
def test_components_are_the_explicit_bases_eigenpairs(order, method, n, p, maxdeg, k, center,
                                                      nan_rows):
    X, _ = task(n, p, n + order, nan_rows)
    values, vectors = dense_pairs(centred_basis(X, maxdeg, order, center), k + 1)
    top = values[0]
    assert values[k - 1] - values[k] > 1e-6 * top  # a gap: the subspace is defined
    got = dev.component_state(X, maxdeg, k, center, "design", method, order)
    np.testing.assert_allclose(got["D2"], values[:k], rtol=0, atol=1e-10 * top)
    np.testing.assert_allclose(got["U"] @ got["U"].T, vectors[:, :k] @ vectors[:, :k].T,
                               atol=1e-8)


@pytest.mark.parametrize("order", [0, 1, 2])
def test_automatic_eigen_method_has_no_bit_count_kernel_at_smooth_orders(order):
    # At order >= 1 the dense Gram costs n operator columns, so the rule keeps
    # the matrix-free solver where order 0 builds the kernel (thousands of
    # deep sets).
    method = dev.choose_eigen_method(2000, 50, 8, 8, True, order)
    assert method == ("partial_dense" if order == 0 else "partial_operator")
    assert dev.choose_eigen_method(200, 20, 5, 2, True, order) == "full"
    assert dev.choose_eigen_method(400, 150, 5, 2, True, order) == "full"
    assert dev.choose_eigen_method(60000, 100, 5, 2, True, order) == "partial_operator"


# --------------------------------------------------------------------- new rows


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("nan_in", [None, "train", "new"])
def test_new_row_scores_are_the_explicit_expansion(order, center, nan_in):
    X, y = task(70, 3, 21, (3, 30) if nan_in == "train" else ())
    X_new, _ = task(40, 3, 22, (0, 39) if nan_in == "new" else ())
    X_new[5] = X[7]
    X_new[6] = X[8] + 5.0  # beyond every knot
    X_new[9] = X.min(axis=0) - 1.0  # below every knot: no basis function is nonzero
    if nan_in == "train":
        X_new[7] = X[3]
    state = _engine.regression_state(X, 2, 12, center, order=order)
    assert state.order == order
    alpha = np.random.default_rng(5).standard_normal(state.n_components)
    got = _engine.new_row_scores(state, alpha, X_new)
    Hc = centred_basis(X, 2, order, center)
    Hnew = centred_basis(X_new, 2, order, center, knots=X)
    w = state.components @ (alpha / state.scale)
    expected = Hnew @ (Hc.T @ w)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


# --------------------------------------------------------------------- fold fits


def fold_reference(X, y, maxdeg, k, order, labels, fold, lam, max_iter):
    """A regression fold fit on the dense Xtilde and ENn of the explicit basis:
    the LASSO start on the fold's training rows, then the dense optimizer."""
    state = _engine.regression_state(X, maxdeg, k, True, order=order)
    U, D2, scale = state.components, state.eigenvalues, state.scale
    E = dense_loadings(centred_basis(X, maxdeg, order, True), U, scale)
    train, test = labels != fold, labels == fold
    mean = y[train].mean()
    yc = y[train] - mean
    start = oc.fast_pchal_call(U[train], D2, yc, lam)
    Xt = U * scale
    fit = oc.pcghal_call(yc, Xt[train], E, start, max_iter, 1e-3, 0.8)
    return np.mean((y[test] - mean - Xt[test] @ fit.alpha) ** 2)


@pytest.mark.parametrize("order", [1, 2])
def test_fold_fits_are_the_dense_optimizer_on_the_explicit_basis(order):
    X, y = task(100, 3, 31)
    labels = np.array(dev.assign_folds(100, 4))
    lams = [0.03, 0.003]
    runs = [(f, lam) for f in range(4) for lam in lams]
    got = dev.regression_cv_errors(X, y, 2, 12, True, labels.tolist(), runs, max_iter=10,
                                   order=order)
    expected = [fold_reference(X, y, 2, 12, order, labels, f, lam, 10) for f, lam in runs]
    np.testing.assert_allclose(got, expected, rtol=1e-8)
    # A fold fit does not depend on the fits it is batched with.
    alone = [dev.regression_cv_errors(X, y, 2, 12, True, labels.tolist(), [r], max_iter=10,
                                      order=order)[0] for r in runs]
    assert got == alone


# --------------------------------------------------------------------- estimators


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(8)
    # Covariates far from unit scale: the estimators map them to [0, 1].
    X = rng.uniform(size=(90, 3)) * [100.0, 0.01, 7.0] + [0.0, 3.0, -2.0]
    u = (X - X.min(axis=0)) / np.ptp(X, axis=0)
    y = np.sin(4.0 * u[:, 0]) + u[:, 1] * u[:, 2] + 0.1 * rng.standard_normal(90)
    X_new = rng.uniform(size=(13, 3)) * [120.0, 0.012, 7.0] + [-10.0, 3.0, -2.0]
    return X, y, X_new


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("penalty", ["l1", "l2"])
def test_pchal_regressor_is_the_closed_form_fit_on_the_explicit_basis(data, order, penalty):
    X, y, X_new = data
    est = PCHALRegressor(n_components=15, n_lambdas=8, cv=4, penalty=penalty,
                         smoothness_order=order, search=False).fit(X, y)
    low, span = X.min(axis=0), np.ptp(X, axis=0)
    np.testing.assert_array_equal(est.covariate_offset_, low)
    np.testing.assert_array_equal(est.covariate_scale_, span)
    # New rows are held to the training range of each covariate.
    Xu, Xu_new = (X - low) / span, np.clip((X_new - low) / span, 0.0, 1.0)
    Hc = centred_basis(Xu, 2, order, True)
    D2, U = dense_pairs(Hc, est.n_components_)
    labels = dev.assign_folds(90, 4)
    errors = dev.fasthal_fold_errors(U, D2, y, labels, 4, est.lambdas_.tolist(), True,
                                     penalty == "l1", True)
    np.testing.assert_allclose(est.cv_fold_errors_, errors, rtol=1e-7)
    yc = y - y.mean()
    solve = oc.fast_pchal_call if penalty == "l1" else (lambda U_, D_, y_, lam: oc.ridge_call(y_, U_, D_, lam))
    alpha = solve(U, D2, yc, est.best_lambda_)
    expected = y.mean() + centred_basis(Xu_new, 2, order, True, knots=Xu) @ (Hc.T @ (U @ (alpha / np.sqrt(D2))))
    np.testing.assert_allclose(est.predict(X_new), expected, rtol=1e-7,
                               atol=1e-9 * np.abs(expected).max())


@pytest.mark.parametrize("make", [
    lambda order: PCHALRegressor(n_components=15, cv=4, smoothness_order=order),
    lambda order: PCGHALRegressor(n_components=15, n_lambdas=3, cv=4, max_iter=60,
                                  smoothness_order=order),
    lambda order: PCGHALClassifier(n_components=15, n_lambdas=3, cv=4, max_iter=30,
                                   smoothness_order=order),
], ids=["PCHAL", "PCGHAL", "classifier"])
@pytest.mark.parametrize("order", [1, 2])
def test_estimators_do_not_depend_on_the_covariates_units(data, make, order):
    X, y, X_new = data
    if isinstance(make(order), PCGHALClassifier):
        y = y > np.median(y)
    est = make(order).fit(X, y)
    assert est.get_params()["smoothness_order"] == order
    assert est._state.order == order
    # Another affine map of every covariate: the same unit-interval rows.
    a, b = np.array([0.5, 2000.0, 3.0]), np.array([7.0, -1.0, 0.25])
    other = make(order).fit(X * a + b, y)
    method = "predict_proba" if isinstance(est, PCGHALClassifier) else "predict"
    first, second = getattr(est, method)(X_new), getattr(other, method)(X_new * a + b)
    np.testing.assert_allclose(second, first, rtol=1e-6, atol=1e-9)
    # The order and the map survive pickling.
    again = pickle.loads(pickle.dumps(est))
    assert again._state.order == order
    np.testing.assert_array_equal(getattr(again, method)(X_new), first)


def test_order_zero_takes_the_covariates_as_given(data):
    X, y, X_new = data
    est = PCHALRegressor(n_components=15, cv=4, smoothness_order=0, match_driver=True).fit(X, y)
    np.testing.assert_array_equal(est.covariate_offset_, np.zeros(3))
    np.testing.assert_array_equal(est.covariate_scale_, np.ones(3))
    fit = oc.fasthal_cv_fit(X, y, 15, est.lambdas_.tolist(), 4, X_new, 2)
    np.testing.assert_array_equal(est.predict(X_new), fit.predictions)


def test_constant_covariate_keeps_unit_scale(data):
    X, y, X_new = data
    X = X.copy()
    X[:, 1] = 4.0
    est = PCHALRegressor(n_components=10, cv=4, smoothness_order=1).fit(X, y)
    assert est.covariate_scale_[1] == 1.0 and est.covariate_offset_[1] == 4.0
    assert np.isfinite(est.predict(X_new)).all()


@pytest.mark.parametrize("value", [3, -1, 1.5, "1"])
def test_smoothness_order_outside_0_to_2_is_refused(data, value):
    X, y, _ = data
    with pytest.raises(ValueError, match="smoothness_order"):
        PCHALRegressor(smoothness_order=value).fit(X, y)


def test_state_of_an_unknown_order_is_refused(data):
    X, y, _ = data
    est = PCHALRegressor(n_components=10, cv=4, smoothness_order=1).fit(X, y)
    fields = list(est._state.__getstate__())
    fields[-1] = 3
    state = _engine.FitState.__new__(_engine.FitState)
    with pytest.raises(ValueError, match="smoothness order"):
        state.__setstate__(tuple(fields))
