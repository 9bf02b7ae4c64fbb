"""Cross-validated PC-GHAL classification."""
import math

import numpy as np
import pytest

import orvel_core as oc
from orvel import _dev as dev
from reference import calibrate_reference, clamped_log_loss, sigmoid

OPTS = dict(max_iter=200, tol=1e-4, step_factor=0.8)
# Against the rebuilt pipeline, fits are compared over runs short enough that
# rounding cannot grow: once the step switches between entries of beta, the
# iteration amplifies a rounding-level difference about twofold per step, so
# two correct evaluation orders part visibly after a few dozen iterations.
SHORT = dict(max_iter=15, tol=1e-4, step_factor=0.8)


def separable(n=24, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 2))
    return X, (X[:, 0] > 0.5).astype(float)


def noisy(n=30, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 2))
    p = sigmoid(4 * (X[:, 0] - X[:, 1]))
    return X, (rng.random(n) < p).astype(float)


def reference_fit(X, Y, maxdeg, npc, lambdas, nfolds, Xnew, with_pgd, center=True,
                  max_iter=15, tol=1e-4, step_factor=0.8):
    """The whole driver rebuilt from the public building blocks and NumPy."""
    n = X.shape[0]
    req = (npc if npc < n else n - 1) if center else min(npc, n)
    des = oc.pchal_des(X, maxdeg, req, center)
    k = min(req, len(des.d))
    U, d, ENn = des.U[:, :k], des.d[:k], des.V[:, :k]
    Xt = U * d

    def fit(y, Z, lam):
        a = oc.logistic_ridge_init_y01(y, Z, lam)
        if with_pgd:
            s = np.where(y > 0.5, 1.0, -1.0)
            a = oc.pcghal_classi_call(s, Z, ENn, a, max_iter, tol, step_factor, False).alpha
        return a, calibrate_reference(y, Z @ a)

    if nfolds < 2:
        devs = []
        best, best_i = np.inf, 0
        alphas = []
        for i, lam in enumerate(lambdas):
            a, b = fit(Y, Xt, lam)
            devs.append(clamped_log_loss(Y, Xt @ a, b))
            alphas.append(a)
            if devs[-1] < best:
                best, best_i = devs[-1], i
        alpha = alphas[best_i]
    else:
        labels = np.asarray(dev.assign_folds(n, nfolds))
        devs = []
        for lam in lambdas:
            per_fold = []
            for f in range(nfolds):
                te, tr = labels == f, labels != f
                a, b = fit(Y[tr], Xt[tr], lam)
                per_fold.append(clamped_log_loss(Y[te], Xt[te] @ a, b))
            devs.append(np.mean(per_fold))
        best_i = int(np.argmin(devs))
        alpha, _ = fit(Y, Xt, lambdas[best_i])
    K = oc.kernel_cross_call(X, Xnew, maxdeg, center)
    w = U @ np.where(d > 1e-12, alpha / np.where(d > 1e-12, d, 1.0), 0.0)
    pred = sigmoid(K @ w + calibrate_reference(Y, Xt @ alpha))
    return np.array(devs), lambdas[best_i], alpha, pred


# --- validation ------------------------------------------------------------

SOFT_MSG = ("pcghal_cv_classi: soft labels (Y in (0,1)) are not implemented for norm='sv'; "
            "use norm='1' or norm='2'.")


@pytest.mark.parametrize(
    "Y,lambdas,with_pgd,message",
    [
        (np.zeros(5), [0.1], True, "pcghal_cv_classi: length(Y) != nrow(X)"),
        (np.array([0, 1, 0, -0.01, 1, 0]), [0.1], True, "pcghal_cv_classi: Y must be in [0,1]"),
        (np.array([0, 1, 0, 1.01, 1, 0]), [0.1], False, "pcghal_cv_classi: Y must be in [0,1]"),
        (np.array([0, 1, 0, np.nan, 1, 0]), [0.1], False, "pcghal_cv_classi: Y must be in [0,1]"),
        # The range check scans every label before soft labels are refused.
        (np.array([0.5, 1, 0, 2.0, 1, 0]), [0.1], True, "pcghal_cv_classi: Y must be in [0,1]"),
        (np.array([0, 1, 0.5, 0, 1, 0]), [0.1], True, SOFT_MSG),
        # Labels are checked before the penalty list.
        (np.array([0, 1, 0.5, 0, 1, 0]), [], True, SOFT_MSG),
        (np.array([0, 1, 0, 0, 1, 0.0]), [], True, "pcghal_cv_classi: lambdas must be non-empty"),
    ],
)
def test_validation_messages(Y, lambdas, with_pgd, message):
    X = np.random.default_rng(0).random((6, 2))
    with pytest.raises(RuntimeError) as e:
        oc.pcghal_cv_classi_fit(X, Y, 1, 3, lambdas, 2, X, with_pgd=with_pgd)
    assert str(e.value) == message


@pytest.mark.parametrize("eps_labels", [[-1e-12, 1.000000000001, 1e-12, 0.999999999999],
                                        [-1e-13, 1 + 1e-13, 1e-13, 1 - 1e-13]])
def test_labels_inside_tolerance_bands_are_hard(eps_labels):
    X, Y = noisy(12)
    Y[:4] = eps_labels
    out = oc.pcghal_cv_classi_fit(X, Y, 1, 4, [0.01], 3, X[:2], with_pgd=True, **OPTS)
    assert math.isfinite(out.deviances[0])


@pytest.mark.parametrize(
    "n,npc,nfolds,message",
    [
        (6, -1, 2, "pcghal_cv_classi: npc must be >= 0"),
        (6, -1, 1, "pcghal_cv_classi: npc must be >= 0"),
        (4, 3, 5, "pcghal_cv_classi: nfolds must not exceed the number of rows"),
        (2, 3, 2147483647, "pcghal_cv_classi: nfolds must not exceed the number of rows"),
    ],
)
def test_refused_shapes(n, npc, nfolds, message):
    X, Y = noisy(n)
    with pytest.raises(RuntimeError) as e:
        oc.pcghal_cv_classi_fit(X, Y, 1, npc, [0.1], nfolds, X, with_pgd=False)
    assert str(e.value) == message


def test_prediction_columns_checked_after_fitting(capsys):
    X, Y = noisy(10)
    with pytest.raises(RuntimeError, match=r"^predict must have same #cols as X$"):
        oc.pcghal_cv_classi_fit(X, Y, 1, 3, [0.1], 2, np.zeros((2, 3)), max_iter=3,
                                verbose=True)
    # The folds and the refit ran (and logged) before the check failed.
    assert capsys.readouterr().out.count("Classification mode") == 3
    # Without rows to predict the column count does not matter.
    out = oc.pcghal_cv_classi_fit(X, Y, 1, 3, [0.1], 2, np.zeros((0, 7)), **OPTS)
    assert out.predictions.shape == (0,)


# --- both paths against the rebuilt pipeline --------------------------------


@pytest.mark.parametrize("data", [separable, noisy])
@pytest.mark.parametrize("nfolds", [1, 3])
@pytest.mark.parametrize("with_pgd", [True, False])
def test_fit_matches_reference(data, nfolds, with_pgd):
    X, Y = data()
    Xnew = np.random.default_rng(9).random((7, 2))
    lambdas = [0.1, 0.01, 0.001]
    out = oc.pcghal_cv_classi_fit(X, Y, 2, 6, lambdas, nfolds, Xnew, with_pgd=with_pgd, **SHORT)
    devs, best_lambda, alpha, pred = reference_fit(X, Y, 2, 6, lambdas, nfolds, Xnew, with_pgd)
    np.testing.assert_allclose(out.deviances, devs, rtol=1e-9)
    assert out.lambdas == lambdas
    assert out.best_lambda == best_lambda
    np.testing.assert_allclose(out.best_alpha, alpha, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(out.predictions, pred, rtol=1e-9, atol=1e-12)
    assert np.all(np.isfinite(out.deviances))
    assert np.all((out.predictions >= 0) & (out.predictions <= 1))


def test_soft_labels_without_optimizer_match_reference():
    X, _ = noisy(20)
    Y = sigmoid(3 * (X[:, 0] - X[:, 1]))
    out = oc.pcghal_cv_classi_fit(X, Y, 2, 5, [0.05, 0.005], 4, X[:3], with_pgd=False)
    devs, best_lambda, _, pred = reference_fit(X, Y, 2, 5, [0.05, 0.005], 4, X[:3], False)
    np.testing.assert_allclose(out.deviances, devs, rtol=1e-9)
    assert out.best_lambda == best_lambda
    np.testing.assert_allclose(out.predictions, pred, rtol=1e-9)


def test_in_sample_paths_agree_and_classify():
    X, Y = separable(40)
    lambdas = [1e-2, 1e-4]
    outs = [oc.pcghal_cv_classi_fit(X, Y, 2, 10, lambdas, nf, X, **OPTS) for nf in (1, 0, -3)]
    for o in outs[1:]:
        assert o.deviances == outs[0].deviances
        np.testing.assert_array_equal(o.predictions, outs[0].predictions)
    assert np.mean((outs[0].predictions > 0.5) == (Y > 0.5)) >= 0.9


def test_leave_one_out_and_repeatability():
    X, Y = noisy(12)
    args = (X, Y, 1, 4, [0.1, 0.01], 12, X[:4])
    a = oc.pcghal_cv_classi_fit(*args, **OPTS)
    b = oc.pcghal_cv_classi_fit(*args, **OPTS)
    assert a.deviances == b.deviances and a.best_lambda == b.best_lambda
    np.testing.assert_array_equal(a.best_alpha, b.best_alpha)
    np.testing.assert_array_equal(a.predictions, b.predictions)
    short = oc.pcghal_cv_classi_fit(*args, **SHORT)
    devs, *_ = reference_fit(*args, True, **SHORT)
    np.testing.assert_allclose(short.deviances, devs, rtol=1e-9)


def test_equal_deviances_pick_first_penalty():
    X, Y = noisy(15)
    out = oc.pcghal_cv_classi_fit(X, Y, 1, 4, [0.02, 0.01, 0.01, 0.02], 3, X[:1], **OPTS)
    assert out.deviances[1] == out.deviances[2]
    expected = [0.02, 0.01][int(out.deviances[1] < out.deviances[0])]
    assert out.best_lambda == expected


# --- degenerate but defined calls -------------------------------------------


@pytest.mark.parametrize("center,with_pgd,k", [(False, True, 1), (True, False, 0)])
def test_single_row_with_huge_fold_count(center, with_pgd, k):
    X, Y = np.array([[0.3, 0.7]]), np.array([1.0])
    out = oc.pcghal_cv_classi_fit(X, Y, 2, 3, [0.5, 0.1], 2147483647, np.array([[0.1, 0.2]]),
                                  center=center, with_pgd=with_pgd, **OPTS)
    assert all(math.isnan(v) for v in out.deviances)
    assert out.best_lambda == 0.5
    assert out.best_alpha.shape == (k,)
    assert out.predictions.shape == (1,) and 0 <= out.predictions[0] <= 1


def test_single_row_centred_with_optimizer_reports_its_dimension_error():
    # Centring one row leaves no component, and the optimizer refuses k = 0.
    with pytest.raises(RuntimeError, match=r"^Invalid dimensions$"):
        oc.pcghal_cv_classi_fit(np.array([[0.3]]), np.array([1.0]), 1, 3, [0.1], 5,
                                np.zeros((0, 1)))


def test_no_components():
    X, Y = noisy(10)
    out = oc.pcghal_cv_classi_fit(X, Y, 1, 0, [0.1], 3, X[:4], with_pgd=False)
    assert out.best_alpha.shape == (0,)
    np.testing.assert_allclose(out.predictions, np.mean(Y), rtol=1e-9)
    with pytest.raises(RuntimeError, match=r"^Invalid dimensions$"):
        oc.pcghal_cv_classi_fit(X, Y, 1, 0, [0.1], 3, X[:4])


def test_components_capped_and_zero_scales_predict_finitely():
    # Repeated rows make some component scales zero; those components must not
    # turn every prediction into NaN.
    X, Y = noisy(9)
    X[3], X[6] = X[1], X[1]
    Y[3], Y[6] = Y[1], Y[1]
    out = oc.pcghal_cv_classi_fit(X, Y, 2, 50, [0.01], 3, X, **OPTS)
    assert out.best_alpha.shape == (8,)
    assert np.all(np.isfinite(out.predictions))
    short = oc.pcghal_cv_classi_fit(X, Y, 2, 50, [0.01], 3, X, **SHORT)
    _, _, _, pred = reference_fit(X, Y, 2, 50, [0.01], 3, X, True)
    np.testing.assert_allclose(short.predictions, pred, rtol=1e-9)


def test_prediction_without_in_sample_coefficients_is_refused():
    # Reached when every in-sample risk is NaN: best_alpha stays empty.
    X, Y = noisy(8)
    with pytest.raises(RuntimeError, match=r"^pcghal_cv_classi: no penalty gave a finite"):
        dev.classi_predict(X, Y, X[:2], 1, 3, True, np.zeros(0))
    assert dev.classi_predict(X, Y, np.zeros((0, 2)), 1, 3, True, np.zeros(0)).shape == (0,)
