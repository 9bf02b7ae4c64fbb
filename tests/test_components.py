"""The component pipeline: its eigen methods, its operator model, its predictions.

Oracles: the full dense decomposition for the partial ones, the optimizer on the
dense Xtilde and ENn for the operator model, and the public cross kernel for
the predictions.
"""
import numpy as np
import pytest

from orvel import _dev as dev
import orvel_core as oc
from reference import hal_basis

METHODS = ["full", "partial_dense", "partial_operator"]


def smooth(n, p, seed, kind="continuous"):
    rng = np.random.default_rng(seed)
    if kind == "discrete":
        X = rng.integers(0, 4, size=(n, p)).astype(float)
    else:
        X = rng.uniform(-1, 1, size=(n, p))
    Y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, -1] + 0.2 * rng.standard_normal(n)
    return X, Y


def projector(U):
    return U @ U.T


@pytest.mark.parametrize("gram", ["kernel", "design"])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("n, p, maxdeg, k", [(160, 3, 2, 12), (400, 5, 2, 40), (300, 4, 3, 25)])
def test_eigen_methods_agree(gram, center, n, p, maxdeg, k):
    X, _ = smooth(n, p, n + k)
    ref = dev.component_state(X, maxdeg, k, center, gram, "full")
    top = ref["D2"][0]
    # A gap after the k-th pair, so the subspace is well defined.
    assert ref["D2"][k - 1] - dev.component_state(X, maxdeg, k + 1, center, gram, "full")["D2"][k] > 1e-6 * top
    for method in METHODS[1:]:
        got = dev.component_state(X, maxdeg, k, center, gram, method)
        np.testing.assert_allclose(got["D2"], ref["D2"], rtol=0, atol=1e-10 * top)
        np.testing.assert_allclose(got["top_eigenvalues"], ref["top_eigenvalues"], rtol=0, atol=1e-10 * top)
        np.testing.assert_allclose(projector(got["U"]), projector(ref["U"]), atol=1e-8)
        np.testing.assert_allclose(got["U"].T @ got["U"], np.eye(k), atol=1e-10)


def test_tied_eigenvalues_give_the_same_eigenspaces():
    # Discrete rows with all their cyclic shifts: the kernel is invariant under
    # a cyclic permutation of the covariates, so eigenvalues come in exact ties.
    base = smooth(110, 3, 5, "discrete")[0]
    X = np.vstack([np.roll(base, s, axis=1) for s in range(3)])
    ref = dev.component_state(X, 3, 60, True, "kernel", "full")
    top = ref["D2"][0]
    values = ref["D2"]
    cuts = [j for j in range(1, 60) if values[j - 1] - values[j] > 1e-6 * top]
    assert any(values[j - 1] - values[j] < 1e-12 * top for j in range(1, 60))
    for method in METHODS[1:]:
        got = dev.component_state(X, 3, 60, True, "kernel", method)
        np.testing.assert_allclose(got["D2"], values, rtol=0, atol=1e-10 * top)
        for j in cuts[-3:]:
            np.testing.assert_allclose(projector(got["U"][:, :j]), projector(ref["U"][:, :j]), atol=1e-8)


def test_matrix_free_gram_only_where_it_is_the_drivers():
    X, _ = smooth(350, 3, 8)
    X[5, 1] = np.nan
    # With NaN the kernel's rule is not the design's: the operator is refused
    # for the kernel and the automatic choice avoids it.
    with pytest.raises(ValueError):
        dev.component_state(X, 2, 10, True, "kernel", "partial_operator")
    ref = dev.component_state(X, 2, 10, True, "kernel", "full")
    auto = dev.component_state(X, 2, 10, True, "kernel", "auto")
    np.testing.assert_allclose(auto["D2"], ref["D2"], rtol=1e-10)
    # The design's own Gram may use it.
    dref = dev.component_state(X, 2, 10, True, "design", "full")
    dop = dev.component_state(X, 2, 10, True, "design", "partial_operator")
    np.testing.assert_allclose(dop["D2"], dref["D2"], rtol=0, atol=1e-10 * dref["D2"][0])


@pytest.mark.parametrize("n, k, p, maxdeg, allowed, method", [
    (100, 10, 3, 2, True, "full"),          # small: the full solve
    (2000, 1999, 5, 2, True, "full"),       # nearly every pair wanted
    (2000, 50, 5, 2, True, "partial_operator"),
    (2000, 50, 5, 2, False, "partial_dense"),
    (2000, 50, 8, 8, True, "partial_dense"),  # thousands of deep sets: the dense Gram
    (60000, 100, 5, 2, True, "partial_operator"),  # no room for an n x n Gram
])
def test_method_rule(n, k, p, maxdeg, allowed, method):
    assert dev.choose_eigen_method(n, k, p, maxdeg, allowed) == method


# ---------------------------------------------------------------- drivers across methods

def test_fast_cv_same_results_whichever_method():
    X, Y = smooth(400, 4, 3)
    Xnew = smooth(30, 4, 4)[0]
    lambdas = list(np.logspace(-1, -4, 6))
    outs = [dev.fasthal_cv_traced(X, Y, 30, lambdas, 5, Xnew, 2, method=m)[0] for m in METHODS]
    for out in outs[1:]:
        np.testing.assert_allclose(out["mses"], outs[0]["mses"], rtol=1e-8)
        assert out["best_lambda"] == outs[0]["best_lambda"]
        np.testing.assert_allclose(out["predictions"], outs[0]["predictions"], rtol=1e-8, atol=1e-10)


def test_cv_fit_same_results_whichever_method():
    # Short optimizer runs: long ones amplify rounding (see the optimizer tests).
    X, Y = smooth(360, 3, 6)
    Xnew = smooth(20, 3, 7)[0]
    lambdas = [0.05, 0.01, 0.002]
    outs = [dev.pcghal_cv_fit_timed(X, Y, 2, 20, lambdas, 4, Xnew, max_iter=8, method=m)
            for m in METHODS]
    for out in outs[1:]:
        np.testing.assert_allclose(out["mses"], outs[0]["mses"], rtol=1e-8)
        assert out["best_lambda"] == outs[0]["best_lambda"]
        np.testing.assert_allclose(out["predictions"], outs[0]["predictions"], rtol=1e-8, atol=1e-10)


# ---------------------------------------------------------------- the operator model

def explicit_loadings(X, maxdeg, center, order, U, scale):
    """ENn = Hc^T U diag(1 / scale) from the explicit basis of the given order."""
    H = hal_basis(X, maxdeg, order=order)
    Hc = H - H.mean(axis=0) if center else H
    return Hc.T @ U / scale


@pytest.mark.parametrize("logistic", [False, True])
@pytest.mark.parametrize("subset", [False, True])
@pytest.mark.parametrize("kind, maxdeg, center, order", [
    ("continuous", 2, True, 0),
    ("discrete", 2, True, 0),    # ties: several knots whose centred columns are zero
    ("nan", 2, True, 0),         # sets whose sweeps miss the knots with NaN
    ("continuous", 3, True, 0),  # a set of three: divide and conquer
    ("discrete", 2, False, 0),
    # Smooth orders: columns of values other than one, identically zero columns.
    ("continuous", 2, True, 1),
    ("discrete", 2, True, 1),
    ("nan", 2, True, 2),
    ("continuous", 3, True, 2),
    ("discrete", 2, False, 2),
])
def test_operator_model_runs_the_dense_iteration(logistic, subset, kind, maxdeg, center, order):
    X, Y = smooth(90, 3, 11, "discrete" if kind == "discrete" else "continuous")
    if kind == "nan":
        X[[4, 40], 1] = np.nan
    rows = [i for i in range(90) if i % 5 != 2] if subset else []
    y = Y[rows] if subset else Y
    if logistic:
        y = np.where(y > np.median(y), 1.0, -1.0)
    else:
        y = y - y.mean()
    k = 12
    first = dev.operator_optimizer(X, maxdeg, k, center, y, np.zeros(k), 0, logistic=logistic,
                                   rows=rows, order=order)
    Xt = first["Xtilde"]
    E = first["ENn"] if order == 0 else explicit_loadings(X, maxdeg, center, order, first["U"],
                                                          first["scale"])
    a0 = np.linalg.lstsq(Xt, np.where(y > 0, 1.0, -1.0) if logistic else y, rcond=None)[0] * 0.5
    steps = 12
    got = dev.operator_optimizer(X, maxdeg, k, center, y, a0, steps, tol=0.0, logistic=logistic,
                                 rows=rows, order=order)
    if logistic:
        ref = oc.pcghal_classi_call(y, Xt, E, a0, steps, 0.0, 0.8)
    else:
        ref = oc.pcghal_call(y, Xt, E, a0, steps, 0.0, 0.8)
    assert got["iter"] == ref.iter == steps
    np.testing.assert_allclose(got["alphaiters"], ref.alphaiters, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got["risk"], ref.risk, rtol=1e-10)
    np.testing.assert_allclose(got["beta"], ref.beta, rtol=1e-9, atol=1e-12)
    # The fit moved, and held the L1 norm of the basis coefficients (to first
    # order in the steps; the hinge bases drift more over these 12 steps,
    # 1.5e-5 of the norm at order 1).
    assert np.abs(got["alphaiters"][-1] - a0).max() > 1e-4
    np.testing.assert_allclose(np.abs(got["beta"]).sum(), np.abs(E @ a0).sum(),
                               rtol=1e-5 if order == 0 else 1e-4)


def test_fold_fit_does_not_depend_on_its_batch():
    X, Y = smooth(120, 3, 12)
    labels = dev.assign_folds(120, 4)
    # More runs than a batch has slots, ending after very different numbers of
    # iterations: the batch narrows as runs leave and widens as waiting ones join.
    lams = (0.1, 0.03, 0.01, 0.01, 0.003, 0.3, 0.05, 0.001, 0.02, 0.005)
    runs = [(f, lam) for f in range(4) for lam in lams]
    together = dev.regression_cv_errors(X, Y, 2, 15, True, labels, runs, max_iter=300)
    alone = [dev.regression_cv_errors(X, Y, 2, 15, True, labels, [r], max_iter=300)[0] for r in runs]
    backwards = dev.regression_cv_errors(X, Y, 2, 15, True, labels, runs[::-1], max_iter=300)[::-1]
    assert together == alone == backwards
    assert together[2] == together[3]  # the repeated penalty
    # And they are the driver's own fold errors.
    cv = oc.pcghal_cv_fit(X, Y, 2, 15, list(lams), 4, X[:0], max_iter=300)
    per_penalty = np.array(together).reshape(4, len(lams)).sum(axis=0) / 4
    np.testing.assert_array_equal(cv.mses, per_penalty)


# ---------------------------------------------------------------- predictions

@pytest.mark.parametrize("nan_in", [None, "new", "train"])
@pytest.mark.parametrize("center", [True, False])
def test_predictions_are_cross_kernel_times_components(nan_in, center):
    X, Y = smooth(40, 3, 13)
    Xnew = smooth(600, 3, 14)[0]  # more rows than one cross-kernel block
    Xnew[7] = X[3]
    if nan_in == "new":
        Xnew[[0, 10, 599], 1] = np.nan
    if nan_in == "train":
        X[[2, 9], 0] = np.nan
    out = oc.single_pcghal_fit(X, Y, 2, 10, 0.01, Xnew, max_iter=30, center=center)
    comps = dev.fit_components(X, 2, 10, center)
    inv = np.where(comps["scale"] > 1e-12, 1.0 / np.where(comps["scale"] > 0, comps["scale"], 1), 0.0)
    Kc = oc.kernel_cross_call(X, Xnew, 2, center)
    expected = Kc @ (comps["U"] @ (out.alpha * inv)) + (Y.mean() if center else 0.0)
    np.testing.assert_allclose(out.predictions, expected, rtol=1e-10, atol=1e-10 * np.abs(expected).max())
    assert np.isfinite(out.predictions).all()


# A prediction plan scores new rows as the state does, to rounding: a few rows
# directly against the knots, many by one sweep; rows on the knots test the
# closed side of each indicator and hinge.
@pytest.mark.parametrize("order, maxdeg", [(0, 1), (0, 2), (0, 3), (1, 2), (2, 2), (1, 3)])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("n_new", [1, 7, 150])
def test_prediction_plan_scores_as_the_state(order, maxdeg, center, n_new):
    from orvel import _engine
    X, _ = smooth(120, 4, 21)
    Xnew = smooth(n_new, 4, 22)[0]
    Xnew[0] = X[5]
    if n_new > 1:
        Xnew[1, :2] = X[7, :2]
    state = _engine.regression_state(X, maxdeg, 20, center, order=order)
    alpha = np.random.default_rng(3).standard_normal(state.n_components)
    plain = _engine.new_row_scores(state, alpha, Xnew)
    plan = _engine.prediction_plan(state, alpha)
    fast = _engine.new_row_scores(state, alpha, Xnew, plan=plan)
    np.testing.assert_allclose(fast, plain, rtol=0, atol=1e-12 * np.abs(plain).max())


@pytest.mark.parametrize("case", ["nan in new rows", "nan in training rows", "every degree"])
def test_prediction_plan_leaves_the_kernel_rules_to_the_state(case):
    # Rows with NaN (the kernel's minimum rule) and the every-degree kernel
    # (no covariate sets) are scored by the state as without a plan.
    from orvel import _engine
    X, _ = smooth(80, 3, 23)
    Xnew = smooth(5, 3, 24)[0]
    if case.startswith("nan"):
        (Xnew if case == "nan in new rows" else X)[[1, 3], 0] = np.nan
    state = (_engine.every_degree_state(X, 0.5, 10, True) if case == "every degree"
             else _engine.regression_state(X, 2, 10, True))
    alpha = np.linspace(-1, 1, state.n_components)
    plain = _engine.new_row_scores(state, alpha, Xnew)
    fast = _engine.new_row_scores(state, alpha, Xnew, plan=_engine.prediction_plan(state, alpha))
    np.testing.assert_array_equal(fast, plain)


def test_estimator_plan_survives_pickling_and_is_renewed_on_refit():
    import pickle
    from orvel import PCHALRegressor
    X, Y = smooth(150, 3, 25)
    est = PCHALRegressor(search=False, n_components=15).fit(X, Y)
    first = est.predict(X[:3])
    copy = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(copy.predict(X[:3]), first)
    est.fit(X[::-1][:100], Y[::-1][:100])
    refit = PCHALRegressor(search=False, n_components=15).fit(X[::-1][:100], Y[::-1][:100])
    np.testing.assert_array_equal(est.predict(X[:3]), refit.predict(X[:3]))
