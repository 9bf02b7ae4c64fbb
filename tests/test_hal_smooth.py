"""The basis operators of smoothness order 1 and 2 against the explicit basis.

Agreement is measured per output column as max |error| / max |exact|: for
Hc^T W within each covariate set's block (sets of more covariates are of
another size, by a power of the spread), for the n-row results over the
column, with the coefficients of each set scaled to its size so that every
set shows in the sum.
"""
import itertools

import numpy as np
import pytest

from orvel import _dev as dev
from reference import hal_basis
from test_hal_operator import CASES as ORDER_ZERO_CASES
from test_hal_operator import design as order_zero_design

RTOL = 1e-10


def design(n, p, seed, kind):
    """The order-0 tests' designs, and shifted or shrunk ones."""
    scale = {"offset": (1e6, 1.0), "spread": (0.0, 1e-6), "offset_spread": (1e6, 1e-6)}
    if kind not in scale:
        return order_zero_design(n, p, seed, kind)
    shift, spread = scale[kind]
    return shift + spread * order_zero_design(n, p, seed, "continuous")


# The order-0 tests' cases (one row, ties, NaN, discrete covariates, sets of
# one to four covariates), and offsets and spreads far from unit scale.
CASES = ORDER_ZERO_CASES + [
    (120, 3, 1, "offset"),
    (120, 3, 2, "spread"),
    (150, 3, 3, "offset_spread"),
]


def set_blocks(p, maxdeg, n):
    """Row ranges of the covariate sets' blocks of h-space."""
    count = sum(1 for d in range(1, min(maxdeg, p) + 1) for _ in itertools.combinations(range(p), d))
    return [slice(q * n, (q + 1) * n) for q in range(count)]


def equilibrated(H, blocks, m, seed):
    """Coefficients whose block of each set is scaled by 1 / max |H| of the set."""
    B = np.random.default_rng(seed).standard_normal((H.shape[1], m))
    for b in blocks:
        size = np.abs(H[:, b]).max()
        B[b] /= size if size > 0 else 1.0
    return B


def assert_close(got, exact, what):
    """max |error| <= RTOL * max |exact| per column (an exact zero column is matched exactly)."""
    err = np.abs(got - exact).max(axis=0)
    assert np.all(err <= RTOL * np.abs(exact).max(axis=0)), (what, err, np.abs(exact).max(axis=0))


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("center", [False, True])
def test_products_equal_dense_basis(n, p, maxdeg, kind, center, order):
    X = design(n, p, n + p + maxdeg, kind)
    H = hal_basis(X, maxdeg, order=order)
    Hc = H - H.mean(axis=0) if center else H
    blocks = set_blocks(p, maxdeg, n)
    rng = np.random.default_rng(1)
    W = rng.standard_normal((n, 3))
    B = equilibrated(H, blocks, 4, 2)
    HtW, HB, KW = dev.smooth_products(X, maxdeg, center, order, W, B)
    exact = Hc.T @ W
    for b in blocks:
        assert_close(HtW[b], exact[b], "Hc^T W")
    # Columns that are identically zero give exact zeros, not rounding noise.
    zero = ~H.any(axis=0)
    assert np.all(HtW[zero] == 0.0)
    assert_close(HB, Hc @ B, "Hc B")
    assert_close(KW, Hc @ (Hc.T @ W), "Hc Hc^T W")


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
def test_sweep_ordered_operator_gives_the_same_numbers(n, p, maxdeg, kind, order):
    # Renumbering the knots changes where sums are stored, not how they are formed.
    X = design(n, p, 3 * n + p + maxdeg, kind)
    rng = np.random.default_rng(3)
    W = rng.standard_normal((n, 3))
    h = len(set_blocks(p, maxdeg, n)) * n
    B = rng.standard_normal((h, 2))
    plain = dev.smooth_products(X, maxdeg, True, order, W, B)
    ordered = dev.smooth_products(X, maxdeg, True, order, W, B, sweep_ordered=True)
    for a, b in zip(plain, ordered):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("m,width", [(1, 1), (3, 4), (8, 8), (5, 32)])
def test_block_forms_equal_the_product(n, p, maxdeg, kind, order, m, width):
    # The optimizer's model forms Hc^T W set by set from rows loaded once
    # (padded to its lane width): added, written over garbage, or visited knot
    # by knot, each equal to the whole product to the last bit.
    X = design(n, p, 5 * n + p + maxdeg, kind)
    W = np.random.default_rng(4).standard_normal((n, m))
    h = len(set_blocks(p, maxdeg, n)) * n
    HtW = dev.smooth_products(X, maxdeg, True, order, W, np.zeros((h, 1)))[0]
    got = dev.smooth_block_products(X, maxdeg, True, order, W, width)
    np.testing.assert_array_equal(got["added"], HtW)
    np.testing.assert_array_equal(got["written"], HtW)
    for q, b in enumerate(set_blocks(p, maxdeg, n)):
        if got["visitable"][q]:
            np.testing.assert_array_equal(got["visited"][b], HtW[b])
    if kind != "nan" and n >= 40:
        assert any(got["visitable"])  # the visit itself is exercised


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("sweep_ordered", [False, True])
def test_single_columns_equal_dense_columns(n, p, maxdeg, kind, order, sweep_ordered):
    X = design(n, p, 11 * n + p, kind)
    H = hal_basis(X, maxdeg, order=order)
    cols = dev.smooth_columns(X, maxdeg, order, sweep_ordered)
    assert len(cols) == H.shape[1]
    for c, (rows, values) in enumerate(cols):
        nonzero = np.flatnonzero(H[:, c])
        assert rows == list(nonzero)
        np.testing.assert_allclose(values, H[nonzero, c], rtol=1e-13, atol=0)
    c = H.shape[1] - 1
    assert dev.smooth_column_rows(X, maxdeg, order, c) == list(np.flatnonzero(H[:, c]))


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("n,p,maxdeg,kind", CASES)
@pytest.mark.parametrize("center", [False, True])
def test_evaluation_at_new_rows(n, p, maxdeg, kind, center, order):
    X = design(n, p, 7 * n + p, kind)
    lo, hi = np.nanmin(X), np.nanmax(X)
    span = hi - lo if hi > lo else 1.0
    outside = np.vstack([np.full(p, lo - span), np.full(p, hi + 2 * span), np.full(p, hi)])
    # New values, rows outside the training range, and exact knot values.
    Xnew = np.vstack([design(6, p, 99, kind), outside, X[: min(n, 3)]])
    H = hal_basis(X, maxdeg, order=order)
    Hnew = hal_basis(Xnew, maxdeg, knots=X, order=order)
    mu = H.mean(axis=0) if center else np.zeros(H.shape[1])
    B = equilibrated(np.vstack([H, Hnew]), set_blocks(p, maxdeg, n), 2, 5)
    got = dev.smooth_evaluate(X, maxdeg, center, order, B, Xnew)
    assert_close(got, (Hnew - mu) @ B, "evaluation")
    # At the training rows the expansion is the product itself.
    at_train = dev.smooth_evaluate(X, maxdeg, center, order, B, X)
    assert_close(at_train, dev.smooth_products(X, maxdeg, center, order, np.zeros((n, 1)), B)[1],
                 "evaluation at the training rows")


# Sets of at most two covariates, as the sorted power sums take them.
SWEEP_CASES = [c for c in CASES if min(c[1], c[2]) <= 2] + [(50, 4, 2, "continuous"),
                                                           (33, 1, 1, "ties")]


@pytest.mark.parametrize("order", [0, 1, 2])
@pytest.mark.parametrize("n,p,maxdeg,kind", SWEEP_CASES)
@pytest.mark.parametrize("center", [False, True])
def test_sweep_grams_equal_the_dense_basis(n, p, maxdeg, kind, center, order):
    # The training Gram and the cross Gram of new rows (inside, outside and at
    # the training values) against the explicit basis, with the basis's NaN
    # rule at every order.
    X = design(n, p, 17 * n + p + maxdeg, kind)
    lo, hi = np.nanmin(X), np.nanmax(X)
    span = hi - lo if hi > lo else 1.0
    Xnew = np.vstack([design(6, p, 98, kind), np.full(p, lo - span), np.full(p, hi + span),
                      X[: min(n, 3)]])
    H = hal_basis(X, maxdeg, order=order)
    Hnew = hal_basis(Xnew, maxdeg, knots=X, order=order)
    mu = H.mean(axis=0) if center else 0.0
    K, Kx = dev.sweep_grams(X, Xnew, maxdeg, center, order)
    exact = (H - mu) @ (H - mu).T
    size = max(np.abs(exact).max(), np.finfo(float).tiny)
    assert np.abs(K - exact).max() <= RTOL * size
    assert np.abs(Kx - (Hnew - mu) @ (H - mu).T).max() <= RTOL * size
    np.testing.assert_array_equal(K, K.T)
    empty = dev.sweep_grams(X, np.zeros((0, p)), maxdeg, center, order)
    assert np.abs(empty[0] - K).max() <= RTOL * size
    assert empty[1].shape == (0, n)


def test_sweep_grams_refuse_deep_sets_and_bad_orders():
    X = design(8, 3, 0, "continuous")
    with pytest.raises(ValueError):
        dev.sweep_grams(X, X, 3, True, 1)
    with pytest.raises(ValueError):
        dev.sweep_grams(X, X, 2, True, 3)
    with pytest.raises(ValueError):
        dev.sweep_grams(X, X[:, :2], 2, True, 1)


@pytest.mark.parametrize("n,p,maxdeg,kind", CASES[:6])
def test_order_zero_is_the_indicator_operator(n, p, maxdeg, kind):
    # Order 0 through the same entry points is the existing operator, bit for bit.
    X = design(n, p, 13 * n + p, kind)
    rng = np.random.default_rng(6)
    W = rng.standard_normal((n, 3))
    h = len(set_blocks(p, maxdeg, n)) * n
    B = rng.standard_normal((h, 2))
    got = dev.smooth_products(X, maxdeg, True, 0, W, B)
    want = dev.hal_products(X, maxdeg, True, W, B)
    for a, b in zip(got, want[:3]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(dev.smooth_evaluate(X, maxdeg, True, 0, B, X[:2]),
                                  dev.hal_evaluate(X, maxdeg, True, B, X[:2]))


def test_arguments_are_checked():
    X = design(5, 2, 0, "continuous")
    with pytest.raises(ValueError):
        dev.smooth_products(X, 2, True, 3, np.ones((5, 1)), np.ones((15, 1)))
    with pytest.raises(ValueError):
        dev.smooth_products(X, 2, True, -1, np.ones((5, 1)), np.ones((15, 1)))
    with pytest.raises(ValueError):
        dev.smooth_products(X, 2, True, 1, np.ones((4, 1)), np.ones((15, 1)))
    with pytest.raises(ValueError):
        dev.smooth_products(X, 2, True, 1, np.ones((5, 1)), np.ones((14, 1)))
    with pytest.raises(ValueError):
        dev.smooth_evaluate(X, 2, True, 3, np.ones((15, 1)), X)
    with pytest.raises(ValueError):
        dev.smooth_block_products(X, 2, True, 1, np.ones((5, 2)), 3)
