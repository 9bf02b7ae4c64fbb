#!/usr/bin/env bash
# CI's portable stage: builds orvel_core without -march=native (ORVEL_NATIVE=OFF),
# as a machine with AVX2 or older gets it, into build/portable; checks that no
# object but the AVX-512 kernel holds an AVX-512 instruction; and runs the test
# suite on it, so the path-equality tests compare the AVX2 and portable kernels
# as such a machine compiles them. Extra arguments go to pytest.
#   bash scripts/test-portable.sh [-k pattern ...]
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
source "$ROOT/scripts/_build.sh"
cd "$ROOT"
DIR="$ROOT/build/portable"

build_into "$DIR" -DCMAKE_BUILD_TYPE=Release -DORVEL_NATIVE=OFF -DORVEL_DEV_HOOKS=ON

if [ "$(uname -m)" = x86_64 ]; then
    "$PY" scripts/check_no_avx512.py "$DIR"
fi
source "$ROOT/scripts/_pytest.sh"
PYTHONPATH="$DIR" "$PY" -m pytest "${PYTEST_ARGS[@]}" tests "$@"
