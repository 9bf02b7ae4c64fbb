"""Closed-form ridge and LASSO in component space."""
import numpy as np
import pytest
from scipy.optimize import minimize

import orvel_core as oc


@pytest.fixture
def problem():
    rng = np.random.default_rng(7)
    n, k = 60, 5
    U, _ = np.linalg.qr(rng.standard_normal((n, k)))
    D2 = np.array([9.0, 4.0, 2.0, 0.5, 0.1])
    Y = U @ (np.sqrt(D2) * np.array([1.0, -2.0, 0.3, 0.0, 0.05])) + 0.05 * rng.standard_normal(n)
    return Y, U, D2


def ridge_objective(a, Y, U, D2, lam):
    n = len(Y)
    r = Y - U @ (np.sqrt(D2) * a)
    return r @ r / (2 * n) + lam / 2 * a @ a


def lasso_objective(b, Y, U, D2, lam):
    n = len(Y)
    r = Y - U @ (np.sqrt(D2) * b)
    return r @ r / (2 * n) + lam * np.abs(b).sum()


@pytest.mark.parametrize("lam", [0.0, 1e-3, 0.05, 1.0])
def test_ridge_is_the_optimum_of_its_objective(problem, lam):
    Y, U, D2 = problem
    a = oc.ridge_call(Y, U, D2, lam)
    # Independent optimum: normal equations of the objective.
    n = len(Y)
    Z = U * np.sqrt(D2)
    expected = np.linalg.solve(Z.T @ Z / n + lam * np.eye(len(D2)), Z.T @ Y / n)
    np.testing.assert_allclose(a, expected, rtol=1e-10, atol=1e-12)
    assert ridge_objective(a, Y, U, D2, lam) <= ridge_objective(a + 1e-4, Y, U, D2, lam)


@pytest.mark.parametrize("lam", [0.0, 1e-3, 0.02, 0.2])
def test_lasso_is_the_optimum_of_its_objective(problem, lam):
    Y, U, D2 = problem
    b = oc.fast_pchal_call(U, D2, Y, lam)
    # The objective is separable for orthonormal U: check optimality coordinate
    # by coordinate with a derivative-free minimiser, and the KKT conditions.
    res = minimize(lasso_objective, np.zeros(len(D2)), args=(Y, U, D2, lam),
                   method="Powell", options={"xtol": 1e-10, "ftol": 1e-14, "maxiter": 20000})
    assert lasso_objective(b, Y, U, D2, lam) <= res.fun + 1e-12
    n = len(Y)
    grad = -(U * np.sqrt(D2)).T @ (Y - U @ (np.sqrt(D2) * b)) / n
    active = b != 0
    np.testing.assert_allclose(grad[active], -lam * np.sign(b[active]), atol=1e-10)
    assert np.all(np.abs(grad[~active]) <= lam + 1e-12)


def test_lasso_returns_zero_once_penalty_dominates(problem):
    Y, U, D2 = problem
    z = U.T @ Y
    lam_max = np.max(np.sqrt(D2) * np.abs(z)) / len(Y)
    assert np.all(oc.fast_pchal_call(U, D2, Y, lam_max * 1.0001) == 0.0)
    assert np.any(oc.fast_pchal_call(U, D2, Y, lam_max * 0.99) != 0.0)


def test_ridge_guards():
    U = np.eye(4)
    Y = np.array([1.0, 2.0, 3.0, 4.0])
    n = 4
    # D2 = 0 with lambda = 0: denominator not above 1e-12 -> 0.
    # negative D2: numerator is 0 whatever the denominator.
    # NaN D2: NaN denominator -> 0.
    D2 = np.array([0.0, -1.0, np.nan, 4.0])
    np.testing.assert_array_equal(oc.ridge_call(Y, U, D2, 0.0), [0.0, 0.0, 0.0, 2.0 * 4.0 / 4.0])
    # Negative lambda accepted: entries with D2 + n*lambda <= 1e-12 give 0.
    D2 = np.array([1.0, 2.0, 3.0, 4.0])
    lam = -2.0 / n
    out = oc.ridge_call(Y, U, D2, lam)
    expected = [0.0, 0.0, np.sqrt(3.0) * 3.0 / 1.0, 2.0 * 4.0 / 2.0]
    np.testing.assert_allclose(out, expected)


def test_lasso_guards():
    U = np.eye(3)
    Y = np.array([2.0, 0.0, -3.0])
    # lambda = 0: z / s where s >= 1e-12; negative D2 (NaN scale) -> 0; tiny scale -> 0.
    D2 = np.array([4.0, 4.0, -1.0])
    np.testing.assert_array_equal(oc.fast_pchal_call(U, D2, Y, 0.0), [1.0, 0.0, 0.0])
    D2 = np.array([1e-30, 4.0, 9.0])
    np.testing.assert_array_equal(oc.fast_pchal_call(U, D2, Y, -0.0), [0.0, 0.0, -1.0])
    # NaN lambda passes the sign check and thresholds everything to 0.
    np.testing.assert_array_equal(oc.fast_pchal_call(U, np.ones(3), Y, np.nan), [0.0, 0.0, 0.0])


def test_single_column_matches_general_case(problem):
    Y, U, D2 = problem
    for j in range(U.shape[1]):
        assert oc.ridge_call(Y, U[:, [j]], D2[[j]], 0.01)[0] == pytest.approx(
            oc.ridge_call(Y, U, D2, 0.01)[j], rel=1e-12)
        assert oc.fast_pchal_call(U[:, [j]], D2[[j]], Y, 0.01)[0] == pytest.approx(
            oc.fast_pchal_call(U, D2, Y, 0.01)[j], rel=1e-12)


def test_empty_inputs():
    # ridge_call: no rows gives z = 0 and so zeros; no columns an empty vector.
    np.testing.assert_array_equal(oc.ridge_call(np.zeros(0), np.zeros((0, 3)), np.ones(3), 0.1), np.zeros(3))
    assert oc.ridge_call(np.ones(4), np.zeros((4, 0)), np.zeros(0), 0.1).shape == (0,)
    for U in (np.zeros((0, 3)), np.zeros((4, 0))):
        with pytest.raises(RuntimeError, match=r"^Invalid matrix dimensions$"):
            oc.fast_pchal_call(U, np.ones(U.shape[1]), np.ones(U.shape[0]), 0.1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: oc.ridge_call(np.ones(5), np.eye(4), np.ones(4), 0.1), "Dimension mismatch: Y and U"),
        (lambda: oc.ridge_call(np.ones(4), np.eye(4), np.ones(3), 0.1), "Dimension mismatch: D2 and U"),
        # Y is checked before D2.
        (lambda: oc.ridge_call(np.ones(5), np.eye(4), np.ones(3), 0.1), "Dimension mismatch: Y and U"),
        (lambda: oc.fast_pchal_call(np.eye(4), np.ones(4), np.ones(5), 0.1), "Dimension mismatch"),
        (lambda: oc.fast_pchal_call(np.eye(4), np.ones(3), np.ones(4), 0.1), "Dimension mismatch"),
        (lambda: oc.fast_pchal_call(np.eye(4), np.ones(4), np.ones(4), -1e-9), "lambda must be non-negative"),
        # dimension checks come before the lambda check
        (lambda: oc.fast_pchal_call(np.eye(4), np.ones(3), np.ones(4), -1.0), "Dimension mismatch"),
    ],
)
def test_errors(call, message):
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == message
