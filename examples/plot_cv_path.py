"""The cross-validation path of a PC-GHAL regression, drawn with
orvel.plot_cv_path and written to examples/cv_path.png (shown in the README).

    python examples/plot_cv_path.py [output.png]
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from orvel import PCGHALRegressor, plot_cv_path  # noqa: E402


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                             "cv_path.png")
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, size=(300, 3))
    y = (np.where(X[:, 0] > 0.2, 1.0, -0.5) + np.sin(3.0 * X[:, 1])
         + 1.5 * X[:, 0] * X[:, 2] + 0.3 * rng.standard_normal(300))
    est = PCGHALRegressor(n_components=40, n_lambdas=12, n_jobs=2).fit(X, y)

    fig, ax = plt.subplots(figsize=(6.4, 4.0))
    plot_cv_path(est, ax=ax)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print("best lambda %.3g; wrote %s" % (est.best_lambda_, out))


if __name__ == "__main__":
    main()
