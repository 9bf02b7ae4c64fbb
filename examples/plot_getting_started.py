"""
Getting started
===============

The three estimators on one small task: fit, predict, and read what the
fit chose. They are scikit-learn estimators, so ``fit`` returns the
estimator, ``predict`` takes new rows, and the fitted attributes end in an
underscore.
"""

# %%
# A small task
# ------------
# Three covariates on [0, 1]: a sine in the first, a step in the second, the
# third is noise. 300 rows to train on and 200 new ones to test.
import matplotlib.pyplot as plt
import numpy as np

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor


def truth(X):
    return np.sin(6 * X[:, 0]) + (X[:, 1] > 0.5)


rng = np.random.default_rng(0)
X = rng.uniform(size=(300, 3))
y = truth(X) + 0.3 * rng.standard_normal(300)
X_new = rng.uniform(size=(200, 3))
y_new = truth(X_new) + 0.3 * rng.standard_normal(200)

# %%
# PCHALRegressor: closed-form PC-HAL
# ----------------------------------
# By default the estimator chooses its structure (smoothness order, degree,
# covariates, component count, kind of penalty) and its penalty by 5-fold
# cross-validation.
reg = PCHALRegressor().fit(X, y)
print("test MSE %.4f (the noise variance is 0.09)" % np.mean((reg.predict(X_new) - y_new) ** 2))
print("chosen: order %d, degree %d, covariates %s, %d components, %s penalty %.3g"
      % (reg.smoothness_order_, reg.max_degree_, np.flatnonzero(reg.support_).tolist(),
         reg.n_components_, reg.penalty_, reg.best_lambda_))

# %%
# ``search=False`` fits a fixed structure (degree 2, order 0) and only
# cross-validates the penalty: faster, and here less accurate.
fast = PCHALRegressor(search=False, n_components=40).fit(X, y)
print("fixed structure: test MSE %.4f" % np.mean((fast.predict(X_new) - y_new) ** 2))

# %%
# PCGHALRegressor: the PC-GHAL refinement
# ---------------------------------------
# It starts from the closed form on the structure the search chose and
# lowers the squared error while holding the L1 norm of the basis
# coefficients.
refined = PCGHALRegressor().fit(X, y)
print("test MSE %.4f" % np.mean((refined.predict(X_new) - y_new) ** 2))

# %%
# The fitted functions along the first covariate, the others held at 0.25
# (below the step) and 0.5:
grid = np.column_stack([np.linspace(0, 1, 200), np.full(200, 0.25), np.full(200, 0.5)])
fig, ax = plt.subplots(figsize=(6.4, 3.6))
ax.plot(grid[:, 0], truth(grid), "k--", label="truth")
ax.plot(grid[:, 0], reg.predict(grid), label="PCHALRegressor")
ax.plot(grid[:, 0], fast.predict(grid), label="PCHALRegressor(search=False)")
ax.plot(grid[:, 0], refined.predict(grid), label="PCGHALRegressor")
ax.set_xlabel("first covariate")
ax.set_ylabel("prediction")
ax.legend(fontsize="small")
fig.tight_layout()

# %%
# PCGHALClassifier: any labels
# ----------------------------
# The PC-GHAL fit with the logistic loss. The labels may be any values (of
# two classes here; more are fitted one class against the rest);
# ``predict_proba`` has one column per class, in the order of ``classes_``.
labels = np.where(y > 1, "high", "low")
clf = PCGHALClassifier().fit(X, labels)
print("classes:", clf.classes_)
print("test accuracy %.3f" % np.mean(clf.predict(X_new) == np.where(y_new > 1, "high", "low")))
print("probabilities of the first three new rows:")
print(np.round(clf.predict_proba(X_new[:3]), 3))
