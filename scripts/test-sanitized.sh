#!/usr/bin/env bash
# CI's sanitizer stage: builds orvel_core with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug at -O1, Eigen's and the standard library's
# assertions on) into build/sanitize, and runs the whole test suite on it.
# Any sanitizer report fails the stage. Extra arguments go to pytest.
#   bash scripts/test-sanitized.sh [-k pattern ...]
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
source "$ROOT/scripts/_build.sh"
# Before the sanitizer runtime is preloaded: the worker count comes from nproc,
# which does not run under it.
source "$ROOT/scripts/_pytest.sh"
cd "$ROOT"
DIR="$ROOT/build/sanitize"

build_into "$DIR" -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_DEV_HOOKS=ON

# The interpreter is not built with the sanitizers, so their runtime is
# preloaded, with the C++ runtime right after it: ASan looks up the real
# exception-throwing routine when it starts, and if libstdc++ is not loaded by
# then, every exception the module throws aborts inside ASan.
MODULE="$(ls "$DIR"/orvel_core*.so)"
# ldd's output is read whole (grep -q could close the pipe early and, under
# pipefail, fail the check while the module is fine).
LINKED="$(ldd "$MODULE")"
ASAN_RT="$(awk '/libasan\.so/ {print $3}' <<< "$LINKED")"
CXX_RT="$(awk '/libstdc\+\+\.so/ {print $3}' <<< "$LINKED")"
if [ -z "$ASAN_RT" ] || ! grep libubsan <<< "$LINKED" >/dev/null; then
    echo "error: $MODULE is not linked against the ASan and UBSan runtimes" >&2
    exit 1
fi

# Leak detection is off: the interpreter keeps its own allocations until exit.
# PYTHONMALLOC=malloc puts Python objects in ASan's heap too, so an overrun of
# one is seen. Reports go to files (one per process, children included):
# pytest captures the test's stderr and would lose a report whose process
# the sanitizer ends.
REPORTS="$DIR/sanitizer-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export LD_PRELOAD="$ASAN_RT $CXX_RT"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export PYTHONMALLOC=malloc
export PYTHONPATH="$DIR"
# Tests whose plain reference loops would dominate the stage take a cheaper
# reference under the sanitizers (see tests/test_kernel.py).
export ORVEL_SANITIZED=1
"$PY" -c 'import sys, orvel_core; sys.exit(not orvel_core.__file__.startswith(sys.argv[1]))' "$DIR"

set +e
"$PY" -m pytest "${PYTEST_ARGS[@]}" tests "$@"
status=$?
set -e
# A report ends its process (halt_on_error), which fails pytest when it is the
# test process; a report from a child process fails the stage here too.
if [ -n "$(ls -A "$REPORTS")" ]; then
    cat "$REPORTS"/* >&2
    echo "error: sanitizer reports above (kept in $REPORTS)" >&2
    exit 1
fi
exit "$status"
