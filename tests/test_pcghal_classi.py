"""pcghal_classi_call: the logistic-loss PC-GHAL optimizer against an independent NumPy run."""

import math

import numpy as np
import pytest

import orvel_core as oc
from reference import cout_number as g, pcghal_run, pcghal_step, stop_on_small_gradient


def logistic_risk(Y, X, a):
    # log(1 + exp(-m)) through logaddexp: finite for margins of any size
    return float(np.mean(np.logaddexp(0.0, -(X @ a) * Y)))


def logistic_gradient(Y, X, a):
    with np.errstate(over="ignore"):
        w = Y / (1.0 + np.exp(Y * (X @ a)))
        return a * (X.T @ w) / X.shape[0]


def step_from(Y, X, E, a, step_factor):
    return pcghal_step(Y, X, E, a, step_factor, logistic_gradient)


def reference_run(Y, X, E, alpha0, max_iter, tol, step_factor):
    """Plain NumPy version of the optimizer; it stops only on a small norm or a non-finite risk."""
    return pcghal_run(Y, X, E, alpha0, max_iter, tol, step_factor, logistic_risk,
                      logistic_gradient, stop_on_small_gradient)


@pytest.fixture
def problem():
    rng = np.random.default_rng(11)
    n, k, p = 60, 5, 20
    X = rng.standard_normal((n, k))
    E = rng.standard_normal((p, k))
    Y = np.where(X @ rng.standard_normal(k) + 0.5 * rng.standard_normal(n) > 0, 1.0, -1.0)
    alpha0 = 0.3 * rng.standard_normal(k)
    alpha0[1] = 0.0
    return Y, X, E, alpha0


@pytest.mark.parametrize("tol,max_iter,step_factor,stops_at", [
    (0.0, 40, 0.3, 40),
    (0.05, 300, 0.5, range(2, 300)),
    (1e9, 10, 0.5, 1),
])
def test_trajectory_matches_numpy(problem, tol, max_iter, step_factor, stops_at):
    Y, X, E, a0 = problem
    res = oc.pcghal_classi_call(Y, X, E, a0, max_iter=max_iter, tol=tol, step_factor=step_factor)
    ref = reference_run(Y, X, E, a0, max_iter, tol, step_factor)
    assert ref["iter"] in (stops_at if isinstance(stops_at, range) else [stops_at])
    assert res.iter == ref["iter"]
    np.testing.assert_allclose(res.alphaiters, ref["alphaiters"], rtol=1e-9, atol=1e-13)
    np.testing.assert_allclose(res.alpha, ref["alpha"], rtol=1e-9, atol=1e-13)
    np.testing.assert_allclose(res.beta, ref["beta"], rtol=1e-9, atol=1e-13)
    assert res.risk == pytest.approx(ref["risk"], rel=1e-10)


def test_l1_held_zero_entries_and_no_risk_stop(problem):
    # tol < 0 never stops on the norm, and a rising risk does not stop either.
    Y, X, E, a0 = problem
    res = oc.pcghal_classi_call(Y, X, E, a0, max_iter=150, tol=-1.0, step_factor=0.95)
    assert res.iter == 150
    risks = [logistic_risk(Y, X, a) for a in res.alphaiters]
    assert np.any(np.diff(risks) > 0)
    B = res.alphaiters @ E.T
    l1 = np.abs(B).sum(axis=1)
    small = np.abs(B[:-1]) <= 1e-12
    slack = 2 * np.where(small, np.abs(B[1:]) + np.abs(B[:-1]), 0.0).sum(axis=1)
    assert np.all(np.abs(np.diff(l1)) <= slack + 1e-13 * l1[0])
    assert np.all(res.alphaiters[:, 1] == 0.0)


def test_window_selection(problem):
    # The smallest norm of the whole run (near iteration 58) is outside the
    # window of the last 100; norms are recomputed from the returned trajectory.
    Y, X, E, a0 = problem
    res = oc.pcghal_classi_call(Y, X, E, a0, max_iter=200, tol=-1.0, step_factor=0.3)
    gns = [step_from(Y, X, E, res.alphaiters[t - 1], 0.3)[1] for t in range(1, 201)]
    assert min(range(200), key=lambda i: (gns[i], i)) < 100
    window = gns[100:]
    best = 101 + min(range(100), key=lambda i: (window[i], i))
    np.testing.assert_array_equal(res.alpha, res.alphaiters[best])
    assert res.risk == pytest.approx(logistic_risk(Y, X, res.alpha), rel=1e-12)


def test_large_margins_and_zero_labels():
    # margins of +-1e4: the loss is ~0 or ~|m|, never overflowing
    X = np.array([[1.0], [-1.0], [2.0], [0.5]])
    E = np.array([[1.0]])
    Y = np.array([1.0, 1.0, -1.0, 0.0])
    a = np.array([1e4])
    res = oc.pcghal_classi_call(Y, X, E, a, max_iter=0)
    expect = (0.0 + 1e4 + 2e4 + math.log(2.0)) / 4
    assert res.risk == pytest.approx(expect, rel=1e-15)
    res = oc.pcghal_classi_call(Y, X, E, a, max_iter=3, tol=-1.0)
    assert res.iter == 3 and np.isfinite(res.risk)


def test_zero_start_and_max_iter_zero(problem):
    Y, X, E, a0 = problem
    z = np.zeros(X.shape[1])
    res = oc.pcghal_classi_call(Y, X, E, z, max_iter=50, tol=1e-6)
    assert res.iter == 1 and res.risk == pytest.approx(math.log(2.0), rel=1e-15)
    np.testing.assert_array_equal(res.alphaiters, np.zeros((2, X.shape[1])))
    res = oc.pcghal_classi_call(Y, X, E, a0, max_iter=0)
    assert res.iter == 0
    np.testing.assert_array_equal(res.alphaiters, a0[None, :])
    np.testing.assert_array_equal(res.alpha, a0)
    assert res.risk == pytest.approx(logistic_risk(Y, X, a0), rel=1e-13)


def test_largest_max_iter(problem):
    Y, X, E, a0 = problem
    res = oc.pcghal_classi_call(Y, X, E, a0, max_iter=2147483647, tol=1e9)
    assert res.iter == 1 and res.alphaiters.shape == (2, X.shape[1])


def overflowing_gradient_case():
    # equal columns with opposite coefficients 1e308: margins 0, loss finite,
    # alpha_j * sum_i x_i w_i overflows
    x = np.array([1.0, -1.0] * 5)
    X = np.column_stack([x, x])
    return np.sign(x), X, np.eye(2), np.array([1e308, -1e308])


def test_error_order_and_messages(problem):
    Y, X, E, a0 = problem
    bad = [
        (Y, X[:0], E, a0[:2], -1, "Invalid dimensions"),
        (Y, X, E[:0], a0[:2], -1, "Invalid dimensions"),
        (Y[:3], X, E[:, :2], a0[:2], -1, "alpha0 size mismatch"),
        (Y, X, E, np.append(a0, 1.0), 5, "alpha0 size mismatch"),
        (Y[:3], X, E[:, :2], a0, -1, "Dimension mismatch: Y and Xtilde"),
        (Y, X, E[:, :2], a0, -1, "Dimension mismatch: ENn and Xtilde"),
        (Y * np.nan, X, E, a0, -1, "max_iter must be non-negative"),
        (Y * np.nan, X, E, a0, 0, "Non-finite initial risk"),
        (*overflowing_gradient_case(), 5, "Non-finite gradient"),
    ]
    for Yb, Xb, Eb, ab, mi, msg in bad:
        with pytest.raises(RuntimeError) as err:
            oc.pcghal_classi_call(Yb, Xb, Eb, ab, max_iter=mi)
        assert str(err.value) == msg



def test_verbose_lines(problem, capsys):
    Y, X, E, a0 = problem
    res = oc.pcghal_classi_call(Y, X, E, a0, max_iter=15, tol=0.02, step_factor=0.4,
                                verbose=True)
    ref = reference_run(Y, X, E, a0, 15, 0.02, 0.4)
    out = capsys.readouterr().out
    expect = "Classification mode (logistic loss)\n"
    expect += "Init | Risk = %s  L1(beta) = %s\n" % (g(logistic_risk(Y, X, a0)),
                                                  g(np.abs(E @ a0).sum()))
    for t, eta, r_new, _, gn in ref["log"]:
        expect += "Iter %d | step=%s  Risk=%s  ||g_tan||=%s\n" % (t, g(eta), g(r_new), g(gn))
    expect += "\n[Best solution] Selected from last %d iterations: ||g_tan||=%s\n" % (
        ref["window"], g(ref["best_gn"]))
    assert out == expect
    assert res.iter == ref["iter"]


def test_verbose_quiet_paths(problem, capsys):
    Y, X, E, a0 = problem
    oc.pcghal_classi_call(Y, X, E, a0, max_iter=5)
    with pytest.raises(RuntimeError):
        oc.pcghal_classi_call(Y * np.nan, X, E, a0, verbose=True)
    assert capsys.readouterr().out == ""
    oc.pcghal_classi_call(Y, X, E, a0, max_iter=0, verbose=True)
    out = capsys.readouterr().out
    assert out.startswith("Classification mode (logistic loss)\nInit | Risk = ")
    assert out.count("\n") == 2
