"""fasthal_cv_fit: where the time goes, and the cross-validation beside
scikit-learn's LassoCV on the same component design.

For each n the fit runs once with the exact eigen-solver and once with power
iteration, reporting kernel / eigenpairs / cross-validation (folds, selection
and the refit) / prediction. In the same process it then times
  * the fold loop as written (per penalty and fold: gather rows, call the
    solver) against the shipped loop (rows gathered and U_tr' y_tr formed once
    per fold), on the run's own components;
  * LassoCV on the run's Xtilde with the run's folds (PredefinedSplit of the
    fold labels) and the same penalties.

Penalty rescaling: LassoCV minimises (1/(2 n_train)) ||y - X w||^2 + alpha ||w||_1,
which is the objective the closed-form LASSO solves with n = n_train, so
alpha = lambda (factor 1). LassoCV fits an intercept by centring y (as the
fold centring here does) and also the columns of X (which this driver does not),
and solves the LASSO on the non-orthogonal fold design by coordinate descent.

--large N (default 50000) runs the fit at scale in a fresh process: n = N,
p = 5, maxdeg = 2, npc = 100, 10 folds, 50 penalties, 200 new rows; it reports
the total, the stages and the peak resident memory (the components then come
from the matrix-free Gram: no n x n matrix is formed).

Usage: python benchmarks/bench_fasthal_cv.py [--n 1000 2000] [--npc 50] [--large 50000]
"""
import argparse
import json
import resource
import subprocess
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LassoCV
from sklearn.model_selection import PredefinedSplit

from orvel import _dev as dev

P, MAXDEG, NFOLDS, NLAMBDA, NNEW = 5, 3, 10, 50, 200


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, P))
    f = lambda Z: np.sin(3 * Z[:, 0]) + (Z[:, 1] > 0.5) * Z[:, 2] + Z[:, 3] * Z[:, 4]
    Y = f(X) + 0.3 * rng.standard_normal(n)
    return X, Y, rng.random((NNEW, P))


def penalty_grid(n, Y):
    # LASSO coefficient j switches on below lambda = s_j |z_j| / n; the largest
    # of these is close to 0.4 sqrt(n) sd(Y) for this kernel and data, so the
    # grid starts just above it and spans five decades.
    top = 0.5 * np.sqrt(n) * Y.std()
    return list(np.geomspace(top, top * 1e-5, NLAMBDA))


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def bench(n, npc):
    X, Y, Xnew = make_data(n)
    lambdas = penalty_grid(n, Y)
    for approx in (False, True):
        t0 = time.perf_counter()
        fit, steps = dev.fasthal_cv_traced(X, Y, npc, lambdas, NFOLDS, Xnew, MAXDEG,
                                           center=True, approx=approx, l1=True)
        total = time.perf_counter() - t0
        U, values, Xt, labels = fit["U"], fit["values"], fit["Xtilde"], fit["labels"]
        best = lambdas.index(fit["best_lambda"])

        loop_args = (U, values, Y, labels, NFOLDS, lambdas, True, True)
        t_fast, fast = best_of(lambda: dev.fasthal_fold_errors(*loop_args), 5)
        t_direct, direct = best_of(lambda: dev.fasthal_fold_errors(*loop_args, direct=True), 3)
        assert np.array_equal(fast, direct, equal_nan=True)

        lcv = LassoCV(alphas=lambdas, cv=PredefinedSplit(labels), fit_intercept=True,
                      max_iter=10000)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            t_lcv, _ = best_of(lambda: lcv.fit(Xt, Y), 1)
        lcv_best = list(lcv.alphas_).index(lcv.alpha_)
        lcv_best = lambdas.index(sorted(lambdas, reverse=True)[lcv_best])

        label = "power" if approx else "exact"
        print(f"n={n} k={len(values)} eigen={label}: total {total:.3f} s = "
              f"kernel {steps['kernel']:.3f} + eigenpairs {steps['eigen']:.3f} + "
              f"cv {steps['cv']:.4f} + predict {steps['predict']:.3f}")
        print(f"    fold loop ({NFOLDS} folds x {NLAMBDA} penalties): shipped {t_fast*1e3:.2f} ms, "
              f"gather+solver per pair {t_direct*1e3:.2f} ms, ratio {t_direct/t_fast:.1f}x "
              f"(identical errors)")
        print(f"    LassoCV same Xtilde/folds/grid: {t_lcv:.3f} s; "
              f"LassoCV / fasthal cv step = {t_lcv/steps['cv']:.0f}x, "
              f"/ shipped fold loop = {t_lcv/t_fast:.0f}x; "
              f"best penalty index fasthal {best}, LassoCV {lcv_best}")


def large(n):
    X, Y, Xnew = make_data(n)
    lambdas = penalty_grid(n, Y)
    t0 = time.perf_counter()
    fit, steps = dev.fasthal_cv_traced(X, Y, 100, lambdas, NFOLDS, Xnew, 2, center=True,
                                       approx=False, l1=True)
    total = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"n": n, "total": total, "steps": steps, "peak_mb": peak,
                      "finite": bool(np.isfinite(fit["predictions"]).all())}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, nargs="+", default=[1000, 2000])
    ap.add_argument("--npc", type=int, default=50)
    ap.add_argument("--large", type=int, default=50000, help="0 leaves the fit at scale out")
    ap.add_argument("--large-child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.large_child:
        large(args.large_child)
        return
    if args.large:
        out = subprocess.run([sys.executable, __file__, "--large-child", str(args.large)],
                             capture_output=True, text=True, check=True)
        r = json.loads(out.stdout)
        st = r["steps"]
        print(f"at scale: n={r['n']} p={P} maxdeg=2 npc=100 nfolds={NFOLDS} penalties={NLAMBDA}: "
              f"total {r['total']:.1f} s (kernel/operator {st['kernel']:.1f} + eigenpairs "
              f"{st['eigen']:.1f} + cv {st['cv']:.2f} + predict {st['predict']:.2f}), "
              f"peak {r['peak_mb']:.0f} MB, predictions finite: {r['finite']}")
    print(f"p={P} maxdeg={MAXDEG} nfolds={NFOLDS} penalties={NLAMBDA} npc={args.npc} "
          f"new rows={NNEW}, l1=True, center=True")
    for n in args.n:
        bench(n, args.npc)


if __name__ == "__main__":
    main()
