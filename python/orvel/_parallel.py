"""Running the fold x penalty fits of a cross-validation: in tasks through
joblib (or straight on the Dask cluster of joblib's "dask" backend), with a
progress bar, and stoppable with Ctrl-C.

Ctrl-C reaches Python only on the main thread. A fit on the main thread polls
for it inside the compiled optimizer. Fits in worker threads (joblib's thread
backend, an in-process Dask cluster) watch a cancel flag instead, which the
SIGINT handler installed for the duration of a fit raises; worker processes
(loky) are stopped by joblib itself when the main process is interrupted.
Tasks on the workers of a Dask cluster in other processes watch a Dask
``Event`` of their fit, which the fit sets when it leaves by an exception,
and their pending tasks are cancelled.
"""

from __future__ import annotations

import importlib.util
import math
import signal
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from joblib import Parallel, delayed, effective_n_jobs
from joblib.parallel import SequentialBackend, get_active_backend

from . import _engine

#: The compiled optimizer advances up to this many fits together, sharing each
#: pass over the data, so a task of that many fits loses nothing to splitting
#: (single fits run several times slower per fit).
FITS_PER_TASK: int = _engine.BATCH_RUNS

#: Longest wait, in seconds, for the tasks of a cancelled fit that run in this
#: process to stop (they poll the flag every few optimizer iterations).
STOP_WAIT = 30.0

# Cancel flags of the fits running in this process, by key. The SIGINT handler
# reads them with plain dict operations (it may run while the main thread
# holds any lock). The keys of cancelled fits stay in _cancelled so that late
# tasks of theirs do not start; _running counts the tasks of each fit that run
# in this process, so that a cancelled fit returns only after they stopped
# (threads left in compiled code would be killed midway when the interpreter
# exits after Ctrl-C).
_flags: dict[str, _engine.CancelFlag] = {}
# Iteration counts of the fold fits of the fits running in this process, by
# key, read by their progress displays.
_counters: dict[str, _engine.IterationCount] = {}
_cancelled: set[str] = set()
_running: dict[str, int] = {}
_tasks_changed = threading.Condition()


def _raise_all_flags(signum: int, frame: Any) -> None:
    for flag in list(_flags.values()):
        flag.set()
    signal.default_int_handler(signum, frame)


@contextmanager
def _sigint_raises_flags() -> Iterator[None]:
    # Only Python's own KeyboardInterrupt handler is wrapped: a program that
    # installed its own handler keeps full control of Ctrl-C.
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return
    signal.signal(signal.SIGINT, _raise_all_flags)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@contextmanager
def cancellable() -> Iterator[str]:
    """Scope of one fit: a cancel flag under a fresh key, raised by Ctrl-C or
    when the fit leaves by an exception (so that tasks still running stop)."""
    key = uuid.uuid4().hex
    flag = _engine.CancelFlag()
    _flags[key] = flag
    try:
        with _sigint_raises_flags():
            yield key
    except BaseException:
        flag.set()
        with _tasks_changed:
            _cancelled.add(key)
            _tasks_changed.wait_for(lambda: _running.get(key, 0) == 0, timeout=STOP_WAIT)
        raise
    finally:
        del _flags[key]


def cancel_flag(key: str) -> _engine.CancelFlag | None:
    """The cancel flag of a fit of this process (None in another process)."""
    if key in _cancelled:
        raise KeyboardInterrupt("fit cancelled")
    return _flags.get(key)


@contextmanager
def _counted_task(key: str) -> Iterator[_engine.CancelFlag | None]:
    """Scope of one task: its fit's cancel flag, the task counted while it
    runs when the fit is one of this process."""
    with _tasks_changed:
        flag = cancel_flag(key)
        if flag is not None:
            _running[key] = _running.get(key, 0) + 1
    try:
        yield flag
    finally:
        if flag is not None:
            with _tasks_changed:
                _running[key] -= 1
                if _running[key] == 0:
                    del _running[key]
                _tasks_changed.notify_all()


def split_runs(n_runs: int, n_workers: int) -> list[slice]:
    """Contiguous tasks of fits. One worker gets the driver's own batches
    (FITS_PER_TASK fits each, the rest last): smaller batches cost more per
    fit. Several workers get at least one task each (while there are fits), a
    multiple of the workers when there are more tasks than workers, of at most
    FITS_PER_TASK fits and sizes that differ by at most one, so that they
    finish together."""
    if n_runs == 0:
        return []
    if n_workers <= 1:
        return [slice(a, min(a + FITS_PER_TASK, n_runs)) for a in range(0, n_runs, FITS_PER_TASK)]
    n_tasks = max(math.ceil(n_runs / FITS_PER_TASK), min(n_workers, n_runs))
    if n_tasks > n_workers:
        n_tasks = min(n_runs, math.ceil(n_tasks / n_workers) * n_workers)
    base, extra = divmod(n_runs, n_tasks)
    bounds = [0]
    for t in range(n_tasks):
        bounds.append(bounds[-1] + base + (1 if t < extra else 0))
    return [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:])]


def _fold_task(step: str, index: int, state: _engine.FitState, Y: Any, labels: list[int],
               runs: list[tuple[int, float]], options: dict[str, Any],
               key: str) -> tuple[int, list[float]]:
    with _counted_task(key) as flag:
        return index, getattr(_engine, step)(state, Y, labels, runs, cancel=flag,
                                             counter=_counters.get(key), **options)


def _results_as_they_come() -> str:
    """joblib's way of handing back the tasks' results under the active
    backend: each as it finishes where the backend can (the progress bar
    moves as they do), else all at the end (joblib's "multiprocessing").
    The sequential backend runs the tasks one by one in this process, which
    joblib always lets hand results over as they come."""
    backend, _ = get_active_backend()
    if backend.supports_return_generator or isinstance(backend, SequentialBackend):
        return "generator_unordered"
    return "list"


def _progress_bar_class() -> Any:
    """tqdm's bar for this front end, or None without tqdm. The notebook bar
    needs ipywidgets; without them tqdm's automatic choice warns in Jupyter
    and draws nothing, so the text bar is taken instead."""
    try:
        from tqdm import std
    except ImportError:
        return None
    if importlib.util.find_spec("ipywidgets") is None:
        return std.tqdm
    from tqdm.auto import tqdm
    return tqdm


#: Seconds between two readings of the optimizer's iteration count by the
#: progress display.
PROGRESS_EVERY = 0.5

#: Seconds between two plain progress lines (without tqdm), the last aside.
PLAIN_LINE_EVERY = 5.0


@contextmanager
def progress(total: int, desc: str, enabled: bool) -> Iterator[Callable[[float], None]]:
    """A progress bar over `total` fits (tqdm when installed, else a plain
    line on stderr every few seconds), with the time left; a no-op when
    disabled. It yields `show(done)`, which moves the bar on to `done` fits
    (fractions while fits run; never back), from any thread."""
    if not enabled:
        yield lambda done: None
        return
    lock = threading.Lock()
    tqdm = _progress_bar_class()
    if tqdm is not None:
        with tqdm(total=total, desc=desc, unit="fit") as bar:
            def move(done: float) -> None:
                with lock:
                    done = min(round(done, 1), total)
                    if done > bar.n:
                        bar.update(done - bar.n)
            yield move
        return
    start = time.perf_counter()
    shown, shown_at = 0.0, start

    def line(done: float) -> None:
        nonlocal shown, shown_at
        with lock:
            done = min(round(done, 1), total)
            now = time.perf_counter()
            if done <= shown or (done < total and now - shown_at < PLAIN_LINE_EVERY):
                return
            shown, shown_at = done, now
            elapsed = now - start
            left = elapsed * (total - done) / done
            print(f"{desc}: {done:g}/{total} fold fits, {elapsed:.1f} s elapsed, "
                  f"about {left:.1f} s left", file=sys.stderr, flush=True)

    yield line


@contextmanager
def _iterations_shown(counter: _engine.IterationCount, max_iter: int,
                      show: Callable[[float], None], enabled: bool) -> Iterator[None]:
    """While the fold fits run, a thread moves the display on to the fits
    their optimizer iterations make up (max_iter iterations a fit; tasks in
    this process count, others show when they finish)."""
    if not enabled or max_iter <= 0:
        yield
        return
    finished = threading.Event()

    def tick() -> None:
        while not finished.wait(PROGRESS_EVERY):
            show(counter.value / max_iter)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        yield
    finally:
        finished.set()
        ticker.join()


def _dask_client() -> Any:
    """The client of joblib's active "dask" backend, else None."""
    backend, _ = get_active_backend()
    if type(backend).__name__ != "DaskDistributedBackend":
        return None
    return getattr(backend, "client", None)


#: Seconds between two looks of a task on a Dask worker at its fit's event.
EVENT_POLL = 0.25


@contextmanager
def _flag_of_event(name: str) -> Iterator[_engine.CancelFlag]:
    """A cancel flag that a watcher thread raises once the Dask event
    `name` is set, for a task on a worker of a cluster."""
    from distributed import Event, get_client

    flag = _engine.CancelFlag()
    # With the worker's client named: the watcher thread is not a task's.
    event = Event(name, client=get_client())
    finished = threading.Event()

    def watch() -> None:
        while not finished.is_set():
            try:
                if event.wait(timeout=EVENT_POLL):
                    flag.set()
                    return
            except Exception:  # the scheduler went away: the task's result is lost anyway
                return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield flag
    finally:
        finished.set()
        watcher.join()


class FitCancelled(Exception):
    """A task on a Dask worker stopped because its fit was cancelled (a
    plain exception: a worker takes KeyboardInterrupt for a fatal error)."""


def _dask_fold_task(step: str, index: int, state: _engine.FitState, Y: Any,
                    labels: list[int], runs: list[tuple[int, float]],
                    options: dict[str, Any], key: str) -> tuple[int, list[float]]:
    fold_fits = getattr(_engine, step)
    try:
        # On a worker of this process the fit's own flag serves (Ctrl-C
        # raises it); elsewhere the fit's event.
        with _counted_task(key) as flag:
            if flag is not None:
                return index, fold_fits(state, Y, labels, runs, cancel=flag,
                                        counter=_counters.get(key), **options)
        with _flag_of_event(_event_name(key)) as remote:
            return index, fold_fits(state, Y, labels, runs, cancel=remote, **options)
    except KeyboardInterrupt:
        raise FitCancelled("fit cancelled") from None


def _event_name(key: str) -> str:
    return f"orvel-cancel-{key}"


def _run_on_dask(client: Any, step: str, state: _engine.FitState, Y: Any, labels: list[int],
                 runs: list[tuple[int, float]], parts: list[slice], options: dict[str, Any],
                 key: str, advance: Callable[[int], None]) -> list[list[float]]:
    """The tasks on the cluster, the fitted state, outcome and folds sent to
    every worker once rather than with each task. A fit that leaves by an
    exception (Ctrl-C among them) cancels its pending tasks and sets its
    event, which stops the running ones."""
    from distributed import Event, as_completed

    event = Event(_event_name(key), client=client)
    shared = client.scatter([state, Y, labels], broadcast=True, hash=False)
    futures = [client.submit(_dask_fold_task, step, i, *shared, runs[part], options, key,
                             pure=False, key=f"orvel-fold-fits-{key}-{i}")
               for i, part in enumerate(parts)]
    results: list[list[float]] = [[] for _ in parts]
    try:
        for future in as_completed(futures):
            index, values = future.result()
            results[index] = values
            advance(len(values))
    except BaseException:
        event.set()
        client.cancel(futures)
        raise
    return results


def run_fold_fits(step: str, state: _engine.FitState, Y: Any, labels: list[int],
                  runs: Sequence[tuple[int, float]], options: dict[str, Any], *,
                  key: str, n_jobs: int | None, verbose: int, desc: str) -> list[float]:
    """One value per (fold, penalty) run from the engine step `step`, in the
    order of `runs`, whatever the tasks and workers they were spread over."""
    runs = list(runs)
    parts = split_runs(len(runs), effective_n_jobs(n_jobs))
    results: list[list[float]] = [[] for _ in parts]
    client = _dask_client()
    counter = _counters[key] = _engine.IterationCount()
    finished = 0
    try:
        with progress(len(runs), desc, verbose > 0) as show, \
                _iterations_shown(counter, options["options"].max_iter, show, verbose > 0):
            def task_done(count: int) -> None:
                nonlocal finished
                finished += count
                show(finished)

            if client is not None:
                results = _run_on_dask(client, step, state, Y, labels, runs, parts, options,
                                       key, task_done)
            else:
                tasks = [delayed(_fold_task)(step, i, state, Y, labels, runs[part], options, key)
                         for i, part in enumerate(parts)]
                # Threads unless the caller chose a backend: they share the
                # state (no copy per worker, no pickling) and the compiled
                # steps release the interpreter lock; processes cost more
                # processor time.
                parallel = Parallel(n_jobs=n_jobs, return_as=_results_as_they_come(),
                                    batch_size=1, prefer="threads")
                for index, values in parallel(tasks):
                    results[index] = values
                    task_done(len(values))
    finally:
        del _counters[key]
    return [value for part in results for value in part]


def _heldout_task(step: str, index: int, state: _engine.FitState, y_train: Any, scores: Any,
                  y_test: Any, lambdas: list[float], options: dict[str, Any],
                  key: str) -> tuple[int, list[float]]:
    with _counted_task(key) as flag:
        return index, getattr(_engine, step)(state, y_train, scores, y_test, lambdas,
                                             cancel=flag, **options)


def run_heldout_fits(step: str, folds: Sequence[tuple[_engine.FitState, Any, Any, Any]],
                     lambdas: list[float], options: dict[str, Any], *, key: str,
                     n_jobs: int | None, verbose: int, desc: str) -> list[list[float]]:
    """Per fold (its own state, training outcome, held-out component scores
    and outcome), one value per penalty from the engine step `step`: one
    task per fold, whose penalties the optimizer advances together."""
    tasks = [delayed(_heldout_task)(step, i, state, y_train, scores, y_test, lambdas, options,
                                    key)
             for i, (state, y_train, scores, y_test) in enumerate(folds)]
    results: list[list[float]] = [[] for _ in folds]
    finished = 0
    with progress(len(folds) * len(lambdas), desc, verbose > 0) as show:
        # Threads, as for the shared-state fold fits: the steps release the
        # interpreter lock.
        parallel = Parallel(n_jobs=n_jobs, return_as=_results_as_they_come(), batch_size=1,
                            prefer="threads")
        for index, values in parallel(tasks):
            results[index] = values
            finished += len(values)
            show(finished)
    return results
