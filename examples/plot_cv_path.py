"""
The cross-validation path
=========================

Every orvel estimator chooses its penalty by K-fold cross-validation.
:func:`orvel.plot_cv_path` draws the cross-validated error against the
penalty, with a band of one standard error across the folds and the chosen
penalty marked. Run as a script, this example writes its picture to
``examples/cv_path.png`` (or to the path given as its argument).
"""

# %%
# A regression task far from linear
# ---------------------------------
# A jump in the first covariate, a smooth bump in the second and an
# interaction of the first and the third, plus noise of standard deviation
# 0.3, on 300 rows.
import os
import sys

import matplotlib.pyplot as plt
import numpy as np

from orvel import PCGHALRegressor, plot_cv_path

rng = np.random.default_rng(7)
X = rng.uniform(-1, 1, size=(300, 3))
y = (np.where(X[:, 0] > 0.2, 1.0, -0.5) + np.sin(3.0 * X[:, 1])
     + 1.5 * X[:, 0] * X[:, 2] + 0.3 * rng.standard_normal(300))

# %%
# Fit and draw the path
# ---------------------
# A PC-GHAL regression on 40 components, cross-validated over a grid of 12
# penalties (the fold fits run on two threads).
est = PCGHALRegressor(n_components=40, n_lambdas=12, n_jobs=2).fit(X, y)
print("best lambda %.3g" % est.best_lambda_)

fig, ax = plt.subplots(figsize=(6.4, 4.0))
plot_cv_path(est, ax=ax)
fig.tight_layout()

# %%
# ``plot_cv_path`` also takes a fitted ``Pipeline`` or ``GridSearchCV`` and
# draws the path of the orvel estimator inside it.
if "sphinx_gallery" not in sys.modules:  # the gallery keeps its own copy of the figure
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "cv_path.png")
    fig.savefig(out, dpi=100)
    print("wrote", out)
