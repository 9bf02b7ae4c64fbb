"""Products with the HAL basis computed by its operator, against the dense basis."""
import numpy as np
import pytest

from orvel import _dev as dev
from reference import hal_basis


def design(n, p, seed, kind):
    rng = np.random.default_rng(seed)
    if kind == "discrete":
        X = rng.integers(0, 3, size=(n, p)).astype(float)
    else:
        X = rng.standard_normal((n, p))
    if kind == "ties":
        X = np.round(X, 1)
        X[n // 2] = X[0]
    if kind == "nan":
        X[1 % n, 0] = np.nan
        X[n // 3, :] = np.nan
        X[rng.random((n, p)) < 0.1] = np.nan
    return X


CASES = [
    (1, 1, 1, "continuous"),
    (1, 3, 3, "continuous"),
    (2, 2, 2, "ties"),
    (12, 4, 4, "ties"),
    (9, 3, 5, "nan"),
    (40, 3, 2, "discrete"),
    (60, 4, 3, "continuous"),   # sets of three: divide and conquer down to sweeps
    (70, 5, 4, "discrete"),     # sets of four with many exact ties
    (80, 4, 4, "nan"),
    (300, 3, 2, "ties"),
]


@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("center", [False, True])
def test_products_equal_dense_basis(n, p, maxdeg, kind, center):
    X = design(n, p, n + p + maxdeg, kind)
    H = hal_basis(X, maxdeg)
    Hc = H - H.mean(axis=0) if center else H
    rng = np.random.default_rng(1)
    W = rng.standard_normal((n, 3))
    B = rng.standard_normal((H.shape[1], 5))
    HtW, HB, KW, _, _ = dev.hal_products(X, maxdeg, center, W, B)
    scale = 1e-12 * max(1.0, H.shape[1])
    np.testing.assert_allclose(HtW, Hc.T @ W, rtol=0, atol=scale * np.abs(W).sum())
    np.testing.assert_allclose(HB, Hc @ B, rtol=0, atol=scale * np.abs(B).sum())
    np.testing.assert_allclose(KW, Hc @ (Hc.T @ W), rtol=0, atol=scale * n * np.abs(W).sum())


@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("center", [False, True])
def test_sweep_ordered_operator_permutes_the_knots(n, p, maxdeg, kind, center):
    # The same sums, only stored at other positions: equal to the last bit.
    X = design(n, p, 3 * n + p + maxdeg, kind)
    H = hal_basis(X, maxdeg)
    rng = np.random.default_rng(3)
    W = rng.standard_normal((n, 3))
    B = rng.standard_normal((H.shape[1], 2))
    HtW, HB, KW, cols, order = dev.hal_products(X, maxdeg, center, W, B)
    assert list(order) == list(range(H.shape[1]))
    order = np.asarray(dev.hal_products(X, maxdeg, center, W, B, sweep_ordered=True)[4])
    assert sorted(order) == list(range(H.shape[1]))
    sHtW, sHB, sKW, scols, _ = dev.hal_products(X, maxdeg, center, W, B[order], sweep_ordered=True)
    np.testing.assert_array_equal(sHtW, HtW[order])
    np.testing.assert_array_equal(sHB, HB)
    np.testing.assert_array_equal(sKW, KW)
    for c, rows in zip(order, scols):
        assert rows == list(np.flatnonzero(H[:, c] == 1))


@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("center", [False, True])
def test_evaluation_at_new_rows(n, p, maxdeg, kind, center):
    X = design(n, p, 7 * n + p, kind)
    Xnew = np.vstack([design(6, p, 99, kind), X[: min(n, 3)]])  # new values and exact knot values
    H = hal_basis(X, maxdeg)
    Hnew = hal_basis(Xnew, maxdeg, knots=X)
    mu = H.mean(axis=0) if center else np.zeros(H.shape[1])
    B = np.random.default_rng(2).standard_normal((H.shape[1], 2))
    got = dev.hal_evaluate(X, maxdeg, center, B, Xnew)
    np.testing.assert_allclose(got, (Hnew - mu) @ B, rtol=0, atol=1e-12 * max(1, H.shape[1]) * np.abs(B).sum())


def test_argument_sizes_are_checked():
    X = design(5, 2, 0, "continuous")
    with pytest.raises(ValueError):
        dev.hal_products(X, 2, True, np.ones((4, 1)), np.ones((15, 1)))
    with pytest.raises(ValueError):
        dev.hal_products(X, 2, True, np.ones((5, 1)), np.ones((14, 1)))
    with pytest.raises(ValueError):
        dev.hal_evaluate(X, 2, True, np.ones((15, 1)), np.ones((3, 1)))
