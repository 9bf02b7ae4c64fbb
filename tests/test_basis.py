"""The HAL design matrix and its principal components (pchal_des)."""

import numpy as np
import pytest

import orvel_core as oc
from orvel import _dev as dev
from reference import hal_basis, make_x



def centred(H, center):
    return H - H.mean(axis=0) if center else H


@pytest.mark.parametrize(
    "n,p,maxdeg,kw",
    [(1, 1, 1, {}), (10, 3, 2, {}), (12, 4, 3, dict(ties=True)), (9, 3, 5, dict(nan=True)), (15, 6, 2, dict(ties=True, nan=True)),
     # every set size up to p (1023 sets), and many covariates at low degree (820 sets)
     (3, 10, 10, {}), (4, 40, 2, dict(ties=True))],
)
def test_basis_columns(n, p, maxdeg, kw):
    X = make_x(n, p, seed=n, **kw)
    H = oc.pchal_des(X, maxdeg, 1).H
    np.testing.assert_array_equal(H, hal_basis(X, maxdeg))


def test_worked_example_column_blocks():
    X = make_x(10, 3, seed=1)
    H = oc.pchal_des(X, 2, 5).H
    assert H.shape == (10, 60)
    ge = lambda j: X[:, None, j] >= X[None, :, j]
    np.testing.assert_array_equal(H[:, 0:10], ge(0))
    np.testing.assert_array_equal(H[:, 30:40], ge(0) & ge(1))
    np.testing.assert_array_equal(H[:, 50:60], ge(1) & ge(2))
    np.testing.assert_array_equal(np.diag(H[:, 50:60]), 1.0)


def test_single_point():
    out = oc.pchal_des(np.array([[0.3]]), 1, 4, True)
    np.testing.assert_array_equal(out.H, [[1.0]])
    assert out.U.shape == (1, 1) and abs(out.U[0, 0]) == 1.0
    np.testing.assert_array_equal(out.d, [0.0])
    np.testing.assert_array_equal(out.V, [[0.0]])


def test_repeated_rows_give_equal_columns_and_nan_gives_zero():
    X = make_x(8, 2, seed=2, ties=True, nan=True)  # row 4 repeats row 0; NaN at (1, 0) and row 2
    H = oc.pchal_des(X, 2, 3).H
    np.testing.assert_array_equal(H[:, 0], H[:, 4])
    assert not H[2].any() and not H[:, 2].any()  # the NaN row: never 1, and its knots never reached
    assert not H[1, 0:8].any() and not H[:, 1].any()


def test_validation_order_and_messages():
    with pytest.raises(RuntimeError, match="^X must have positive dimensions$"):
        oc.pchal_des(np.ones((0, 3)), 0, 1)
    with pytest.raises(RuntimeError, match="^X must have positive dimensions$"):
        oc.pchal_des(np.ones((3, 0)), 1, 1)
    with pytest.raises(RuntimeError, match="^max_degree must be >= 1$"):
        oc.pchal_des(np.ones((3, 2)), 0, 1)


@pytest.mark.parametrize(
    "n,p,maxdeg,too_wide",
    [
        (1, 40, 40, True),
        (1, 64, 64, True),
        (5, 64, 64, True),
        (1, 1000, 1000, True),
        (1, 31, 31, False),  # 2^31 - 1 columns: exactly the limit
        (2, 31, 31, True),
        (1, 31, 30, False),
        (1, 70000, 2, True),
        (1, 65536, 2, True),  # 65536 + C(65536, 2) > 2^31 - 1
        (1, 65535, 2, False),  # 65535 + C(65535, 2) = 2147450880
        (13, 1000, 3, True),  # 13 * 166667500
        (12, 1000, 3, False),
        (3, 1000, 2, False),  # 3 * (1000 + 499500)
    ],
)
def test_width_guard(n, p, maxdeg, too_wide):
    X = np.zeros((n, p))
    if too_wide:
        with pytest.raises(RuntimeError, match="^design matrix too wide for this build$"):
            dev.check_design_args(X, maxdeg)
    else:
        dev.check_design_args(X, maxdeg)


def test_too_wide_from_pchal_des():
    for p in (40, 64):
        with pytest.raises(RuntimeError, match="^design matrix too wide for this build$"):
            oc.pchal_des(np.ones((1, p)), p, 1)


@pytest.mark.parametrize("center", [False, True])
@pytest.mark.parametrize("n,p,maxdeg,kw", [(40, 3, 2, dict(ties=True)), (31, 4, 3, dict(nan=True))])
def test_components(n, p, maxdeg, kw, center):
    X = make_x(n, p, seed=3, **kw)
    out = oc.pchal_des(X, maxdeg, 12, center)
    np.testing.assert_array_equal(out.H, hal_basis(X, maxdeg))  # returned uncentred
    Hw = centred(out.H, center)
    K = Hw @ Hw.T
    lam = np.linalg.eigvalsh(K)[::-1][:12]
    np.testing.assert_allclose(out.d, np.sqrt(np.clip(lam, 0, None)), rtol=1e-9, atol=1e-6)
    assert np.all(np.diff(out.d) <= 0)
    np.testing.assert_allclose(out.U.T @ out.U, np.eye(12), atol=1e-10)
    np.testing.assert_allclose(K @ out.U, out.U * out.d**2, atol=1e-8 * lam[0])
    keep = out.d > 1e-12
    np.testing.assert_allclose(Hw @ out.V[:, keep], out.U[:, keep] * out.d[keep], atol=1e-9 * out.d[0])
    np.testing.assert_allclose(out.V[:, keep].T @ out.V[:, keep], np.eye(keep.sum()), atol=1e-9)
    assert not out.V[:, ~keep].any()


@pytest.mark.parametrize(
    "n,npc,center,k", [(10, 50, True, 9), (10, 50, False, 10), (10, 0, True, 1), (10, -4, False, 1), (10, 3, True, 3)]
)
def test_number_of_components(n, npc, center, k):
    out = oc.pchal_des(make_x(n, 2, seed=4), 2, npc, center)
    assert out.U.shape == (n, k) and out.d.shape == (k,) and out.V.shape == (3 * n, k)


def test_constant_direction_has_no_loading():
    # Centring leaves a zero eigenvalue: its d is 0 (or rounding-small) and its V column zero.
    out = oc.pchal_des(make_x(12, 2, seed=5), 2, 12, False)
    out_c = oc.pchal_des(make_x(12, 2, seed=5), 2, 11, True)
    assert out.d[-1] > 1e-6
    assert out_c.d[-1] > 1e-6
    tiny = oc.pchal_des(np.ones((6, 1)), 1, 6, True)  # all-ones basis: centred to zero
    np.testing.assert_array_equal(tiny.d, 0.0)
    assert not tiny.V.any()


@pytest.mark.parametrize("path", ["portable", "avx2", "avx512"])
@pytest.mark.parametrize("center", [False, True])
@pytest.mark.parametrize("n,p,maxdeg,kw", [(50, 3, 2, dict(ties=True, nan=True)), (37, 6, 6, dict(nan=True)), (29, 2, 1, {})])
def test_gram_equals_dense_product(path, n, p, maxdeg, kw, center):
    # With NaN a basis function counts only where it is 1 at both points.
    if path not in dev.kernel_paths():
        pytest.skip(f"this CPU does not run the {path} path")
    X = make_x(n, p, seed=6, **kw)
    Hw = centred(hal_basis(X, maxdeg), center)
    G = dev.basis_gram_path(X, maxdeg, center, path, 1)
    np.testing.assert_allclose(G, Hw @ Hw.T, rtol=0, atol=1e-10 * n * Hw.shape[1])
    if not center:
        np.testing.assert_array_equal(G, Hw @ Hw.T)
    np.testing.assert_array_equal(dev.basis_gram(X, maxdeg, center), G)
    np.testing.assert_allclose(dev.basis_gram_dense(hal_basis(X, maxdeg), center), G, rtol=0, atol=1e-10 * n * Hw.shape[1])


@pytest.mark.parametrize("center", [False, True])
@pytest.mark.parametrize(
    "n,p,maxdeg,kw",
    [(25, 3, 2, dict(ties=True)), (31, 4, 3, dict(ties=True, nan=True)), (18, 1, 1, dict(nan=True)), (40, 2, 2, dict(nan=True))],
)
def test_loadings(n, p, maxdeg, kw, center):
    # Zero and at-threshold scales give zero columns; 2e-12 is divided by.
    X = make_x(n, p, seed=7, **kw)
    H = hal_basis(X, maxdeg)
    rng = np.random.default_rng(8)
    U = rng.standard_normal((n, 21))  # not a multiple of any group width
    d = np.abs(rng.standard_normal(21)) + 0.5
    d[[3, 7, 11]] = [1e-12, 2e-12, 0.0]
    ref = centred(H, center).T @ U / np.where(d > 0, d, 1.0)
    ref[:, [3, 11]] = 0.0
    scale = np.maximum(np.abs(ref).max(axis=0), 1e-300)
    for V in (dev.basis_loadings(H, center, U, d), dev.design_loadings(X, maxdeg, center, U, d)):
        assert V.shape == ref.shape
        assert not V[:, [3, 11]].any()
        np.testing.assert_allclose(V / scale, ref / scale, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(H, hal_basis(X, maxdeg))  # input untouched
