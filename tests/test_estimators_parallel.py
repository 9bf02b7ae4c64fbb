"""Parallel fold fits: every joblib backend (threads, processes, Dask) gives the
numbers of one core (with case weights too); the engine releases the
interpreter lock; Ctrl-C stops a fit promptly on every backend and leaves the
estimator as it was."""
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
from orvel._parallel import Step


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    X = rng.uniform(size=(80, 3))
    y = np.cos(4.0 * X[:, 2]) + (X[:, 0] > 0.5) + 0.2 * rng.standard_normal(80)
    return X, y, rng.uniform(size=(9, 3))


# Few enough fits to stay quick, more than one task per worker.
PARAMS = dict(n_components=12, n_lambdas=5, cv=5, max_iter=80)


# Case weights, zeros among them: they travel with the tasks.
WEIGHTS = np.floor(np.random.default_rng(3).uniform(0.0, 3.0, size=80))


def counts_of(y):
    """Counts of a log mean that moves with y."""
    return np.floor(np.exp(y))


def fit(kind, data, sample_weight=None, **options):
    X, y, X_new = data
    if kind == "regressor":
        est = PCGHALRegressor(**PARAMS, **options).fit(X, y, sample_weight=sample_weight)
        return est, est.predict(X_new)
    if kind == "poisson":
        est = PCGHALRegressor(**PARAMS, loss="poisson", **options).fit(
            X, counts_of(y), sample_weight=sample_weight)
        return est, est.predict(X_new)
    est = PCGHALClassifier(**PARAMS, **options).fit(X, y > np.median(y),
                                                    sample_weight=sample_weight)
    return est, est.predict_proba(X_new)


def assert_same_fit(a, b):
    (est_a, pred_a), (est_b, pred_b) = a, b
    np.testing.assert_array_equal(est_a.cv_fold_errors_, est_b.cv_fold_errors_)
    assert est_a.best_lambda_ == est_b.best_lambda_
    np.testing.assert_array_equal(pred_a, pred_b)


@pytest.fixture(scope="module")
def one_core(data):
    return {kind: fit(kind, data, n_jobs=1) for kind in ("regressor", "poisson", "classifier")}


@pytest.mark.parametrize("kind", ["regressor", "poisson", "classifier"])
@pytest.mark.parametrize("backend", ["threading", "loky"])
def test_two_workers_give_the_numbers_of_one(data, one_core, kind, backend):
    with joblib.parallel_backend(backend):
        assert_same_fit(fit(kind, data, n_jobs=2), one_core[kind])


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_weighted_fits_give_the_numbers_of_one_core_on_processes(data, kind):
    one = fit(kind, data, n_jobs=1, sample_weight=WEIGHTS)
    with joblib.parallel_backend("loky"):
        assert_same_fit(fit(kind, data, n_jobs=2, sample_weight=WEIGHTS), one)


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


def test_on_dask_the_state_goes_to_every_worker_once_and_tasks_name_it(data, one_core,
                                                                       monkeypatch):
    distributed = pytest.importorskip("dask.distributed")
    scattered, submitted = [], []
    scatter, submit = distributed.Client.scatter, distributed.Client.submit

    def recorded_scatter(self, data, **kwargs):
        scattered.append((data, kwargs))
        return scatter(self, data, **kwargs)

    def recorded_submit(self, func, *args, **kwargs):
        submitted.append(args)
        return submit(self, func, *args, **kwargs)

    monkeypatch.setattr(distributed.Client, "scatter", recorded_scatter)
    monkeypatch.setattr(distributed.Client, "submit", recorded_submit)
    with distributed.Client(processes=False, n_workers=2, threads_per_worker=1,
                            dashboard_address=None):
        # 100 fits: four tasks on the two workers.
        with joblib.parallel_backend("dask"):
            many = PCGHALRegressor(**dict(PARAMS, n_lambdas=20, search=False)).fit(*data[:2])
    alone = PCGHALRegressor(**dict(PARAMS, n_lambdas=20, search=False)).fit(*data[:2])
    np.testing.assert_array_equal(many.cv_fold_errors_, alone.cv_fold_errors_)
    assert len(scattered) == 1 and scattered[0][1].get("broadcast") is True
    (state, _, _), _ = scattered[0]
    assert isinstance(state, _engine.FitState)
    # Each task: the step, its index, the scattered (state, outcome, folds)
    # and its own runs.
    assert len(submitted) == 4
    assert all(isinstance(args[2][0], distributed.Future) for args in submitted)
    assert len({args[2][0].key for args in submitted}) == 1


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
            _engine.regression_cv_errors(state, y, labels, runs,
                                         _engine.RegressionOptions(max_iter=200_000, tol=0.0),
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


STEPS = {
    "regression": ("regression_state", "regression_cv_errors", _engine.RegressionOptions),
    "classification": ("classification_state", "classification_cv_deviances",
                       _engine.ClassificationOptions),
    "poisson": ("regression_state", "poisson_refined_cv_deviances", _engine.RegressionOptions),
}


@pytest.mark.parametrize("kind", list(STEPS))
@pytest.mark.parametrize("tol", [1e-3, 1e3])  # 1e3: every run stops at its first iteration
def test_the_iteration_count_ends_at_max_iter_for_every_run(data, kind, tol):
    X, y, _ = data
    make_state, step, options_of = STEPS[kind]
    options = options_of(max_iter=150, tol=tol, step_factor=0.8)
    target = {"regression": y, "classification": (y > np.median(y)).astype(float),
              "poisson": counts_of(y)}[kind]
    state = getattr(_engine, make_state)(X, 2, 12, True)
    runs = [(f, lam) for f in range(4) for lam in (1e-1, 1e-3, 1e-5)]
    counter = _engine.IterationCount()
    counted = getattr(_engine, step)(state, target, _engine.assign_folds(len(y), 4), runs,
                                     options, counter=counter)
    uncounted = getattr(_engine, step)(state, target, _engine.assign_folds(len(y), 4), runs,
                                       options)
    assert counter.value == len(runs) * 150
    assert counted == uncounted


def test_the_iteration_count_grows_while_the_runs_go(data):
    X, y, _ = data
    state = _engine.regression_state(X, 2, 12, True)
    runs = [(f, 1e-3) for f in range(4)]
    counter, flag = _engine.IterationCount(), _engine.CancelFlag()
    total = len(runs) * 10**7
    worker = threading.Thread(target=lambda: pytest.raises(
        KeyboardInterrupt, _engine.regression_cv_errors, state, y,
        _engine.assign_folds(len(y), 4), runs,
        _engine.RegressionOptions(max_iter=10**7, tol=0.0), cancel=flag, counter=counter))
    worker.start()
    readings, deadline = [], time.monotonic() + 60
    while len(readings) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
        if counter.value > (readings[-1] if readings else 0):
            readings.append(counter.value)
    flag.set()
    worker.join()
    assert len(readings) == 3 and 0 < readings[0] and readings[-1] < total


INTERRUPTED_FIT = textwrap.dedent("""
    import signal
    import sys
    import joblib
    import numpy as np
    from sklearn.utils.validation import check_is_fitted
    from orvel import PCGHALRegressor

    backend, n_jobs, fitted = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "fitted"
    # A program started in the background by a shell inherits an ignored
    # SIGINT; this one behaves as one started from a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(150, 5))
    y = np.sin(6 * X[:, 0]) + rng.standard_normal(150)
    est = PCGHALRegressor(n_components=20, n_lambdas=4, max_iter=50)
    if fitted:
        # Fitted on 3 of the columns; the interrupted refit has all 5.
        est.fit(X[:, :3], y)
        before = est.predict(X[:5, :3]), est.best_lambda_
    # tol 0 and a huge max_iter: the fit would run for hours.
    est.set_params(max_iter=10**8, tol=0.0, n_jobs=n_jobs, lambdas=[1e-2, 1e-3])
    with joblib.parallel_backend(backend):
        print("fitting", flush=True)
        try:
            est.fit(X, y)
        except KeyboardInterrupt:
            if fitted:
                intact = (est.n_features_in_ == 3
                          and np.array_equal(est.predict(X[:5, :3]), before[0])
                          and est.best_lambda_ == before[1])
            else:
                try:
                    check_is_fitted(est)
                    intact = False
                except Exception:
                    intact = not hasattr(est, "n_features_in_")
            print("interrupted", "intact" if intact else "changed", flush=True)
            raise
""")


def interrupted(tmp_path, source, args, after):
    """Runs `source` as a script with `args` and sends it SIGINT `after`
    seconds past its line "fitting"; the process, its output and errors."""
    script = tmp_path / "fit.py"
    script.write_text(source)
    # Its own process group, so that a failure can stop its workers too.
    proc = subprocess.Popen([sys.executable, str(script), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert proc.stdout.readline().strip() == "fitting"
        time.sleep(after)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
    return proc, out, err


@pytest.mark.parametrize("backend, n_jobs, fitted", [
    ("sequential", 1, "fitted"), ("threading", 2, "fitted"), ("loky", 2, "fitted"),
    ("sequential", 1, "unfitted"),
])
def test_ctrl_c_stops_a_long_fit_and_leaves_the_estimator_as_it_was(tmp_path, backend, n_jobs,
                                                                     fitted):
    # 1 s: well inside the fold fits.
    proc, out, err = interrupted(tmp_path, INTERRUPTED_FIT, [backend, str(n_jobs), fitted], 1.0)
    assert out.strip() == "interrupted intact"
    assert proc.returncode == -signal.SIGINT and err.strip().endswith("KeyboardInterrupt")


DASK_INTERRUPTED_FIT = textwrap.dedent("""
    import signal
    import time
    import joblib
    import numpy as np
    from dask.distributed import Client, LocalCluster
    from orvel import PCGHALRegressor

    signal.signal(signal.SIGINT, signal.default_int_handler)
    if __name__ == "__main__":
        # Two worker processes, which ignore the Ctrl-C of this one.
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
        rng = np.random.default_rng(0)
        X = rng.uniform(size=(150, 3))
        y = np.sin(6 * X[:, 0]) + rng.standard_normal(150)
        # tol 0 and a huge max_iter: the fold fits would run for hours.
        est = PCGHALRegressor(n_components=20, max_iter=10**8, tol=0.0, lambdas=[1e-2, 1e-3],
                              search=False)
        with joblib.parallel_backend("dask"):
            print("fitting", flush=True)
            try:
                est.fit(X, y)
            except KeyboardInterrupt:
                start = time.perf_counter()
                busy = None
                while time.perf_counter() - start < 20:
                    busy = sum(client.run(lambda dask_worker: dask_worker.state.executing_count)
                               .values())
                    if busy == 0 and not any(client.processing().values()):
                        break
                    time.sleep(0.1)
                print("interrupted", "idle" if busy == 0 else f"{busy} tasks running",
                      flush=True)
        client.close()
        cluster.close()
""")


def test_ctrl_c_cancels_the_tasks_on_the_workers_of_a_process_cluster(tmp_path):
    pytest.importorskip("dask.distributed")
    # 3 s: the state scattered, the fold fits running on both workers.
    _, out, err = interrupted(tmp_path, DASK_INTERRUPTED_FIT, [], 3.0)
    assert out.strip() == "interrupted idle", err


def test_without_a_backend_named_the_fold_fits_run_in_threads_of_this_process(
        data, one_core, monkeypatch):
    # The default regressor's fold fits: one task per fold of its own state.
    step = _engine.regression_heldout_errors
    callers = []

    def recorded(*args, **kwargs):
        callers.append((os.getpid(), threading.current_thread() is threading.main_thread()))
        return step(*args, **kwargs)

    monkeypatch.setattr(PCGHALRegressor, "_heldout_step", Step(recorded))
    assert_same_fit(fit("regressor", data, n_jobs=2), one_core["regressor"])
    # A patch reaches worker threads only: every task was seen, none on the
    # main thread.
    assert len(callers) == PARAMS["cv"] and set(callers) == {(os.getpid(), False)}


DASK_LOST_WORKER_FIT = textwrap.dedent("""
    import os
    import signal
    import sys
    import joblib
    import numpy as np
    from dask.distributed import Client, LocalCluster
    from orvel import PCGHALRegressor, _engine
    from orvel._parallel import Step

    MARK = sys.argv[1]

    def dies_once(*args, **kwargs):
        # The first held-out fit to run kills its worker process outright.
        try:
            os.close(os.open(MARK, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return _engine.regression_heldout_errors(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGKILL)

    if __name__ == "__main__":
        rng = np.random.default_rng(0)
        X = rng.uniform(size=(90, 3))
        y = np.sin(6 * X[:, 0]) + 0.3 * rng.standard_normal(90)
        params = dict(n_components=12, n_lambdas=4, max_iter=40, max_degree=1,
                      smoothness_order=0, select_covariates=False)
        alone = PCGHALRegressor(**params).fit(X, y)
        PCGHALRegressor._heldout_step = Step(dies_once)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            with joblib.parallel_backend("dask"):
                lost = PCGHALRegressor(**params).fit(X, y)
        print("killed" if os.path.exists(MARK) else "not killed",
              "same" if np.array_equal(lost.cv_fold_errors_, alone.cv_fold_errors_)
              and np.array_equal(lost.predict(X), alone.predict(X)) else "different")
""")


def test_a_searched_fit_survives_a_lost_dask_worker_with_the_numbers_of_one_core(tmp_path):
    pytest.importorskip("dask.distributed")
    script = tmp_path / "lost.py"
    script.write_text(DASK_LOST_WORKER_FIT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "killed")],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == "killed same"


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_fold_solves_stop_at_their_fits_cancel_flag(n_jobs):
    # The search's fold solves run as tasks of the fit's runner, which hands
    # them the fit's flag: raised, the solves stop (in threads too).
    from orvel._base import SCORED_STATE
    from orvel._parallel import cancel_flag, cancellable, run_tasks
    # Rows enough for the partial solve, which polls the flag.
    X = np.random.default_rng(9).random((500, 3))
    tasks = [(_engine.StateKind.closed_form, X[:400], X[400:], 2, 40, True, 0.0, 0, 0.0)] * 2
    with pytest.raises(KeyboardInterrupt):
        with cancellable() as key:
            cancel_flag(key).set()
            run_tasks(SCORED_STATE, tasks, key=key, n_jobs=n_jobs)
    with cancellable() as key:
        assert len(run_tasks(SCORED_STATE, tasks, key=key, n_jobs=n_jobs)) == 2
