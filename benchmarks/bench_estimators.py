"""The estimators against the compiled drivers, and their parallel fold fits.

For PCGHALRegressor and PCGHALClassifier at n = 1,000 (p = 5, maxdeg = 2,
5 folds, 10 penalties, default max_iter and tol) this times, in one process:

* the driver (orvel_core.pcghal_cv_fit / pcghal_cv_classi_fit) with the same
  penalties: the estimator at n_jobs=1 (with match_driver=True, so that its
  numbers are the driver's) should cost the same (ratio ~1);
* the estimator with two workers on joblib's thread and loky backends: the
  ratio to n_jobs=1 is the parallel speed-up (at most the number of free
  cores; the machine is shared, so take the best of several repeats).

Every run's cross-validation errors are checked to be identical.

With --predict it times predict of 400 new rows instead, on 400 x 8 training
rows at maxdeg = 6 (where building the basis operator costs most): the
PCHALRegressor state keeps its operator like PCGHALRegressor's (ratio ~1),
against the same state restored without it, which rebuilds it on every call
(the baseline, measured in the same run).

    PYTHONPATH=<build dir> python benchmarks/bench_estimators.py [--n 1000] [--repeat 2]
    PYTHONPATH=<build dir> python benchmarks/bench_estimators.py --predict [--repeat 3]
"""
import argparse
import time

import joblib
import numpy as np

import orvel_core as oc
from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel import _engine

P, MAXDEG, NFOLDS, NPC = 5, 2, 5, 20


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, P))
    y = np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.standard_normal(n)
    return X, y


def best_of(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def without_operator(state):
    """The state as pickled without its basis operator: new rows rebuild it."""
    fields = list(state.__getstate__())
    fields[-1] = False
    bare = _engine.FitState.__new__(_engine.FitState)
    bare.__setstate__(tuple(fields))
    return bare


def predict_times(repeat):
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(400, 8))
    y = np.sin(4 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(400)
    X_new = rng.uniform(size=(400, 8))
    print("predict of 400 rows; 400 x 8 training rows, maxdeg=6; best of %d" % repeat)
    fit_pchal, pchal = best_of(lambda: PCHALRegressor(max_degree=6, search=False).fit(X, y), 1)
    _, pcghal = best_of(lambda: PCGHALRegressor(max_degree=6, n_lambdas=2, max_iter=5,
                                                search=False).fit(X, y), 1)
    kept, values = best_of(lambda: pchal.predict(X_new), repeat)
    bare = without_operator(pchal._state)
    rebuilt, again = best_of(
        lambda: _engine.new_row_scores(bare, pchal.component_coef_, X_new) + pchal.intercept_,
        repeat)
    assert np.array_equal(values, again), "the kept operator predicts differently"
    other, _ = best_of(lambda: pcghal.predict(X_new), repeat)
    print("  PCHALRegressor fit (builds the operator)  %7.3f s" % fit_pchal)
    print("  PCHALRegressor.predict, kept operator     %7.3f s" % kept)
    print("  the same, operator rebuilt per call       %7.3f s   x%.2f"
          % (rebuilt, rebuilt / kept))
    print("  PCGHALRegressor.predict                   %7.3f s   PCHAL / PCGHAL x%.2f"
          % (other, kept / other))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--predict", action="store_true",
                    help="time predict of PCHALRegressor instead (see above)")
    args = ap.parse_args()
    if args.predict:
        predict_times(args.repeat)
        return
    X, y = problem(args.n)
    labels = (y > np.median(y)).astype(float)
    empty = np.zeros((0, P))

    # The drivers run with the estimators' default iteration counts.
    cases = [
        ("PCGHALRegressor", PCGHALRegressor, y,
         lambda lams: oc.pcghal_cv_fit(X, y, MAXDEG, NPC, lams, NFOLDS, empty,
                                       max_iter=PCGHALRegressor().max_iter).mses),
        ("PCGHALClassifier", PCGHALClassifier, labels,
         lambda lams: oc.pcghal_cv_classi_fit(X, labels, MAXDEG, NPC, lams, NFOLDS, empty,
                                              max_iter=PCGHALClassifier().max_iter).deviances),
    ]
    print("n=%d p=%d maxdeg=%d npc=%d folds=%d, 10 penalties; best of %d"
          % (args.n, P, MAXDEG, NPC, NFOLDS, args.repeat))
    for name, cls, target, driver in cases:
        params = dict(max_degree=MAXDEG, n_components=NPC, cv=NFOLDS, n_lambdas=10,
                      match_driver=True)
        lambdas = cls(**params).fit(X[:200], target[:200]).lambdas_.tolist()
        params["lambdas"] = lambdas
        base, errors = best_of(lambda: driver(lambdas), args.repeat)
        print("\n%s" % name)
        print("  driver                 %7.2f s" % base)
        one = None
        for label, backend, n_jobs in [("estimator, n_jobs=1", "sequential", 1),
                                       ("estimator, 2 threads", "threading", 2),
                                       ("estimator, 2 processes", "loky", 2)]:
            with joblib.parallel_backend(backend):
                seconds, est = best_of(lambda: cls(**params, n_jobs=n_jobs).fit(X, target),
                                       args.repeat)
            assert est.cv_errors_.tolist() == errors, "results differ from the driver's"
            one = seconds if one is None else one
            print("  %-22s %7.2f s   x%.2f vs driver   x%.2f vs n_jobs=1"
                  % (label, seconds, base / seconds, one / seconds))


if __name__ == "__main__":
    main()
