"""pcghal_call: the squared-error PC-GHAL optimizer against an independent NumPy run."""

import math

import numpy as np
import pytest

import orvel_core as oc
from reference import cout_number as g, oldest_min, pcghal_run, pcghal_step, stop_on_small_gradient


def squared_risk(Y, X, a):
    r = Y - X @ a
    return float(r @ r) / X.shape[0]


def squared_gradient(Y, X, a):
    return 2.0 * a * (X.T @ (Y - X @ a)) / X.shape[0]


def step_from(Y, X, E, a, step_factor):
    return pcghal_step(Y, X, E, a, step_factor, squared_gradient)


def stop_on_small_risk_drop(tol, r_prev, r_new, gn):
    return not math.isfinite(r_new) or tol > r_prev - r_new


def never_stop(tol, r_prev, r_new, gn):
    return False


STOPPING_RULES = {"grad": stop_on_small_gradient, "risk": stop_on_small_risk_drop}


def reference_run(Y, X, E, alpha0, max_iter, tol, step_factor, crit):
    """Plain NumPy version of the optimizer; returns the result and the progress values."""
    return pcghal_run(Y, X, E, alpha0, max_iter, tol, step_factor, squared_risk,
                      squared_gradient, STOPPING_RULES.get(crit, never_stop))


@pytest.fixture
def problem():
    rng = np.random.default_rng(7)
    n, k, p = 40, 6, 25
    X = rng.standard_normal((n, k))
    E = rng.standard_normal((p, k))
    Y = X @ rng.standard_normal(k) + 0.3 * rng.standard_normal(n)
    alpha0 = rng.standard_normal(k)
    alpha0[3] = 0.0
    return Y, X, E, alpha0


def assert_matches(res, ref, rtol=1e-9):
    assert res.iter == ref["iter"]
    assert res.alphaiters.shape == ref["alphaiters"].shape
    np.testing.assert_allclose(res.alphaiters, ref["alphaiters"], rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(res.alpha, ref["alpha"], rtol=rtol, atol=1e-12)
    np.testing.assert_allclose(res.beta, ref["beta"], rtol=rtol, atol=1e-12)
    assert res.risk == pytest.approx(ref["risk"], rel=rtol)


@pytest.mark.parametrize("crit,tol,max_iter", [
    ("none", 0.001, 30),
    ("grad", 0.5, 200),
    ("risk", 1e-4, 200),
])
def test_trajectory_matches_numpy(problem, crit, tol, max_iter):
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=max_iter, tol=tol, step_factor=0.3, crit=crit)
    ref = reference_run(Y, X, E, a0, max_iter, tol, 0.3, crit)
    assert 1 < ref["iter"] <= max_iter
    assert_matches(res, ref)


@pytest.mark.parametrize("step_factor,max_iter", [(0.4, 40), (1.5, 12), (8.0, 7), (-0.7, 12)])
def test_wide_problem_matches_numpy(step_factor, max_iter):
    # k = 19: the dense products run over full column groups and a remainder.
    # step_factor > 1 lets large entries of beta change sign, a few (1.5) or
    # many at once (8; chaotic, so only a few steps are compared).
    rng = np.random.default_rng(5)
    n, k, p = 50, 19, 70
    X = rng.standard_normal((n, k))
    E = rng.standard_normal((p, k))
    Y = X @ rng.standard_normal(k) + rng.standard_normal(n)
    a0 = rng.standard_normal(k)
    res = oc.pcghal_call(Y, X, E, a0, max_iter=max_iter, step_factor=step_factor, crit="none")
    ref = reference_run(Y, X, E, a0, max_iter, 0.001, step_factor, "none")
    # Mass sign changes amplify rounding, which differs between instruction sets.
    assert_matches(res, ref, rtol=1e-9 if step_factor < 2 else 1e-7)
    if step_factor > 1:
        B = ref["alphaiters"] @ E.T
        flips = (np.sign(B[1:]) != np.sign(B[:-1])).sum(axis=1)
        assert flips.max() >= (2 if step_factor < 2 else p // 8)


@pytest.mark.parametrize("k", [20, 40])
def test_tall_loadings_match_numpy(k):
    # p = 1100: narrow loadings are read in blocks of rows, forwards and
    # backwards on alternate iterations, with a short last block; wide ones
    # column group by column group.
    rng = np.random.default_rng(k)
    n, p = 60, 1100
    X = rng.standard_normal((n, k))
    E = rng.standard_normal((p, k))
    Y = X @ rng.standard_normal(k) + rng.standard_normal(n)
    a0 = rng.standard_normal(k)
    res = oc.pcghal_call(Y, X, E, a0, max_iter=15, step_factor=0.4, crit="none")
    ref = reference_run(Y, X, E, a0, 15, 0.001, 0.4, "none")
    assert_matches(res, ref)
    np.testing.assert_allclose(res.beta, E @ ref["alpha"], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("k", [6, 19])
def test_plain_loadings_seam_runs_the_same_iteration(k):
    # The loop driven through the four plain primitives of the loadings seam
    # (three separate products) follows the same trajectory.
    dev = pytest.importorskip("orvel._dev")
    rng = np.random.default_rng(k)
    X = rng.standard_normal((40, k))
    E = rng.standard_normal((3 * k, k))
    Y = X @ rng.standard_normal(k) + rng.standard_normal(40)
    a0 = rng.standard_normal(k)
    for crit in ("grad", "none"):
        res = oc.pcghal_call(Y, X, E, a0, max_iter=100, tol=0.3, step_factor=0.5, crit=crit)
        base = dev.pcghal_two_product_baseline(Y, X, E, a0, max_iter=100, tol=0.3,
                                               step_factor=0.5, crit=crit)
        assert res.iter == base.iter
        # Entries are O(1); the separate products round differently and 100
        # steps grow that to ~1e-11 at some entries near zero (more at -O1).
        np.testing.assert_allclose(res.alphaiters, base.alphaiters, rtol=1e-9, atol=1e-10)
        np.testing.assert_allclose(res.beta, base.beta, rtol=1e-9, atol=1e-13)


def test_l1_held_and_zero_entries_stay_zero(problem):
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=300, step_factor=0.6, crit="none")
    assert res.iter == 300
    B = res.alphaiters @ E.T
    l1 = np.abs(B).sum(axis=1)
    # Entries above 1e-12 never change sign, and the step is tangent to the
    # level set: L1 can only move through entries that were at most 1e-12
    # (those no longer limit the step and may cross zero).
    small = np.abs(B[:-1]) <= 1e-12
    slack = 2 * np.where(small, np.abs(B[1:]) + np.abs(B[:-1]), 0.0).sum(axis=1)
    assert np.all(np.abs(np.diff(l1)) <= slack + 1e-13 * l1[0])
    np.testing.assert_allclose(l1[:30], l1[0], rtol=1e-13)
    assert np.all(res.alphaiters[:, 3] == 0.0) and res.alpha[3] == 0.0
    # the risk really moved
    assert res.risk < oc.pcghal_call(Y, X, E, a0, max_iter=0).risk * 0.99


@pytest.mark.parametrize("gn", [
    [3.0, 1.0, 2.0, 1.0, 1.0],                       # equal minima: the oldest
    [0.0] * 150,                                     # a stalled run: the oldest in the window
    [0.5] + [2.0] * 120 + [1.0, 3.0, 1.0],           # the minimum left the window
    list(np.random.default_rng(5).integers(0, 4, 230).astype(float)),
])
def test_window_picks_oldest_of_equal_minima(gn):
    from orvel import _dev as dev
    first = max(0, len(gn) - 100)  # iterates first + 1 .. len(gn) are in the window
    assert dev.best_window_iteration(gn) == first + 1 + oldest_min(gn[first:])


def test_window_is_last_hundred(problem):
    # With step_factor 0.6 the smallest norm comes near iteration 165; after
    # 300 iterations it has left the window and a later, larger one is chosen.
    # The norms are recomputed from the returned trajectory.
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=300, step_factor=0.6, crit="none")
    gns = [step_from(Y, X, E, res.alphaiters[t - 1], 0.6)[1] for t in range(1, 301)]
    assert oldest_min(gns) + 1 <= 200
    best = 201 + oldest_min(gns[200:])
    np.testing.assert_array_equal(res.alpha, res.alphaiters[best])
    r = Y - X @ res.alpha
    assert res.risk == pytest.approx(r @ r / len(Y), rel=1e-12)
    np.testing.assert_allclose(res.beta, E @ res.alpha, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("crit,tol,expect", [
    ("grad", 1e9, 1),
    ("grad", 0.0, 40),
    ("grad", -1.0, 40),
    ("risk", 1e9, 1),
    ("risk", -math.inf, 40),
    ("Grad", 1e9, 40),
    ("RISK", 1e9, 40),
    ("", 1e9, 40),
    ("gradient", 1e9, 40),
    ("risk", 1e-4, None),
    ("grad", 0.5, None),
])
def test_stopping_rules(problem, crit, tol, expect):
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=40, tol=tol, step_factor=0.3, crit=crit)
    ref = reference_run(Y, X, E, a0, 40, tol, 0.3, crit)
    if expect is not None:
        assert ref["iter"] == expect
    assert res.iter == ref["iter"]
    assert res.alphaiters.shape == (res.iter + 1, X.shape[1])


def test_risk_rise_stops_risk_rule(problem):
    # step_factor 0.999 overshoots; "risk" with tol 0 stops at the first rise,
    # "grad" and other rules do not.
    Y, X, E, a0 = problem
    ref = reference_run(Y, X, E, a0, 100, 0.0, 0.999, "none")
    rises = [e[0] for e in ref["log"] if e[3] < 0]
    assert rises
    res = oc.pcghal_call(Y, X, E, a0, max_iter=100, tol=0.0, step_factor=0.999, crit="risk")
    assert res.iter == rises[0]


def test_max_iter_zero(problem):
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=0)
    assert res.iter == 0
    np.testing.assert_array_equal(res.alphaiters, a0[None, :])
    np.testing.assert_array_equal(res.alpha, a0)
    np.testing.assert_allclose(res.beta, E @ a0, rtol=1e-12)
    r = Y - X @ a0
    assert res.risk == pytest.approx(r @ r / len(Y), rel=1e-12)


def test_zero_start_never_moves(problem):
    Y, X, E, _ = problem
    z = np.zeros(X.shape[1])
    for crit in ("grad", "risk"):
        res = oc.pcghal_call(Y, X, E, z, max_iter=50, tol=1e-6, crit=crit)
        assert res.iter == 1
        np.testing.assert_array_equal(res.alphaiters, np.zeros((2, X.shape[1])))
    res = oc.pcghal_call(Y, X, E, z, max_iter=50, crit="none")
    assert res.iter == 50 and not res.alphaiters.any()


def test_largest_max_iter_grows_trajectory(problem):
    # 2**31 - 1 iterations are legal; an early stop must not need the whole trajectory.
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=2147483647, tol=1e9)
    assert res.iter == 1 and res.alphaiters.shape == (2, X.shape[1])


# One exact iteration: X = I, ENn = I (plus optional rows), alpha0 = (1, 1), Y = (2, 1).
# Then g = (1, 0), Q = (1, 1), g_tan = (0.5, -0.5), m = 0.5 and the step is 2 * step_factor.
def exact_case(extra_rows=()):
    E = np.vstack([np.eye(2)] + [np.atleast_2d(r) for r in extra_rows])
    return np.array([2.0, 1.0]), np.eye(2), E, np.ones(2)


@pytest.mark.parametrize("step_factor,alpha1", [
    (0.25, [1.25, 0.75]),
    (5e5, [500001.0, -499999.0]),                  # quotient exactly 1e6: used
    (np.nextafter(5e5, np.inf), [1.0, 1.0]),       # just above 1e6: step dropped
])
def test_step_quotient_rule(step_factor, alpha1):
    Y, X, E, a0 = exact_case()
    res = oc.pcghal_call(Y, X, E, a0, max_iter=1, step_factor=step_factor, crit="none")
    np.testing.assert_array_equal(res.alphaiters[1], alpha1)


def test_tiny_beta_does_not_limit_step():
    # Row (c, -c/2) has beta = c/2 ~ 3e-14 and |d / beta| = 1.5 > m = 0.5:
    # it would shrink the step threefold if it counted. A row with beta = 0
    # exactly would stop the step altogether (0 division) without the guard.
    c = 2.0 ** -44
    Y, X, E, a0 = exact_case([[c, -c / 2], [c, -c]])
    res = oc.pcghal_call(Y, X, E, a0, max_iter=1, step_factor=0.25, crit="none")
    np.testing.assert_allclose(res.alphaiters[1], [1.25, 0.75], rtol=1e-12)


def big_cancel_case():
    # Two equal columns with opposite huge coefficients: the fit is finite,
    # the scaled gradient overflows.
    rng = np.random.default_rng(3)
    n = 10
    x = rng.choice([-2.0, -1.0, -0.5, 0.5, 1.0, 2.0], n)  # x * 1e200 exact: the fit cancels
    X = np.column_stack([x, x, rng.standard_normal(n)])
    E = rng.standard_normal((5, 3))
    return rng.standard_normal(n) * 1e110, X, E, np.array([1e200, -1e200, 1.0])


def test_error_order_and_messages(problem):
    Y, X, E, a0 = problem
    bad = [
        # (Y, X, E, alpha0, max_iter, message)
        (Y, X[:0], E, a0[:2], -1, "Invalid dimensions"),
        (Y, X, E[:0], a0[:2], -1, "Invalid dimensions"),
        (Y, X[:, :0], E[:, :0], a0[:0], 5, "Invalid dimensions"),
        (Y[:3], X, E[:, :2], a0[:2], -1, "alpha0 size mismatch"),
        (Y[:3], X, E[:, :2], a0, -1, "Dimension mismatch: Y and Xtilde"),
        (Y, X, E[:, :2], a0, -1, "Dimension mismatch: ENn and Xtilde"),
        (Y * np.nan, X, E, a0, -1, "max_iter must be non-negative"),
        (Y * np.nan, X, E, a0, 0, "Non-finite initial risk"),
        (Y * np.inf, X, E, a0, 5, "Non-finite initial risk"),
        (*big_cancel_case(), 5, "Non-finite gradient"),
    ]
    for Yb, Xb, Eb, ab, mi, msg in bad:
        with pytest.raises(RuntimeError) as err:
            oc.pcghal_call(Yb, Xb, Eb, ab, max_iter=mi)
        assert str(err.value) == msg


def test_verbose_lines(problem, capsys):
    Y, X, E, a0 = problem
    res = oc.pcghal_call(Y, X, E, a0, max_iter=12, tol=0.5, step_factor=0.3, verbose=True)
    ref = reference_run(Y, X, E, a0, 12, 0.5, 0.3, "grad")
    out = capsys.readouterr().out
    expect = "Init | Risk = %s  L1(beta) = %s\n" % (g((Y - X @ a0) @ (Y - X @ a0) / len(Y)),
                                                  g(np.abs(E @ a0).sum()))
    for t, eta, r_new, dr, gn in ref["log"]:
        expect += "Iter %d | step=%s  Risk=%s  dRisk=%s  ||g_tan||=%s\n" % (
            t, g(eta), g(r_new), g(dr), g(gn))
    expect += "\n[Best solution] Selected from last %d iterations: ||g_tan||=%s\n" % (
        ref["window"], g(ref["best_gn"]))
    assert out == expect
    assert res.iter == ref["iter"]


def test_verbose_exact_case(capsys):
    Y, X, E, a0 = exact_case()
    oc.pcghal_call(Y, X, E, a0, max_iter=1, step_factor=5e5, verbose=True, crit="x")
    assert capsys.readouterr().out == (
        "Init | Risk = 0.5  L1(beta) = 2\n"
        "Iter 1 | step=1e+06  Risk=2.5e+11  dRisk=-2.5e+11  ||g_tan||=0.707107\n"
        "\n[Best solution] Selected from last 1 iterations: ||g_tan||=0.707107\n")


@pytest.mark.parametrize("crit", ["grad", "risk", "other"])
def test_overflowing_step_fails(crit, capsys):
    # From alpha0 = 1e102 (1, 1) with step_factor 1e53 the tangent gradient's
    # norm overflows: whatever the rule, the step is refused with "Non-finite
    # gradient" before its line is printed, rather than taken into an
    # overflowing iterate.
    Y, X, E, a0 = exact_case()
    Y, a0 = Y * 1e102, a0 * 1e102
    _, gn, eta = step_from(Y, X, E, a0, 1e53)
    assert gn == math.inf and math.isfinite(eta)
    r0 = (Y - a0) @ (Y - a0) / 2
    with pytest.raises(RuntimeError, match="^Non-finite gradient$"):
        oc.pcghal_call(Y, X, E, a0, max_iter=3, step_factor=1e53, verbose=True, crit=crit)
    assert capsys.readouterr().out == "Init | Risk = %s  L1(beta) = %s\n" % (g(r0), g(2e102))


def overflow_repro():
    # Outcomes of size 1e108: the tangent projection Q.g / Q.Q overflows, and
    # without the check the step carried NaN into alpha.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20, 2))
    return X, 1e108 * np.sin(X.sum(1))


def repro_matrices(X, Y, logistic=False):
    """The fit's own Xtilde and ENn, and its start (LASSO, or huge for the logistic loss)."""
    from orvel import _dev as dev
    c = dev.fit_components(X, 1, 10, True)
    if logistic:
        return np.where(Y > 0, 1.0, -1.0), c["Xtilde"], c["ENn"], np.full(len(c["D2"]), 1e160)
    Yc = Y - Y.mean()
    return Yc, c["Xtilde"], c["ENn"], oc.fast_pchal_call(c["U"], c["D2"], Yc, 0.01)


@pytest.mark.parametrize("call", [
    lambda X, Y: oc.single_pcghal_fit(X, Y, 1, 10, 0.01, X[:3], max_iter=3),
    lambda X, Y: oc.pcghal_cv_fit(X, Y, 1, 10, [0.01], 2, X[:3], max_iter=3),
    lambda X, Y: oc.pcghal_call(*repro_matrices(X, Y), max_iter=3),
    lambda X, Y: oc.pcghal_classi_call(*repro_matrices(X, Y, logistic=True), max_iter=3),
], ids=["single_pcghal_fit", "pcghal_cv_fit", "pcghal_call", "pcghal_classi_call"])
def test_non_finite_step_fails_instead_of_returning_nan(call):
    X, Y = overflow_repro()
    with pytest.raises(RuntimeError, match="^Non-finite gradient$"):
        call(X, Y)


@pytest.mark.parametrize("logistic", [False, True])
def test_both_models_refuse_the_same_non_finite_step(logistic):
    # The drivers' operator model and the dense model run one loop: the same
    # start fails the same way on both (and with the huge logistic start the
    # initial risk is finite, so it is the step that fails).
    from orvel import _dev as dev
    X, Y = overflow_repro()
    y, Xt, E, a0 = repro_matrices(X, Y, logistic)
    dense = oc.pcghal_classi_call if logistic else oc.pcghal_call
    with pytest.raises(RuntimeError, match="^Non-finite gradient$"):
        dense(y, Xt, E, a0, max_iter=3)
    with pytest.raises(RuntimeError, match="^Non-finite gradient$"):
        dev.operator_optimizer(X, 1, 10, True, y, a0, 3, logistic=logistic)


def test_quiet_and_error_output(problem, capsys):
    Y, X, E, a0 = problem
    oc.pcghal_call(Y, X, E, a0, max_iter=5)
    with pytest.raises(RuntimeError):
        oc.pcghal_call(Y * np.inf, X, E, a0, verbose=True)
    assert capsys.readouterr().out == ""
    # the initial line is printed before the gradient fails in iteration 1
    with pytest.raises(RuntimeError, match="Non-finite gradient"):
        oc.pcghal_call(*big_cancel_case(), verbose=True)
    out = capsys.readouterr().out
    assert out.startswith("Init | Risk = ") and out.count("\n") == 1
