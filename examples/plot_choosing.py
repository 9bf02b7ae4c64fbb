"""
Choosing an estimator
=====================

A small comparison on one task: the closed form (``PCHALRegressor``) and the
PC-GHAL refinement (``PCGHALRegressor``), each with the structure search
(the default) and with a fixed structure (``search=False``) of smoothness
order 0, 1 and 2. Fit times are processor seconds of this run (all
threads, the better of two fits), so they compare with each other, not with
other machines. On a task this small,
which one wins is partly luck of the split: :doc:`/comparison` has the
measured comparison on six tasks and six splits.
"""

# %%
# The task
# --------
# Friedman #1 (scikit-learn's generator) on its five informative covariates
# plus two of noise: a sine of an interaction, a quadratic and two linear
# terms, noise of standard deviation 1. 300 rows to train on, 1000 to test.
import time

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_friedman1

from orvel import PCGHALRegressor, PCHALRegressor

X, y = make_friedman1(n_samples=1300, n_features=7, noise=1.0, random_state=0)
X_train, y_train, X_test, y_test = X[:300], y[:300], X[300:], y[300:]

# %%
# Fit each configuration
# ----------------------
candidates = {
    "PCHAL, search": PCHALRegressor(),
    "PCHAL, order 0": PCHALRegressor(search=False, smoothness_order=0),
    "PCHAL, order 1": PCHALRegressor(search=False, smoothness_order=1),
    "PCHAL, order 2": PCHALRegressor(search=False, smoothness_order=2),
    "PCGHAL, search": PCGHALRegressor(),
    "PCGHAL, order 0": PCGHALRegressor(search=False, smoothness_order=0),
    "PCGHAL, order 1": PCGHALRegressor(search=False, smoothness_order=1),
}
results = {}
for name, est in candidates.items():
    seconds = np.inf
    for _ in range(2):
        start = time.process_time()
        est.fit(X_train, y_train)
        seconds = min(seconds, time.process_time() - start)
    mse = np.mean((est.predict(X_test) - y_test) ** 2)
    results[name] = (mse, seconds)
    print("%-16s test MSE %5.2f  fit %5.2f s  (order %d, degree %d, %d covariates)"
          % (name, mse, seconds, est.smoothness_order_, est.max_degree_, est.support_.sum()))

# %%
# Error against fit time
# ----------------------
# The search costs a few seconds more and, on this task with noise
# covariates, drops them and picks the order. A fixed structure is the
# fast choice when the fit is repeated many times (inside a grid search,
# say) or the rows are many.
fig, ax = plt.subplots(figsize=(6.4, 4.0))
for name, (mse, seconds) in results.items():
    ax.scatter(seconds, mse, color="C0" if name.startswith("PCHAL") else "C1")
    ax.annotate(name, (seconds, mse), textcoords="offset points", xytext=(4, 3),
                fontsize="small")
ax.set_xscale("log")
ax.set_xlabel("fit time (processor seconds)")
ax.set_ylabel("test mean squared error")
fig.tight_layout()
