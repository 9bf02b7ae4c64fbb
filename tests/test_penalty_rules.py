"""The penalty rules the drivers and the estimators share (the grid's top,
the fold averages, the choice with its rounding tie) against their plain
definitions, and the typed boundary of the estimators' engine."""
import math
import pickle

import numpy as np
import pytest

import orvel_core as oc
from orvel import _engine

NAN, INF = math.nan, math.inf


def first_near_minimum(errors, tie):
    """The first finite entry within tie |min| of the smallest finite one."""
    finite = [e for e in errors if math.isfinite(e)]
    if not finite:
        return 0
    low = min(finite)
    return next(i for i, e in enumerate(errors) if math.isfinite(e) and e <= low + tie * abs(low))


def first_minimum(errors, skip_nan):
    """The drivers' rule: the first of equal minima, NaN skipped or compared."""
    best = 0
    for i in range(1, len(errors)):
        if skip_nan:
            if math.isnan(errors[i]):
                continue
            if math.isnan(errors[best]) or errors[best] > errors[i]:
                best = i
        elif errors[best] > errors[i]:
            best = i
    return best


CHOICES = [
    [3.0, 1.0, 2.0],
    [1.0, 1.0 + 1e-12, 1.0 - 1e-12, 5.0],  # within the tie: the first wins
    [2.0, 1.0 + 2e-9, 1.0],                 # just outside the tie
    [NAN, 2.0, 1.0, NAN],
    [NAN, NAN],
    [INF, 3.0, INF],
    [INF, INF, NAN],
    [0.0, 0.0, -0.0],
    [],
]


@pytest.mark.parametrize("errors", CHOICES)
def test_the_penalty_choice_is_its_definition_with_and_without_the_rounding_tie(errors):
    for skip_nan in (True, False):
        assert _engine.pick_penalty(errors, skip_nan=skip_nan) == first_minimum(errors, skip_nan)
    chosen = _engine.pick_penalty(errors, skip_nan=True, rounding_tie=_engine.ROUNDING_TIE)
    assert chosen == first_near_minimum(errors, _engine.ROUNDING_TIE)
    with pytest.raises(ValueError):
        _engine.pick_penalty(errors, skip_nan=True, rounding_tie=-1.0)


def test_fold_means_are_the_drivers_sum_in_fold_order_to_the_bit():
    rng = np.random.default_rng(3)
    errors = rng.uniform(size=(7, 5)) * 10.0 ** rng.integers(-8, 8, size=(7, 5))
    errors[2, 3] = NAN
    means = _engine.fold_mean_errors(errors)
    for j in range(5):
        total = 0.0
        for f in range(7):
            total += errors[f, j]
        assert np.float64(means[j]).tobytes() == np.float64(total / 7).tobytes()
    skipped = _engine.nan_mean_columns(errors)
    assert math.isnan(means[3]) and skipped[3] == pytest.approx(np.nanmean(errors[:, 3]))


def test_the_cv_driver_averages_its_folds_as_the_estimators_do():
    # The driver's mses are the fold means of its own fold errors (with the
    # drivers' components, folds and fixed settings).
    rng = np.random.default_rng(5)
    X = rng.uniform(size=(40, 2))
    y = np.sin(3 * X[:, 0]) + X[:, 1]
    lambdas = [0.05, 0.01, 0.002]
    out = oc.pcghal_cv_fit(X, y, 2, 8, lambdas, 4, np.empty((0, 2)), 60, 1e-4)
    state = _engine.regression_state(X, 2, 8, True)
    labels = _engine.assign_folds(40, 4)
    runs = [(f, lam) for f in range(4) for lam in lambdas]
    options = _engine.RegressionOptions(max_iter=60, tol=1e-4)
    errors = np.asarray(_engine.regression_cv_errors(state, y, labels, runs, options))
    assert out.mses == _engine.fold_mean_errors(errors.reshape(4, 3))
    assert out.best_lambda == lambdas[_engine.pick_penalty(out.mses, skip_nan=False)]


@pytest.fixture(scope="module")
def state_and_outcome():
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(30, 3))
    y = X[:, 0] - 2 * X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(30)
    w = rng.uniform(0.2, 3.0, size=30)
    return X, y, w


@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_the_lasso_top_is_the_threshold_of_the_fits_definition(state_and_outcome, center,
                                                                 weighted):
    X, y, w = state_and_outcome
    state = _engine.fasthal_state(X, 2, 12, center, False)
    weights = w if weighted else None
    top = _engine.lasso_top_penalty(state, y, weights=weights)
    scores = state.components * state.scale
    ws = np.ones(30) if weights is None else w * (30 / w.sum())
    yc = y - (ws @ y) / 30 if center else y
    assert top == pytest.approx(np.max(np.abs(scores.T @ (ws * yc))) / 30, rel=1e-13)
    assert _engine.columns_lasso_top_penalty(scores, y, center) == pytest.approx(
        np.max(np.abs(scores.T @ (y - y.mean() if center else y))) / 30, rel=1e-13)
    # At the top the closed-form fit is zero, just below it is not.
    at, _ = _engine.fasthal_full_fit(state, y, top * (1 + 1e-9), True, weights=weights)
    below, _ = _engine.fasthal_full_fit(state, y, top * 0.99, True, weights=weights)
    assert np.all(at == 0.0) and np.any(below != 0.0)
    assert _engine.ridge_top_penalty(state) == pytest.approx(np.max(state.eigenvalues) / 30,
                                                             rel=1e-15)


@pytest.mark.parametrize("make, changed", [
    (lambda: _engine.RegressionOptions(max_iter=7, tol=0.5, stopping=_engine.Stopping.relative,
                                       start=_engine.Start.ridge, verbose=True),
     dict(step_factor=0.25, start=_engine.Start.lasso)),
    (lambda: _engine.ClassificationOptions(max_iter=9, tol=0.1, refine=False,
                                           newton_start=True),
     dict(stopping=_engine.Stopping.risk, refine=True)),
])
def test_step_options_keep_their_settings_through_pickling(make, changed):
    fields = ["max_iter", "tol", "step_factor", "stopping", "verbose"]
    options = make()
    for name, value in changed.items():
        setattr(options, name, value)
    copy = pickle.loads(pickle.dumps(options))
    extra = ["start"] if hasattr(options, "start") else ["refine", "newton_start"]
    assert all(getattr(copy, f) == getattr(options, f) for f in fields + extra)
    assert all(getattr(copy, name) == value for name, value in changed.items())


def test_the_steps_check_their_options_and_refuse_untyped_ones(state_and_outcome):
    X, y, _ = state_and_outcome
    state = _engine.regression_state(X, 2, 6, True)
    labels = _engine.assign_folds(30, 3)
    with pytest.raises(ValueError, match="max_iter must be >= 0"):
        _engine.regression_full_fit(state, y, 0.1, _engine.RegressionOptions(max_iter=-1))
    with pytest.raises(TypeError):
        _engine.regression_cv_errors(state, y, labels, [(0, 0.1)], {"max_iter": 5})
    with pytest.raises(TypeError):  # a classification step takes its own options
        _engine.classification_full_fit(_engine.classification_state(X, 2, 6, True),
                                        (y > 0).astype(float), 0.1, _engine.RegressionOptions())


def test_data_errors_have_their_own_types_and_the_cores_stay_runtime_errors():
    X = np.ones((4, 2))
    y = np.array([1e300, -1e300, 1e300, 2e300])
    with pytest.raises(RuntimeError) as core:
        oc.pcghal_cv_fit(X * np.arange(4)[:, None], y * 1e10, 1, 2, [0.1], 2, np.empty((0, 2)))
    assert type(core.value) is RuntimeError and str(core.value) == "Non-finite initial risk"
    state = _engine.regression_state(X * np.arange(4)[:, None], 1, 2, True)
    with pytest.raises(_engine.NonFiniteStart, match="^Non-finite initial risk$") as engine:
        _engine.regression_full_fit(state, y * 1e10, 0.1, _engine.RegressionOptions())
    assert isinstance(engine.value, _engine.DataError)
    assert isinstance(engine.value, RuntimeError)
