#!/usr/bin/env bash
# Developer build without pip: configures and builds orvel_core (with the
# development hooks, orvel._dev) into a build directory of your choice, using
# the project's .venv (made by test.sh/demo.sh).
#   bash scripts/dev-build.sh build/dev && PYTHONPATH=build/dev .venv/bin/python -m pytest tests
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVEL_VENV:-$ROOT/.venv}"
source "$ROOT/scripts/_build.sh"
DIR="${1:-$ROOT/build/dev}"
shift || true
build_into "$DIR" -DCMAKE_BUILD_TYPE=Release -DORVEL_DEV_HOOKS=ON "$@"
