"""pcghal_cv_fit against an independent NumPy cross-validation.

The reference reuses the NumPy pipeline of test_pipeline (basis, Gram matrix,
eigh, start, optimizer steps) and the independently derived folds of
test_folds; compared quantities do not depend on eigenvector signs.
"""
import numpy as np
import pytest

from orvel import _dev as dev
import orvel_core as oc
from test_folds import reference_folds
from test_pipeline import (hal_basis, reference_components, reference_optimizer,
                           reference_start, smooth_problem)


def first_min(values):
    best = 0
    for l in range(1, len(values)):
        if values[best] > values[l]:
            best = l
    return best


def reference_cv(X, Y, maxdeg, npc, lambdas, nfolds, Xnew, max_iter, tol, center, ini):
    n = X.shape[0]
    k = max(min(npc, n - 1 if center else n), 1)
    c = reference_components(X, maxdeg, k, center)
    labels = np.array(reference_folds(n, nfolds))
    mses = np.zeros(len(lambdas))
    for f in range(nfolds):
        te, tr = labels == f, labels != f
        mean_f = Y[tr].mean() if center else 0.0
        yc = Y[tr] - mean_f
        for l, lam in enumerate(lambdas):
            a0 = reference_start(ini, yc, c["U"][tr], c["D2"], lam)
            a, _, _ = reference_optimizer(yc, c["Xtilde"][tr], c["ENn"], a0, max_iter, tol, 0.8)
            mses[l] += np.mean((Y[te] - (c["Xtilde"][te] @ a + mean_f)) ** 2)
    mses /= nfolds
    best = first_min(mses)
    mean = Y.mean() if center else 0.0
    a0 = reference_start(ini, Y - mean, c["U"], c["D2"], lambdas[best])
    a, _, _ = reference_optimizer(Y - mean, c["Xtilde"], c["ENn"], a0, max_iter, tol, 0.8)
    Hnew = hal_basis(Xnew, maxdeg, knots=X) - c["mu"]
    return dict(mses=mses, best=best, pred=Hnew @ (c["ENn"] @ a) + mean)


@pytest.mark.parametrize("center, ini, nfolds", [
    (True, "1", 4), (True, "2", 3), (False, "1", 5), (False, "2", 4),
])
def test_cv_matches_numpy_reference(center, ini, nfolds):
    X, Y = smooth_problem(31, 2, 11)
    Xnew = np.random.default_rng(12).uniform(-1, 1, size=(6, 2))
    lambdas = [0.3, 0.001, 0.05, 0.01]
    ref = reference_cv(X, Y, 2, 9, lambdas, nfolds, Xnew, 15, 0.0, center, ini)
    out = oc.pcghal_cv_fit(X, Y, 2, 9, lambdas, nfolds, Xnew, max_iter=15, tol=0.0,
                           center=center, ini=ini)
    np.testing.assert_allclose(out.mses, ref["mses"], rtol=1e-7)
    # The path is not flat, so the selection is exercised.
    assert np.ptp(ref["mses"]) > 1e-3 * ref["mses"].min()
    assert out.best_lambda == lambdas[ref["best"]]
    assert out.lambdas == lambdas
    np.testing.assert_allclose(out.predictions, ref["pred"], rtol=1e-7, atol=1e-9)


def test_equal_errors_choose_the_first_and_keep_caller_order():
    X, Y = smooth_problem(20, 2, 13)
    # Penalties this large zero the LASSO start: every fold predicts its mean,
    # so the errors are exactly equal and the earlier entry must win.
    big = [1e7, 1e6]
    out = oc.pcghal_cv_fit(X, Y, 2, 5, big + [1e5], 4, X[:2], max_iter=5)
    assert out.mses[0] == out.mses[1] == out.mses[2]
    assert out.best_lambda == 1e7 and out.lambdas == [1e7, 1e6, 1e5]
    single = oc.pcghal_cv_fit(X, Y, 2, 5, [0.02], 4, X[:2], max_iter=5)
    assert len(single.mses) == 1 and single.best_lambda == 0.02
    # Descending order comes back as given, with the errors aligned to it.
    lams = [0.2, 0.02, 0.002]
    a = oc.pcghal_cv_fit(X, Y, 2, 5, lams, 4, X[:2], max_iter=20)
    b = oc.pcghal_cv_fit(X, Y, 2, 5, lams[::-1], 4, X[:2], max_iter=20)
    assert a.lambdas == lams and np.array_equal(a.mses, b.mses[::-1])


def test_repeated_calls_identical_and_timed_hook_agrees():
    X, Y = smooth_problem(40, 3, 14)
    args = (X, Y, 2, 12, [0.1, 0.01], 5, X[:4])
    a = oc.pcghal_cv_fit(*args, max_iter=60, approx=False)
    b = oc.pcghal_cv_fit(*args, max_iter=60, approx=True)
    t = dev.pcghal_cv_fit_timed(*args, max_iter=60)
    for other in (b,):
        assert a.mses == other.mses and a.best_lambda == other.best_lambda
        assert np.array_equal(a.best_alpha, other.best_alpha)
        assert np.array_equal(a.predictions, other.predictions)
    assert t["mses"] == a.mses and np.array_equal(t["predictions"], a.predictions)
    assert set(t["times"]) == {"design", "kernel", "eigen", "folds", "final_fit", "predict"}
    assert all(v >= 0 for v in t["times"].values())


def test_unusable_predict_data_gives_no_predictions():
    X, Y = smooth_problem(12, 2, 15)
    for bad in (np.zeros((0, 2)), np.ones((2, 3))):
        out = oc.pcghal_cv_fit(X, Y, 2, 4, [0.1], 3, bad, max_iter=3)
        assert out.predictions.shape == (0,) and len(out.best_alpha) == 4


# ---------------------------------------------------------------- errors and report

@pytest.mark.parametrize("ylen, lambdas, message", [
    (11, [], "Dimension mismatch: Y and X"),
    (12, [], "lambdas vector is empty"),
])
def test_argument_checks_in_order_before_any_output(capsys, ylen, lambdas, message):
    X, Y = smooth_problem(12, 2, 16)
    with pytest.raises(RuntimeError) as e:
        oc.pcghal_cv_fit(X, Y[:ylen], 0, 4, lambdas, 0, X, verbose=True, ini="x")
    assert str(e.value) == message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("maxdeg, nfolds, message", [
    (0, 0, "max_degree must be >= 1"),
    (2, 0, "nfolds must be between 1 and the number of rows"),
    (2, -2, "nfolds must be between 1 and the number of rows"),
    (2, 13, "nfolds must be between 1 and the number of rows"),
])
def test_fold_count_checked_after_the_design_before_any_work(capsys, maxdeg, nfolds, message):
    X, Y = smooth_problem(12, 2, 16)
    with pytest.raises(RuntimeError) as e:
        oc.pcghal_cv_fit(X, Y, maxdeg, 4, [0.1], nfolds, X, verbose=True, ini="x")
    assert str(e.value) == message
    # The header is written, the design's report is not.
    assert capsys.readouterr().out.splitlines()[-1] == "Number of lambdas: 1"


def test_bad_ini_reported_at_first_fold(capsys):
    X, Y = smooth_problem(12, 2, 16)
    with pytest.raises(RuntimeError) as e:
        oc.pcghal_cv_fit(X, Y, 2, 4, [0.1], 3, X, verbose=True, ini="01")
    assert str(e.value) == "ini must be '1' (LASSO) or '2' (ridge), got: 01"
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == ["Design matrix: 12 x 36", "Running 3-fold cross-validation...", "  Fold 1/3"]


@pytest.mark.parametrize("ini, message", [("1", "Invalid matrix dimensions"), ("2", "Invalid dimensions")])
def test_one_fold_leaves_nothing_to_train_on(ini, message):
    X, Y = smooth_problem(8, 2, 17)
    with pytest.raises(RuntimeError, match="^%s$" % message):
        oc.pcghal_cv_fit(X, Y, 2, 4, [0.1], 1, X, ini=ini)


def test_verbose_report(capsys):
    X, Y = smooth_problem(30, 2, 18)
    lambdas = [0.1, 0.003, 0.02]
    out = oc.pcghal_cv_fit(X, Y, 2, 6, lambdas, 4, X[:5], max_iter=10, verbose=True)
    lines = capsys.readouterr().out.split("\n")
    rule = "=" * 59
    assert lines[:12] == [
        rule, "PC-GHAL Cross-Validation", rule,
        "Data: n=30, p=2, nfolds=4",
        "Lambda range: [0.1, 0.02]",
        "Number of lambdas: 3",
        "Design matrix: 30 x 90",
        "Running 4-fold cross-validation...",
        "  Fold 1/4", "  Fold 2/4", "  Fold 3/4", "  Fold 4/4",
    ]
    best = lambdas.index(out.best_lambda)
    assert lines[12] == "Best lambda: %g (MSE: %g)" % (out.best_lambda, out.mses[best])
    # The final fit's optimizer lines follow; the fold fits wrote nothing.
    assert lines[13].startswith("Init | Risk = ")
    assert sum(l.startswith("Init | Risk = ") for l in lines) == 1
    assert lines[-2:] == ["Predictions generated: 5 points", ""]


def test_nan_covariates_pair_the_loadings_with_the_kernel_components():
    # With NaN covariates the kernel (minimum rule) and the design's own Gram
    # matrix (basis functions 1 at both rows) differ. The optimizer's loadings
    # are those of the components it fits on, ENn = Hc^T U diag(1/scale) with U
    # from the kernel; the design's own V (pchal_des) belongs to other
    # components and is not used.
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(40, 3))
    X[[3, 17, 25], [0, 2, 1]] = np.nan
    Z = np.nan_to_num(X, nan=0.5)
    Y = np.sin(5 * Z[:, 0]) + Z[:, 1] ** 2
    npc, lam, iters = 8, 0.01, 40
    H = hal_basis(X, 2)
    Hc = H - H.mean(axis=0)
    assert np.abs(oc.mkernel_call(X, 2) - Hc @ Hc.T).max() > 0.5  # the two rules part here

    comp = dev.fit_components(X, 2, npc, True)
    U, scale = comp["U"], comp["scale"]
    ENn = np.where(scale > 1e-12, (Hc.T @ U) / np.where(scale > 1e-12, scale, 1.0), 0.0)
    np.testing.assert_allclose(comp["ENn"], ENn, rtol=1e-10, atol=1e-12)
    assert np.abs(oc.pchal_des(X, 2, npc).V - ENn).max() > 1e-3

    # The single fit and the refit of the cross-validated one equal the dense
    # optimizer on the kernel's Xtilde with these loadings.
    Yc = Y - Y.mean()
    a0 = oc.fast_pchal_call(U, comp["D2"], Yc, lam)
    ref = oc.pcghal_call(Yc, U * scale, ENn, a0, max_iter=iters)
    single = oc.single_pcghal_fit(X, Y, 2, npc, lam, X[:0], max_iter=iters)
    cv = oc.pcghal_cv_fit(X, Y, 2, npc, [lam], 2, X[:0], max_iter=iters)
    for alpha in (single.alpha, cv.best_alpha):
        np.testing.assert_allclose(alpha, ref.alpha, rtol=1e-9, atol=1e-12)
