# Sourced by the test scripts: how they run the suite. In parallel processes
# (pytest-xdist, one per core up to four; pass -n 0 to run in one process:
# measured 160 s in one process, 59 s on four and 38 s on fifteen, where the
# subprocess tests that interrupt a fit a second into it share their cores
# with every worker, so the count stays moderate), with the BLAS
# and OpenMP pools of NumPy and SciPy at one thread: the tests are
# single-threaded, and idle pool threads spin on the cores the test workers
# need (the suite took four times the processor time with them). Idle
# workers take tests queued for busy ones (worksteal).
# The cores this process may run on (nproc would report OMP_NUM_THREADS
# instead, when it is set).
PYTEST_WORKERS="$("$PY" -c 'import os; print(len(os.sched_getaffinity(0)))')"
[ "$PYTEST_WORKERS" -le 4 ] || PYTEST_WORKERS=4
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
PYTEST_ARGS=(-q -n "$PYTEST_WORKERS" --dist worksteal)
