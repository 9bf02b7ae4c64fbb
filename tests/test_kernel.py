"""HAL kernel matrices: the bit-count kernel on every instruction path against
the plain loop, and the kernels against the Gram matrix of the basis."""
from functools import lru_cache

import os

import numpy as np
import pytest

import orvel_core as oc
from orvel import _dev as dev

PATHS = ["portable", "avx2", "avx512"]


def needs(path):
    if path not in dev.kernel_paths():
        pytest.skip(f"this CPU does not run the {path} path")


def make_x(n, p, seed, ties=False, nan=False):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    if ties:
        X = np.round(X, 1)
        X[n // 2] = X[0]  # a repeated row
    if nan:
        X[1 % n, 0] = np.nan  # a NaN cell
        X[n // 3, :] = np.nan  # a NaN row
        X[n // 4 :: 5, p - 1] = np.nan  # part of a column
    return X


def numpy_kernel(Xk, Xu, Xv, T):
    """Entry (a, b) = sum over knots of T[c] - 1, c the covariates whose knot
    value is <= min(Xu[a], Xv[b]); the minimum is v where u is NaN."""
    U = Xu[:, None, :]
    V = Xv[None, :, :]
    mn = np.where(U < V, U, V)
    with np.errstate(invalid="ignore"):
        c = (Xk[None, None, :, :] <= mn[:, :, None, :]).sum(axis=3)
    return (T[c] - 1.0).sum(axis=2)


def table(p, m):
    t = min(max(m, 0), p)
    from math import comb

    return np.array([sum(comb(w, j) for j in range(min(t, w) + 1)) for w in range(p + 1)], float)


def centre(K, Ktr):
    return K - K.mean(axis=1, keepdims=True) - Ktr.mean(axis=0, keepdims=True) + Ktr.mean()


# n and p not multiples of any vector width; p = 70 takes the general path.
CASES = [
    (1, 1, 1, {}),
    (7, 3, 2, dict(ties=True)),
    (67, 2, 1, dict(nan=True)),
    (130, 5, 2, dict(ties=True, nan=True)),
    (97, 5, 5, dict(nan=True)),
    (61, 8, 3, dict(ties=True, nan=True)),
    (45, 4, 9, dict(ties=True)),
    (40, 9, 4, dict(nan=True)),
    (30, 70, 2, dict(ties=True, nan=True)),
    (520, 1, 1, dict(ties=True, nan=True)),
    (530, 3, 2, dict(ties=True, nan=True)),  # two knot chunks
]


#: Under the sanitizers (Debug, -O1) the plain loop is cubic in the rows and
#: takes most of a minute for the cases of two knot chunks: there every path
#: and chunking is compared with the portable path's single pass instead (the
#: other stages compare them all with the plain loop).
SANITIZED = bool(os.environ.get("ORVEL_SANITIZED"))
SANITIZED_REFERENCE_ROWS = 500


@lru_cache(maxsize=None)
def plain_loop_case(i):
    n, p, m, kw = CASES[i]
    X = make_x(n, p, seed=n + p, **kw)
    Xte = make_x(n // 2 + 3, p + 1, seed=p, **kw)  # one extra column, ignored
    if SANITIZED and n > SANITIZED_REFERENCE_ROWS:
        refs = {c: (dev.mkernel_path(X, m, c, "portable", 0),
                    dev.kernel_cross_path(X, Xte, m, c, "portable", 0)) for c in (False, True)}
    else:
        refs = {c: (dev.mkernel_reference(X, m, c), dev.kernel_cross_reference(X, Xte, m, c))
                for c in (False, True)}
    return X, Xte, m, refs


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", range(len(CASES)), ids=[f"n{n}-p{p}-m{m}" for n, p, m, _ in CASES])
def test_path_equals_plain_loop(path, case):
    needs(path)
    X, Xte, m, refs = plain_loop_case(case)
    for center, (R, Rx) in refs.items():
        # block=1 forces one 512-knot chunk per pass: the multi-pass accumulation.
        for block in (0, 1):
            np.testing.assert_array_equal(dev.mkernel_path(X, m, center, path, block), R)
            np.testing.assert_array_equal(dev.kernel_cross_path(X, Xte, m, center, path, block), Rx)


def test_public_functions_equal_plain_loop():
    X = make_x(90, 4, seed=3, ties=True, nan=True)
    Xte = make_x(20, 4, seed=4, nan=True)
    assert dev.kernel_auto_path() in dev.kernel_paths()
    np.testing.assert_array_equal(oc.mkernel_call(X, 3, True), dev.mkernel_reference(X, 3, True))
    np.testing.assert_array_equal(
        oc.kernel_cross_call(X, Xte, 3), dev.kernel_cross_reference(X, Xte, 3, True)
    )


@pytest.mark.parametrize("n,p,m,kw", [(9, 2, 2, dict(nan=True)), (12, 3, 3, dict(ties=True, nan=True))])
def test_plain_loop_follows_the_min_rule(n, p, m, kw):
    # Independent of the C++ loops: a NaN u_l leaves min = v_l, a NaN v_l counts nothing.
    X = make_x(n, p, seed=11, **kw)
    Xte = make_x(5, p, seed=12, **kw)
    T = table(p, m)
    E = numpy_kernel(X, X, X, T)
    K = np.triu(E) + np.triu(E, 1).T  # entry (a, b), a <= b, takes u = row a
    np.testing.assert_array_equal(oc.mkernel_call(X, m, False), K)
    Kx = numpy_kernel(X, X, Xte, T).T  # u = training row j, v = new row i
    np.testing.assert_array_equal(oc.kernel_cross_call(X, Xte, m, False), Kx)
    Et = E.T  # training kernel of the cross centring: u = row b, v = row a
    Ktr = np.triu(Et) + np.triu(Et, 1).T
    np.testing.assert_allclose(oc.kernel_cross_call(X, Xte, m, True), centre(Kx, Ktr), atol=1e-9)


def basis_gram(X, maxdeg, center):
    H = oc.pchal_des(X, maxdeg, 1, False).H
    Hw = H - H.mean(axis=0) if center else H
    return Hw @ Hw.T


@pytest.mark.parametrize(
    "n,p,m,ties", [(25, 1, 1, False), (40, 3, 2, True), (33, 4, 4, False), (20, 3, 7, True), (64, 5, 3, True)]
)
def test_kernel_is_gram_matrix_of_basis(n, p, m, ties):
    X = make_x(n, p, seed=5, ties=ties)
    np.testing.assert_array_equal(oc.mkernel_call(X, m, False), basis_gram(X, m, False))
    np.testing.assert_allclose(oc.mkernel_call(X, m, True), basis_gram(X, m, True), atol=1e-9 * n * n)
    # Diagonal: how many basis functions are 1 at the row.
    H = oc.pchal_des(X, m, 1).H
    np.testing.assert_array_equal(np.diag(oc.mkernel_call(X, m, False)), H.sum(axis=1))


@pytest.mark.parametrize("m", [1, 2, 4])
@pytest.mark.parametrize("center", [False, True])
def test_cross_kernel_on_equal_inputs_is_training_kernel(m, center):
    X = make_x(80, 4, seed=6, ties=True)
    np.testing.assert_allclose(oc.kernel_cross_call(X, X, m, center), oc.mkernel_call(X, m, center), atol=1e-9)


def test_cross_kernel_is_inner_product_of_centred_bases():
    # New rows against training knots, both centred by the training column means.
    X = make_x(30, 3, seed=7, ties=True)
    Xte = make_x(11, 3, seed=8, ties=True)
    sets = [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2)]

    def basis(Z):
        return np.hstack([np.all(Z[:, None, s] >= X[None, :, s], axis=2) for s in map(list, sets)]).astype(float)

    Htr, Hte = basis(X), basis(Xte)
    mu = Htr.mean(axis=0)
    np.testing.assert_array_equal(oc.kernel_cross_call(X, Xte, 2, False), Hte @ Htr.T)
    np.testing.assert_allclose(oc.kernel_cross_call(X, Xte, 2, True), (Hte - mu) @ (Htr - mu).T, atol=1e-9)


@pytest.mark.parametrize("center", [False, True])
def test_degree_clamp(center):
    X = make_x(30, 3, seed=9, nan=True)
    Xte = make_x(7, 3, seed=10)
    for m in (0, -3):
        assert not oc.mkernel_call(X, m, center).any()
        assert not oc.kernel_cross_call(X, Xte, m, center).any()
    np.testing.assert_array_equal(oc.mkernel_call(X, 8, center), oc.mkernel_call(X, 3, center))
    np.testing.assert_array_equal(oc.kernel_cross_call(X, Xte, 8, center), oc.kernel_cross_call(X, Xte, 3, center))


@pytest.mark.parametrize("p", [1, 4, 30])
def test_single_row(p):
    X = np.arange(p, dtype=float)[None, :]
    assert oc.mkernel_call(X, p, False)[0, 0] == 2.0**p - 1
    assert oc.mkernel_call(X, p, True)[0, 0] == 0.0


def test_centred_kernel_rows_sum_to_zero():
    X = make_x(150, 5, seed=13, ties=True, nan=True)
    K = oc.mkernel_call(X, 3, True)
    Kx = oc.kernel_cross_call(X, X[:40], 3, True)
    scale = np.abs(K).max()
    np.testing.assert_allclose(K.sum(axis=0), 0.0, atol=1e-12 * scale * 150)
    np.testing.assert_allclose(K.sum(axis=1), 0.0, atol=1e-12 * scale * 150)
    np.testing.assert_allclose(Kx.sum(axis=1), 0.0, atol=1e-12 * scale * 150)


@pytest.mark.parametrize("f", [np.exp, lambda x: x**3 + 2 * x, lambda x: 5 * x - 7])
def test_invariant_under_increasing_transform(f):
    X = make_x(70, 3, seed=14, ties=True, nan=True)
    Xte = make_x(9, 3, seed=15, ties=True, nan=True)
    Y, Yte = X.copy(), Xte.copy()
    Y[:, 1], Yte[:, 1] = f(X[:, 1]), f(Xte[:, 1])
    for center in (False, True):
        np.testing.assert_array_equal(oc.mkernel_call(Y, 2, center), oc.mkernel_call(X, 2, center))
        np.testing.assert_array_equal(oc.kernel_cross_call(Y, Yte, 2, center), oc.kernel_cross_call(X, Xte, 2, center))


def test_invalid_dimensions():
    good = np.ones((3, 2))
    for bad in (np.ones((0, 2)), np.ones((3, 0))):
        with pytest.raises(RuntimeError, match="^Invalid matrix dimensions$"):
            oc.mkernel_call(bad, 1)
        with pytest.raises(RuntimeError, match="^Invalid matrix dimensions$"):
            oc.kernel_cross_call(bad, good, 1)
    with pytest.raises(RuntimeError, match="^Invalid matrix dimensions$"):
        oc.kernel_cross_call(good, np.ones((0, 2)), 1)


def test_new_rows_need_the_training_columns():
    X = make_x(20, 3, seed=16)
    with pytest.raises(RuntimeError, match="^Xte must have at least as many columns as Xtr$"):
        oc.kernel_cross_call(X, X[:, :2], 2)
    wide = np.hstack([X[:5], np.full((5, 2), np.nan)])
    np.testing.assert_array_equal(oc.kernel_cross_call(X, wide, 2), oc.kernel_cross_call(X, X[:5], 2))


def test_unsupported_path_is_refused():
    with pytest.raises(RuntimeError, match="unknown instruction path"):
        dev.mkernel_path(np.ones((2, 2)), 1, True, "sse9")
