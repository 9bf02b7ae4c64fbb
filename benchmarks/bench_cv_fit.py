"""pcghal_cv_fit at scale: the fold stage on the basis operators against the
dense loading matrix, and the whole fit at n = 10,000.

Data: X uniform on [-1, 1]^5, Y = sin(3 x0) + x1 x2 + 0.3 noise; maxdeg = 2,
npc = 200, 5 folds, 10 penalties from 0.1 to 1e-4.

--compare N (default 2000): the fold stage of the driver (its fold fits run
  in batches on the operators, no h x k matrix) against the same 50 fold fits
  run one by one by the public optimizer on the dense ENn (h x k, read once
  per iteration by its fused pair product): the baseline. Every run makes
  exactly --iters iterations (tol = 0), so both do equal work; reported per
  run-iteration, with the time of one product U * v (n x k) for scale.
--full N (default 10000): the whole pcghal_cv_fit with default max_iter and
  tol, in a fresh process: total, stage split, processor time and peak
  resident memory.
--estimator-jobs J: then the same fit by PCGHALRegressor with n_jobs=J
  (joblib threads, so processor time counts every worker), in a fresh
  process: wall and processor time, the ratio of wall times to the driver's,
  and a check that its cross-validation errors equal the driver's.

    PYTHONPATH=<build dir> python benchmarks/bench_cv_fit.py [--compare 2000] [--iters 200]
                                                            [--full 10000] [--skip-full]
                                                            [--estimator-jobs 2]
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

from orvel import _dev as dev
import orvel_core as oc

P, MAXDEG, NPC, NFOLDS = 5, 2, 200, 5
LAMBDAS = list(np.logspace(-1, -4, 10))


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, P))
    Y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.standard_normal(n)
    return X, Y, rng.uniform(-1, 1, size=(n, P))


def dense_fold_fits(X, Y, iters):
    """The fold stage's fits, one by one, by pcghal_call on the dense ENn."""
    c = dev.fit_components(X, MAXDEG, NPC, True)
    labels = np.asarray(dev.assign_folds(len(Y), NFOLDS))
    fits = []
    for f in range(NFOLDS):
        tr = labels != f
        yc = Y[tr] - Y[tr].mean()
        U_tr = np.ascontiguousarray(c["U"][tr])
        X_tr = np.ascontiguousarray(c["Xtilde"][tr])
        for lam in LAMBDAS:
            fits.append((yc, U_tr, X_tr, oc.fast_pchal_call(U_tr, c["D2"], yc, lam)))
    t = time.perf_counter()
    for yc, _, X_tr, a0 in fits:
        oc.pcghal_call(yc, X_tr, c["ENn"], a0, max_iter=iters, tol=0.0)
    return time.perf_counter() - t, c["ENn"].shape


def compare(n, iters):
    X, Y, Xnew = problem(n)
    runs = NFOLDS * len(LAMBDAS)
    r = dev.pcghal_cv_fit_timed(X, Y, MAXDEG, NPC, LAMBDAS, NFOLDS, Xnew[:10], max_iter=iters,
                                tol=0.0)
    ops = r["times"]["folds"] / (runs * iters)
    dense_secs, shape = dense_fold_fits(X, Y, iters)
    dense = dense_secs / (runs * iters)
    U = dev.fit_components(X, MAXDEG, NPC, True)["U"]
    v = np.ones(U.shape[1])
    t = time.perf_counter()
    for _ in range(20):
        U @ v
    one_pass = (time.perf_counter() - t) / 20
    print("fold stage, n=%d, %d runs x %d iterations (ENn %d x %d, %.0f MB):"
          % (n, runs, iters, shape[0], shape[1], shape[0] * shape[1] * 8 / 1e6))
    print("  operators (driver)   %.3f ms per run-iteration" % (ops * 1e3))
    print("  dense ENn (baseline) %.3f ms per run-iteration" % (dense * 1e3))
    print("  ratio %.1fx; one product U v takes %.3f ms (%.1f per run-iteration)"
          % (dense / ops, one_pass * 1e3, ops / one_pass))


def full_fit(n):
    X, Y, Xnew = problem(n)
    t, cpu = time.perf_counter(), time.process_time()
    r = dev.pcghal_cv_fit_timed(X, Y, MAXDEG, NPC, LAMBDAS, NFOLDS, Xnew)
    total, cpu = time.perf_counter() - t, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"n": n, "total": total, "cpu": cpu, "times": r["times"], "peak_mb": peak,
                      "best_lambda": r["best_lambda"], "mses": list(r["mses"])}))


def estimator_fit(n, jobs):
    import joblib
    from orvel import PCGHALRegressor

    X, Y, _ = problem(n)
    # The driver's own optimizer defaults and arithmetic, not the estimator's.
    est = PCGHALRegressor(max_degree=MAXDEG, n_components=NPC, lambdas=LAMBDAS, cv=NFOLDS,
                          max_iter=5000, tol=1e-3, n_jobs=jobs, match_driver=True)
    t, cpu = time.perf_counter(), time.process_time()
    with joblib.parallel_backend("threading"):
        est.fit(X, Y)
    total, cpu = time.perf_counter() - t, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"total": total, "cpu": cpu, "peak_mb": peak,
                      "cv_errors": est.cv_errors_.tolist()}))


def child(*args):
    out = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compare", type=int, default=2000)
    ap.add_argument("--iters", type=int, default=200)
    ap.add_argument("--full", type=int, default=10000)
    ap.add_argument("--skip-full", action="store_true")
    ap.add_argument("--estimator-jobs", type=int, default=0)
    ap.add_argument("--full-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--estimator-child", type=int, nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.full_child:
        full_fit(args.full_child)
        return
    if args.estimator_child:
        estimator_fit(*args.estimator_child)
        return
    print("pcghal_cv_fit: p=%d maxdeg=%d npc=%d nfolds=%d lambdas=%d"
          % (P, MAXDEG, NPC, NFOLDS, len(LAMBDAS)))
    compare(args.compare, args.iters)
    if args.skip_full:
        return
    r = child("--full-child", args.full)
    print("\nwhole fit, n=%d (defaults max_iter=5000, tol=0.001): total %.1f s (processor %.1f s),"
          " peak %.0f MB, best lambda %.3g"
          % (r["n"], r["total"], r["cpu"], r["peak_mb"], r["best_lambda"]))
    for key in ("kernel", "eigen", "design", "folds", "final_fit", "predict"):
        print("  %-10s %8.2f s  %5.1f%%" % (key, r["times"][key], 100 * r["times"][key] / r["total"]))
    if args.estimator_jobs:
        e = child("--estimator-child", args.full, args.estimator_jobs)
        same = e["cv_errors"] == r["mses"]
        print("PCGHALRegressor, n_jobs=%d: total %.1f s (processor %.1f s), peak %.0f MB;"
              " x%.2f vs the driver; CV errors %s"
              % (args.estimator_jobs, e["total"], e["cpu"], e["peak_mb"], r["total"] / e["total"],
                 "identical" if same else "DIFFER"))


if __name__ == "__main__":
    main()
