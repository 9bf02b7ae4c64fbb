"""Independent NumPy (and SciPy) oracles the tests compare the extension against.

Nothing here calls the extension: each function is a plain, slow restatement of
the computation it checks, or a generic solver of the problem it solves.
"""
import itertools
import math

import numpy as np


# --- test rows -----------------------------------------------------------------


def make_x(n, p, seed, ties=False, nan=False):
    """Standard normal rows; with `ties` rounded and one row repeated, with
    `nan` a missing entry and a missing row."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    if ties:
        X = np.round(X, 1)
        X[n // 2] = X[0]
    if nan:
        X[1 % n, 0] = np.nan
        X[n // 3, :] = np.nan
    return X


# --- the HAL basis -----------------------------------------------------------


def hal_basis(X, maxdeg, knots=None, order=0):
    """Indicator basis: column (set s, knot r) is 1 where x_j >= knot_j for all j in s.

    Columns by set size, then lexicographic sets, then knots; NaN compares false.
    For order k >= 1 the column is prod_j (x_j - knot_j)^k where it is 1, else 0.
    """
    knots = X if knots is None else knots
    p = X.shape[1]
    blocks = []
    for d in range(1, min(maxdeg, p) + 1):
        for s in itertools.combinations(range(p), d):
            b = np.ones((X.shape[0], knots.shape[0]), dtype=bool)
            for j in s:
                b &= X[:, j][:, None] >= knots[:, j][None, :]
            if order == 0:
                blocks.append(b.astype(float))
                continue
            v = np.ones(b.shape)
            with np.errstate(invalid="ignore"):
                for j in s:
                    v *= (X[:, j][:, None] - knots[:, j][None, :]) ** order
            blocks.append(np.where(b, v, 0.0))
    return np.hstack(blocks)


# --- logistic helpers ------------------------------------------------------


def sigmoid(t):
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-t))


def calibrate_reference(y, eta):
    """Intercept b with sum(sigmoid(eta + b)) = sum(y), by at most 50 Newton updates."""
    b = 0.0
    for _ in range(50):
        mu = sigmoid(eta + b)
        g = np.sum(mu - y)
        if len(y) == 0:
            return b
        h = np.sum(mu * (1 - mu))
        if abs(g) < 1e-10 or h < 1e-12:
            return b
        b -= g / h
    return b


def clamped_log_loss(y, eta, b):
    """Mean log-loss with probabilities clamped to [1e-15, 1 - 1e-15] and NaN as 1e-15."""
    q = sigmoid(eta + b)
    q = np.where(np.isnan(q) | (q <= 1e-15), 1e-15, q)
    q = np.minimum(q, 0.999999999999999)
    return -np.mean(y * np.log(q) + (1 - y) * np.log(1 - q))


# --- the PC-GHAL optimizer ---------------------------------------------------
# A re-typed recipe of the iteration, constants included: it is the oracle
# only for what is defined step by step and nothing else can check (the
# iterates, the stopping iteration, the window's choice and the progress
# text), and shares any error in the method itself. Whether the method reaches
# the optimum of its problem is checked independently, by restricted_optimum
# and kkt_residual below (test_pcghal_optimum.py).
#
# The squared-error and the logistic optimizer run the same iteration; they
# differ only in the risk, the scaled gradient alpha * dRisk/dalpha and the
# stopping rule, which the callers pass in.


def tangent_step(g, E, a, step_factor):
    """(tangent gradient, its norm, step) for the scaled gradient g at a."""
    beta = E @ a
    s = np.where(beta > 0, 1.0, np.where(beta < 0, -1.0, 0.0))
    Q = (E.T @ s) * a
    q = Q @ Q
    gt = g - (Q @ g) / q * Q if q > 1e-12 else g
    with np.errstate(over="ignore"):
        gn = math.sqrt(gt @ gt)
    d = E @ (a * gt)
    big = np.abs(beta) > 1e-12
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = np.abs(d[big] / beta[big])
    ratios = ratios[~np.isnan(ratios)]
    m = max(0.0, ratios.max()) if ratios.size else 0.0
    eta = 0.0
    if m > 1e-12:
        H = step_factor / m
        if math.isfinite(H) and abs(H) <= 1e6:
            eta = H
    return gt, gn, eta


def pcghal_step(Y, X, E, a, step_factor, scaled_gradient):
    """One step from a: (tangent gradient, its norm, step). Raises on a non-finite gradient."""
    g = scaled_gradient(Y, X, a)
    if not np.all(np.isfinite(g)):
        raise RuntimeError("Non-finite gradient")
    return tangent_step(g, E, a, step_factor)


def oldest_min(values):
    best = 0
    for i, v in enumerate(values):
        if v < values[best]:
            best = i
    return best


def stop_on_small_gradient(tol, r_prev, r_new, gn):
    return not math.isfinite(r_new) or tol > gn


def pcghal_run(Y, X, E, alpha0, max_iter, tol, step_factor, risk, scaled_gradient, stop):
    """Plain NumPy run of the optimizer.

    risk(Y, X, a) and scaled_gradient(Y, X, a) define the loss; stop(tol, r_prev,
    r_new, gn) ends the run after an iteration. Returns the result, the progress
    values (t, step, risk, risk drop, norm) and the chosen window entry.
    """
    a = alpha0.astype(float).copy()
    rows = [a.copy()]
    r_prev = risk(Y, X, a)
    gns, log = [], []
    last = max_iter
    for t in range(1, max_iter + 1):
        gt, gn, eta = pcghal_step(Y, X, E, a, step_factor, scaled_gradient)
        a_new = (1.0 + eta * gt) * a
        r_new = risk(Y, X, a_new)
        log.append((t, eta, r_new, r_prev - r_new, gn))
        gns.append(gn)
        rows.append(a_new.copy())
        done = stop(tol, r_prev, r_new, gn)
        a, r_prev = a_new, r_new
        if done:
            last = t
            break
    best_gn = None
    if last > 0:
        # The oldest smallest norm among the last 100 iterations.
        first = last - min(last, 100) + 1
        best_t = first + oldest_min(gns[first - 1:last])
        best_gn = gns[best_t - 1]
        a = rows[best_t]
    return dict(alpha=a, alphaiters=np.array(rows), beta=E @ a, risk=risk(Y, X, a), iter=last,
                log=log, best_gn=best_gn, window=min(last, 100))


# --- the PC-GHAL optimum, found independently -----------------------------------


def restricted_optimum(risk, gradient, E, alpha_signs, beta_signs, level, start):
    """SciPy's SLSQP on min risk(a) subject to L1(E a) = level on one orthant:
    the signs of a and of beta = E a held at `alpha_signs` and `beta_signs`
    (as inequalities), where L1(E a) = beta_signs' E a is linear."""
    from scipy.optimize import minimize

    h = beta_signs @ E
    constraints = [
        dict(type="eq", fun=lambda a: h @ a - level, jac=lambda a: h),
        dict(type="ineq", fun=lambda a: beta_signs * (E @ a),
             jac=lambda a: beta_signs[:, None] * E),
        dict(type="ineq", fun=lambda a: alpha_signs * a, jac=lambda a: np.diag(alpha_signs)),
    ]
    return minimize(risk, start, jac=gradient, method="SLSQP", constraints=constraints,
                    options=dict(ftol=1e-15, maxiter=1000))


def kkt_residual(grad, E, beta_signs):
    """Part of the risk gradient `grad` not along the gradient E's of L1(E a)
    on the orthant of `beta_signs`, relative to its norm: 0 where the
    first-order conditions of the restricted problem hold at an interior
    point."""
    h = E.T @ beta_signs
    return float(np.linalg.norm(grad - (grad @ h) / (h @ h) * h) / np.linalg.norm(grad))


def cout_number(x):
    """A double as the C++ stream prints it by default (six significant digits, %g)."""
    return "%g" % x
