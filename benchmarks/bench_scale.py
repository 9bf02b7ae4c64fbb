"""Fit time, test error and peak memory of the default estimators as the
training set grows, against gradient boosting and an RBF Nystroem fit.

Data: Friedman #1 (scikit-learn's ``make_friedman1``: 10 uniform covariates,
five of them used, noise sd 1.0), n training rows and 20,000 held-out rows
drawn with fixed seeds. The classifiers see the outcome thresholded at the
median of the training rows' outcome.

Methods, each with its defaults:

* ``PCHALRegressor()``, ``PCGHALRegressor()`` and ``PCGHALClassifier()``;
* ``HistGradientBoostingRegressor()`` / ``HistGradientBoostingClassifier()``;
* an RBF ``Nystroem`` feature map (``NYSTROEM_COMPONENTS`` features, width
  1 / p on standardised covariates) followed by ``RidgeCV`` /
  ``LogisticRegressionCV``.

Each fit runs in its own subprocess on one thread (BLAS and OpenMP pools
limited with threadpoolctl and the environment), so its peak resident memory
is its own and fit times compare work rather than cores. Fit times are
processor seconds. Once a method's fit takes longer than ``--max-seconds`` it
is not run at the larger sizes; a fit still running after ``--kill-seconds``
of wall time is stopped and reported as such.

    python benchmarks/bench_scale.py [--sizes 1000,3000,10000]
        [--estimators pchal,pcghal,pcghal_classifier,hgb,hgb_classifier,
                      nystroem,nystroem_classifier]
        [--max-seconds 300] [--kill-seconds 1800]
        [--md benchmarks/scale.md] [--png benchmarks/scale.png]
    python benchmarks/bench_scale.py --from-logs run1.log run2.log  # redraw

``PCHALRegressor`` also runs at 10^6 rows when the list of sizes reaches
100,000 and its fit there stayed under ``--max-seconds``.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

TEST_ROWS = 20_000
NOISE = 1.0
SEED = 0
NYSTROEM_COMPONENTS = 500
DEFAULT_SIZES = (1_000, 3_000, 10_000, 30_000, 100_000)
EXTRA_SIZE = {"pchal": 1_000_000}

# name -> (label, kind)
METHODS = {
    "pchal": ("PCHALRegressor()", "regression"),
    "pcghal": ("PCGHALRegressor()", "regression"),
    "pcghal_classifier": ("PCGHALClassifier()", "classification"),
    "hgb": ("HistGradientBoostingRegressor()", "regression"),
    "hgb_classifier": ("HistGradientBoostingClassifier()", "classification"),
    "nystroem": ("RBF Nystroem + RidgeCV", "regression"),
    "nystroem_classifier": ("RBF Nystroem + LogisticRegressionCV", "classification"),
}

ONE_THREAD = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                     "MKL_NUM_THREADS", "BLIS_NUM_THREADS")}


def make_estimator(name: str):
    import numpy as np
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.kernel_approximation import Nystroem
    from sklearn.linear_model import LogisticRegressionCV, RidgeCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor

    def nystroem():
        return Nystroem(kernel="rbf", gamma=0.1, n_components=NYSTROEM_COMPONENTS,
                        random_state=SEED)

    return {
        "pchal": PCHALRegressor,
        "pcghal": PCGHALRegressor,
        "pcghal_classifier": PCGHALClassifier,
        "hgb": lambda: HistGradientBoostingRegressor(random_state=SEED),
        "hgb_classifier": lambda: HistGradientBoostingClassifier(random_state=SEED),
        "nystroem": lambda: make_pipeline(StandardScaler(), nystroem(),
                                          RidgeCV(alphas=np.logspace(-4, 2, 13))),
        "nystroem_classifier": lambda: make_pipeline(StandardScaler(), nystroem(),
                                                     LogisticRegressionCV(max_iter=1000)),
    }[name]()


def worker(name: str, n: int) -> dict:
    """One fit in this process: its processor seconds, test error and peak memory."""
    import resource

    import numpy as np
    from sklearn.datasets import make_friedman1
    from sklearn.metrics import accuracy_score, log_loss, mean_squared_error
    from threadpoolctl import threadpool_limits

    X, y = make_friedman1(n + TEST_ROWS, n_features=10, noise=NOISE, random_state=SEED)
    X_train, y_train, X_test, y_test = X[:n], y[:n], X[n:], y[n:]
    classification = METHODS[name][1] == "classification"
    if classification:
        cut = np.median(y_train)
        y_train, y_test = (y_train > cut).astype(int), (y_test > cut).astype(int)
    est = make_estimator(name)
    with threadpool_limits(1):
        start = time.process_time()
        est.fit(X_train, y_train)
        fit_seconds = time.process_time() - start
        start = time.process_time()
        if classification:
            proba = est.predict_proba(X_test)[:, 1]
            error = {"log_loss": float(log_loss(y_test, proba)),
                     "accuracy": float(accuracy_score(y_test, proba > 0.5))}
        else:
            error = {"mse": float(mean_squared_error(y_test, est.predict(X_test)))}
        predict_seconds = time.process_time() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux
    return {"method": name, "n": n, "fit_seconds": fit_seconds,
            "predict_seconds": predict_seconds, "peak_bytes": peak, **error}


def run_one(name: str, n: int, kill_seconds: float) -> dict:
    env = {**os.environ, **ONE_THREAD}
    try:
        out = subprocess.run([sys.executable, __file__, "--worker", name, str(n)],
                             capture_output=True, text=True, env=env, timeout=kill_seconds)
    except subprocess.TimeoutExpired:
        return {"method": name, "n": n, "status": f"stopped after {kill_seconds:.0f} s wall"}
    if out.returncode != 0:
        tail = (out.stderr.strip().splitlines() or ["no output"])[-1]
        return {"method": name, "n": n, "status": f"failed: {tail}"}
    return {**json.loads(out.stdout.strip().splitlines()[-1]), "status": "ok"}


def error_text(r: dict) -> str:
    if r.get("status") != "ok":
        return ""
    if "mse" in r:
        return f"{r['mse']:.3f}"
    return f"{r['log_loss']:.3f} / {r['accuracy']:.3f}"


def markdown(results: list[dict], skipped: list[str]) -> str:
    lines = ["| method | n | fit (processor s) | test MSE, or log-loss / accuracy | "
             "peak memory (MB) |", "|---|---|---|---|---|"]
    for r in results:
        label = METHODS[r["method"]][0]
        if r.get("status") != "ok":
            lines.append(f"| {label} | {r['n']:,} | {r['status']} | | |")
            continue
        lines.append(f"| {label} | {r['n']:,} | {r['fit_seconds']:.2f} | {error_text(r)} | "
                     f"{r['peak_bytes'] / 1e6:.0f} |")
    text = "\n".join(lines) + "\n"
    if skipped:
        text += "\nNot run: " + "; ".join(skipped) + ".\n"
    return text


def picture(results: list[dict], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    colours = dict(zip(METHODS, plt.get_cmap("tab10").colors))  # one per method, every panel
    panels = [(axes[0], "fit_seconds", None, "fit time (processor s)"),
              (axes[1], "mse", "regression", "test MSE (regression)"),
              (axes[2], "log_loss", "classification", "test log-loss (classification)")]
    for ax, key, kind, title in panels:
        for name, (label, method_kind) in METHODS.items():
            if kind is not None and method_kind != kind:
                continue
            rows = [r for r in results
                    if r["method"] == name and r.get("status") == "ok" and key in r]
            if not rows:
                continue
            style = "-o" if name.startswith("pc") else "--s"
            ax.plot([r["n"] for r in rows], [r[key] for r in rows], style, label=label,
                    color=colours[name])
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("training rows n")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=7)
    axes[1].legend(fontsize=7)
    axes[2].legend(fontsize=7)
    fig.suptitle(f"Friedman #1 (p = 10, noise sd {NOISE}), {TEST_ROWS:,} held-out rows, "
                 "one thread")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", nargs=2, metavar=("METHOD", "N"), help=argparse.SUPPRESS)
    parser.add_argument("--sizes", default=",".join(map(str, DEFAULT_SIZES)))
    parser.add_argument("--estimators", default=",".join(METHODS))
    parser.add_argument("--max-seconds", type=float, default=300.0,
                        help="skip a method's larger sizes once a fit takes longer")
    parser.add_argument("--kill-seconds", type=float, default=1800.0,
                        help="stop a fit still running after this much wall time")
    parser.add_argument("--md", default=str(Path(__file__).with_name("scale.md")))
    parser.add_argument("--png", default=str(Path(__file__).with_name("scale.png")))
    parser.add_argument("--from-logs", nargs="+", metavar="LOG",
                        help="redraw the table and picture from the JSON lines of earlier runs")
    args = parser.parse_args()
    if args.from_logs:
        results = [json.loads(line) for path in args.from_logs
                   for line in Path(path).read_text().splitlines() if line.startswith("{")]
        results.sort(key=lambda r: (list(METHODS).index(r["method"]), r["n"]))
        skipped = [line.strip() for path in args.from_logs
                   for line in Path(path).read_text().splitlines() if line.startswith("Not run: ")]
        text = markdown(results, [])
        text += "".join(f"\n{line}\n" for line in skipped)
        Path(args.md).write_text(text)
        print(text)
        picture(results, args.png)
        return
    if args.worker:
        print(json.dumps(worker(args.worker[0], int(args.worker[1]))))
        return

    sizes = sorted(int(s) for s in args.sizes.split(","))
    names = [s.strip() for s in args.estimators.split(",")]
    unknown = [s for s in names if s not in METHODS]
    if unknown:
        parser.error(f"unknown estimators {unknown}; choose from {list(METHODS)}")
    results, skipped = [], []
    for name in names:
        own = list(sizes)
        if name in EXTRA_SIZE and sizes and sizes[-1] >= 100_000:
            own.append(EXTRA_SIZE[name])
        for i, n in enumerate(own):
            r = run_one(name, n, args.kill_seconds)
            results.append(r)
            print(json.dumps(r), flush=True)
            too_slow = r.get("status") != "ok" or r["fit_seconds"] > args.max_seconds
            if too_slow and i + 1 < len(own):
                rest = ", ".join(f"{m:,}" for m in own[i + 1:])
                why = (f"the fit at {n:,} took {r['fit_seconds']:.0f} s"
                       if r.get("status") == "ok" else f"the fit at {n:,} {r['status']}")
                skipped.append(f"{METHODS[name][0]} at n = {rest} ({why}, over "
                               f"--max-seconds {args.max_seconds:.0f})")
                break
    text = markdown(results, skipped)
    Path(args.md).write_text(text)
    print(text)
    picture(results, args.png)


if __name__ == "__main__":
    main()
