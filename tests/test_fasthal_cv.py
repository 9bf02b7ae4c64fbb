"""fasthal_cv_fit against an independent NumPy computation (explicit HAL basis,
eigh, the closed forms and the shared folds), plus its NaN handling and the
argument checks.

Components whose eigenvalue is zero or negative at rounding level get scale 0
and a reciprocal of 0, so they carry nothing into the fits or the predictions."""
import ctypes

import numpy as np
import pytest

from orvel import _dev as dev
import orvel_core as oc
from reference import hal_basis

libc = ctypes.CDLL(None)


# ---------------------------------------------------------------- oracle ----

def kernels(X, Xnew, m, center):
    H = hal_basis(X, m)
    Hn = hal_basis(Xnew, m, knots=X)
    if center:
        mu = H.mean(axis=0)
        H, Hn = H - mu, Hn - mu
    return H @ H.T, Hn @ H.T


def ridge(z, vals, n, lam):
    den = vals + n * lam
    num = np.where(vals > 0, np.sqrt(np.abs(vals)), 0.0)
    return np.where(den > 1e-12, num * z / den, 0.0)


def lasso(z, vals, n, lam):
    with np.errstate(invalid="ignore", divide="ignore"):  # s = NaN or 0 gives 0, as the solver does
        s = np.sqrt(vals)
        t = np.abs(z) - n * lam / s
        return np.where((s >= 1e-12) & (t > 0), np.sign(z) * t / s, 0.0)


def oracle(X, Y, npc, lambdas, nfolds, Xnew, m, center=True, l1=True, public_kernels=False):
    """The whole fit in NumPy; the kernels from the explicit basis, or from the
    public kernel functions (whose rule differs from the basis where X has NaN)."""
    n = len(Y)
    if public_kernels:
        K, Kc = oc.mkernel_call(X, m, center), oc.kernel_cross_call(X, Xnew, m, center)
    else:
        K, Kc = kernels(X, Xnew, m, center)
    k = (npc if npc < n else n - 1) if center else min(npc, n)
    w, V = np.linalg.eigh(K)
    vals, U = w[::-1][:k], V[:, ::-1][:, :k]
    scale = np.sqrt(np.maximum(vals, 0.0))
    inv = np.where(scale > 1e-12, 1.0 / np.where(scale > 0, scale, 1.0), 0.0)
    Xt = U * scale
    fit = lasso if l1 else ridge
    labels = np.asarray(dev.assign_folds(n, nfolds))
    errors = np.full((nfolds, len(lambdas)), np.nan)
    for l, lam in enumerate(lambdas):
        for f in range(nfolds):
            test = labels == f
            train = ~test
            if not test.any() or not train.any():
                continue
            mean = Y[train].mean() if center else 0.0
            alpha = fit(U[train].T @ (Y[train] - mean), vals, train.sum(), lam)
            errors[f, l] = np.mean((Y[test] - (Xt[test] @ alpha + mean)) ** 2)
    counts = (~np.isnan(errors)).sum(axis=0)
    mses = np.where(counts > 0, np.nansum(errors, axis=0) / np.maximum(counts, 1), np.nan)
    best = 0
    for l in range(1, len(mses)):
        if not np.isnan(mses[l]) and (np.isnan(mses[best]) or mses[best] > mses[l]):
            best = l
    mean = Y.mean() if center else 0.0
    alpha = fit(U.T @ (Y - mean), vals, n, lambdas[best])
    pred = (Kc @ U * inv) @ alpha + mean
    return mses, lambdas[best], alpha, pred


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.random((40, 3))
    Y = np.sin(4 * X[:, 0]) + (X[:, 1] > 0.5) + 0.2 * rng.standard_normal(40)
    Xnew = rng.random((7, 3))
    return X, Y, Xnew


LAMBDAS = [1e-4, 3e-3, 0.03, 0.3, 3.0]


@pytest.mark.parametrize("center,l1", [(True, True), (False, True), (True, False), (False, False)])
def test_exact_path_matches_numpy(data, center, l1):
    X, Y, Xnew = data
    res = oc.fasthal_cv_fit(X, Y, 8, LAMBDAS, 4, Xnew, 2, center=center, approx=False, l1=l1)
    mses, best_lambda, alpha, pred = oracle(X, Y, 8, LAMBDAS, 4, Xnew, 2, center, l1)
    # Sign-independent quantities only: eigenvector signs are arbitrary.
    np.testing.assert_allclose(res.mses, mses, rtol=1e-8)
    assert len(set(np.round(mses, 6))) > 2  # the grid moves the error
    assert res.best_lambda == best_lambda
    assert list(res.lambdas) == LAMBDAS
    np.testing.assert_allclose(np.abs(res.best_alpha), np.abs(alpha), rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(res.predictions, pred, rtol=1e-8, atol=1e-9)


@pytest.mark.parametrize("case", ["repeated rows", "nan in X", "zero kernel"])
@pytest.mark.parametrize("l1", [True, False])
def test_rank_deficient_kernels_give_finite_results(case, l1):
    # Ten distinct points repeated four times with npc = 39: eigenvalues that
    # are zero or slightly negative from rounding; NaN covariates; maxdeg 0
    # (the zero kernel, where every prediction is the mean).
    rng = np.random.default_rng(4)
    X = np.repeat(rng.random((10, 2)), 4, axis=0)
    Y = X[:, 0] - X[:, 1] ** 2 + 0.1 * rng.standard_normal(40)
    Xnew = np.vstack([X[::7], rng.random((3, 2))])
    maxdeg, npc = 2, 39
    if case == "nan in X":
        X = rng.random((40, 2))
        X[[3, 17], 1] = np.nan
        Xnew[1, 0] = np.nan
        npc = 12
    if case == "zero kernel":
        maxdeg = 0
    lambdas = [1e-4, 1e-2, 0.3]
    res = oc.fasthal_cv_fit(X, Y, npc, lambdas, 4, Xnew, maxdeg, l1=l1)
    assert np.isfinite(res.mses).all() and np.isfinite(res.predictions).all()
    mses, best_lambda, _, pred = oracle(X, Y, npc, lambdas, 4, Xnew, maxdeg, l1=l1,
                                        public_kernels=True)
    np.testing.assert_allclose(res.mses, mses, rtol=1e-8)
    assert res.best_lambda == best_lambda
    np.testing.assert_allclose(res.predictions, pred, rtol=1e-8, atol=1e-9)
    if case == "zero kernel":
        np.testing.assert_allclose(res.predictions, Y.mean(), rtol=1e-12)


def test_exact_path_is_repeatable(data):
    X, Y, Xnew = data
    a = oc.fasthal_cv_fit(X, Y, 8, LAMBDAS, 5, Xnew, 2)
    b = oc.fasthal_cv_fit(X, Y, 8, LAMBDAS, 5, Xnew, 2)
    np.testing.assert_array_equal(a.mses, b.mses)
    np.testing.assert_array_equal(a.predictions, b.predictions)


def test_approx_path_close_to_exact(data):
    X, Y, Xnew = data
    libc.srand(ctypes.c_uint(3))
    approx = oc.fasthal_cv_fit(X, Y, 4, LAMBDAS, 4, Xnew, 2, approx=True)
    exact = oc.fasthal_cv_fit(X, Y, 4, LAMBDAS, 4, Xnew, 2, approx=False)
    np.testing.assert_allclose(approx.mses, exact.mses, rtol=1e-3)
    assert approx.best_lambda == exact.best_lambda
    np.testing.assert_allclose(approx.predictions, exact.predictions, rtol=1e-3, atol=1e-3)


def test_approx_eigenpairs_match_eigh_on_kernel(data):
    X = data[0]
    K = np.asarray(oc.mkernel_call(X, 2, True))
    libc.srand(ctypes.c_uint(4))
    U, vals, Xt = dev.leading_eigenpairs(K, 3, True)
    top = np.linalg.eigvalsh(K)[::-1][:3]
    np.testing.assert_allclose(vals, top, rtol=1e-8)
    np.testing.assert_allclose(Xt, U * np.sqrt(vals), rtol=1e-15)


def test_single_fold_leaves_every_error_nan_but_still_fits(data):
    X, Y, Xnew = data
    res = oc.fasthal_cv_fit(X, Y, 6, [0.05, 0.001], 1, Xnew, 2)
    assert np.isnan(res.mses).all()
    assert res.best_lambda == 0.05
    _, _, alpha, pred = oracle(X, Y, 6, [0.05, 0.001], 1, Xnew, 2)
    np.testing.assert_allclose(np.abs(res.best_alpha), np.abs(alpha), rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(res.predictions, pred, rtol=1e-8, atol=1e-9)


@pytest.mark.parametrize(
    "mses,best",
    [
        ([np.nan, 3.0, 2.0], 2),
        ([2.0, np.nan, 2.0], 0),
        ([np.nan, np.nan], 0),
        ([3.0, 1.0, 1.0, np.nan], 1),
        ([np.nan, 5.0, np.nan, 4.0], 3),
        ([7.0], 0),
    ],
)
def test_selection_skips_nan_and_keeps_earliest_minimum(mses, best):
    assert dev.nan_argmin(mses) == best


def test_fold_averaging_skips_nan_entries():
    errors = np.array([[1.0, np.nan, np.nan], [3.0, 4.0, np.nan], [np.nan, 8.0, np.nan]])
    means = dev.nan_mean_columns(errors)
    np.testing.assert_allclose(means[:2], [2.0, 6.0])
    assert np.isnan(means[2])


@pytest.mark.parametrize("center,l1", [(True, True), (False, False), (True, False)])
@pytest.mark.parametrize("nfolds", [1, 3, 7])
@pytest.mark.parametrize("last_value", [0.5, -0.5])
def test_fold_errors_identical_to_calling_the_solvers(center, l1, nfolds, last_value):
    # The per-fold precomputation must reproduce gather-and-solve bit for bit;
    # a negative eigenvalue (rounding in a rank-deficient kernel) gives a
    # component of scale 0, which must not spread NaN through the errors.
    rng = np.random.default_rng(nfolds)
    n = 23
    U, _ = np.linalg.qr(rng.standard_normal((n, 5)))
    values = np.array([9.0, 4.0, 1.0, 1e-14, last_value])
    Y = rng.standard_normal(n)
    labels = dev.assign_folds(n, nfolds)
    lambdas = [0.0, 1e-3, 0.02, 0.4] + ([] if l1 else [-0.01, -1.0])
    fast = dev.fasthal_fold_errors(U, values, Y, labels, nfolds, lambdas, center, l1)
    direct = dev.fasthal_fold_errors(U, values, Y, labels, nfolds, lambdas, center, l1,
                                     direct=True)
    np.testing.assert_array_equal(fast, direct)
    all_nan = nfolds == 1
    assert np.isnan(fast).all() == all_nan
    assert all_nan or np.isfinite(fast).all()


def test_negative_penalty_accepted_by_ridge_refused_by_lasso(data):
    X, Y, Xnew = data
    lambdas = [-1e-3, 1e-3, 0.1]
    res = oc.fasthal_cv_fit(X, Y, 6, lambdas, 4, Xnew, 2, l1=False)
    mses, best_lambda, _, pred = oracle(X, Y, 6, lambdas, 4, Xnew, 2, True, False)
    np.testing.assert_allclose(res.mses, mses, rtol=1e-8)
    assert res.best_lambda == best_lambda
    np.testing.assert_allclose(res.predictions, pred, rtol=1e-8, atol=1e-9)
    with pytest.raises(RuntimeError, match="^lambda must be non-negative$"):
        oc.fasthal_cv_fit(X, Y, 6, lambdas, 4, Xnew, 2, l1=True)


@pytest.mark.parametrize(
    "change,message",
    [
        (dict(Y=np.zeros(39)), "Dimension mismatch: Y and X"),
        (dict(Y=np.zeros(41), lambdas=[]), "Dimension mismatch: Y and X"),
        (dict(lambdas=[]), "lambdas vector is empty"),
        (dict(nfolds=0), "nfolds must be between 1 and the number of rows"),
        (dict(nfolds=41), "nfolds must be between 1 and the number of rows"),
        (dict(npc=-1), "npc must be non-negative"),
        (dict(npc=-1, approx=True), "npc must be non-negative"),
        (dict(npc=0), "Invalid matrix dimensions"),
    ],
)
def test_refused_arguments(data, change, message):
    X, Y, Xnew = data
    args = dict(X=X, Y=Y, npc=5, lambdas=[0.01], nfolds=4, predict=Xnew, maxdeg=2)
    args.update(change)
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        oc.fasthal_cv_fit(**args)


@pytest.mark.parametrize("predict", [np.zeros((0, 3)), np.zeros((4, 2)), np.zeros((4, 4))])
def test_unusable_predict_gives_no_predictions(data, predict):
    X, Y, _ = data
    res = oc.fasthal_cv_fit(X, Y, 5, [0.01, 0.1], 4, predict, 2)
    assert res.predictions.shape == (0,)
    assert len(res.best_alpha) == 5


def test_zero_components_with_ridge_predicts_the_mean(data):
    X, Y, Xnew = data
    res = oc.fasthal_cv_fit(X, Y, 0, [0.01], 4, Xnew, 2, l1=False)
    assert res.best_alpha.shape == (0,)
    np.testing.assert_allclose(res.predictions, Y.mean(), rtol=1e-14)
