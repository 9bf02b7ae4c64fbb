"""single_pcghal_fit and the component basis the regression drivers share.

The oracle is an independent NumPy computation of the whole pipeline: the HAL
basis built from its definition, its Gram matrix H_c H_c^T, numpy.linalg.eigh,
the closed-form start and a re-implementation of the optimizer steps. Only
quantities that do not depend on eigenvector signs are compared (fitted values,
predictions, risks, basis coefficients).
"""

import numpy as np
import pytest

from orvel import _dev as dev
import orvel_core as oc
from reference import hal_basis


# ---------------------------------------------------------------- reference

def reference_components(X, maxdeg, k, center):
    H = hal_basis(X, maxdeg)
    mu = H.mean(axis=0) if center else np.zeros(H.shape[1])
    Hc = H - mu
    w, E = np.linalg.eigh(Hc @ Hc.T)
    order = np.argsort(-w, kind="stable")[:k]
    U, D2 = E[:, order], w[order]
    scale = np.sqrt(np.maximum(D2, 0.0))
    d = np.where(D2 > 0, np.sqrt(np.maximum(D2, 0.0)), 0.0)
    V = np.where(d > 1e-12, (Hc.T @ U) / np.where(d > 1e-12, d, 1.0), 0.0)
    return dict(H=H, mu=mu, Hc=Hc, U=U, D2=D2, scale=scale, Xtilde=U * scale, ENn=V, eig=-np.sort(-w))


def reference_start(ini, Yc, U, D2, lam):
    n = U.shape[0]
    z = U.T @ Yc
    if ini == "1":
        s = np.sqrt(np.maximum(D2, 0.0))
        out = np.zeros_like(z)
        ok = s >= 1e-12
        t = np.abs(z[ok]) - n * lam / s[ok]
        out[ok] = np.where(t > 0, np.sign(z[ok]) * t / s[ok], 0.0)
        return out
    den = D2 + n * lam
    num = np.sqrt(np.maximum(D2, 0.0))
    return np.where(den > 1e-12, num * z / np.where(den > 1e-12, den, 1.0), 0.0)


def reference_optimizer(Y, Xt, E, a0, max_iter, tol, step_factor):
    """The PC-GHAL steps with the "grad" rule and the best-of-window selection."""
    n = len(Y)
    risk = lambda a: np.sum((Y - Xt @ a) ** 2) / n
    a, window, it = a0.copy(), [], 0
    for t in range(1, max_iter + 1):
        g = 2 * a * (Xt.T @ (Y - Xt @ a)) / n
        beta = E @ a
        Q = (E.T @ np.sign(beta)) * a
        q = Q @ Q
        gt = g - (Q @ g / q) * Q if q > 1e-12 else g
        gn = np.sqrt(gt @ gt)
        dd = E @ (a * gt)
        big = np.abs(beta) > 1e-12
        m = np.max(np.abs(dd[big] / beta[big]), initial=0.0)
        eta = 0.0
        if m > 1e-12 and abs(step_factor / m) <= 1e6:
            eta = step_factor / m
        a = (1 + eta * gt) * a
        window = (window + [(a, gn)])[-100:]
        it = t
        if not np.isfinite(risk(a)) or tol > gn:
            break
    if it:
        best = window[0]
        for entry in window[1:]:
            if entry[1] < best[1]:
                best = entry
        a = best[0]
    return a, risk(a), it


def reference_single_fit(X, Y, maxdeg, npc, lam, Xnew, max_iter, tol, center, ini):
    n = X.shape[0]
    k0 = (npc if npc < n else n - 1) if center else (npc if npc <= n else n)
    k = max(min(k0, n - 1 if center else n), 1)
    c = reference_components(X, maxdeg, k, center)
    mean = Y.mean() if center else 0.0
    Yc = Y - mean
    a0 = reference_start(ini, Yc, c["U"], c["D2"], lam)
    a, risk, it = reference_optimizer(Yc, c["Xtilde"], c["ENn"], a0, max_iter, tol, 0.8)
    Hnew = hal_basis(Xnew, maxdeg, knots=X) - c["mu"]
    return dict(fitted=c["Xtilde"] @ a, beta=c["ENn"] @ a, risk=risk, iter=it,
                pred=Hnew @ (c["ENn"] @ a) + mean, comps=c, alpha0=a0, mean=mean)


def smooth_problem(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, p))
    Y = np.sin(2 * X[:, 0]) + X[:, 1] ** 2 + 0.1 * rng.standard_normal(n)
    return X, Y


# ---------------------------------------------------------------- tests

@pytest.mark.parametrize("center, ini, lam", [
    (True, "1", 0.05), (True, "2", 0.01), (False, "1", 0.2), (False, "2", 1e-3),
])
def test_single_fit_matches_numpy_pipeline(center, ini, lam):
    X, Y = smooth_problem(30, 2, 1)
    Xnew = np.random.default_rng(2).uniform(-1.2, 1.2, size=(7, 2))
    ref = reference_single_fit(X, Y, 2, 8, lam, Xnew, max_iter=25, tol=0.0, center=center, ini=ini)
    out = oc.single_pcghal_fit(X, Y, 2, 8, lam, Xnew, max_iter=25, tol=0.0, center=center, ini=ini)
    comps = dev.fit_components(X, 2, 8, center)
    assert out.iter == ref["iter"] == 25
    assert out.lambda_val == lam
    np.testing.assert_allclose(comps["Xtilde"] @ out.alpha, ref["fitted"], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(comps["ENn"] @ out.alpha, ref["beta"], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(out.risk, ref["risk"], rtol=1e-9)
    np.testing.assert_allclose(out.predictions, ref["pred"], rtol=1e-7, atol=1e-9)
    # The fit moved away from its start, so the steps themselves were compared.
    assert np.count_nonzero(ref["alpha0"])
    assert np.abs(ref["fitted"] - ref["comps"]["Xtilde"] @ ref["alpha0"]).max() > 1e-4


def cyclic_repeated_rows():
    """Discrete covariates with repeated rows and a cyclic symmetry of the covariates,
    so the kernel has exactly tied positive eigenvalues (2-d eigenspaces)."""
    base = np.array([[0, 1, 2], [0, 0, 1], [1, 2, 2], [0, 2, 2]], dtype=float)
    copies = [2, 1, 3, 1]
    return np.vstack([np.roll(b, s) for b, c in zip(base, copies) for _ in range(c) for s in range(3)])


@pytest.mark.parametrize("center", [True, False])
def test_loadings_and_kernel_basis_share_components(center):
    X = cyclic_repeated_rows()
    n = X.shape[0]
    comps = dev.fit_components(X, 3, n, center)
    D2 = comps["D2"]
    # The data really have tied positive eigenvalues, where separately computed
    # eigenvectors may rotate within the eigenspace.
    pos = D2 > 1e-6 * D2[0]
    gaps = np.abs(np.diff(D2[pos])) / D2[0]
    assert (gaps < 1e-12).any()
    ref = reference_components(X, 3, len(D2), center)
    np.testing.assert_allclose(comps["basis_shape"], ref["H"].shape)
    # Same subspaces and eigenvalues as the independent decomposition.
    np.testing.assert_allclose(D2[pos], ref["D2"][pos], rtol=1e-10)
    Up, Rp = comps["U"][:, pos], ref["U"][:, pos]
    np.testing.assert_allclose(Up @ Up.T, Rp @ Rp.T, atol=1e-8)
    # Column by column: H_c * ENn equals Xtilde (same eigenvector, same sign), so
    # ENn * alpha are exactly the basis coefficients of the fitted values Xtilde * alpha.
    # Components whose eigenvalue is at rounding level are left out: their
    # loadings divide rounding noise by a tiny scale.
    tol = 1e-7 * np.abs(comps["Xtilde"]).max()
    np.testing.assert_allclose(ref["Hc"] @ comps["ENn"][:, pos], comps["Xtilde"][:, pos], atol=tol)
    alpha = np.where(pos, np.random.default_rng(0).standard_normal(len(D2)), 0.0)
    np.testing.assert_allclose(ref["Hc"] @ (comps["ENn"] @ alpha), comps["Xtilde"] @ alpha, atol=tol * 10)
    # The kernel basis alone is the one the public kernel gives.
    K = oc.mkernel_call(X, 3, center)
    Kb = dev.build_kernel_basis(X, 3, len(D2), center)
    np.testing.assert_allclose(Kb["D2"], D2, rtol=1e-9, atol=1e-9 * D2[0])
    np.testing.assert_allclose(K @ comps["U"][:, pos], comps["U"][:, pos] * D2[pos], atol=1e-8 * D2[0])


@pytest.mark.parametrize("npc, ini", [(10, "1"), (10, "2"), (100, "1"), (100, "2")])
def test_fit_on_repeated_rows_predicts_through_its_basis_coefficients(npc, ini):
    X = cyclic_repeated_rows()
    rng = np.random.default_rng(5)
    Y = X @ np.array([1.0, -0.5, 0.25]) + 0.1 * rng.standard_normal(X.shape[0])
    Xnew = rng.integers(0, 3, size=(6, 3)).astype(float)
    out = oc.single_pcghal_fit(X, Y, 3, npc, 0.05, Xnew, max_iter=40, ini=ini)
    comps = dev.fit_components(X, 3, npc, True)
    k = len(comps["D2"])
    if npc > X.shape[0]:
        # All n - 1 components are kept, several with zero eigenvalues: they carry
        # no fitted value and must not spoil the predictions.
        assert (comps["scale"] <= 1e-12).any()
    ref = reference_components(X, 3, k, True)
    beta = comps["ENn"] @ out.alpha
    # Predictions on the training rows themselves are the fitted values, and the
    # basis coefficients beta reproduce both.
    on_train = oc.single_pcghal_fit(X, Y, 3, npc, 0.05, X, max_iter=40, ini=ini).predictions
    np.testing.assert_allclose(on_train, comps["Xtilde"] @ out.alpha + Y.mean(), atol=1e-7)
    np.testing.assert_allclose(ref["Hc"] @ beta + Y.mean(), on_train, atol=1e-7)
    Hnew = hal_basis(Xnew, 3, knots=X) - ref["mu"]
    np.testing.assert_allclose(out.predictions, Hnew @ beta + Y.mean(), atol=1e-7)


def test_npc_capping_and_unusable_predict_data():
    X, Y = smooth_problem(9, 2, 3)
    assert len(oc.single_pcghal_fit(X, Y, 2, 9, 0.01, X, max_iter=3, center=True).alpha) == 8
    assert len(oc.single_pcghal_fit(X, Y, 2, 9, 0.01, X, max_iter=3, center=False).alpha) == 9
    assert len(oc.single_pcghal_fit(X, Y, 2, 0, 0.01, X, max_iter=3).alpha) == 1
    for bad in (np.zeros((0, 2)), np.zeros((3, 3))):
        out = oc.single_pcghal_fit(X, Y, 2, 4, 0.01, bad, max_iter=3)
        assert out.predictions.shape == (0,)


def test_repeated_calls_identical_and_approx_ignored():
    X, Y = smooth_problem(25, 3, 4)
    a = oc.single_pcghal_fit(X, Y, 2, 10, 0.02, X[:5], max_iter=50, approx=False)
    b = oc.single_pcghal_fit(X, Y, 2, 10, 0.02, X[:5], max_iter=50, approx=True)
    assert np.array_equal(a.alpha, b.alpha) and np.array_equal(a.predictions, b.predictions)
    assert (a.risk, a.iter) == (b.risk, b.iter)


# ---------------------------------------------------------------- errors and report

def test_length_mismatch_comes_first_and_prints_nothing(capsys):
    X, Y = smooth_problem(6, 2, 0)
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch: Y and X$"):
        oc.single_pcghal_fit(X, Y[:-1], 0, 3, 0.1, X, verbose=True, ini="bad")
    assert capsys.readouterr().out == ""


def test_design_errors_pass_through(capsys):
    X, Y = smooth_problem(6, 2, 0)
    with pytest.raises(RuntimeError, match=r"^max_degree must be >= 1$"):
        oc.single_pcghal_fit(X, Y, 0, 3, 0.1, X, verbose=True)
    with pytest.raises(RuntimeError, match=r"^X must have positive dimensions$"):
        oc.single_pcghal_fit(np.zeros((0, 2)), np.zeros(0), 2, 3, 0.1, X, verbose=True)
    with pytest.raises(RuntimeError, match=r"^lambda must be non-negative$"):
        oc.single_pcghal_fit(X, Y, 2, 3, -0.1, X)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("ini", ["3", "1 ", "01", ""])
def test_bad_ini_reported_after_preprocessing(capsys, ini):
    X, Y = smooth_problem(6, 2, 0)
    with pytest.raises(RuntimeError) as e:
        oc.single_pcghal_fit(X, Y, 2, 3, 0.1, X, verbose=True, ini=ini)
    assert str(e.value) == "ini must be '1' (LASSO) or '2' (ridge), got: " + ini
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Design matrix generated:"
    assert lines[-4:-3] == ["Y preprocessing:"] and lines[-1].startswith("  Ridge regularization: ")


def g(x):
    """Default stream formatting: six significant digits, general notation."""
    return "%g" % x


@pytest.mark.parametrize("ini, center", [("1", True), ("2", False)])
def test_verbose_report(capsys, ini, center):
    X, Y = smooth_problem(12, 2, 6)
    lam = 0.03
    out = oc.single_pcghal_fit(X, Y, 2, 4, lam, X[:3], max_iter=7, tol=0.0, verbose=True,
                               center=center, ini=ini)
    text = capsys.readouterr().out
    lines = text.split("\n")
    ref = reference_components(X, 2, 4, center)
    mean = Y.mean() if center else 0.0
    a0 = reference_start(ini, Y - mean, ref["U"], ref["D2"], lam)
    head = [
        "Design matrix generated:",
        "  H shape: 12 x 36",
        "  U shape: 12 x 4",
        "  d size: 4",
        "  Final npc: 4",
        "Kernel eigendecomposition:",
    ]
    assert lines[:6] == head
    top = lines[6]
    assert top.startswith("  Top 5 eigenvalues: ") and top.endswith(" ")
    np.testing.assert_allclose([float(v) for v in top.split(":")[1].split()], ref["eig"][:5],
                               rtol=1e-5, atol=1e-9 * ref["eig"][0])
    assert lines[7:11] == ["Y preprocessing:", "  Y mean: " + g(mean), "  Lambda: " + g(lam),
                           "  Ridge regularization: " + g(12 * lam)]
    i = 11
    if ini == "1":
        assert lines[i] == "Initial alpha (from LASSO):"
        assert lines[i + 3] == "  Non-zero count: %d" % np.count_nonzero(a0)
        n_alpha = 4
    else:
        assert lines[i] == "Initial alpha (from ridge):"
        n_alpha = 3
    # Mean and max abs are sign-dependent for the mean; check the max abs only.
    assert lines[i + 1].startswith("  Mean: ")
    assert float(lines[i + 2].split(": ")[1]) == pytest.approx(np.abs(a0).max(), rel=1e-5)
    i += n_alpha
    assert lines[i:i + 4] == ["Calling PC-GHAL optimizer...", "  max_iter: 7", "  tol: 0", ""]
    j = lines.index("PC-GHAL Optimization Complete:")
    assert lines[i + 4].startswith("Init | Risk = ") and lines[j - 1] == ""
    assert lines[j + 1:j + 5] == [
        "  Final risk: " + g(out.risk), "  Iterations: 7",
        "  Final alpha mean: " + g(out.alpha.mean()),
        "  Final alpha max abs: " + g(np.abs(out.alpha).max()),
    ]
    p = out.predictions
    assert lines[j + 5:] == ["Predictions generated:", "  Shape: 3", "  Mean: " + g(p.mean()),
                             "  Range: [%s, %s]" % (g(p.min()), g(p.max())), ""]


def test_verbose_small_n_and_no_prediction_block(capsys):
    X, Y = smooth_problem(4, 2, 7)
    oc.single_pcghal_fit(X, Y, 2, 2, 0.01, np.zeros((0, 2)), max_iter=2, verbose=True)
    lines = capsys.readouterr().out.split("\n")
    assert len(lines[6].split(":")[1].split()) == 4
    assert "Predictions generated:" not in lines
    assert lines[-6] == "PC-GHAL Optimization Complete:"
