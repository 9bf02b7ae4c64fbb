"""
Understanding a fit: its terms by covariate set
===============================================

A fit of the HAL family is a sum of basis functions, each tied to a set of
covariates, so it splits exactly into one term per set:
``f(x) = intercept_ + sum_s f_s(x_s)``. ``predict_terms`` evaluates the
terms, ``term_importances_`` ranks them (the variance of each over the
training rows), ``orvel.plot_terms`` draws them and ``basis_summary`` lists
the largest basis functions.

Friedman #1 (``sklearn.datasets.make_friedman1``) has a known structure: of
ten uniform covariates only the first five matter,

    y = 10 sin(pi x0 x1) + 20 (x2 - 0.5)^2 + 10 x3 + 5 x4 + noise,

with one interaction, x0 with x1. Run as a script, this example writes the
picture to ``examples/terms.png`` (or to the path given as its argument).
"""

# %%
# Fit with the default structure search
# -------------------------------------
# The search chooses the smoothness order, the degree, the covariates and
# the number of components by cross-validation.
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import numpy as np  # noqa: E402
from sklearn.datasets import make_friedman1  # noqa: E402

from orvel import PCHALRegressor, plot_terms  # noqa: E402

X, y = make_friedman1(n_samples=500, noise=1.0, random_state=0)
reg = PCHALRegressor().fit(X, y)
print("order", reg.smoothness_order_, "degree", reg.max_degree_,
      "covariates kept", np.flatnonzero(reg.support_))

# %%
# The terms add up to the predictions
# -----------------------------------
terms = reg.predict_terms(X[:5])
print(np.allclose(reg.intercept_ + terms.sum(axis=1), reg.predict(X[:5])))

# %%
# What drives the fit
# -------------------
# The five informative covariates and the pair (x0, x1) come first.
ranking = np.argsort(-reg.term_importances_)
for t in ranking[:8]:
    print(f"{' * '.join(reg.term_names_[t]):10s} {reg.term_importances_[t]:7.3f}")

# %%
# The pictures
# ------------
# One panel per covariate (a curve with the training rows' rug) and per pair
# (a heat map), the most important first.
axes = plot_terms(reg, max_panels=6)
fig = axes[0].figure
if "sphinx_gallery" not in sys.modules:  # the gallery keeps its own copy of the figure
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "terms.png")
    fig.savefig(out, dpi=100)
    print("wrote", out)

# %%
# The largest basis functions
# ---------------------------
# Their covariate set, knots in the covariates' units and coefficients.
summary = reg.basis_summary(n=8)  # a pandas.DataFrame (a list of dicts without pandas)
print(summary.to_string(index=False) if hasattr(summary, "to_string") else summary)
