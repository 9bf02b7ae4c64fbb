"""Mean Poisson deviance of the Poisson loss against the methods a user of
counts picks instead, on 70/30 splits with fixed seeds.

Tasks:

* randhie: the RAND Health Insurance Experiment's outpatient visit counts
  (``mdvis``, 9 covariates; shipped with statsmodels as
  ``statsmodels.datasets.randhie``), a seeded sample of ``--rows`` of its
  20,190 rows per split;
* friedman-counts: Poisson counts whose log mean is Friedman #1's function
  over 5 (``sklearn.datasets.make_friedman1``, 10 covariates, 5 of them
  noise).

Methods: ``PCHALRegressor(loss="poisson")`` and, for reference, its squared
error fit (predictions floored at 1e-6 for the deviance);
``PoissonRegressor`` on standardised covariates, ``alpha`` by 5-fold CV of
the deviance; ``HistGradientBoostingRegressor(loss="poisson")`` with its
defaults. Fit times are processor seconds (the machine may be shared).

``--exposure`` instead measures the fit of rates under exposures: Poisson
counts over exposures t drawn from [0.5, 2] whose log mean per unit of t is
Friedman #1's function over 5, the rates y / t fitted with
``sample_weight=t`` (``--rows`` training rows, as many test rows), scored
by the mean deviance of the test rates weighted by their exposures:
``PCHALRegressor(loss="poisson")`` with its structure search, without it
(``search=False``: what a weighted Poisson fit was before its per-fold
steps took weights), and searched without the exposures.

    python benchmarks/bench_poisson.py [--rows 2000] [--seeds 0,1,2] [--exposure]
"""
from __future__ import annotations

import argparse
import time

import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import PoissonRegressor
from sklearn.metrics import mean_poisson_deviance
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from orvel import PCHALRegressor

#: Floor of a squared-error prediction scored by the deviance (which needs
#: a positive mean).
FLOOR = 1e-6


def randhie(rows: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    import statsmodels.api as sm

    data = sm.datasets.randhie.load_pandas().data
    y = data["mdvis"].to_numpy(dtype=float)
    X = data.drop(columns="mdvis").to_numpy(dtype=float)
    keep = np.random.default_rng(seed).choice(len(y), size=min(rows, len(y)), replace=False)
    return X[keep], y[keep]


def friedman_counts(rows: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    X, f = make_friedman1(n_samples=rows, noise=0.0, random_state=seed)
    y = np.random.default_rng(seed).poisson(np.exp(f / 5.0)).astype(float)
    return X, y


METHODS = {
    "PCHAL poisson": lambda: PCHALRegressor(loss="poisson"),
    "PCHAL squared": lambda: PCHALRegressor(),
    "PoissonRegressor": lambda: GridSearchCV(
        make_pipeline(StandardScaler(), PoissonRegressor(max_iter=1000)),
        {"poissonregressor__alpha": np.geomspace(1e-4, 10, 12)},
        scoring="neg_mean_poisson_deviance", cv=5),
    "HGB poisson": lambda: HistGradientBoostingRegressor(loss="poisson", random_state=0),
}


def exposure_comparison(rows: int, seeds: list[int]) -> None:
    """The weighted test deviance of rates fitted under exposures (see the
    module's docstring), per seed and on average."""
    fits = {"searched, weighted": ({}, True), "search=False, weighted": ({"search": False}, True),
            "searched, unweighted": ({}, False)}
    print("| fit | mean weighted deviance of the test rates | per seed | fit s (CPU) |")
    print("|---|---|---|---|")
    found: dict[str, list[tuple[float, float]]] = {name: [] for name in fits}
    for seed in seeds:
        X, f = make_friedman1(n_samples=2 * rows, noise=0.0, random_state=seed)
        rng = np.random.default_rng(seed)
        t = rng.uniform(0.5, 2.0, 2 * rows)
        rate = rng.poisson(t * np.exp(f / 5.0)) / t
        train, test = slice(0, rows), slice(rows, 2 * rows)
        for name, (params, weighted) in fits.items():
            start = time.process_time()
            model = PCHALRegressor(loss="poisson", **params).fit(
                X[train], rate[train], sample_weight=t[train] if weighted else None)
            seconds = time.process_time() - start
            found[name].append((mean_poisson_deviance(rate[test], model.predict(X[test]),
                                                      sample_weight=t[test]), seconds))
    for name, values in found.items():
        devs = [d for d, _ in values]
        print(f"| {name} | {np.mean(devs):.4f} | {', '.join(f'{d:.3f}' for d in devs)} "
              f"| {np.mean([s for _, s in values]):.1f} |")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--seeds", default="0,1,2")
    parser.add_argument("--tasks", default="randhie,friedman-counts")
    parser.add_argument("--exposure", action="store_true",
                        help="instead: rates under exposures, with and without the search")
    args = parser.parse_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    if args.exposure:
        exposure_comparison(args.rows, seeds)
        return
    tasks = {"randhie": randhie, "friedman-counts": friedman_counts}
    print("| task | method | mean Poisson deviance (test) | fit s (CPU) |")
    print("|---|---|---|---|")
    for name in args.tasks.split(","):
        for method, make in METHODS.items():
            devs, secs = [], []
            for seed in seeds:
                X, y = tasks[name](args.rows, seed)
                Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=seed)
                start = time.process_time()
                model = make().fit(Xtr, ytr)
                secs.append(time.process_time() - start)
                devs.append(mean_poisson_deviance(yte, np.maximum(model.predict(Xte), FLOOR)))
            print(f"| {name} | {method} | {np.mean(devs):.4f} "
                  f"({', '.join(f'{d:.3f}' for d in devs)}) | {np.mean(secs):.1f} |", flush=True)


if __name__ == "__main__":
    main()
