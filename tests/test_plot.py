"""plot_cv_path: the cross-validation errors against the penalty on a log
axis, with the chosen penalty marked."""
import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402

from orvel import PCGHALClassifier, PCHALRegressor, plot_cv_path  # noqa: E402


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.uniform(size=(70, 2))
    return X, np.sin(5 * X[:, 0]) + 0.2 * rng.standard_normal(70)


@pytest.mark.parametrize("make, ylabel", [
    (lambda X, y: PCHALRegressor(n_components=12, cv=4).fit(X, y), "squared error"),
    (lambda X, y: PCGHALClassifier(n_components=12, n_lambdas=4, cv=4, max_iter=50,
                                   lambdas=[1e-3, 0.0, 1e-1, 1e-2]).fit(X, y > 0), "log-loss"),
])
def test_draws_the_errors_by_penalty_and_marks_the_choice(data, make, ylabel):
    est = make(*data)
    fig, ax = plt.subplots()
    assert plot_cv_path(est, ax=ax) is ax
    assert ax.get_xscale() == "log" and ylabel in ax.get_ylabel()
    curve, marker = ax.get_lines()
    # Penalties ascending; a penalty of 0 has no place on the log axis.
    shown = np.sort(est.lambdas_[est.lambdas_ > 0])
    errors = {lam: err for lam, err in zip(est.lambdas_, est.cv_errors_)}
    np.testing.assert_array_equal(curve.get_xdata(), shown)
    np.testing.assert_array_equal(curve.get_ydata(), [errors[lam] for lam in shown])
    assert list(marker.get_xdata()) == [est.best_lambda_] * 2
    plt.close(fig)


def test_draws_on_a_new_figure_and_refuses_an_unfitted_estimator(data):
    before = plt.get_fignums()
    ax = plot_cv_path(PCHALRegressor(n_components=12, cv=4).fit(*data))
    assert plt.get_fignums() == before + [ax.figure.number]
    assert len(ax.get_lines()) == 2  # the path and the chosen penalty
    plt.close(ax.figure)
    with pytest.raises(NotFittedError):
        plot_cv_path(PCHALRegressor())
