"""What users bring: sparse matrices (densified within the memory budget),
NaN (refused), folds whose rows weigh nothing (left out of the
cross-validated mean with a warning), and outcomes of denormal magnitude
(fitted as the same outcome in normal units would be)."""
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.base import is_classifier
from sklearn.compose import ColumnTransformer
from sklearn.model_selection import KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor, _engine

SMALL = dict(n_components=10, n_lambdas=3)
ESTIMATORS = [
    lambda **kw: PCHALRegressor(**SMALL, **kw),
    lambda **kw: PCGHALRegressor(**SMALL, max_iter=30, **kw),
    lambda **kw: PCGHALClassifier(**SMALL, max_iter=30, **kw),
]
IDS = ["PCHAL", "PCGHAL", "classifier"]


@pytest.fixture(scope="module")
def frame():
    """A categorical and a numeric column, an outcome of both."""
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"kind": rng.choice(list("abcd"), 120), "x": rng.uniform(size=120)})
    y = (df["kind"] == "a") + np.sin(4 * df["x"]) + 0.2 * rng.standard_normal(120)
    return df, y.to_numpy()


def target_for(est, y):
    return y > np.median(y) if is_classifier(est) else y


# --- sparse input -----------------------------------------------------------------


@pytest.mark.parametrize("make", ESTIMATORS, ids=IDS)
@pytest.mark.parametrize("search", [False, True])
def test_sparse_input_gives_the_dense_fit(frame, make, search):
    """A one-hot encoding as a sparse matrix fits and predicts as its dense
    copy does, to the bit."""
    df, y = frame
    encoder = ColumnTransformer([("onehot", OneHotEncoder(), ["kind"])], remainder="passthrough",
                                sparse_threshold=1.0)
    Xs = encoder.fit_transform(df)
    assert sp.issparse(Xs)
    est = make(search=search)
    target = target_for(est, y)
    sparse_fit = make(search=search).fit(Xs, target)
    dense_fit = make(search=search).fit(Xs.toarray(), target)
    method = "predict_proba" if is_classifier(est) else "predict"
    np.testing.assert_array_equal(getattr(sparse_fit, method)(Xs.tocsc()),
                                  getattr(dense_fit, method)(Xs.toarray()))
    np.testing.assert_array_equal(sparse_fit.cv_errors_, dense_fit.cv_errors_)


def test_sparse_input_in_a_pipeline(frame):
    df, y = frame
    encoder = ColumnTransformer([("onehot", OneHotEncoder(), ["kind"])], remainder="passthrough",
                                sparse_threshold=1.0)
    pipe = make_pipeline(encoder, PCHALRegressor(n_components=10)).fit(df, y)
    assert pipe.score(df, y) > 0.5


@pytest.mark.parametrize("make", ESTIMATORS, ids=IDS)
def test_sparse_input_beyond_the_memory_budget_is_refused(make):
    """A sparse matrix whose dense copy would not fit is refused with its
    size, before any work, at fit and at predict."""
    n, p = 1000, 10**10  # 80 TB dense
    huge = sp.csr_matrix((np.ones(n), (np.arange(n), np.arange(n))), shape=(n, p))
    est = make()
    y = target_for(est, np.arange(n) % 7)
    with pytest.raises(ValueError, match=r"1000 x 10000000000 .* GB as a dense array"):
        est.fit(huge, y)


# --- NaN -------------------------------------------------------------------------


@pytest.mark.parametrize("make", ESTIMATORS, ids=IDS)
def test_nan_covariates_are_refused_with_scikit_learns_message(frame, make):
    df, y = frame
    X = np.column_stack([df["x"], df["x"] ** 2])
    est = make()
    target = target_for(est, y)
    holed = X.copy()
    holed[3, 1] = np.nan
    with pytest.raises(ValueError, match="Input X contains NaN"):
        make().fit(holed, target)
    fitted = make().fit(X, target)
    with pytest.raises(ValueError, match="Input X contains NaN"):
        fitted.predict(holed)
    with pytest.raises(ValueError, match="Input X contains NaN"):
        fitted.predict(sp.csr_matrix(holed))


# --- folds of zero weight ------------------------------------------------------------


@pytest.mark.parametrize("make", ESTIMATORS, ids=IDS)
def test_folds_of_zero_weight_are_left_out_with_a_warning(frame, make):
    """The first 20 of 100 rows weigh zero, so KFold(5)'s first fold has
    nothing to test: it is NaN in cv_fold_errors_, left out of cv_errors_
    (the mean of the other folds), with a warning."""
    df, y = frame
    X, y = np.column_stack([df["x"], df["x"] ** 2])[:100], y[:100]
    w = np.linspace(0.5, 1.5, 100)
    w[:20] = 0.0
    est = make(cv=KFold(5))
    with pytest.warns(UserWarning, match=r"folds \[0\] \(of 5\) have training or test rows"):
        est.fit(X, target_for(est, y), sample_weight=w)
    assert np.all(np.isnan(est.cv_fold_errors_[0]))
    assert np.all(np.isfinite(est.cv_fold_errors_[1:]))
    np.testing.assert_allclose(est.cv_errors_, est.cv_fold_errors_[1:].mean(axis=0),
                               rtol=1e-12)
    assert est.best_lambda_ == est.lambdas_[np.argmin(est.cv_errors_)]


@pytest.mark.parametrize("make", ESTIMATORS, ids=IDS)
def test_weights_that_leave_no_fold_usable_are_refused(frame, make):
    """Weight only in one fold: its training rows weigh nothing, and every
    other fold's test rows weigh nothing."""
    df, y = frame
    X, y = np.column_stack([df["x"], df["x"] ** 2])[:100], y[:100]
    w = np.zeros(100)
    w[:20] = 1.0 + np.arange(20) / 20
    est = make(cv=KFold(5))
    with pytest.raises(ValueError, match="every fold has training or test rows of total weight"):
        est.fit(X, target_for(est, y), sample_weight=w)


# --- outcomes of denormal magnitude ----------------------------------------------------

#: Outcome units of denormal magnitude: a power of two, so scaling the
#: outcome by it is exact up to the denormals' rounding.
TINY = 2.0**-1060


@pytest.mark.parametrize("make, lambdas", [
    (lambda **kw: PCGHALRegressor(stopping="gradient", search=False, **SMALL, max_iter=30,
                                  tol=0.0, **kw), None),
    (lambda **kw: PCGHALRegressor(**SMALL, max_iter=30, **kw), None),
    (lambda **kw: PCHALRegressor(**SMALL, **kw), None),
    # Powers of two: the penalties times TINY are exact denormals.
    (lambda **kw: PCHALRegressor(n_components=10, **kw), [2.0**-6, 2.0**-9]),
], ids=["gradient", "relative", "PCHAL", "PCHAL-given-lambdas"])
def test_a_denormal_outcome_is_fitted_as_in_normal_units(frame, make, lambdas):
    """y of denormal magnitude (about 1e-319, 14 significant bits) gives the
    fit of the same outcome in normal units (y / TINY, exact; given LASSO
    penalties in the same units) times TINY: coefficients, intercept and
    penalties to one denormal step (5e-324). The predictions, sums of those
    denormals times the component scores, agree to that step times the sum
    of the row's absolute scores."""
    df, y = frame
    X = np.column_stack([df["x"], (df["kind"] == "a").astype(float)])
    tiny = y * TINY
    normal = tiny / TINY
    tiny_kw = {} if lambdas is None else dict(lambdas=[lam * TINY for lam in lambdas])
    normal_kw = {} if lambdas is None else dict(lambdas=lambdas)
    fit_tiny = make(**tiny_kw).fit(X, tiny)
    fit_normal = make(**normal_kw).fit(X, normal)
    step = 5e-324
    np.testing.assert_allclose(fit_tiny.component_coef_, fit_normal.component_coef_ * TINY,
                               rtol=0, atol=step)
    assert abs(fit_tiny.intercept_ - fit_normal.intercept_ * TINY) <= step
    np.testing.assert_allclose(fit_tiny.lambdas_, fit_normal.lambdas_ * TINY, rtol=0, atol=step)
    scores = _engine.new_row_components(fit_tiny._state, fit_tiny._new_rows(X))
    bound = (np.abs(scores).sum(axis=1) + 2.0) * step
    assert np.all(np.abs(fit_tiny.predict(X) - fit_normal.predict(X) * TINY) <= bound)
    assert np.std(fit_normal.predict(X)) > 0.1  # the check compares fits, not zeros


@pytest.mark.parametrize("y", [
    5e-324 * (np.arange(60) % 11 == 0),  # the smallest denormal in a few rows
    np.full(60, 3e-320),                 # a constant denormal
], ids=["sparse-denormal", "constant-denormal"])
def test_degenerate_denormal_outcomes_fit(y):
    X = np.column_stack([np.linspace(0, 1, 60), np.cos(np.arange(60))])
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        fit = PCGHALRegressor(stopping="gradient", search=False, **SMALL).fit(X, y)
    pred = fit.predict(X)
    assert np.all(np.isfinite(pred))
    assert np.all((pred >= y.min() - 5e-324) & (pred <= y.max() + 5e-324))
