"""
The compiled core
=================

The estimators are built on the thirteen functions of the compiled module
``orvel_core``, which also work on their own with plain NumPy arrays. This
example builds the zero-order HAL basis of a few rows and its kernel, then
runs the three cross-validated drivers on a small regression and a small
classification. :doc:`/core` says how the core relates to the estimators.
"""

# %%
# The basis and its kernel
# ------------------------
# ``pchal_des`` forms the HAL basis H explicitly (only sensible for small
# data) with its leading principal components; ``mkernel_call`` computes the
# centred kernel Hc Hc' straight from the covariates, by counting, without
# the basis.
import matplotlib.pyplot as plt
import numpy as np

import orvel_core as oc

rng = np.random.default_rng(0)
X = rng.uniform(size=(40, 3))
design = oc.pchal_des(X, 2, 10)  # degree 2, ten components
print("basis H: %d rows x %d basis functions; %d components"
      % (design.H.shape + (design.U.shape[1],)))

Hc = design.H - design.H.mean(axis=0)
K = oc.mkernel_call(X, 2)
print("kernel equals Hc @ Hc.T:", np.allclose(K, Hc @ Hc.T))
print("leading singular values:", np.round(design.d[:5], 2))

# %%
# Regression: the closed form and the PC-GHAL driver
# --------------------------------------------------
# Both choose a penalty from the list given by 5-fold cross-validation and
# predict new rows. ``fasthal_cv_fit`` is closed-form (LASSO in component
# space); ``pcghal_cv_fit`` runs the PC-GHAL optimizer for every fold and
# penalty (capped here at 200 iterations to stay quick).
X = rng.uniform(size=(300, 3))
Y = np.sin(6 * X[:, 0]) + (X[:, 1] > 0.5) + 0.3 * rng.standard_normal(300)
X_new = rng.uniform(size=(200, 3))
Y_new = np.sin(6 * X_new[:, 0]) + (X_new[:, 1] > 0.5)
lambdas = [0.3, 0.1, 3e-2, 1e-2, 3e-3, 1e-3, 3e-4, 1e-4]

fast = oc.fasthal_cv_fit(X, Y, 40, lambdas, 5, X_new, 2)  # npc third, maxdeg last
refined = oc.pcghal_cv_fit(X, Y, 2, 40, lambdas, 5, X_new, max_iter=200)
for name, fit in (("fasthal_cv_fit", fast), ("pcghal_cv_fit", refined)):
    print("%-15s best lambda %.0e, error on the noise-free outcome %.4f"
          % (name, fit.best_lambda, np.mean((fit.predictions - Y_new) ** 2)))

fig, ax = plt.subplots(figsize=(6.4, 3.6))
ax.semilogx(lambdas, fast.mses, "o-", label="fasthal_cv_fit")
ax.semilogx(lambdas, refined.mses, "s-", label="pcghal_cv_fit")
ax.set_xlabel("penalty")
ax.set_ylabel("cross-validated MSE")
ax.legend()
fig.tight_layout()

# %%
# Classification
# --------------
# ``pcghal_cv_classi_fit`` takes labels in {0, 1} and returns the class-1
# probability of each new row, with the penalty chosen by the held-out
# log-loss.
labels = (Y > Y.mean()).astype(float)
clf = oc.pcghal_cv_classi_fit(X, labels, 2, 40, [1.0, 0.3, 0.1, 0.03, 0.01], 5, X_new,
                              max_iter=100)
truth = (Y_new > Y.mean()).astype(float)
print("best lambda %g; held-out log-loss per penalty %s"
      % (clf.best_lambda, np.round(clf.deviances, 4)))
print("accuracy on the new rows %.3f" % np.mean((clf.predictions > 0.5) == truth))
