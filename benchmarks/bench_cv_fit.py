"""End-to-end pcghal_cv_fit: total time and its split by stage.

Runs the cross-validated regression at n = 300 and 1,000 (p = 5, maxdeg = 2,
5 folds, 10 penalties, default max_iter and tol) and reports the seconds spent
in the design, the kernel, the eigen-decomposition, the fold fits, the final
fit and the prediction. Two same-process baselines check the claims of the
drivers:

* components: the drivers take the design loadings and the kernel basis from
  one eigen-decomposition; the baseline builds them separately (pchal_des plus
  a kernel basis), i.e. with two decompositions;
* fold overhead: the fold stage against the bare optimizer runs it contains
  (the same starts and fits called directly on fold matrices gathered in NumPy),
  so the ratio shows what the bookkeeping around the optimizer costs.

    PYTHONPATH=<build dir> python benchmarks/bench_cv_fit.py [--npc 20] [--sizes 300 1000]
"""
import argparse
import time

import numpy as np

import _orvel_dev as dev
import orvel_core as oc

P, MAXDEG, NFOLDS = 5, 2, 5
LAMBDAS = list(np.logspace(-1, -4, 10))


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, P))
    Y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.standard_normal(n)
    Xnew = rng.uniform(-1, 1, size=(200, P))
    return X, Y, Xnew


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def bare_fold_fits(X, Y, npc):
    """The fold stage's optimizer work, called directly on NumPy-gathered rows."""
    c = dev.fit_components(X, MAXDEG, npc, True)
    labels = np.array(dev.assign_folds(len(Y), NFOLDS))
    fits = []
    for f in range(NFOLDS):
        tr = labels != f
        yc = Y[tr] - Y[tr].mean()
        U_tr, X_tr = np.ascontiguousarray(c["U"][tr]), np.ascontiguousarray(c["Xtilde"][tr])
        for lam in LAMBDAS:
            fits.append((yc, U_tr, X_tr, lam))
    t = time.perf_counter()
    for yc, U_tr, X_tr, lam in fits:
        a0 = oc.fast_pchal_call(U_tr, c["D2"], yc, lam)
        oc.pcghal_call(yc, X_tr, c["ENn"], a0)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--npc", type=int, default=20)
    ap.add_argument("--sizes", type=int, nargs="+", default=[300, 1000])
    ap.add_argument("--overhead", action="store_true",
                    help="also time the bare optimizer runs of the fold stage (doubles the fold time)")
    args = ap.parse_args()

    print("pcghal_cv_fit: p=%d maxdeg=%d nfolds=%d lambdas=%d npc=%d (max_iter=5000, tol=0.001)"
          % (P, MAXDEG, NFOLDS, len(LAMBDAS), args.npc))
    for n in args.sizes:
        X, Y, Xnew = problem(n)
        t0 = time.perf_counter()
        r = dev.pcghal_cv_fit_timed(X, Y, MAXDEG, args.npc, LAMBDAS, NFOLDS, Xnew)
        total = time.perf_counter() - t0
        t = r["times"]
        print("\nn=%d  total %.3f s  (best lambda %.3g)" % (n, total, r["best_lambda"]))
        for key in ("design", "kernel", "eigen", "folds", "final_fit", "predict"):
            print("  %-10s %8.3f s  %5.1f%%" % (key, t[key], 100 * t[key] / total))

        repeat = 3 if n <= 300 else 1
        one = best_of(lambda: dev.fit_components(X, MAXDEG, args.npc, True), repeat)
        k = len(r["best_alpha"])
        two = best_of(lambda: (oc.pchal_des(X, MAXDEG, args.npc, True),
                               dev.build_kernel_basis(X, MAXDEG, k, True)), repeat)
        print("  components: one decomposition %.3f s, separate (pchal_des + kernel basis) %.3f s,"
              " ratio %.2f" % (one, two, two / one))

        if args.overhead:
            bare = bare_fold_fits(X, Y, args.npc)
            print("  fold stage %.3f s vs bare optimizer runs %.3f s, ratio %.3f"
                  % (t["folds"], bare, t["folds"] / bare))


if __name__ == "__main__":
    main()
