"""Cross-validated PC-GHAL regression on a synthetic nonlinear problem.

Chooses the penalty by 5-fold cross-validation, then compares the held-out
error of the chosen fit with a linear least-squares fit on the same data.
"""
import time

import numpy as np

import orvel_core as oc


def truth(X):
    # A jump, a smooth bump and an interaction: far from linear.
    return (np.where(X[:, 0] > 0.2, 1.0, -0.5)
            + np.sin(3.0 * X[:, 1])
            + 1.5 * X[:, 0] * X[:, 2])


def main():
    rng = np.random.default_rng(7)
    n, n_test, p = 250, 1000, 3
    X = rng.uniform(-1, 1, size=(n, p))
    Y = truth(X) + 0.3 * rng.standard_normal(n)
    X_test = rng.uniform(-1, 1, size=(n_test, p))
    Y_test = truth(X_test) + 0.3 * rng.standard_normal(n_test)

    lambdas = [0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 5e-4, 2e-4]
    maxdeg, npc, nfolds = 2, 40, 5
    print("PC-GHAL regression, cross-validated (n=%d, p=%d, maxdeg=%d, npc=%d, %d folds)"
          % (n, p, maxdeg, npc, nfolds))
    t = time.perf_counter()
    fit = oc.pcghal_cv_fit(X, Y, maxdeg, npc, lambdas, nfolds, X_test)
    elapsed = time.perf_counter() - t

    print("\n  lambda      CV MSE")
    for lam, mse in zip(fit.lambdas, fit.mses):
        mark = "  <- chosen" if lam == fit.best_lambda else ""
        print("  %-9g  %.5f%s" % (lam, mse, mark))

    test_mse = np.mean((Y_test - fit.predictions) ** 2)
    A = np.column_stack([np.ones(n), X])
    coef, *_ = np.linalg.lstsq(A, Y, rcond=None)
    linear_mse = np.mean((Y_test - np.column_stack([np.ones(n_test), X_test]) @ coef) ** 2)
    print("\nHeld-out test MSE (%d rows, noise variance 0.09):" % n_test)
    print("  %-26s %.5f" % ("PC-GHAL (lambda=%g)" % fit.best_lambda, test_mse))
    print("  %-26s %.5f" % ("linear least squares", linear_mse))
    print("(cross-validation and final fit took %.1f s)" % elapsed)


if __name__ == "__main__":
    main()
