"""Property-based test of the three estimators, as a careless user would call
them: any shape (small n), dtype, magnitude from 1e-300 to 1e300, ties,
repeated rows, constant columns and parameters at their extremes.

What it asserts, for every generated case:

- a fit either succeeds, and then every fitted number (penalties, fold and
  mean cross-validation errors, chosen penalty, coefficients, intercept) is
  finite and predictions (and probabilities) of finite rows, extreme ones
  included, are finite; or it raises a ValueError that says the data cannot
  be fitted, and the estimator is left without fitted attributes;
- the default fits succeed: only ``match_driver=True`` (the compiled
  driver's arithmetic on the outcome as given) or a regression outcome whose
  squared spread overflows may be refused.

The run is bounded (fixed examples, derandomized so CI is reproducible,
small n), so it stays quick under the sanitizers too.
"""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor

SETTINGS = settings(max_examples=40, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

DTYPES = [np.float64, np.float32, np.int64, np.int8, np.bool_]


@st.composite
def covariates(draw):
    """Rows drawn from a few distinct ones (ties and repeated rows), some
    columns constant, each column at its own magnitude, in some dtype. The
    shape, ties and magnitudes are drawn; the values come from a drawn seed
    (drawing every value costs more than the fits)."""
    n = draw(st.integers(2, 24))
    p = draw(st.integers(1, 4))
    dtype = draw(st.sampled_from(DTYPES))
    distinct = draw(st.integers(1, n))
    constant = draw(st.lists(st.booleans(), min_size=p, max_size=p))
    limit = 300 if dtype is np.float64 else 30
    exponents = draw(st.lists(st.integers(-limit, limit), min_size=p, max_size=p))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    levels = rng.integers(-3, 4, size=(distinct, p)).astype(float)
    X = levels[rng.integers(0, distinct, size=n)]
    X[:, constant] = X[0, constant]
    if dtype in (np.float64, np.float32):
        X *= 10.0 ** np.array(exponents, dtype=float)
    return X.astype(dtype)


@st.composite
def outcomes(draw, n):
    """Values with ties (small integers) or without, of one magnitude from
    1e-300 to 1e300."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    base = (rng.integers(-3, 4, size=n).astype(float) if draw(st.booleans())
            else rng.uniform(-1.0, 1.0, size=n))
    return base * 10.0 ** draw(st.integers(-300, 300))


def common_parameters(n):
    return {
        "max_degree": st.sampled_from([1, 2, 3, 2**31 - 1]),
        "n_components": st.sampled_from([1, 2, n - 1, n, n + 3, 2**31 - 1, "auto"]),
        "n_lambdas": st.integers(1, 3),
        "lambda_ratio": st.sampled_from([1.0, 1e-4, 1e-300]),
        "cv": st.integers(2, n),
        "center": st.booleans(),
        "match_driver": st.booleans(),
    }


def optimizer_parameters():
    return {
        "max_iter": st.sampled_from([0, 1, 7, 25]),
        "tol": st.sampled_from([0.0, 1e-3, 1e300]),
        "step_factor": st.sampled_from([1e-9, 0.5, 1.0 - 1e-9]),
    }


def new_rows(X):
    """The training rows and rows beyond, between and at the extremes."""
    X = np.asarray(X, dtype=np.float64)
    p = X.shape[1]
    extra = np.array([np.full(p, -1e300), np.full(p, 1e300), np.zeros(p),
                      X.mean(axis=0), X.max(axis=0) * 2.0])
    return np.vstack([X, extra])


def squared_spread_overflows(y, center):
    y = np.asarray(y, dtype=np.float64)
    top = float(np.max(np.abs(y)))
    if top == 0.0:
        return False
    z = y / top
    spread = top * math.sqrt(float(np.mean(np.square(z - (z.mean() if center else 0.0)))))
    return not math.isfinite(spread * spread)


def check_fit(est, X, y, *, may_fail):
    """Fit, then: all fitted numbers finite and predictions of finite rows
    finite; or a ValueError that leaves no fitted attribute, where allowed."""
    try:
        est.fit(X, y)
    except ValueError as err:
        assert may_fail, f"{type(est).__name__} refused a fit it must make: {err}"
        assert "cannot fit" in str(err)
        assert not hasattr(est, "cv_errors_") and not hasattr(est, "component_coef_")
        return
    for name in ("lambdas_", "cv_errors_", "cv_fold_errors_", "best_lambda_",
                 "component_coef_", "intercept_", "initial_coef_"):
        if hasattr(est, name):
            assert np.all(np.isfinite(getattr(est, name))), name
    rows = new_rows(X)
    if hasattr(est, "predict_proba"):
        proba = est.predict_proba(rows)
        assert np.all(np.isfinite(proba)) and np.all((proba >= 0.0) & (proba <= 1.0))
        assert set(est.predict(rows)) <= set(est.classes_)
    else:
        assert np.all(np.isfinite(est.predict(rows)))


@st.composite
def regression_cases(draw, make):
    X = draw(covariates())
    n = X.shape[0]
    y = draw(outcomes(n))
    params = {k: draw(v) for k, v in common_parameters(n).items()}
    if make is PCHALRegressor:
        params["penalty"] = draw(st.sampled_from(["l1", "l2"]))
        params["eigen_solver"] = draw(st.sampled_from(["exact", "exact", "power"]))
    else:
        params.update({k: draw(v) for k, v in optimizer_parameters().items()})
        params["init"] = draw(st.sampled_from(["lasso", "ridge"]))
        params["stopping"] = draw(st.sampled_from(["gradient", "risk"]))
    if draw(st.booleans()):
        params["lambdas"] = draw(st.lists(st.sampled_from([0.0, 1e-300, 1e-3, 1.0, 1e300]),
                                          min_size=1, max_size=3))
    return X, y, params


@pytest.mark.parametrize("make", [PCHALRegressor, PCGHALRegressor])
def test_regressor_fits_are_finite_or_a_value_error(make):
    @SETTINGS
    @given(regression_cases(make))
    def run(case):
        X, y, params = case
        est = make(**params)
        may_fail = params["match_driver"] or squared_spread_overflows(y, params["center"])
        check_fit(est, X, y, may_fail=may_fail)

    run()


@st.composite
def classification_cases(draw):
    X = draw(covariates())
    n = X.shape[0]
    first = draw(st.integers(0, n - 1))
    labels = draw(st.lists(st.booleans(), min_size=n, max_size=n))
    labels[first] = True
    labels[(first + 1) % n] = False  # two classes
    pair = draw(st.sampled_from([(0, 1), ("no", "yes"), (-7, 3), (False, True)]))
    y = np.where(labels, pair[1], pair[0])
    params = {k: draw(v) for k, v in common_parameters(n).items()}
    params.update({k: draw(v) for k, v in optimizer_parameters().items()})
    params["refine"] = draw(st.booleans())
    if draw(st.booleans()):
        params["lambdas"] = draw(st.lists(st.sampled_from([0.0, 1e-300, 1e-3, 1.0, 1e300]),
                                          min_size=1, max_size=3))
    return X, y, params


def test_classifier_fits_are_finite_or_a_value_error():
    @SETTINGS
    @given(classification_cases())
    def run(case):
        X, y, params = case
        check_fit(PCGHALClassifier(**params), X, y, may_fail=params["match_driver"])

    run()
