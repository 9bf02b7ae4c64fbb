#!/usr/bin/env bash
# Sets up (or reuses) .venv with CPython 3.12, builds orvel_core and runs the
# benchmarks (all of them, or the scripts named as arguments).
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
cd "$ROOT"
if [ "$#" -eq 0 ]; then
    set -- benchmarks/bench_*.py
fi
for script in "$@"; do
    echo "=== $script"
    "$PY" "$script"
done
