"""orvel demo: the scikit-learn estimators first, then the compiled core's
closed-form component-space solvers, a cross-validated PC-GHAL regression and a
cross-validated PC-GHAL classification on synthetic or bundled data."""
import os
import sys

import numpy as np

import orvel_core as oc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def closed_forms():
    rng = np.random.default_rng(2026)
    n, k = 500, 6
    U, _ = np.linalg.qr(rng.standard_normal((n, k)))
    D2 = np.array([80.0, 40.0, 20.0, 10.0, 5.0, 2.0])
    alpha_true = np.array([1.5, -1.0, 0.0, 0.5, 0.0, -0.25])
    Y = U @ (np.sqrt(D2) * alpha_true) + 0.02 * rng.standard_normal(n)

    print("== Closed-form solvers in component space (n=%d, k=%d)" % (n, k))
    print("true alpha      :", np.array2string(alpha_true, precision=4))
    for lam in (0.0, 1e-5, 1e-4):
        ridge = oc.ridge_call(Y, U, D2, lam)
        lasso = oc.fast_pchal_call(U, D2, Y, lam)
        print("lambda=%-7g ridge:" % lam, np.array2string(ridge, precision=4))
        print("               lasso:", np.array2string(lasso, precision=4))
    print()


def main():
    import estimators
    estimators.main()
    print()
    closed_forms()
    import regression
    regression.main()
    print()
    import classification
    classification.main()


if __name__ == "__main__":
    main()
