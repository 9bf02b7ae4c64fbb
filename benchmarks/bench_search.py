"""What the structure search costs: PCHALRegressor's default fit (per-fold
cross-validation of orders, degrees, covariates, component counts and both
penalties) against a single closed-form cross-validated fit of fixed
structure (``search=False``, the shared components of all training rows)
and one structure cross-validated on per-fold components, and the covariate
selection alone (the default against
``select_covariates=False``), all in the same run, on Friedman #1 (ten
covariates, five of them noise).

    PYTHONPATH=<build dir> python benchmarks/bench_search.py [--rows 600,10000]
        [--repeats 3] [--fold-states]

Prints wall and processor seconds of each fit (one thread, the best of the
repeats) and the ratios, with the structure the search chose and the test
error on the other 30% of the rows.
"""
from __future__ import annotations

import argparse
import os
import time

import numpy as np
from sklearn.datasets import make_friedman1
from threadpoolctl import threadpool_limits

from orvel import PCHALRegressor

FITS = {
    "fixed structure (search=False)": dict(search=False),
    # One structure cross-validated on per-fold components: what each
    # candidate of the search costs.
    "one structure, per-fold CV": dict(smoothness_order=1, max_degree=2, select_covariates=False,
                                       screen=False),
    "search, no covariate selection": dict(select_covariates=False),
    "search (default)": dict(),
}


def timed(params: dict, X: np.ndarray, y: np.ndarray, repeats: int):
    best = (np.inf, np.inf, None)
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        est = PCHALRegressor(**params).fit(X, y)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        if wall < best[0]:
            best = (wall, cpu, est)
    return best


def fold_state_routes(repeats: int) -> None:
    """A fold's state with its held-out rows' scores in one pass over both
    Gram matrices (what the search uses) against the state and then
    new_row_components (each computes its own kernel sums), the two taking
    turns; the breast-cancer shape (318 training, 80 held-out rows, 30
    covariates, degree 2, order 0: bit counting) and Friedman #1's (336, 84,
    10 covariates, order 1: power sums)."""
    from sklearn.datasets import load_breast_cancer

    from orvel import _engine

    X_bc = load_breast_cancer(return_X_y=True)[0][:398]
    X_f1 = make_friedman1(420, noise=1.0, random_state=0)[0]
    for name, X, n_train, order, k in (("breast cancer, order 0", X_bc, 318, 0, 179),
                                       ("Friedman #1, order 1", X_f1, 336, 1, 200)):
        train, test = X[:n_train], X[n_train:]
        routes = {
            "state, then new-row scores": lambda: _engine.new_row_components(
                _engine.fasthal_state(train, 2, k, True, False, 1e-6, order), test),
            "one pass": lambda: _engine.scored_state(_engine.StateKind.closed_form, train, test,
                                                      2, k, True, 1e-6, order),
        }
        times = {r: [] for r in routes}
        for _ in range(repeats):
            for r, run in routes.items():
                t = time.perf_counter()
                run()
                times[r].append(time.perf_counter() - t)
        two, one = (float(np.median(times[r])) for r in routes)
        print(f"  fold state, {name}: {two:.3f} s as two steps, {one:.3f} s in one pass "
              f"({two / one:.1f}x)", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", default="600,10000",
                    help="comma-separated row counts (70%% of them train, as in bench_accuracy)")
    ap.add_argument("--repeats", type=int, default=3, help="fits per setting (the best kept)")
    ap.add_argument("--fold-states", action="store_true",
                    help="instead: a fold state's two routes (median of 8 runs each)")
    args = ap.parse_args()
    if args.fold_states:
        with threadpool_limits(1):
            fold_state_routes(8)
        return
    with threadpool_limits(1):
        for rows in (int(r) for r in args.rows.split(",")):
            X_all, y_all = make_friedman1(rows, noise=1.0, random_state=0)
            n = int(0.7 * rows)
            X, y, X_test, y_test = X_all[:n], y_all[:n], X_all[n:], y_all[n:]
            repeats = args.repeats if rows <= 2000 else 1
            print(f"\n== Friedman #1, {n} training rows, 10 covariates "
                  f"(load average {os.getloadavg()[0]:.1f})", flush=True)
            results = {}
            for name, params in FITS.items():
                wall, cpu, est = timed(params, X, y, repeats)
                results[name] = (wall, cpu)
                chosen = (f"order {est.smoothness_order_}, degree {est.max_degree_}, "
                          f"covariates {np.flatnonzero(est.support_).tolist()}, "
                          f"{est.n_components_} components, {est.penalty_}")
                test = float(np.mean((est.predict(X_test) - y_test) ** 2))
                print(f"  {name:<32} {wall:8.2f} s wall {cpu:8.2f} s processor  test MSE "
                      f"{test:.4f}  ({chosen})", flush=True)
            base = results["fixed structure (search=False)"][1]
            search = results["search (default)"][1]
            no_selection = results["search, no covariate selection"][1]
            one = results["one structure, per-fold CV"][1]
            selection = search - no_selection
            print(f"  search / fixed structure: {search / base:.1f}x processor time; "
                  f"covariate selection ({selection:.2f} s): {selection / base:.1f}x a "
                  f"fixed-structure fit, {selection / one:.1f}x one structure's per-fold CV",
                  flush=True)


if __name__ == "__main__":
    main()
