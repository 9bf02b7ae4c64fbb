#!/usr/bin/env bash
# Sets up (or reuses) .venv with CPython 3.12, builds orvel_core and runs the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
cd "$ROOT"
source "$ROOT/scripts/_pytest.sh"
exec "$PY" -m pytest "${PYTEST_ARGS[@]}" tests "$@"
