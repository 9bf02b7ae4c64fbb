#!/usr/bin/env bash
# Developer build without pip: configures and builds orvel_core into a build
# directory of your choice, using the project's .venv (made by test.sh/demo.sh).
#   bash scripts/dev-build.sh build/dev && PYTHONPATH=build/dev .venv/bin/python -m pytest tests
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="${1:-$ROOT/build/dev}"
PY="${ORVEL_VENV:-$ROOT/.venv}/bin/python"
shift || true
if [ ! -f "$DIR/build.ninja" ]; then
    "$PY" -m cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$PY" -DCMAKE_MAKE_PROGRAM="$(dirname "$PY")/ninja" "$@" >/dev/null
fi
# Quiet on success; the compiler's messages on failure.
if ! "$(dirname "$PY")/ninja" -C "$DIR" > "$DIR/build.log" 2>&1; then
    cat "$DIR/build.log" >&2
    exit 1
fi
