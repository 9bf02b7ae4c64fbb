"""The fit by covariate set: predict_terms splits the fitted function into
one term per set of the basis, the terms add up to the predictions and
match the basis columns they sum, term_importances_ ranks them as
permutation importance ranks the covariates, plot_terms draws them and
basis_summary lists the largest basis functions in the covariates' units."""
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor, _engine


def _data(n=60, p=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 2, size=(n, p))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(n)
    return X, y


def _fit(cls, X, y, **params):
    if cls is PCGHALClassifier:
        y = y > np.median(y)
    if cls is not PCHALRegressor:
        params = dict(max_iter=20, n_lambdas=3, **params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return cls(**params).fit(X, y)


def _fitted_function(est, X):
    return est.decision_function(X) if hasattr(est, "decision_function") else est.predict(X)


def _beta(est):
    refit = getattr(est, "sparse_refit_", None)
    if refit is None:
        return np.asarray(_engine.basis_coefficients(est._state, est.component_coef_))
    beta = np.zeros(len(_engine.basis_sets(est._state)) * est._state.n_samples)
    beta[refit.columns] = refit.coef
    return beta


@pytest.mark.parametrize("search", [False, True], ids=["fixed", "searched"])
@pytest.mark.parametrize("order", [0, 1, 2])
@pytest.mark.parametrize("cls", [PCHALRegressor, PCGHALRegressor, PCGHALClassifier],
                         ids=lambda c: c.__name__)
def test_terms_add_up_to_the_fitted_function_and_are_centred(cls, order, search):
    X, y = _data()
    est = _fit(cls, X, y, smoothness_order=order, search=search, n_components=10, cv=3)
    assert len(est.cv_structures_) > 1 or not search  # the search ran
    X_new = _data(n=25, seed=1)[0] * 1.2  # some rows outside the training range
    terms = est.predict_terms(X_new)
    assert terms.shape == (25, len(est.term_names_)) == (25, len(est.term_importances_))
    np.testing.assert_allclose(est.intercept_ + terms.sum(axis=1), _fitted_function(est, X_new),
                               rtol=1e-12, atol=1e-12)
    train = est.predict_terms(X)
    np.testing.assert_allclose(train.mean(axis=0), 0.0, atol=1e-12)
    np.testing.assert_allclose(est.term_importances_, train.var(axis=0), rtol=1e-9, atol=1e-14)


@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("order", [0, 1, 2])
def test_each_term_is_the_sum_of_its_sets_basis_columns(order, center):
    # The plain definition: every basis column at the new rows, times its
    # coefficient, summed over the columns of each set's block.
    X, y = _data(n=30)
    est = PCHALRegressor(search=False, n_components=8, smoothness_order=order, center=center,
                         cv=3).fit(X, y)
    X_new = _data(n=9, seed=2)[0]
    state, beta = est._state, _beta(est)
    n = state.n_samples
    sets = _engine.basis_sets(state)
    columns = np.asarray(_engine.basis_columns(state, list(range(len(sets) * n)),
                                               est._new_rows(X_new)))
    expected = np.column_stack([columns[:, q * n:(q + 1) * n] @ beta[q * n:(q + 1) * n]
                                for q in range(len(sets))])
    np.testing.assert_allclose(est.predict_terms(X_new), expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(est.intercept_ + expected.sum(axis=1), est.predict(X_new),
                               rtol=1e-12, atol=1e-12)


def test_the_screened_refit_splits_its_basis_columns(one_fit):
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(200, 3))
    y = 2.0 * (X[:, 0] > 0.5) + (X[:, 1] > 0.3) * (X[:, 2] > 0.6) + 0.1 * rng.standard_normal(200)
    est = PCHALRegressor(smoothness_order=0, select_covariates=False).fit(X, y)
    assert est.sparse_refit_ is not None  # the case under test
    terms = est.predict_terms(X[:40])
    np.testing.assert_allclose(est.intercept_ + terms.sum(axis=1), est.predict(X[:40]),
                               rtol=1e-12, atol=1e-12)
    # The sets that no screened column belongs to have no term.
    n = est._state.n_samples
    owned = {c // n for c in est.sparse_refit_.columns}
    for q in range(terms.shape[1]):
        assert np.any(terms[:, q] != 0) == (q in owned)


def test_term_names_come_from_the_columns_and_the_support():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(120, 4))
    # Column 1 is noise: the covariate selection drops it, so the kept
    # covariates are not the first three.
    y = np.sin(6 * X[:, 0]) + 2 * X[:, 2] + (X[:, 3] > 0.5) + 0.05 * rng.standard_normal(120)
    frame = pd.DataFrame(X, columns=["age", "noise", "dose", "site"])
    params = dict(smoothness_order=1, max_degree=2, cv=3)
    for data, names in [(X, ["x0", "x1", "x2", "x3"]), (frame, list(frame.columns))]:
        est = PCHALRegressor(**params).fit(data, y)
        np.testing.assert_array_equal(est.support_, [True, False, True, True])
        kept = [names[j] for j in (0, 2, 3)]
        assert est.term_names_ == [(kept[0],), (kept[1],), (kept[2],), (kept[0], kept[1]),
                                   (kept[0], kept[2]), (kept[1], kept[2])]
        np.testing.assert_allclose(est.intercept_ + est.predict_terms(data).sum(axis=1),
                                   est.predict(data), rtol=1e-12, atol=1e-12)
    # A refit on an array forgets the names.
    est.fit(X, y)
    assert est.term_names_[0] == ("x0",)


def test_importances_rank_friedman1_as_permutation_importance_does():
    from sklearn.datasets import make_friedman1
    from sklearn.inspection import permutation_importance

    X, y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    est = PCHALRegressor(search=False, smoothness_order=2, n_components=100).fit(X, y)
    importance = est.term_importances_
    ranked = [est.term_names_[t] for t in np.argsort(-importance)]
    informative = {("x0",), ("x1",), ("x2",), ("x3",), ("x4",), ("x0", "x1")}
    assert set(ranked[:6]) == informative
    # The covariates by the terms they enter, against permutation importance.
    by_covariate = np.zeros(X.shape[1])
    for names, value in zip(est.term_names_, importance):
        for name in names:
            by_covariate[int(name[1:])] += value
    permuted = permutation_importance(est, X, y, n_repeats=5, random_state=0).importances_mean
    top_terms, top_permuted = np.argsort(-by_covariate)[:5], np.argsort(-permuted)[:5]
    assert set(top_terms) == set(top_permuted) == {0, 1, 2, 3, 4}
    assert top_terms[0] == top_permuted[0] == 3  # 10 x3, the largest single effect


@pytest.mark.parametrize("order", [0, 1, 2])
def test_summary_lists_the_largest_basis_functions_in_the_covariates_units(order):
    pytest.importorskip("pandas")
    X, y = _data(n=40)
    X[:, 1] = 1000.0 + 50.0 * X[:, 1]  # units far from [0, 1]
    est = PCHALRegressor(search=False, n_components=10, smoothness_order=order, cv=3).fit(X, y)
    summary = est.basis_summary(n=6)
    assert list(summary.columns) == ["term", "knots", "function", "coef", "beta"]
    assert len(summary) == 6
    beta = _beta(est)
    # Continuous covariates tie nowhere: the rows are the largest columns.
    np.testing.assert_allclose(np.abs(summary["beta"]), np.sort(np.abs(beta))[::-1][:6],
                               rtol=1e-12)
    state, n = est._state, est._state.n_samples
    sets = _engine.basis_sets(state)
    for row in summary.itertuples():
        q = est.term_names_.index(row.term)
        columns = [int(name[1:]) for name in row.term]
        # Each knot is a training value of its covariate (at order 0 exactly).
        knots = np.asarray(row.knots)
        matches = np.isclose(X[:, columns], knots, rtol=1e-12, atol=0).all(axis=1)
        assert matches.any(), row
        # coef times the function written in the covariates' units is the
        # basis column times beta.
        r = int(np.flatnonzero(matches)[0])
        column = np.asarray(_engine.basis_columns(state, [q * n + r], est._new_rows(X)))[:, 0]
        if order == 0:
            written = np.prod(X[:, columns] >= knots, axis=1).astype(float)
        else:
            written = np.prod(np.maximum(X[:, columns] - knots, 0.0) ** order, axis=1)
        np.testing.assert_allclose(row.coef * (written - written.mean()), row.beta * column,
                                   rtol=1e-9, atol=1e-12)
        assert row.function.count("*") == len(columns) - 1
        assert sets[q] == [np.flatnonzero(est.support_).tolist().index(j) for j in columns]


def test_summary_without_pandas_and_bad_counts(monkeypatch):
    import sys

    X, y = _data(n=40)
    est = PCHALRegressor(search=False, n_components=10, cv=3).fit(X, y)
    monkeypatch.setitem(sys.modules, "pandas", None)
    records = est.basis_summary(n=3)
    assert isinstance(records, list) and len(records) == 3
    assert set(records[0]) == {"term", "knots", "function", "coef", "beta"}
    for bad in (0, -1, 2.5, True):
        with pytest.raises(ValueError, match="n must be"):
            est.basis_summary(n=bad)


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(4)
    X = rng.uniform(size=(150, 3))
    y = 3 * np.sin(6 * X[:, 0]) + 4 * X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(150)
    return X, y, PCHALRegressor(search=False, n_components=30, smoothness_order=1).fit(X, y)


class TestPlotTerms:
    @pytest.fixture(autouse=True)
    def agg(self):
        matplotlib = pytest.importorskip("matplotlib")
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        yield
        plt.close("all")

    def test_panels_follow_the_importances_and_draw_the_terms(self, fitted):
        from matplotlib.collections import QuadMesh

        from orvel import plot_terms

        X, _, est = fitted
        axes = plot_terms(est, max_panels=4)
        order = np.argsort(-est.term_importances_)[:4]
        assert len(axes) == 4
        assert [ax.get_title().split("   ")[0] for ax in axes] == \
            [" · ".join(est.term_names_[t]) for t in order]
        for ax, t in zip(axes, order):
            if len(est.term_names_[t]) == 1:
                # The curve is the term at the values drawn, whatever the
                # other covariates are.
                j = int(est.term_names_[t][0][1:])
                curve = ax.get_lines()[0]
                rows = X[np.arange(len(curve.get_xdata())) % len(X)].copy()
                rows[:, j] = curve.get_xdata()
                np.testing.assert_allclose(curve.get_ydata(), est.predict_terms(rows)[:, t],
                                           rtol=1e-10, atol=1e-12)
                assert ax.get_xlabel() == est.term_names_[t][0]
            else:
                assert any(isinstance(c, QuadMesh) for c in ax.collections)
        # Every panel of the full figure, the colour bars aside.
        assert len(plot_terms(est, max_panels=100)) == len(est.term_names_)

    def test_unwraps_pipelines_and_searches(self, fitted):
        from sklearn.model_selection import GridSearchCV
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import MinMaxScaler

        from orvel import plot_terms

        X, y, _ = fitted
        pipe = make_pipeline(MinMaxScaler(), PCHALRegressor(search=False, n_components=20))
        search = GridSearchCV(pipe, {"pchalregressor__max_degree": [1, 2]}, cv=2)
        for fitted_outer, inner in [(pipe.fit(X, y), pipe[-1]),
                                    (search.fit(X, y), search.best_estimator_[-1])]:
            titles = [ax.get_title() for ax in plot_terms(fitted_outer, max_panels=3)]
            assert titles == [ax.get_title() for ax in plot_terms(inner, max_panels=3)]

    def test_leaves_out_sets_of_three_and_refuses_bad_settings(self, fitted):
        from sklearn.exceptions import NotFittedError

        from orvel import plot_terms

        X, y, est = fitted
        three = PCHALRegressor(search=False, n_components=20, max_degree=3).fit(X, y)
        axes = plot_terms(three, max_panels=100)
        assert len(axes) == sum(len(names) <= 2 for names in three.term_names_) == 6
        for bad in [dict(max_panels=0), dict(n_cols=0), dict(grid_size=1)]:
            with pytest.raises(ValueError, match="must be an integer"):
                plot_terms(est, **bad)
        with pytest.raises(NotFittedError):
            plot_terms(PCHALRegressor())


def test_docstring_examples_run():
    import doctest

    from orvel import _terms

    pytest.importorskip("pandas")
    result = doctest.testmod(_terms, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
