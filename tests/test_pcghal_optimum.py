"""pcghal_call and pcghal_classi_call against the optimum of their problem,
found independently of the method.

What is compared. Both optimizers hold L1(beta), beta = ENn alpha, at its
value at the start alpha0. On the starting orthant (the signs of alpha and of
beta as at alpha0, all nonzero) L1(beta) = s' ENn alpha is linear, so
minimising the risk (convex in alpha) subject to s' ENn alpha = L1(ENn alpha0),
s * (ENn alpha) >= 0 and sign(alpha0) * alpha >= 0 is a convex problem; SciPy's
SLSQP solves it from a start of its own. The tiny problems are built with a
known interior optimum alpha* (every alpha_j and beta_i away from 0) whose
risk gradient is mu ENn' s: the first-order (KKT) conditions, so alpha* is the
restricted problem's unique optimum, and SLSQP's answer is checked against
it. Nothing here shares the optimizers' recipe or constants.
"""
import numpy as np
import pytest

import orvel_core as oc
from reference import kkt_residual, restricted_optimum


def squared_risk(Y, X, A):
    """Mean squared error of alpha, or of each row of A."""
    return np.mean((Y - A @ X.T) ** 2, axis=-1)


def squared_gradient(Y, X, a):
    return -2.0 * (X.T @ (Y - X @ a)) / len(Y)


def logistic_risk(Y, X, A):
    """Mean log(1 + exp(-y z)) of alpha, or of each row of A."""
    return np.mean(np.logaddexp(0.0, -(A @ X.T) * Y), axis=-1)


def logistic_gradient(Y, X, a):
    with np.errstate(over="ignore"):
        w = Y / (1.0 + np.exp(Y * (X @ a)))
    return -(X.T @ w) / len(Y)


LOSSES = {
    "squared": (squared_risk, squared_gradient, oc.pcghal_call),
    "logistic": (logistic_risk, logistic_gradient, oc.pcghal_classi_call),
}

# (n, k, p, seed): 8-15 rows, 2-4 components, 3-8 rows of ENn.
SHAPES = [(8, 2, 3, 0), (10, 3, 4, 1), (12, 3, 6, 2), (15, 4, 5, 3), (15, 4, 8, 4)]


def in_hyperplane(rng, h, a, ok, size):
    """a + d for a random d with h'd = 0 and largest entry `size`, halved
    until `ok` holds."""
    d = rng.standard_normal(len(a))
    d -= h * (h @ d) / (h @ h)
    d *= size / np.abs(d).max()
    while not ok(a + d):
        d /= 2
    return a + d


def known_optimum_problem(loss, n, k, p, seed):
    """A problem whose restricted optimum is a chosen interior alpha*.

    With ENn0 random and s the signs of ENn0 alpha*, ENn = ENn0 + s v'/p
    gives ENn's = ENn0's + v, so v = grad R(alpha*) / mu - ENn0's makes the
    risk gradient mu ENn's at alpha*. mu is chosen so that v'alpha* equals
    L1(ENn0 alpha*) > 0: every beta_i then moves away from 0 along its sign,
    and s stays the sign pattern of ENn alpha*.
    """
    risk, gradient, _ = LOSSES[loss]
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, k))
    a_star = rng.choice([-1.0, 1.0], k) * rng.uniform(0.5, 1.5, k)
    noise = rng.standard_normal(n)
    Y = X @ a_star + noise if loss == "squared" else np.where(X @ a_star + noise > 0, 1.0, -1.0)
    E0 = rng.standard_normal((p, k))
    s = np.sign(E0 @ a_star)
    G = gradient(Y, X, a_star)
    mu = (G @ a_star) / (2.0 * np.abs(E0 @ a_star).sum())
    E = E0 + np.outer(s, G / mu - E0.T @ s) / p
    sigma = np.sign(a_star)

    def on_orthant(a):
        return np.all(np.sign(a) == sigma) and np.all(np.sign(E @ a) == s)

    assert on_orthant(a_star)
    h = E.T @ s
    size = 0.5 * np.abs(a_star).min()
    alpha0 = in_hyperplane(rng, h, a_star, on_orthant, size)
    level = float(np.abs(E @ alpha0).sum())
    # The independent solver, from a start of its own on the same orthant.
    opt = restricted_optimum(lambda a: risk(Y, X, a), lambda a: gradient(Y, X, a), E, sigma, s,
                             level, in_hyperplane(rng, h, a_star, on_orthant, size))
    assert opt.success, opt.message
    np.testing.assert_allclose(opt.x, a_star, rtol=0, atol=1e-6)
    assert opt.fun == pytest.approx(risk(Y, X, a_star), abs=1e-12)
    assert kkt_residual(gradient(Y, X, opt.x), E, s) < 1e-6
    return dict(Y=Y, X=X, E=E, alpha0=alpha0, s=s, sigma=sigma, mu=mu, level=level,
                optimum=float(opt.fun))


PROBLEMS = [pytest.param(loss, *shape, id=f"{loss}-k{shape[1]}-p{shape[2]}")
            for loss in LOSSES for shape in SHAPES]


@pytest.mark.parametrize("loss, n, k, p, seed", PROBLEMS)
def test_iterates_reach_the_optimum_and_never_pass_it(loss, n, k, p, seed):
    # Every step moves the fastest-changing entry of beta by step_factor of
    # itself however close the optimum is, so the iterates come no closer to
    # it than such steps allow: a small step factor, and the best iterate of
    # the trajectory is compared.
    pb = known_optimum_problem(loss, n, k, p, seed)
    risk, gradient, optimizer = LOSSES[loss]
    Y, X, E, s = pb["Y"], pb["X"], pb["E"], pb["s"]
    res = optimizer(Y, X, E, pb["alpha0"], max_iter=10_000, tol=0.0, step_factor=0.01)
    A = res.alphaiters
    assert res.iter == 10_000
    # Every iterate is on the restricted problem's set...
    assert np.all(np.sign(A) == pb["sigma"]) and np.all(np.sign(A @ E.T) == s)
    # (rounding moves L1 by a few 1e-11 over the 10,000 steps)
    l1 = np.abs(A @ E.T).sum(axis=1)
    np.testing.assert_allclose(l1, pb["level"], rtol=1e-9)
    # ...where none is better than the optimum, whose risk moves by mu per
    # unit of L1.
    risks = risk(Y, X, A)
    optimum = pb["optimum"]
    assert np.all(risks - pb["mu"] * (l1 - pb["level"]) >= optimum - 1e-11 * (1 + optimum))
    best = int(np.argmin(risks))
    assert risks[best] <= optimum + 1e-7 * (1 + optimum)
    assert kkt_residual(gradient(Y, X, A[best]), E, s) < 1e-3


@pytest.mark.xfail(strict=True, reason=(
    "the answer is far from the optimum: the steps never shrink (each moves the fastest-changing "
    "entry of beta by step_factor of itself); the window pairs each iterate with the gradient "
    "norm of the point its step started from, so the answer is one full step past the point of "
    "smallest norm; and at step_factor 0.8 the first steps often flip the sign of an alpha_j "
    "(the step bound covers beta only), which takes the iterates off the starting orthant"))
@pytest.mark.parametrize("loss, n, k, p, seed", PROBLEMS)
def test_answer_is_the_optimum(loss, n, k, p, seed):
    # The optimizers' own settings: step factor 0.8, stop when the tangent
    # gradient's norm falls below 1e-3, at most 5000 iterations.
    pb = known_optimum_problem(loss, n, k, p, seed)
    risk, gradient, optimizer = LOSSES[loss]
    Y, X, E, s = pb["Y"], pb["X"], pb["E"], pb["s"]
    res = optimizer(Y, X, E, pb["alpha0"])
    assert res.risk <= pb["optimum"] + 1e-7 * (1 + pb["optimum"])
    assert kkt_residual(gradient(Y, X, res.alpha), E, s) < 1e-3
    assert np.all(np.sign(res.alpha) == pb["sigma"]) and np.all(np.sign(E @ res.alpha) == s)
