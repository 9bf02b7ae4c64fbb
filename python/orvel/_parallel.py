"""Running the fits an estimator schedules (fold solves, fold x penalty fits,
held-out fits of per-fold states): in tasks through joblib (or straight on
the Dask cluster of joblib's "dask" backend), with a progress display, the
BLAS pools held to what the fit may use, and stoppable with Ctrl-C.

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

from dataclasses import dataclass

from joblib import Parallel, delayed, effective_n_jobs
from joblib.parallel import SequentialBackend, get_active_backend
from threadpoolctl import threadpool_limits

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

#: Seconds between two redraws of the search's bar.
BAR_REDRAW_EVERY = 0.1


@contextmanager
def progress(total: int, desc: str, enabled: bool,
             what: str = "fold fits") -> Iterator[Callable[[float], None]]:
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
            print(f"{desc}: {done:g}/{total} {what}, {elapsed:.1f} s elapsed, "
                  f"about {left:.1f} s left", file=sys.stderr, flush=True)

    yield line


@contextmanager
def _iterations_shown(counter: _engine.IterationCount | None, max_iter: int,
                      show: Callable[[float], None], enabled: bool) -> Iterator[None]:
    """While the fold fits run, a thread moves the display on to the fits
    their optimizer iterations make up (max_iter iterations a fit; tasks in
    this process count, others show when they finish)."""
    if not enabled or max_iter <= 0 or counter is None:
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


@contextmanager
def fit_progress(key: str, total: int, desc: str, enabled: bool,
                 max_iter: int = 0) -> Iterator[Callable[[float], None]]:
    """The display over `total` fold fits of the fit `key` (see `progress`);
    with `max_iter` > 0 the optimizer iterations of the runs of steps that
    count them move it while they run."""
    if max_iter > 0:
        _counters[key] = _engine.IterationCount()
    try:
        with progress(total, desc, enabled) as show, \
                _iterations_shown(_counters.get(key), max_iter, show,
                                  enabled and key in _counters):
            yield show
    finally:
        _counters.pop(key, None)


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


def _event_name(key: str) -> str:
    return f"orvel-cancel-{key}"


def _event_name(key: str) -> str:
    return f"orvel-cancel-{key}"


class WorkerLost(Exception):
    """A worker process of a fit died (killed, or out of memory) before it
    returned its task's result: not a failure of the fit's numbers, so not
    an engine error."""


@dataclass(frozen=True)
class Step:
    """A compiled step as the runner calls it: ``function(*shared, *task,
    **options)``, with the fit's cancel flag as ``cancel=`` when it takes
    one and its iteration count as ``counter=`` when it reports one. The
    function itself travels (by reference) to the workers."""

    function: Callable[..., Any]
    cancellable: bool = True
    counts_iterations: bool = False

    def run(self, shared: tuple[Any, ...], task: tuple[Any, ...], options: dict[str, Any],
            flag: _engine.CancelFlag | None, counter: _engine.IterationCount | None) -> Any:
        extra: dict[str, Any] = {}
        if self.cancellable:
            extra["cancel"] = flag
        if self.counts_iterations and counter is not None:
            extra["counter"] = counter
        return self.function(*shared, *task, **options, **extra)


def _task(step: Step, index: int, shared: tuple[Any, ...], task: tuple[Any, ...],
          options: dict[str, Any], key: str) -> tuple[int, Any]:
    with _counted_task(key) as flag:
        return index, step.run(shared, task, options, flag, _counters.get(key))


def _dask_task(step: Step, index: int, shared: tuple[Any, ...], task: tuple[Any, ...],
               options: dict[str, Any], key: str) -> tuple[int, Any]:
    try:
        # On a worker of this process the fit's own flag serves (Ctrl-C
        # raises it); elsewhere the fit's event.
        with _counted_task(key) as flag:
            if flag is not None:
                return index, step.run(shared, task, options, flag, _counters.get(key))
        with _flag_of_event(_event_name(key)) as remote:
            return index, step.run(shared, task, options, remote, None)
    except KeyboardInterrupt:
        raise FitCancelled("fit cancelled") from None


#: Times the tasks of a fit are sent again after the cluster lost the data
#: they need (every worker holding a scattered input gone); a worker lost
#: while it runs a task is the scheduler's to retry.
DASK_RESUBMITS = 2


def _lost_on_dask(err: BaseException) -> bool:
    """Whether a task's failure is the cluster losing it (a worker or its
    data gone), not an error of the task."""
    from distributed import KilledWorker
    from distributed.client import FutureCancelledError

    return isinstance(err, (KilledWorker, FutureCancelledError))


def _run_on_dask(client: Any, step: Step, shared: tuple[Any, ...],
                 tasks: Sequence[tuple[Any, ...]], options: dict[str, Any], key: str,
                 done: Callable[[int, Any], None]) -> None:
    """The tasks on the cluster, the shared inputs sent to every worker once
    rather than with each task. A fit that leaves by an exception (Ctrl-C
    among them) cancels its pending tasks and sets its event, which stops
    the running ones. Tasks the cluster lost are sent again (their inputs
    scattered again), up to DASK_RESUBMITS times."""
    from distributed import Event, as_completed

    event = Event(_event_name(key), client=client)
    pending = set(range(len(tasks)))
    for attempt in range(DASK_RESUBMITS + 1):
        sent = tuple(client.scatter(list(shared), broadcast=True, hash=False)) if shared else ()
        # Keys unique to this call: a fit runs many, and the cluster would
        # answer a key it knows with that task's result.
        call = uuid.uuid4().hex
        futures = [client.submit(_dask_task, step, i, sent, tasks[i], options, key, pure=False,
                                 key=f"orvel-fit-task-{key}-{call}-{i}")
                   for i in sorted(pending)]
        lost = None
        try:
            for future in as_completed(futures):
                try:
                    index, value = future.result()
                except BaseException as err:
                    if attempt < DASK_RESUBMITS and _lost_on_dask(err):
                        lost = err
                        continue
                    raise
                pending.discard(index)
                done(index, value)
        except BaseException:
            event.set()
            client.cancel(futures)
            raise
        if not pending:
            return
        if lost is None:
            break
    raise WorkerLost(f"the Dask cluster lost {len(pending)} task(s) of the fit "
                     f"{DASK_RESUBMITS + 1} times")


def _terminated_worker_errors() -> tuple[type[BaseException], ...]:
    from concurrent.futures.process import BrokenProcessPool

    try:
        from joblib.externals.loky.process_executor import TerminatedWorkerError
    except ImportError:  # pragma: no cover - joblib without loky
        return (BrokenProcessPool,)
    return (TerminatedWorkerError, BrokenProcessPool)


@contextmanager
def blas_threads(n_threads: int) -> Iterator[None]:
    """The BLAS pools of this process held to `n_threads` (numpy's products
    in a fit would otherwise start one thread per core, on top of the fit's
    own workers)."""
    with threadpool_limits(limits=max(1, int(n_threads)), user_api="blas"):
        yield


def run_tasks(step: Step, tasks: Sequence[tuple[Any, ...]], *, key: str, n_jobs: int | None,
              shared: tuple[Any, ...] = (), options: dict[str, Any] | None = None,
              units: Sequence[float] | None = None,
              show: Callable[[float], None] | None = None) -> list[Any]:
    """``step`` on each task (its arguments after the `shared` ones), the
    results in task order, whatever the workers they ran on: threads of
    this process unless a joblib backend names others (the compiled steps
    release the interpreter lock and share their inputs), the workers of a
    Dask cluster (the shared inputs scattered once), or one after another.
    `show` is told the work done (``units`` per task, 1 each by default) as
    tasks finish; the BLAS pools are held to one thread while several tasks
    run at once. A worker process that dies is reported as WorkerLost."""
    options = {} if options is None else options
    weights: list[float] = [1] * len(tasks) if units is None else list(units)
    results: list[Any] = [None] * len(tasks)
    finished: float = 0

    def done(index: int, value: Any) -> None:
        nonlocal finished
        results[index] = value
        finished += weights[index]
        if show is not None:
            show(finished)

    if not tasks:
        return results
    client = _dask_client()
    if client is not None:
        _run_on_dask(client, step, shared, tasks, options, key, done)
        return results
    workers = min(effective_n_jobs(n_jobs), len(tasks))
    if workers <= 1:
        for i, task in enumerate(tasks):
            done(*_task(step, i, shared, task, options, key))
        return results
    # Threads unless the caller chose a backend: they share the inputs (no
    # copy per worker, no pickling); processes cost more processor time.
    parallel = Parallel(n_jobs=n_jobs, return_as=_results_as_they_come(), batch_size=1,
                        prefer="threads")
    try:
        with blas_threads(1):
            for index, value in parallel(delayed(_task)(step, i, shared, task, options, key)
                                         for i, task in enumerate(tasks)):
                done(index, value)
    except _terminated_worker_errors() as err:
        raise WorkerLost(f"a worker process of the fit was lost before it returned its "
                         f"result ({type(err).__name__}: {err})") from err
    return results


def fold_fit_tasks(n_runs: int, n_jobs: int | None) -> list[slice]:
    """The fold x penalty runs of a shared-state cross-validation, split into
    tasks for the workers there are (see split_runs)."""
    return split_runs(n_runs, effective_n_jobs(n_jobs))


class SearchDisplay:
    """The structure search's progress (tqdm when installed, else a plain
    line on stderr every few seconds): what it is doing, the fold solves
    done and the time left. The work is counted in estimated solve costs
    (`plan` sets the total, `advance` adds what a solve cost), so the time
    left is the cost still planned at the pace measured so far."""

    def __init__(self, desc: str, enabled: bool) -> None:
        self.desc, self.enabled = desc, enabled
        self.total, self.done, self.solves = 1.0, 0.0, 0
        self.status = ""
        self._bar: Any = None
        self._start = time.perf_counter()
        self._shown_at = -math.inf
        self._lock = threading.Lock()

    def __enter__(self) -> SearchDisplay:
        tqdm = _progress_bar_class() if self.enabled else None
        if tqdm is not None:
            self._bar = tqdm(total=1.0, desc=self.desc, unit="solve",
                             bar_format="{l_bar}{bar}| [{elapsed}<{remaining}{postfix}]")
        return self

    def __exit__(self, *exc: Any) -> None:
        self.finish(completed=exc[0] is None)

    def finish(self, completed: bool = True) -> None:
        """Close the display (once): the search and the fits it plans are
        done, or the fit failed."""
        if not self.enabled:
            return
        self.enabled = False
        if self._bar is not None:
            if completed:
                self._bar.n = self._bar.total
                self._bar.set_postfix_str(f"{self.status}, {self.solves} fold solves",
                                          refresh=False)
                self._bar.refresh()
            self._bar.close()
        elif completed:
            self._line(final=True)

    def plan(self, total: float, status: str | None = None) -> None:
        """The work planned in all (the done part included) and what the
        search is doing."""
        if not self.enabled:
            return
        with self._lock:
            self.total = max(total, self.done, 1e-12)
            if status is not None:
                self.status = status
            self._draw()

    def advance(self, cost: float, solves: int = 1) -> None:
        """`solves` fold solves done, of that estimated cost in all."""
        if not self.enabled:
            return
        with self._lock:
            self.done += cost
            self.solves += solves
            self.total = max(self.total, self.done)
            self._draw()

    def _draw(self) -> None:
        if self._bar is not None:
            now = time.perf_counter()
            if now - self._shown_at < BAR_REDRAW_EVERY:
                return
            self._shown_at = now
            self._bar.total = self.total
            self._bar.n = self.done
            self._bar.set_postfix_str(f"{self.status}, {self.solves} fold solves",
                                      refresh=False)
            self._bar.refresh()
            return
        if time.perf_counter() - self._shown_at >= PLAIN_LINE_EVERY:
            self._line()

    def _line(self, final: bool = False) -> None:
        now = time.perf_counter()
        self._shown_at = now
        elapsed = now - self._start
        if final:
            left = "done"
        elif self.done <= 0.0:
            left = "time left not yet known"
        else:
            left = f"about {elapsed * (self.total - self.done) / self.done:.1f} s left"
        print(f"{self.desc}: {self.status}, {self.solves} fold solves, {elapsed:.1f} s "
              f"elapsed, {left}", file=sys.stderr, flush=True)
