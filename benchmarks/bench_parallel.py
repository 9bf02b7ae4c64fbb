"""Parallel fold fits of the whole estimator fit: wall and processor seconds
of PCGHALRegressor (p = 5, the default settings: degree 2, "auto"
components, 5 folds, 10 penalties, 2000 iterations) with two workers
against one, measured in the same run.

* ``n_jobs=2`` on joblib's default backend and on its thread and loky
  backends, against ``n_jobs=1``;
* with ``--dask``, a two-process Dask ``LocalCluster`` (one thread per
  worker, started before the clock runs) under joblib's "dask" backend.

Processor seconds add up this process and its child processes (loky and
Dask workers), so they show how busy the two cores were. Every run's
cross-validation errors are checked to equal those of ``n_jobs=1``.

``--phases`` instead runs the fit's steps one after the other and reports the
processor seconds of each: the components, each of the two workers' tasks of
fold fits, and the final fit. On two otherwise idle cores a two-worker fit
cannot take less than components + the longer task + final fit, which bounds
its speed-up whatever the load while measuring.

    PYTHONPATH=<build dir> python benchmarks/bench_parallel.py [--n 5000 10000] [--dask]
        [--max-iter 2000] [--modes default threading loky] [--phases]
"""
from __future__ import annotations

import argparse
import os
import time

import joblib
import numpy as np

from orvel import PCGHALRegressor, _engine
from orvel._base import auto_components, penalty_grid
from orvel._parallel import split_runs
from orvel._scaling import OutcomeScaling

P = 5


def problem(n: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, P))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.standard_normal(n)
    return X, y


def processor_seconds() -> float:
    """User and system seconds of this process and its live children."""
    import psutil

    me = psutil.Process()
    total = sum(me.cpu_times()[:2])
    for child in me.children(recursive=True):
        try:
            total += sum(child.cpu_times()[:2])
        except psutil.Error:
            pass
    return total


def timed(fit):
    cpu, wall = processor_seconds(), time.perf_counter()
    est = fit()
    return time.perf_counter() - wall, processor_seconds() - cpu, est


def report(label: str, wall: float, cpu: float, base: float | None) -> None:
    ratio = "" if base is None else f"   x{base / wall:.2f} vs n_jobs=1"
    print(f"  {label:<28} {wall:8.1f} s wall {cpu:8.1f} s processor "
          f"({cpu / wall:.2f} cores){ratio}", flush=True)


def phases(n: int, max_iter: int) -> None:
    """Processor seconds of the steps of one fit, and the two-worker bound."""
    X, y = problem(n)
    est = PCGHALRegressor(max_iter=max_iter, search=False)
    options = {"options": est._run_options(OutcomeScaling())}

    def cpu(step):
        start = time.process_time()
        result = step()
        return time.process_time() - start, result

    eigen, state = cpu(lambda: _engine.regression_state(X, 2, auto_components(n), True))
    lambdas = penalty_grid(state, y, kind="lasso", n_lambdas=est.n_lambdas,
                           lambda_ratio=est.lambda_ratio)
    folds = _engine.assign_folds(n, 5)
    runs = [(f, lam) for f in range(5) for lam in lambdas]
    def task_seconds(workers):
        timed = [cpu(lambda: _engine.regression_cv_errors(state, y, folds, runs[part], **options))
                 for part in split_runs(len(runs), workers)]
        return [t for t, _ in timed], [e for _, errors in timed for e in errors]

    alone, errors = task_seconds(1)
    tasks, _ = task_seconds(2)
    best = lambdas[int(np.argmin(np.asarray(errors).reshape(5, -1).mean(axis=0)))]
    final, fit = cpu(lambda: _engine.regression_full_fit(state, y, best, **options))
    one = eigen + sum(alone) + final
    two = eigen + max(tasks) + final
    print(f"\nn = {n}: processor seconds, components {eigen:.1f}, fold fits in one worker's "
          f"tasks {' + '.join(f'{t:.1f}' for t in alone)}, in two workers' tasks "
          f"{' and '.join(f'{t:.1f}' for t in tasks)}, final fit {final:.1f} "
          f"(penalty {lambdas.index(best) + 1} of {len(lambdas)}, {fit[3]} iterations)")
    print(f"  one worker {one:.1f} s, two workers at best {two:.1f} s: speed-up at most "
          f"x{one / two:.2f}", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, nargs="+", default=[5000, 10000])
    ap.add_argument("--max-iter", type=int, default=2000)
    ap.add_argument("--modes", nargs="+", default=["default", "threading", "loky"],
                    help="n_jobs=2 runs: default (no backend named), threading, loky")
    ap.add_argument("--dask", action="store_true", help="also a two-process Dask cluster")
    ap.add_argument("--phases", action="store_true",
                    help="processor seconds of each step, and the two-worker bound")
    args = ap.parse_args()
    if args.phases:
        for n in args.n:
            phases(n, args.max_iter)
        return

    client = None
    if args.dask:
        from dask.distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)

    print(f"PCGHALRegressor, p={P}, defaults but search=False, max_iter={args.max_iter}; "
          f"{os.cpu_count()} "
          f"cores, load average {os.getloadavg()[0]:.1f} at the start")
    for n in args.n:
        X, y = problem(n)
        # The shared-components fold fits, whose tasks the workers split.
        params = dict(max_iter=args.max_iter, search=False)
        print(f"\nn = {n}", flush=True)
        wall1, cpu1, one = timed(lambda: PCGHALRegressor(**params, n_jobs=1).fit(X, y))
        report("n_jobs=1", wall1, cpu1, None)
        runs = [(f"n_jobs=2, {m}", m) for m in args.modes]
        if client is not None:
            runs.append(("Dask, 2 worker processes", "dask"))
        for label, mode in runs:
            if mode == "default":
                wall, cpu, est = timed(lambda: PCGHALRegressor(**params, n_jobs=2).fit(X, y))
            else:
                with joblib.parallel_backend(mode):
                    n_jobs = None if mode == "dask" else 2
                    wall, cpu, est = timed(
                        lambda: PCGHALRegressor(**params, n_jobs=n_jobs).fit(X, y))
            assert np.array_equal(est.cv_fold_errors_, one.cv_fold_errors_), label
            report(label, wall, cpu, wall1)
        print(f"  load average {os.getloadavg()[0]:.1f} at the end", flush=True)
    if client is not None:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
