#!/usr/bin/env bash
# Sets up (or reuses) .venv with CPython 3.12, builds orvel_core and runs the
# benchmarks (all of them, or the scripts named as arguments).
# The benchmarks' data sets come with the bench extras.
ORVEL_EXTRAS="test,bench"
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
cd "$ROOT"
if [ "$#" -eq 0 ]; then
    set -- benchmarks/bench_*.py
fi
# One thread in NumPy's and SciPy's pools, as the benchmarks time one thread
# (idle pool threads would spin on the second core).
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
for script in "$@"; do
    echo "=== $script"
    "$PY" "$script"
done
