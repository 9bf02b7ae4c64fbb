"""The classifier's linear part of the logit: margin = b0 + x'b + f(x)."""
import numpy as np
import pytest
from scipy.optimize import minimize
from scipy.special import expit
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from orvel import PCGHALClassifier, _defaults, _engine

FLOOR = 1e-6  # the least penalty per row on the standardised slopes


def linear_logit_data(n, seed, classes=2):
    """Labels whose logit is linear in two of three covariates, with a step
    in the third; several classes cut that logit into bands."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 3)) * [4.0, 1.0, 1.0]
    t = 1.5 * X[:, 0] - 3.0 * X[:, 1] + 0.5 * (X[:, 2] > 0.5) - 2.0
    if classes == 2:
        return X, (rng.random(n) < expit(t)).astype(float)
    noisy = t + rng.logistic(size=n)
    return X, np.digitize(noisy, np.quantile(noisy, [1 / 3, 2 / 3])).astype(float)


def options(refine, share, max_iter=30, penalty=0.0):
    o = _engine.ClassificationOptions(newton_start=True, start_intercept=True, refine=refine,
                                      max_iter=max_iter if refine else 0)
    o.linear_share, o.linear_penalty = share, penalty
    return o


def state_of(X, k=20, degree=2):
    return _engine.classification_state(X, degree, k, True, relative_floor=1e-6, order=0)


def objective_optimum(y, S, L, lam, share, penalty):
    """The minimiser over (alpha, slopes, b0) of sum logloss(S alpha + L s + b0)
    + n lam ||alpha||^2 + n max(share lam, penalty, FLOOR) ||sd .* s||^2, by BFGS."""
    n, k = S.shape
    m = L.shape[1]
    sd = L.std(axis=0)
    rho, rho_lin = n * lam, n * max(share * lam, penalty, FLOOR)

    def f(theta):
        a, s, b = theta[:k], theta[k:k + m], theta[-1]
        eta = S @ a + L @ s + b
        loss = np.sum(np.logaddexp(0.0, eta) - y * eta)
        grad_eta = expit(eta) - y
        value = loss + rho * a @ a + rho_lin * np.sum((sd * s) ** 2)
        grad = np.concatenate([S.T @ grad_eta + 2 * rho * a,
                               L.T @ grad_eta + 2 * rho_lin * sd ** 2 * s,
                               [grad_eta.sum()]])
        return value, grad

    found = minimize(f, np.zeros(k + m + 1), jac=True, method="BFGS",
                     options={"gtol": 1e-10, "maxiter": 20000})
    return found.x[:k], found.x[k:k + m], found.x[-1]


@pytest.mark.parametrize("lam,share,penalty", [(1e-2, 0.0, 0.0), (1e-3, 0.3, 0.0),
                                               (1e-1, 1.0, 0.0), (1e-3, 1.0, 0.05)])
def test_start_is_the_optimum_of_its_objective(lam, share, penalty):
    X, y = linear_logit_data(120, seed=1)
    state = state_of(X)
    S = np.asarray(state.components) * np.asarray(state.scale)
    alpha, slopes, b, risk, n_iter = _engine.classification_linear_full_fit(
        state, y, lam, X, options(False, share, penalty=penalty))
    a_ref, s_ref, b_ref = objective_optimum(y, S, X, lam, share, penalty)
    np.testing.assert_allclose(alpha, a_ref, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(slopes, s_ref, rtol=1e-4, atol=1e-5)
    assert b == pytest.approx(b_ref, rel=1e-4, abs=1e-5)
    # The risk is the mean log-loss of the fit on its rows.
    eta = S @ alpha + X @ slopes + b
    assert risk == pytest.approx(log_loss(y, expit(eta)), rel=1e-9)
    assert n_iter == 0


def test_a_huge_component_penalty_leaves_the_unpenalised_linear_logit():
    # Oracle: scikit-learn's unpenalised logistic regression on the covariates.
    X, y = linear_logit_data(200, seed=2)
    state = state_of(X)
    alpha, slopes, b, _, _ = _engine.classification_linear_full_fit(
        state, y, 1e8, X, options(False, 0.0))
    ref = LogisticRegression(alpha=0.0, solver="newton-cholesky", tol=1e-12,
                             max_iter=10000).fit(X, y)
    assert np.max(np.abs(alpha)) < 1e-6
    np.testing.assert_allclose(slopes, ref.coef_[0], rtol=1e-4)
    assert b == pytest.approx(ref.intercept_[0], rel=1e-4)


@pytest.mark.parametrize("weighted", [False, True])
def test_linear_logits_alone_are_scikit_learns_ridge_logistic(weighted):
    # Oracle: LogisticRegression on the standardised covariates, whose
    # sum(w loss) + alpha ||coef||^2 / 2 is our sum(w loss) + n penalty
    # ||coef||^2 at alpha = 2 n penalty (weights scaled to sum to the rows).
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    X, y = linear_logit_data(200, seed=10)
    train, test = np.arange(150), np.arange(150, 200)
    w = np.random.default_rng(1).uniform(0.2, 2.0, size=200) if weighted else None
    penalties = [1.0, 0.1, 0.01, 1e-3]
    found = _engine.linear_logistic_heldout_deviances(
        X[train], y[train], X[test], y[test], penalties,
        **({} if w is None else {"weights": w[train], "test_weights": w[test]}))
    for penalty, deviance in zip(penalties, found):
        ref = make_pipeline(StandardScaler(), LogisticRegression(
            alpha=2.0 * len(train) * penalty, solver="newton-cholesky", tol=1e-12,
            max_iter=10000))
        scaled = None if w is None else w[train] * len(train) / w[train].sum()
        # The columns are standardised unweighted, as the engine does.
        ref[0].fit(X[train])
        ref[1].fit(ref[0].transform(X[train]), y[train], sample_weight=scaled)
        expected = log_loss(y[test], ref.predict_proba(X[test])[:, 1],
                            sample_weight=None if w is None else w[test])
        assert deviance == pytest.approx(expected, rel=1e-6)


def test_slopes_stay_finite_on_separable_classes():
    X, _ = linear_logit_data(80, seed=3)
    y = (X[:, 0] > 2.0).astype(float)  # separable in x0
    alpha, slopes, b, risk, _ = _engine.classification_linear_full_fit(
        state_of(X), y, 1e8, X, options(False, 0.0))
    assert np.all(np.isfinite(slopes)) and np.isfinite(b)
    assert risk < 1e-2  # the classes are split, by a finite slope


def test_refinement_holds_the_linear_part_and_lowers_the_risk():
    # With the linear part ignored by the optimizer the refined alpha would
    # fit the labels alone, and its risk with the linear part added would
    # rise above the start's.
    X, y = linear_logit_data(150, seed=4)
    state = state_of(X)
    lam = 3e-3
    start = _engine.classification_linear_full_fit(state, y, lam, X, options(False, 0.1))
    refined = _engine.classification_linear_full_fit(state, y, lam, X, options(True, 0.1))
    np.testing.assert_array_equal(refined[1], start[1])  # the slopes are the start's
    assert refined[4] > 0
    assert refined[3] < start[3]
    S = np.asarray(state.components) * np.asarray(state.scale)
    eta = S @ refined[0] + X @ refined[1] + refined[2]
    assert refined[3] == pytest.approx(log_loss(y, expit(eta)), rel=1e-9)
    # The intercept is calibrated: the probabilities add up to the labels.
    assert expit(eta).sum() == pytest.approx(y.sum(), rel=1e-8)


@pytest.mark.parametrize("refine", [False, True])
def test_heldout_margins_are_those_of_the_fit_on_the_states_rows(refine):
    X, y = linear_logit_data(160, seed=5)
    train, test = np.arange(120), np.arange(120, 160)
    state = state_of(X[train])
    Zte = np.asarray(_engine.new_row_components(state, X[test]))
    lambdas = [1e-1, 1e-2, 1e-3]
    o = options(refine, 0.3)
    margins = _engine.classification_heldout_margins(
        state, y[train], Zte, y[test], lambdas, o, linear_train=X[train], linear_test=X[test])
    deviances = _engine.classification_heldout_deviances(
        state, y[train], Zte, y[test], lambdas, o, linear_train=X[train], linear_test=X[test])
    for lam, margin, deviance in zip(lambdas, margins, deviances):
        alpha, slopes, b, _, _ = _engine.classification_linear_full_fit(state, y[train], lam,
                                                                        X[train], o)
        np.testing.assert_allclose(margin, Zte @ alpha + X[test] @ slopes + b,
                                   rtol=1e-6, atol=1e-6)
        assert deviance == pytest.approx(log_loss(y[test], expit(margin)), rel=1e-9)


@pytest.mark.parametrize("kwargs,message", [
    ({"linear_train": np.zeros((120, 3))}, "linear_train and linear_test"),
    ({"linear_train": np.zeros((119, 3)), "linear_test": np.zeros((40, 3))}, "one row per row"),
    ({"linear_train": np.zeros((120, 3)), "linear_test": np.zeros((40, 2))}, "same columns"),
])
def test_heldout_linear_columns_are_checked(kwargs, message):
    X, y = linear_logit_data(160, seed=5)
    state = state_of(X[:120])
    Zte = np.asarray(_engine.new_row_components(state, X[120:]))
    with pytest.raises(ValueError, match=message):
        _engine.classification_heldout_deviances(state, y[:120], Zte, y[120:], [1e-2],
                                                 options(False, 0.0), **kwargs)


def test_linear_share_is_checked_and_pickles():
    import pickle
    o = options(True, 0.25)
    assert pickle.loads(pickle.dumps(o)).linear_share == 0.25
    with pytest.raises(ValueError, match="linear_share"):
        o.linear_share = -1.0


@pytest.fixture(scope="module", params=[(2, False), (3, False), (2, True)],
                ids=["binary", "three classes", "binary, tuned linear penalty"])
def linear_fit(request):
    classes, tuned = request.param
    X, y = linear_logit_data(240 if classes == 2 else 400, seed=6, classes=classes)
    # The linear part kept whenever its error is the least (the margin the
    # search asks of it is another test's).
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_defaults, "LINEAR_PART_SE_RULE_CLASSIFIER", 0.0)
        patch.setattr(_defaults, "LINEAR_PENALTY_CV_CLASSIFIER", tuned)
        est = PCGHALClassifier(select_covariates=False, max_iter=30).fit(X, y)
    return X, y, est


def test_the_linear_part_is_chosen_for_a_linear_logit(linear_fit):
    X, y, est = linear_fit
    assert est.linear_coef_ is not None
    # Judged by the search as one more candidate, last, with the least error.
    assert est.cv_structures_[-1][3] == min(e for *_, e in est.cv_structures_)
    off = PCGHALClassifier(**{**est.get_params(), "linear_part": False}).fit(X, y)
    assert off.linear_coef_ is None
    assert len(off.cv_structures_) == len(est.cv_structures_) - 1


def test_the_linear_fit_is_the_engines_on_its_structure(linear_fit):
    # Oracle: the engine's fit with a linear part on the estimator's state, at
    # the chosen penalty, for each class against the rest.
    X, y, est = linear_fit
    state = est._state
    rows = X[:, est.support_]
    if est.smoothness_order_:
        rows = (rows - est.covariate_offset_[est.support_]) / est.covariate_scale_[est.support_]
    o = est._heldout_options()
    o.start_intercept = True
    o.linear_penalty = est.linear_penalty_
    assert est.linear_penalty_ in (0.0, *_defaults.LINEAR_PENALTIES_CLASSIFIER)
    targets = [y] if len(est.classes_) == 2 else [(y == c).astype(float) for c in range(3)]
    fits = [_engine.classification_linear_full_fit(state, t, est.best_lambda_, rows, o)
            for t in targets]
    coef = np.squeeze(np.asarray([f[0] for f in fits]))
    slopes = np.squeeze(np.asarray([f[1] for f in fits]))
    np.testing.assert_allclose(est.component_coef_, coef, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(est.linear_coef_, slopes, rtol=1e-10, atol=1e-12)
    # New rows: scores plus slopes plus intercept, per class.
    X_new = np.random.default_rng(7).uniform(size=(30, 3)) * [4.0, 1.0, 1.0]
    new = X_new[:, est.support_]
    if est.smoothness_order_:
        new = (new - est.covariate_offset_[est.support_]) / est.covariate_scale_[est.support_]
    scores = np.asarray(_engine.new_row_components(state, new))
    margins = np.column_stack([scores @ f[0] + new @ f[1] + f[2] for f in fits])
    np.testing.assert_allclose(est.decision_function(X_new), np.squeeze(margins),
                               rtol=1e-9, atol=1e-9)


def test_a_linear_fit_predicts_consistently(linear_fit):
    X, y, est = linear_fit
    X_new = np.random.default_rng(8).uniform(size=(30, 3)) * [4.0, 1.0, 1.0]
    proba = est.predict_proba(X_new)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(np.log(proba), est.predict_log_proba(X_new), rtol=1e-9,
                               atol=1e-12)
    np.testing.assert_array_equal(est.predict(X_new), est.classes_[np.argmax(proba, axis=1)])
    # The terms take the slopes into the one-covariate terms and add up to
    # the margins.
    terms = est.predict_terms(X_new)
    np.testing.assert_allclose(est.intercept_ + terms.sum(axis=-1), est.decision_function(X_new),
                               rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(est.term_importances_, est.predict_terms(X).var(axis=0),
                               rtol=1e-7, atol=1e-12)
    # Beyond the training range the basis part is held, the linear part
    # goes on (within EXTRAPOLATION_RANGES of the range).
    far = np.array([[7.0, 0.5, 0.7], [-2.0, 1.5, 0.2]])
    edge = np.clip(far, X.min(axis=0), X.max(axis=0))
    shift = (far - edge)[:, est.support_]
    if est.smoothness_order_:
        shift = shift / est.covariate_scale_[est.support_]
    np.testing.assert_allclose(est.decision_function(far) - est.decision_function(edge),
                               np.squeeze(shift @ np.atleast_2d(est.linear_coef_).T),
                               rtol=1e-9, atol=1e-9)
    assert _defaults.LINEAR_PART_EXTRAPOLATES


def test_no_linear_part_on_the_knot_path():
    # Two classes above KNOT_ROWS rows: the fit on all rows' knot scores has
    # no linear part, so the sampled search does not try one.
    X, y = linear_logit_data(_defaults.KNOT_ROWS + 200, seed=9)
    est = PCGHALClassifier(select_covariates=False, max_degree=1, smoothness_order=0).fit(X, y)
    assert est.linear_coef_ is None
    structures = [(s, d, o) for s, d, o, _ in est.cv_structures_]
    # The last entry is the chosen structure judged on all rows.
    assert len(set(structures[:-1])) == len(structures) - 1


def _judged(structure, fold_errors):
    from orvel._search import ClosedFormCV
    folds = np.asarray(fold_errors, dtype=float)[:, None, None]
    return ClosedFormCV(structure, [5], [1.0], folds.mean(axis=0), folds, False, False)


@pytest.mark.parametrize("margin, gap, keeps_linear", [
    (0.0, 0.001, True),   # no margin: the least error wins
    (1.0, 0.001, False),  # within one standard error: the structure without it
    (1.0, 0.05, True),    # beyond it: the linear part
])
def test_a_linear_part_must_beat_the_rest_by_its_margin(margin, gap, keeps_linear):
    from orvel._search import Structure, cv_standard_error, simplest_within_noise
    basis = Structure((0, 1), 2, 0)
    other = Structure((0, 1), 1, 0)
    linear_folds = [0.20, 0.22, 0.18, 0.21, 0.19]  # standard error 0.0071
    results = [_judged(basis, np.add(linear_folds, gap)),
               _judged(other, np.add(linear_folds, 2 * gap)),
               _judged(Structure((0, 1), 2, 0, linear=True), linear_folds)]
    assert cv_standard_error(results[2]) == pytest.approx(0.0071, abs=1e-4)
    chosen = simplest_within_noise(results, margin)
    assert chosen is (results[2] if keeps_linear else results[0])
