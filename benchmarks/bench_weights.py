"""The cost of case weights: a weighted fit against the unweighted one.

For PCHALRegressor (closed form) and PCGHALRegressor (PC-GHAL optimizer) at
each n (p = 5, maxdeg = 2, "auto" components: ceil(2.5 sqrt(n)), 5 folds),
this times in one process the fit without weights and with weights drawn
uniformly from [0.5, 2] (so not constant: the weighted code path), on the
same penalties (the two fits in turn, so that changes in the machine's load
fall on both), and prints the ratio weighted / unweighted; then the closed
forms' cross-validation steps alone on one fitted state (what weights change;
the eigen stage, the same for both, dominates those fits). The PC-GHAL fits
take a few penalties and a fixed number of optimizer iterations (tol 0), so
both fits do the same work per iteration.

Where the weighted fit does more:
* closed form: per fold the k x k weighted Gram of the training scores
  (n_train k^2 / 2) and, for the LASSO, coordinate descent on it instead of
  one soft threshold per component;
* PC-GHAL: the same Gram per fold for the start, and the optimizer's k x k
  forms of the weighted rows (the iterations themselves cost the same).

    PYTHONPATH=<build dir> python benchmarks/bench_weights.py [--n 2000 10000]
        [--repeat 3] [--max-iter 200] [--n-lambdas 3]
"""
import argparse
import time

import numpy as np

from bench_estimators import MAXDEG, NFOLDS, P, problem
from orvel import PCGHALRegressor, PCHALRegressor, _engine
from orvel._base import auto_components


def best_of_pair(plain, weighted, repeat):
    """The best times of two fits taken in turn, so that a change in the
    machine's load while measuring falls on both."""
    times = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, fn in enumerate((plain, weighted)):
            t = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - t)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, nargs="+", default=[2000, 10000])
    ap.add_argument("--repeat", type=int, default=3)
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
            plain, weighted = best_of_pair(lambda: est.fit(X, y),
                                           lambda: est.fit(X, y, sample_weight=w), args.repeat)
            assert np.all(np.isfinite(est.cv_errors_))
            print("  %-44s unweighted %7.2f s   weighted %7.2f s   ratio %.2f"
                  % (name, plain, weighted, weighted / plain))
        # The closed forms' own steps on one state (the fold errors of 50
        # penalties and the final fit): all that weights change, without the
        # eigen stage both fits share.
        state = _engine.fasthal_state(X, MAXDEG, auto_components(n), True, False)
        folds = _engine.assign_folds(n, NFOLDS)
        lambdas = cases[0][1].lambdas_.tolist()
        for l1 in (True, False):
            def steps(weights):
                _engine.fasthal_fold_errors(state, y, folds, NFOLDS, lambdas, l1, weights=weights)
                return _engine.fasthal_full_fit(state, y, lambdas[-1], l1, weights=weights)
            plain, weighted = best_of_pair(lambda: steps(None), lambda: steps(w), args.repeat)
            print("  %-44s unweighted %7.3f s   weighted %7.3f s   ratio %.1f"
                  % ("closed-form CV steps (%s)" % ("LASSO" if l1 else "ridge"), plain, weighted,
                     weighted / plain))


if __name__ == "__main__":
    main()
