"""Logistic ridge start, intercept calibration and the logistic risk."""
import math

import numpy as np
import pytest

import orvel_core as oc
from sklearn.linear_model import LogisticRegression
from orvel import _dev as dev
from reference import calibrate_reference, clamped_log_loss, sigmoid


def newton_ridge_logistic(y, X, lam):
    """Minimiser of sum(logloss) + rho * ||beta||^2, rho = n * lam, by plain Newton."""
    n, p = X.shape
    rho = n * lam
    beta = np.zeros(p)
    for _ in range(200):
        mu = sigmoid(X @ beta)
        grad = -X.T @ (y - mu) + 2 * rho * beta
        hess = X.T @ (X * (mu * (1 - mu))[:, None]) + 2 * rho * np.eye(p)
        step = np.linalg.solve(hess, grad)
        beta -= step
        if np.linalg.norm(step) < 1e-14:
            break
    return beta


def logistic_data(n, p, seed, noise=1.0, soft=False):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    t = X @ rng.standard_normal(p)
    prob = sigmoid(t / noise)
    y = prob if soft else (rng.random(n) < prob).astype(float)
    return X, y


# --- penalised IRLS ------------------------------------------------------


@pytest.mark.parametrize(
    "n,p,lam,soft",
    [(40, 3, 0.01, False), (80, 6, 0.001, False), (30, 5, 0.1, True), (25, 8, 1e-4, False)],
)
def test_irls_matches_newton_on_penalised_objective(n, p, lam, soft):
    X, y = logistic_data(n, p, seed=n + p, soft=soft)
    beta = oc.logistic_ridge_init_y01(y, X, lam)
    ref = newton_ridge_logistic(y, X, lam)
    np.testing.assert_allclose(beta, ref, rtol=1e-6, atol=1e-8)
    # Stationarity of the summed loss plus n*lambda*||beta||^2.
    mu = sigmoid(X @ beta)
    np.testing.assert_allclose(X.T @ (y - mu), 2 * n * lam * beta, atol=1e-6)


def near_separable(n=120, p=10, seed=5):
    # A wide margin and a small penalty: the damped iteration crawls here.
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    y = (X @ rng.standard_normal(p) > 0).astype(float)
    return X, y


@pytest.mark.parametrize(
    "data,lam,start",
    [
        (lambda: logistic_data(40, 3, seed=43), 0.01, None),
        (lambda: logistic_data(30, 5, seed=35, soft=True), 0.1, None),
        (near_separable, 1e-4, None),
        (near_separable, 1e-4, "far"),
    ],
)
def test_newton_start_reaches_the_penalised_optimum(data, lam, start):
    X, y = data()
    x0 = None if start is None else np.full(X.shape[1], 30.0)
    beta = dev.logistic_ridge_newton(y, X, lam, x0)
    np.testing.assert_allclose(beta, newton_ridge_logistic(y, X, lam), rtol=1e-6, atol=1e-8)
    # Stationarity, as for the iteration; a far start must not overshoot.
    mu = sigmoid(X @ beta)
    np.testing.assert_allclose(X.T @ (y - mu), 2 * len(y) * lam * beta, atol=1e-6)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("data, lam", [(lambda: logistic_data(60, 4, seed=44), 0.01),
                                       (near_separable, 1e-4)])
def test_newton_start_with_an_intercept_is_the_penalised_logistic_regression(data, lam, weighted):
    # Unbalanced classes on centred columns: the intercept carries their
    # shares. scikit-learn minimises sum(w loss) + alpha ||beta||^2 / 2, the
    # start sum(w loss) + n lam ||beta||^2 (w scaled to sum n).
    X, y = data()
    X = X - X.mean(axis=0)
    y = ((y > 0) & (np.arange(len(y)) % 3 > 0)).astype(float)
    w = np.random.default_rng(45).uniform(0.2, 2.0, len(y)) if weighted else None
    scaled = None if w is None else w * len(y) / w.sum()
    beta = dev.logistic_ridge_newton(y, X, lam, w=scaled, intercept=True)
    ref = LogisticRegression(alpha=2.0 * len(y) * lam, solver="newton-cholesky", tol=1e-12,
                             max_iter=1000).fit(X, y, sample_weight=scaled)
    np.testing.assert_allclose(beta, ref.coef_[0], rtol=1e-6, atol=1e-8)
    # Its intercept is the calibrated one, which the start leaves out.
    intercept = dev.calibrate_logistic_intercept(y, X @ beta, scaled)
    assert intercept == pytest.approx(ref.intercept_[0], rel=1e-6, abs=1e-8)
    # Without the intercept the fit is another one: the classes' shares sit in beta.
    assert not np.allclose(dev.logistic_ridge_newton(y, X, lam, w=scaled), beta, rtol=1e-3)


def test_newton_start_reaches_the_optimum_the_capped_iteration_stops_short_of():
    # Columns on scales four decades apart, as components scaled by their
    # eigenvalues are: the iteration's damped steps stop at their cap.
    rng = np.random.default_rng(5)
    X = rng.standard_normal((120, 10)) * np.logspace(1, -3, 10)
    y = (X[:, 0] + 2 * rng.standard_normal(120) > 0).astype(float)
    lam = 1e-5
    rho = len(y) * lam

    def objective(b):
        eta = X @ b
        return np.sum(np.logaddexp(0, eta) - y * eta) + rho * b @ b

    newton = dev.logistic_ridge_newton(y, X, lam)
    iterated = oc.logistic_ridge_init_y01(y, X, lam)
    np.testing.assert_allclose(newton, newton_ridge_logistic(y, X, lam), rtol=1e-6, atol=1e-8)
    assert objective(newton) < objective(iterated)

    def gradient(b):
        return -X.T @ (y - sigmoid(X @ b)) + 2 * rho * b

    assert np.linalg.norm(gradient(newton)) < 1e-8 < 1e-4 < np.linalg.norm(gradient(iterated))


def test_irls_unpenalised_non_separable_is_the_mle():
    X, y = logistic_data(200, 3, seed=7, noise=3.0)
    beta = oc.logistic_ridge_init_y01(y, X, 0.0)
    np.testing.assert_allclose(X.T @ (y - sigmoid(X @ beta)), 0.0, atol=1e-7)


def test_irls_separable_data_stays_finite():
    # Perfectly separated with no penalty: the weight floor keeps every solve
    # finite and the iteration stops at its limit.
    X = np.array([[-2.0], [-1.0], [1.0], [2.0]])
    y = np.array([0.0, 0.0, 1.0, 1.0])
    beta = oc.logistic_ridge_init_y01(y, X, 0.0)
    assert np.all(np.isfinite(beta)) and beta[0] > 5


def test_irls_degenerate_shapes():
    assert oc.logistic_ridge_init_y01(np.ones(4), np.zeros((4, 0)), 0.1).shape == (0,)
    # No rows: rho = 0, A = 0, every pivot counts as zero.
    out = oc.logistic_ridge_init_y01(np.zeros(0), np.zeros((0, 3)), 0.5)
    np.testing.assert_array_equal(out, np.zeros(3))
    # A zero column gets a zero coefficient even without a penalty.
    X, y = logistic_data(30, 2, seed=3, noise=2.0)
    X0 = np.column_stack([X[:, 0], np.zeros(30), X[:, 1]])
    out = oc.logistic_ridge_init_y01(y, X0, 0.0)
    assert out[1] == 0.0
    np.testing.assert_allclose(out[[0, 2]], oc.logistic_ridge_init_y01(y, X, 0.0), atol=1e-10)


@pytest.mark.parametrize("fn", [oc.logistic_ridge_init, oc.logistic_ridge_init_y01])
def test_init_length_mismatch(fn):
    with pytest.raises(RuntimeError, match=r"^logistic_ridge_init: Y length must match nrow\(X\)\.$"):
        fn(np.zeros(3), np.zeros((4, 2)), 0.1)


def test_label_mapping_positive_means_one():
    X, y01 = logistic_data(50, 4, seed=11)
    pm = 2 * y01 - 1
    ref = oc.logistic_ridge_init_y01(y01, X, 0.01)
    np.testing.assert_array_equal(oc.logistic_ridge_init(pm, X, 0.01), ref)
    np.testing.assert_array_equal(oc.logistic_ridge_init(y01, X, 0.01), ref)
    # Soft or large positive labels are 1; zero, negative and NaN labels are 0.
    odd = np.where(y01 > 0, np.where(np.arange(50) % 2, 0.3, 7.0),
                   np.where(np.arange(50) % 3 == 0, np.nan, -0.2))
    np.testing.assert_array_equal(oc.logistic_ridge_init(odd, X, 0.01), ref)


# --- intercept calibration -----------------------------------------------


@pytest.mark.parametrize("seed,soft", [(0, False), (1, True), (2, False)])
def test_calibration_matches_label_sum(seed, soft):
    rng = np.random.default_rng(seed)
    n = 60
    eta = 2 * rng.standard_normal(n)
    y = rng.random(n) if soft else (rng.random(n) < 0.3).astype(float)
    b = dev.calibrate_logistic_intercept(y, eta)
    assert abs(np.sum(sigmoid(eta + b)) - np.sum(y)) < 1e-9
    assert b == pytest.approx(calibrate_reference(y, eta), abs=1e-12)


def test_calibration_edge_cases():
    assert dev.calibrate_logistic_intercept(np.zeros(0), np.zeros(0)) == 0.0
    assert dev.calibrate_logistic_intercept(np.array([0.0, 1.0, 1.0, 0.0]), np.zeros(4)) == 0.0
    # All labels 1: the intercept keeps rising until a stopping test or the
    # update limit ends it, and stays finite.
    b = dev.calibrate_logistic_intercept(np.ones(10), np.zeros(10))
    assert math.isfinite(b) and b > 10
    assert b == pytest.approx(calibrate_reference(np.ones(10), np.zeros(10)), rel=1e-9)
    with pytest.raises(RuntimeError, match=r"^calibrate_logistic_intercept: length mismatch$"):
        dev.calibrate_logistic_intercept(np.zeros(3), np.zeros(2))


# --- log-loss and the risk at one penalty --------------------------------


def test_log_loss_clamp():
    y = np.array([1.0, 0.0, 1.0, 0.0, 0.25])
    eta = np.array([-1e3, 1e3, 1e3, np.nan, 0.3])
    got = dev.mean_log_loss(y, eta, 0.1)
    assert got == pytest.approx(clamped_log_loss(y, eta, 0.1), rel=1e-14)
    # The worst single row costs -log(1e-15).
    assert dev.mean_log_loss(np.array([1.0]), np.array([-1e4]), 0.0) == pytest.approx(
        34.538776394910684, rel=1e-15)
    assert math.isnan(dev.mean_log_loss(np.zeros(0), np.zeros(0), 0.0))
    # Every row is read from both vectors, so their lengths must agree.
    for ylen, elen in [(3, 2), (2, 3)]:
        with pytest.raises(RuntimeError, match=r"^mean_log_loss: length mismatch$"):
            dev.mean_log_loss(np.zeros(ylen), np.zeros(elen), 0.0)


@pytest.mark.parametrize("soft", [False, True])
def test_risk_without_optimizer_is_ridge_start_and_calibrated_loss(soft):
    X, y = logistic_data(40, 4, seed=5, soft=soft)
    ENn = np.eye(4)
    alpha, risk = dev.logistic_risk_y01(y, X, ENn, 0.02, with_pgd=False)
    np.testing.assert_array_equal(alpha, oc.logistic_ridge_init_y01(y, X, 0.02))
    b = calibrate_reference(y, X @ alpha)
    assert risk == pytest.approx(clamped_log_loss(y, X @ alpha, b), rel=1e-12)


def test_risk_with_optimizer_uses_hard_plus_minus_labels():
    X, y = logistic_data(40, 4, seed=6, noise=0.7)
    y[[0, 5]] = 0.5  # exactly one half goes to the optimizer as -1
    rng = np.random.default_rng(1)
    ENn = rng.standard_normal((9, 4))
    start = oc.logistic_ridge_init_y01(y, X, 0.01)
    s = np.where(y > 0.5, 1.0, -1.0)
    ref = oc.pcghal_classi_call(s, X, ENn, start, 300, 1e-4, 0.8, False).alpha
    alpha, risk = dev.logistic_risk_y01(y, X, ENn, 0.01, 300, 1e-4, 0.8, False, True)
    np.testing.assert_array_equal(alpha, ref)
    b = calibrate_reference(y, X @ alpha)
    assert risk == pytest.approx(clamped_log_loss(y, X @ alpha, b), rel=1e-12)


def test_risk_zero_rows_is_nan():
    alpha, risk = dev.logistic_risk_y01(np.zeros(0), np.zeros((0, 2)), np.eye(2), 0.1,
                                        with_pgd=False)
    np.testing.assert_array_equal(alpha, np.zeros(2))
    assert math.isnan(risk)


def test_risk_length_mismatch_raises_initialiser_message():
    with pytest.raises(RuntimeError, match=r"^logistic_ridge_init: Y length must match"):
        dev.logistic_risk_y01(np.zeros(3), np.zeros((4, 2)), np.eye(2), 0.1, with_pgd=False)
