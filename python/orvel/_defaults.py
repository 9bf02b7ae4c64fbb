"""Default settings of the estimators, all in one place.

These are provisional choices, to be tuned by measurement; the estimators'
signatures read them from here.
"""

#: Largest number of covariates in one basis function (interactions of two).
MAX_DEGREE = 2

#: Principal components requested; a fit keeps at most n - 1 (n when not centring).
N_COMPONENTS = "auto"

#: "auto" requests ceil(COMPONENTS_PER_ROOT_N * sqrt(n)) components.
COMPONENTS_PER_ROOT_N = 2.5

#: Folds of the cross-validation.
CV = 5

#: Penalties of the data-driven grid of the closed-form fit, where each costs
#: microseconds per fold.
N_LAMBDAS_CLOSED_FORM = 50

#: Penalties of the data-driven grid of the PC-GHAL fits, where each costs one
#: optimizer run per fold.
N_LAMBDAS_OPTIMIZER = 10

#: Smallest over largest penalty of the data-driven grid (four decades: on
#: smooth and jump signals with n from 100 to 400 the chosen penalty fell
#: between 1e-1 and 3e-5 times the largest).
LAMBDA_RATIO = 1e-4

#: Optimizer settings, as the compiled core's fitting functions default them.
MAX_ITER = 5000
TOL = 1e-3
STEP_FACTOR = 0.8
