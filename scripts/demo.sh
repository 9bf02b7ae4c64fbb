#!/usr/bin/env bash
# Sets up (or reuses) .venv with CPython 3.12, builds orvel_core and runs the demo fit.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
cd "$ROOT"
exec "$PY" examples/demo.py "$@"
