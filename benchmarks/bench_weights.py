"""The cost of case weights: a weighted fit against the unweighted one.

For PCHALRegressor (closed form) and PCGHALRegressor (PC-GHAL optimizer) at
each n (p = 5, maxdeg = 2, "auto" components: ceil(2.5 sqrt(n)), 5 folds),
this times in one process the fit without weights and with weights drawn
uniformly from [0.5, 2] (so not constant: the weighted code path), on the
same penalties, and prints the ratio weighted / unweighted. The PC-GHAL fits
take a few penalties and a fixed number of optimizer iterations (tol 0), so
both fits do the same work per iteration.

Where the weighted fit does more:
* closed form: per fold the k x k weighted Gram of the training scores
  (n_train k^2 / 2) and, for the LASSO, coordinate descent on it instead of
  one soft threshold per component;
* PC-GHAL: the same Gram per fold for the start, and the optimizer's k x k
  forms of the weighted rows (the iterations themselves cost the same).

    PYTHONPATH=<build dir> python benchmarks/bench_weights.py [--n 2000 10000]
        [--repeat 2] [--max-iter 200] [--n-lambdas 3]
"""
import argparse

import numpy as np

from bench_estimators import MAXDEG, NFOLDS, P, best_of, problem
from orvel import PCGHALRegressor, PCHALRegressor


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, nargs="+", default=[2000, 10000])
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--max-iter", type=int, default=200)
    ap.add_argument("--n-lambdas", type=int, default=3)
    args = ap.parse_args()
    print("p=%d maxdeg=%d folds=%d, auto components; best of %d"
          % (P, MAXDEG, NFOLDS, args.repeat))
    for n in args.n:
        X, y = problem(n)
        w = np.random.default_rng(1).uniform(0.5, 2.0, size=n)
        cases = [
            ("PCHALRegressor (LASSO, 50 penalties)",
             PCHALRegressor(max_degree=MAXDEG, cv=NFOLDS)),
            ("PCHALRegressor (ridge, 50 penalties)",
             PCHALRegressor(max_degree=MAXDEG, cv=NFOLDS, penalty="l2")),
            ("PCGHALRegressor (%d penalties, %d iterations)" % (args.n_lambdas, args.max_iter),
             PCGHALRegressor(max_degree=MAXDEG, cv=NFOLDS, n_lambdas=args.n_lambdas,
                             max_iter=args.max_iter, tol=0.0)),
        ]
        print("\nn = %d" % n)
        for name, est in cases:
            # The same penalties for both fits: those of the unweighted grid.
            lambdas = est.fit(X, y).lambdas_
            est.set_params(lambdas=lambdas)
            plain, _ = best_of(lambda: est.fit(X, y), args.repeat)
            weighted, fitted = best_of(lambda: est.fit(X, y, sample_weight=w), args.repeat)
            assert np.all(np.isfinite(fitted.cv_errors_))
            print("  %-44s unweighted %7.2f s   weighted %7.2f s   ratio %.2f"
                  % (name, plain, weighted, weighted / plain))


if __name__ == "__main__":
    main()
