"""Parallel fold fits: every joblib backend (threads, processes, Dask) gives the
numbers of one core; the engine releases the interpreter lock; Ctrl-C stops a
fit promptly on every backend and leaves the estimator as it was."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import joblib
import numpy as np
import pytest

from orvel import PCGHALClassifier, PCGHALRegressor
from orvel import _engine


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(80, 3))
    y = np.cos(4.0 * X[:, 2]) + (X[:, 0] > 0.5) + 0.2 * rng.standard_normal(80)
    return X, y, rng.uniform(size=(9, 3))


# Few enough fits to stay quick, more than one task per worker.
PARAMS = dict(n_components=12, n_lambdas=5, cv=5, max_iter=80)


def fit(kind, data, **options):
    X, y, X_new = data
    if kind == "regressor":
        est = PCGHALRegressor(**PARAMS, **options).fit(X, y)
        return est, est.predict(X_new)
    est = PCGHALClassifier(**PARAMS, **options).fit(X, y > np.median(y))
    return est, est.predict_proba(X_new)


def assert_same_fit(a, b):
    (est_a, pred_a), (est_b, pred_b) = a, b
    np.testing.assert_array_equal(est_a.cv_fold_errors_, est_b.cv_fold_errors_)
    assert est_a.best_lambda_ == est_b.best_lambda_
    np.testing.assert_array_equal(pred_a, pred_b)


@pytest.fixture(scope="module")
def one_core(data):
    return {kind: fit(kind, data, n_jobs=1) for kind in ("regressor", "classifier")}


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
@pytest.mark.parametrize("backend", ["threading", "loky"])
def test_two_workers_give_the_numbers_of_one(data, one_core, kind, backend):
    with joblib.parallel_backend(backend):
        assert_same_fit(fit(kind, data, n_jobs=2), one_core[kind])


PROCESS_POOL_FIT = textwrap.dedent("""
    import joblib
    import numpy as np
    from orvel import PCGHALClassifier, PCGHALRegressor

    rng = np.random.default_rng(11)
    X = rng.uniform(size=(60, 3))
    y = np.cos(4.0 * X[:, 2]) + (X[:, 0] > 0.5) + 0.2 * rng.standard_normal(60)
    for make, target in [(PCGHALRegressor, y), (PCGHALClassifier, y > np.median(y))]:
        params = dict(n_components=10, n_lambdas=4, cv=4, max_iter=60)
        one = make(**params, n_jobs=1).fit(X, target)
        with joblib.parallel_backend("multiprocessing"):
            two = make(**params, n_jobs=2).fit(X, target)
        same = (np.array_equal(one.cv_fold_errors_, two.cv_fold_errors_)
                and np.array_equal(one.component_coef_, two.component_coef_))
        print(make.__name__, "same" if same else "different")
""")


def test_process_pool_without_result_generators_gives_the_numbers_of_one_core(tmp_path):
    # joblib's "multiprocessing" backend hands results back only all at once.
    # It forks, so it runs in a fresh process rather than in this one, whose
    # threads (other backends' pools) could hold a lock at the fork.
    script = tmp_path / "pool.py"
    script.write_text(PROCESS_POOL_FIT)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["PCGHALRegressor same", "PCGHALClassifier same"]


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_dask_cluster_gives_the_numbers_of_one_core(data, one_core, kind):
    distributed = pytest.importorskip("dask.distributed")
    with distributed.Client(processes=False, n_workers=2, threads_per_worker=1,
                            dashboard_address=None) as client:
        with distributed.get_task_stream(client) as tasks, joblib.parallel_backend("dask"):
            result = fit(kind, data)
    assert len(tasks.data) > 1  # the fold fits ran as tasks on the cluster
    assert_same_fit(result, one_core[kind])


def test_a_fit_in_a_thread_releases_the_lock_and_stops_at_its_cancel_flag(data):
    X, y, _ = data
    state = _engine.regression_state(X, 2, 12, True)
    labels = _engine.assign_folds(len(y), 4)
    runs = [(f, 1e-3) for f in range(4)]
    flag = _engine.CancelFlag()
    entered = threading.Event()
    outcome = []

    def long_fit():
        entered.set()
        try:
            # tol 0 never stops early: half a minute of iterations.
            _engine.regression_cv_errors(state, y, labels, runs, "1", 200_000, 0.0, 0.8, "grad",
                                         cancel=flag)
            outcome.append("finished")
        except KeyboardInterrupt:
            outcome.append("cancelled")

    worker = threading.Thread(target=long_fit)
    worker.start()
    entered.wait()
    time.sleep(0.2)
    # Setting the flag needs the interpreter lock: it happens during the run
    # only if the run released the lock.
    flag.set()
    worker.join()
    assert outcome == ["cancelled"]


INTERRUPTED_FIT = textwrap.dedent("""
    import signal
    import sys
    import joblib
    import numpy as np
    from orvel import PCGHALRegressor

    backend, n_jobs = sys.argv[1], int(sys.argv[2])
    # A program started in the background by a shell inherits an ignored
    # SIGINT; this one behaves as one started from a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(150, 3))
    y = np.sin(6 * X[:, 0]) + rng.standard_normal(150)
    est = PCGHALRegressor(n_components=20, n_lambdas=4, max_iter=50).fit(X, y)
    before = est.predict(X[:5]), est.best_lambda_
    # tol 0 and a huge max_iter: the fit would run for hours.
    est.set_params(max_iter=10**8, tol=0.0, n_jobs=n_jobs, lambdas=[1e-2, 1e-3])
    with joblib.parallel_backend(backend):
        print("fitting", flush=True)
        try:
            est.fit(X, y)
        except KeyboardInterrupt:
            intact = (np.array_equal(est.predict(X[:5]), before[0])
                      and est.best_lambda_ == before[1])
            print("interrupted", "intact" if intact else "changed", flush=True)
            raise
""")


@pytest.mark.parametrize("backend, n_jobs", [("sequential", 1), ("threading", 2), ("loky", 2)])
def test_ctrl_c_stops_a_long_fit_and_leaves_the_estimator_as_it_was(tmp_path, backend, n_jobs):
    script = tmp_path / "fit.py"
    script.write_text(INTERRUPTED_FIT)
    # Its own process group, so that a failure can stop its workers too.
    proc = subprocess.Popen([sys.executable, str(script), backend, str(n_jobs)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        assert proc.stdout.readline().strip() == "fitting"
        time.sleep(1.0)  # well inside the fold fits
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
    assert out.strip() == "interrupted intact"
    assert proc.returncode == -signal.SIGINT and err.strip().endswith("KeyboardInterrupt")
