"""The fitting pipeline on the bases of smoothness order 1 and 2 against order 0.

Part 1, steps (uniform rows, p = 5, maxdeg = 2, centred, npc components):
for each order, in the same run, the processor seconds of
  - state: the components of the closed-form fit (fasthal_state) and of
    the PC-GHAL fits (regression_state, with the loading operator);
  - folds: the PC-GHAL fold fits of 5 folds x 4 penalties with a fixed
    number of optimizer iterations (tol 0, so every order runs as many);
  - predict: scores of 1,000 new rows;
and their ratios to order 0. The orders take turns (`--rounds`), and each
figure is the best of its turns: other jobs on the machine slow single
turns, not the best.

Part 2, at scale (`--large N`, 0 leaves it out): PCHALRegressor without
the structure search (degree 2, n_components "auto" = ceil(2.5 sqrt(n))) at n = N,
p = 5, one fresh process per order (`--large-orders`), with its wall and
processor seconds and peak resident memory. Goal for order 1 at
n = 50,000: under 2 minutes and 4 GB.

    python benchmarks/bench_smooth_fit.py [--n 2000] [--npc 112] [--iters 50] [--rounds 2]
                                          [--large 50000] [--large-orders 0,1]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

from orvel import PCHALRegressor, _engine

P, MAXDEG, NFOLDS = 5, 2, 5
LAMBDAS = [0.1, 0.03, 0.01, 0.003]
GOAL_SECONDS, GOAL_MB = 120.0, 4096.0


def task(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, P))
    y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3]
         + 5 * X[:, 4] + rng.standard_normal(n))
    return X, y


def cpu(fn):
    t = time.process_time()
    out = fn()
    return time.process_time() - t, out


def steps(X, y, X_new, npc, iters, order):
    """Processor seconds of each step at one order."""
    t = {}
    t["closed-form state"], _ = cpu(lambda: _engine.fasthal_state(X, MAXDEG, npc, True, False,
                                                                   order=order))
    t["PC-GHAL state"], state = cpu(lambda: _engine.regression_state(X, MAXDEG, npc, True,
                                                                      order=order))
    labels = _engine.assign_folds(X.shape[0], NFOLDS)
    runs = [(f, lam) for f in range(NFOLDS) for lam in LAMBDAS]
    t["fold fits"], _ = cpu(lambda: _engine.regression_cv_errors(
        state, y, labels, runs, _engine.RegressionOptions(max_iter=iters, tol=0.0)))
    alpha = np.linspace(1.0, -1.0, state.n_components)
    t["predict"], _ = cpu(lambda: _engine.new_row_scores(state, alpha, X_new))
    return t


def large_child(n, order):
    X, y = task(n)
    wall, t0 = time.perf_counter(), time.process_time()
    # The fixed-structure fit (no structure search): the cost of one order.
    est = PCHALRegressor(smoothness_order=order, search=False).fit(X, y)
    wall, proc = time.perf_counter() - wall, time.process_time() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"wall": wall, "cpu": proc, "peak_mb": peak,
                      "components": int(est.n_components_)}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--npc", type=int, default=112, help="components (2.5 sqrt(2000) = 112)")
    ap.add_argument("--iters", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--large", type=int, default=50_000)
    ap.add_argument("--large-orders", default="0,1")
    ap.add_argument("--large-child", type=int, nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.large_child:
        large_child(*args.large_child)
        return

    if args.n:
        X, y = task(args.n)
        X_new, _ = task(1000, seed=1)
        best = {}
        for _ in range(args.rounds):
            for order in (0, 1, 2):
                for key, s in steps(X, y, X_new, args.npc, args.iters, order).items():
                    best[(order, key)] = min(best.get((order, key), np.inf), s)
        print(f"pipeline steps, n = {args.n}, p = {P}, maxdeg = {MAXDEG}, npc = {args.npc}, "
              f"{NFOLDS} folds x {len(LAMBDAS)} penalties x {args.iters} iterations; processor "
              f"seconds (best of {args.rounds}) and ratio to order 0 in the same run; "
              f"load average {os.getloadavg()[0]:.1f}")
        print(f"{'step':<20}{'order 0 s':>11}{'order 1 s':>11}{'ratio':>7}{'order 2 s':>11}"
              f"{'ratio':>7}")
        keys = ["closed-form state", "PC-GHAL state", "fold fits", "predict"]
        for key in keys:
            t0, t1, t2 = (best[(o, key)] for o in (0, 1, 2))
            print(f"{key:<20}{t0:>11.3f}{t1:>11.3f}{t1 / t0:>7.2f}{t2:>11.3f}{t2 / t0:>7.2f}")

    if args.large:
        print(f"PCHALRegressor(search=False) at n = {args.large}, p = {P}, one process per order "
              f"(goal for order 1: under {GOAL_SECONDS:.0f} s and {GOAL_MB:.0f} MB)")
        for order in (int(o) for o in args.large_orders.split(",")):
            load = os.getloadavg()[0]
            out = subprocess.run([sys.executable, __file__, "--large-child", str(args.large),
                                  str(order)], capture_output=True, text=True, check=True)
            r = json.loads(out.stdout)
            met = r["wall"] < GOAL_SECONDS and r["peak_mb"] < GOAL_MB
            print(f"  order {order}: {r['components']} components, wall {r['wall']:.1f} s, "
                  f"processor {r['cpu']:.1f} s, peak {r['peak_mb']:.0f} MB, load average "
                  f"{load:.1f} at the start" + ("" if order == 0 else
                                                 f"; goal {'met' if met else 'missed'}"))


if __name__ == "__main__":
    main()
