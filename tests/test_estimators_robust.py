"""The estimators never report a failure as success: fits do not depend on
the outcome's units (a scale table from 1e-150 to 1e150), outcomes whose
squares overflow and engine failures are refused with the estimator's own
ValueError (or RuntimeError), integer parameters are bounded before any
work."""
from functools import partial

import numpy as np
import pytest

import reference
from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _defaults, _engine


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    X = rng.uniform(-1.0, 1.0, size=(60, 3))
    y = 2.0 + np.sin(3.0 * X[:, 0]) + (X[:, 1] > 0.2) + 0.3 * rng.standard_normal(60)
    return X, y, rng.uniform(-1.0, 1.0, size=(9, 3))


def fitted_attributes(est):
    """The fit's results set on `est` (validate_data sets n_features_in_
    before any check of the outcome)."""
    return [name for name in vars(est)
            if name.endswith("_") and name not in ("n_features_in_", "feature_names_in_")]


# --- scale table ---------------------------------------------------------------------

SCALES = [1e-150, 1e-100, 1e-30, 1e-3, 1e7, 1e60, 1e100, 1e150]

# Without the structure search the PC-GHAL fits take ``tol`` in the outcome's
# units squared, so the fit of c * y is c times the fit of y when the
# tolerance is c**2 times as large. (With the search, the default, ``tol`` is
# relative to the outcome's variance; there the optimizer's runs on per-fold
# components amplify the rounding of the scaled outcome beyond 1e-10, so the
# PC-GHAL rows here fit without it: the scaling they test is the same.)
REGRESSORS = {
    "PCHAL lasso": lambda c: PCHALRegressor(n_components=15, n_lambdas=8, cv=4),
    "PCHAL ridge uncentred": lambda c: PCHALRegressor(n_components=15, n_lambdas=8, cv=4,
                                                     penalty="l2", center=False),
    "PCGHAL lasso": lambda c: PCGHALRegressor(n_components=12, n_lambdas=4, cv=4,
                                              max_iter=80, tol=1e-3 * c * c,
                                              stopping="gradient", search=False),
    # The relative rule's tolerance has no units.
    "PCGHAL lasso relative": lambda c: PCGHALRegressor(n_components=12, n_lambdas=4, cv=4,
                                                       max_iter=80, tol=1e-5, search=False),
    "PCGHAL ridge uncentred risk": lambda c: PCGHALRegressor(
        n_components=12, n_lambdas=4, cv=4, max_iter=80, tol=1e-4 * c * c, init="ridge",
        stopping="risk", center=False, search=False),
}


@pytest.fixture(scope="module")
def unit_fits(data):
    X, y, _ = data
    return {name: make(1.0).fit(X, y) for name, make in REGRESSORS.items()}


def assert_scaled(values, base, factor):
    """values == factor * base to 1e-10 of the largest entry of base."""
    values, base = np.asarray(values) / factor, np.asarray(base)
    np.testing.assert_allclose(values, base, rtol=1e-10,
                               atol=1e-10 * float(np.max(np.abs(base))))


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name", list(REGRESSORS))
def test_multiplying_y_multiplies_predictions_and_squares_cv_errors(data, unit_fits, name,
                                                                    scale):
    X, y, X_new = data
    base = unit_fits[name]
    est = REGRESSORS[name](scale).fit(X, scale * y)
    assert est.lambdas_.tolist().index(est.best_lambda_) == base.lambdas_.tolist().index(
        base.best_lambda_)
    assert_scaled(est.predict(X_new), base.predict(X_new), scale)
    assert_scaled(est.cv_fold_errors_, base.cv_fold_errors_, scale**2)
    assert_scaled(est.cv_errors_, base.cv_errors_, scale**2)
    assert_scaled(est.component_coef_, base.component_coef_, scale)
    assert est.intercept_ / scale == pytest.approx(base.intercept_, rel=1e-10, abs=1e-10)
    lasso = getattr(est, "penalty_", "l1") == "l1" and getattr(est, "init", "lasso") == "lasso"
    assert_scaled(est.lambdas_, base.lambdas_, scale if lasso else 1.0)
    if hasattr(base, "n_iter_"):
        assert est.n_iter_ == base.n_iter_


@pytest.mark.parametrize("make, lasso", [
    (lambda **kw: PCHALRegressor(n_components=15, cv=4, **kw), True),
    (lambda **kw: PCHALRegressor(n_components=15, cv=4, penalty="l2", **kw), False),
    (lambda **kw: PCGHALRegressor(n_components=12, cv=4, max_iter=60, tol=0.0, search=False,
                                  **kw), True),
])
def test_given_penalties_mean_the_same_fit_at_any_scale(data, make, lasso):
    # A LASSO penalty is in the outcome's units: lambdas scaled with y give
    # the same choice and a scaled fit; a ridge penalty has no units.
    X, y, X_new = data
    lambdas = np.array([0.3, 0.03, 0.003, 0.0003])
    base = make(lambdas=lambdas).fit(X, y)
    scale = 1e80
    est = make(lambdas=lambdas * (scale if lasso else 1.0)).fit(X, scale * y)
    assert est.lambdas_.tolist().index(est.best_lambda_) == base.lambdas_.tolist().index(
        base.best_lambda_)
    assert_scaled(est.cv_errors_, base.cv_errors_, scale**2)
    assert_scaled(est.predict(X_new), base.predict(X_new), scale)


@pytest.mark.parametrize("make", [
    lambda: PCHALRegressor(n_components=10, cv=3),
    lambda: PCGHALRegressor(n_components=10, n_lambdas=3, cv=3, max_iter=30),
])
@pytest.mark.parametrize("value", [0.0, -3.5, 1e300, -1e-300])
def test_a_constant_outcome_is_its_own_prediction(data, make, value):
    # Centred, a constant leaves nothing to fit: the intercept is the
    # constant itself, however large or small.
    X, _, X_new = data
    est = make().fit(X, np.full(len(X), value))
    np.testing.assert_array_equal(est.cv_errors_, 0.0)
    np.testing.assert_array_equal(est.predict(X_new), value)


# --- components of negligible scale ------------------------------------------------


@pytest.fixture(scope="module")
def tied():
    """The issue's tied case: 71 rows drawn from 18 distinct ones (15 here),
    so the Gram matrix has rank 15 and 51 components are mostly rounding
    noise; new rows are the distinct ones and rows between them."""
    rng = np.random.default_rng(0)
    levels = rng.integers(0, 4, size=(18, 3)).astype(float)
    X = levels[rng.integers(0, 18, size=71)]
    y = np.sin(X[:, 0]) + X[:, 1] * (X[:, 2] > 1) + 0.1 * rng.standard_normal(71)
    return X, y, np.vstack([levels, rng.uniform(-0.5, 3.5, size=(20, 3))])


@pytest.mark.parametrize("scale", [1.0, 1e150])
def test_components_of_negligible_scale_are_dropped(tied, scale):
    # Oracle: the unpenalised fit on every component that carries the basis
    # is least squares on the explicit uncentred basis, whose minimum-norm
    # solution gives new rows their predictions.
    X, y, X_new = tied
    H = reference.hal_basis(X, 2)
    expected = reference.hal_basis(X_new, 2, knots=X) @ np.linalg.lstsq(H, y, rcond=None)[0]
    params = dict(n_components=51, center=False, lambdas=[0.0], search=False)
    est = PCHALRegressor(**params).fit(X, scale * y)
    kept = est._state.scale
    assert est.n_components_ == np.linalg.matrix_rank(H) == 15
    assert kept.min() >= _defaults.RELATIVE_SCALE_FLOOR * kept.max()
    np.testing.assert_allclose(est.predict(X_new) / scale, expected, rtol=0,
                               atol=1e-8 * np.max(np.abs(y)))
    # The driver keeps the noise components, whose loadings on new rows are
    # noise divided by their scale: the fault the floor removes.
    exact = PCHALRegressor(**params, match_driver=True).fit(X, y)
    assert exact.n_components_ == 51
    np.testing.assert_array_equal(exact._state.components[:, :15], est._state.components)
    assert np.max(np.abs(exact.predict(X_new) - expected)) > 0.1 * np.max(np.abs(y))


@pytest.mark.parametrize("make", [
    lambda **kw: PCGHALRegressor(n_components=51, n_lambdas=3, cv=3, max_iter=30, **kw),
    lambda **kw: PCGHALClassifier(n_components=51, n_lambdas=3, cv=3, max_iter=30, **kw),
])
def test_optimizer_states_drop_them_too_unless_matching_the_driver(tied, make):
    X, y, _ = tied
    target = y > np.median(y) if "Classifier" in type(make()).__name__ else y
    assert make().fit(X, target).n_components_ < make(match_driver=True).fit(X, target).n_components_


@pytest.mark.parametrize("floor", [-1e-6, 1.0, float("nan")])
def test_a_relative_floor_outside_0_to_1_is_refused(data, floor):
    X = data[0]
    with pytest.raises(ValueError, match="relative_floor must be in"):
        _engine.regression_state(X, 2, 5, True, relative_floor=floor)


def test_the_closed_form_state_keeps_its_loading_operator(data):
    # New rows are predicted through the operator the state keeps (the last
    # field but one of a pickled state says it has one, and loading rebuilds it), so
    # predict does not rebuild it (benchmarks/bench_estimators.py --predict).
    X, y, _ = data
    est = PCHALRegressor(n_components=15, cv=4).fit(X, y)
    assert est._state.__getstate__()[9] is True  # after the version, X, ..., eigenvalues


# --- failures are the estimator's own errors ------------------------------------------


@pytest.mark.parametrize("scale", [1e108, 1e140])
def test_driver_arithmetic_that_overflows_is_a_value_error_and_scaling_avoids_it(data, scale):
    # The driver's optimizer on these outcomes overflows to NaN (or fails);
    # the estimator says so instead, and its default fit is finite.
    X, y, X_new = data
    make = partial(PCGHALRegressor, n_components=10, n_lambdas=3, cv=3, max_iter=20)
    est = make(match_driver=True)
    with pytest.raises(ValueError, match="match_driver=True fits the outcome as given"):
        est.fit(X, scale * y)
    assert not fitted_attributes(est)
    scaled = make().fit(X, scale * y)
    assert np.all(np.isfinite(scaled.cv_errors_)) and np.all(np.isfinite(scaled.predict(X_new)))


@pytest.mark.parametrize("failure, error, match", [
    (_engine.NonFiniteGradient("Non-finite gradient"), ValueError,
     "cannot fit these data: the optimizer's gradient"),
    (_engine.NonFiniteStart("Non-finite initial risk"), ValueError,
     "cannot fit these data: the squared errors"),
    (_engine.DesignTooWide("design matrix too wide for this build"), ValueError,
     "lower max_degree"),
    # Mapped by type: another wording of a data failure is still one.
    (_engine.NonFiniteGradient("the gradient overflowed"), ValueError,
     "cannot fit these data: the optimizer's gradient"),
    (RuntimeError("Non-finite gradient"), RuntimeError,
     "PCGHALRegressor.fit failed in the compiled"),
    (RuntimeError("Eigendecomposition failed"), RuntimeError,
     "PCGHALRegressor.fit failed in the compiled"),
])
def test_engine_failures_become_the_estimators_errors(data, monkeypatch, failure, error,
                                                      match):
    def fail(*args, **kwargs):
        raise failure
    monkeypatch.setattr(_engine, "regression_state", fail)
    X, y, _ = data
    est = PCGHALRegressor()
    with pytest.raises(error, match=match) as info:
        est.fit(X, y)
    assert info.value.__cause__ is failure
    assert not fitted_attributes(est)
