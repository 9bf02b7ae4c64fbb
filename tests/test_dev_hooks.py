"""The internal hooks live inside the package, out of the user's namespace, and
refuse arguments whose sizes do not fit together instead of reading or
writing outside an array."""
import numpy as np
import pytest

from orvel import _dev as dev


rng = np.random.default_rng(8)
X = rng.uniform(size=(6, 2))
y = (X[:, 0] > 0.5).astype(float)
H = dev.hal_basis(X, 2)
U = np.linalg.qr(rng.standard_normal((6, 3)))[0]
d = np.array([3.0, 2.0, 1.0])


@pytest.mark.parametrize("call, error, match", [
    (lambda: dev.design_loadings(X, 2, True, U[:5], d), ValueError, "U must have one row"),
    (lambda: dev.design_loadings(X, 2, True, np.vstack([U, U]), d), ValueError, "U must have"),
    (lambda: dev.design_loadings(X, 2, True, U, d[:2]), ValueError, "d must have one entry"),
    (lambda: dev.basis_loadings(H, True, U[:4], d), ValueError, "U must have one row"),
    (lambda: dev.basis_loadings(H, False, U, d[:1]), ValueError, "d must have one entry"),
    (lambda: dev.test_mse(np.ones(3), np.ones(4)), ValueError, "same, positive length"),
    (lambda: dev.test_mse(np.ones(0), np.ones(0)), ValueError, "same, positive length"),
    (lambda: dev.logistic_risk_y01(y, X @ U[:2], np.eye(2), 0.1), ValueError,
     "ENn must have one column per column of Xtilde"),
    (lambda: dev.logistic_risk_y01(y, X, np.eye(2), 0.1, max_iter=-1), ValueError, "max_iter"),
    (lambda: dev.classi_predict(X, y[:5], X, 2, 3, True, np.zeros(3)), ValueError,
     "Y needs one entry per row"),
    (lambda: dev.choose_eigen_method(10, 11, 2, 2), ValueError, "k <= n"),
    (lambda: dev.leading_eigenpairs(np.eye(3), 4, False), ValueError, "k must be between"),
    (lambda: dev.hal_evaluate(X, 2, True, np.ones((5, 1)), X), ValueError, "B must have h rows"),
    (lambda: dev.hal_products(X, 2, True, np.ones((5, 1)), np.ones((18, 1))), ValueError,
     "W must have"),
    (lambda: dev.fasthal_fold_errors(U, d, y[:5], [0] * 6, 2, [0.1], True, True), ValueError,
     "Y and labels"),
    (lambda: dev.hal_basis(X, 0), RuntimeError, "max_degree must be >= 1"),
    (lambda: dev.fit_components(X, 2, -1), ValueError, "npc"),
])
def test_hooks_refuse_arguments_that_do_not_fit(call, error, match):
    with pytest.raises(error, match=match):
        call()
