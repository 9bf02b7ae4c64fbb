"""Running the fold x penalty fits of a cross-validation: in tasks through
joblib, with a progress bar, and stoppable with Ctrl-C.

Ctrl-C reaches Python only on the main thread. A fit on the main thread polls
for it inside the compiled optimizer. Fits in worker threads (joblib's thread
backend, an in-process Dask cluster) watch a cancel flag instead, which the
SIGINT handler installed for the duration of a fit raises; worker processes
(loky) are stopped by joblib itself when the main process is interrupted.
"""

from __future__ import annotations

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
        return index, getattr(_engine, step)(state, Y, labels, runs, cancel=flag, **options)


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


@contextmanager
def progress(total: int, desc: str, enabled: bool) -> Iterator[Callable[[int], None]]:
    """A progress bar over `total` fits (tqdm when installed, else a plain
    line on stderr per update), with the time left; a no-op when disabled."""
    if not enabled:
        yield lambda count: None
        return
    try:
        from tqdm.auto import tqdm
    except ImportError:
        tqdm = None
    if tqdm is not None:
        with tqdm(total=total, desc=desc, unit="fit") as bar:
            yield bar.update
        return
    start = time.perf_counter()
    done = 0

    def update(count: int) -> None:
        nonlocal done
        done += count
        elapsed = time.perf_counter() - start
        left = elapsed * (total - done) / done if done else float("nan")
        print(f"{desc}: {done}/{total} fold fits, {elapsed:.1f} s elapsed, "
              f"about {left:.1f} s left", file=sys.stderr, flush=True)

    yield update


def run_fold_fits(step: str, state: _engine.FitState, Y: Any, labels: list[int],
                  runs: Sequence[tuple[int, float]], options: dict[str, Any], *,
                  key: str, n_jobs: int | None, verbose: int, desc: str) -> list[float]:
    """One value per (fold, penalty) run from the engine step `step`, in the
    order of `runs`, whatever the tasks and workers they were spread over."""
    runs = list(runs)
    parts = split_runs(len(runs), effective_n_jobs(n_jobs))
    tasks = [delayed(_fold_task)(step, i, state, Y, labels, runs[part], options, key)
             for i, part in enumerate(parts)]
    results: list[list[float]] = [[] for _ in parts]
    with progress(len(runs), desc, verbose > 0) as advance:
        parallel = Parallel(n_jobs=n_jobs, return_as=_results_as_they_come(), batch_size=1)
        for index, values in parallel(tasks):
            results[index] = values
            advance(len(values))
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
    with progress(len(folds) * len(lambdas), desc, verbose > 0) as advance:
        parallel = Parallel(n_jobs=n_jobs, return_as=_results_as_they_come(), batch_size=1)
        for index, values in parallel(tasks):
            results[index] = values
            advance(len(values))
    return results
