# Sourced by the scripts: finds a CPython 3.12, creates or reuses the project's
# virtual environment and installs what building and testing need (build
# requirements, CMake, Ninja, runtime and test dependencies) without building
# the package itself.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVEL_VENV:-$ROOT/.venv}"

is_py312() {
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

find_python312() {
    if command -v python3.12 >/dev/null 2>&1 && is_py312 python3.12; then
        command -v python3.12
        return 0
    fi
    local roots=()
    if command -v pyenv >/dev/null 2>&1; then
        roots+=("$(pyenv root)")
    fi
    roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
    local root cand
    for root in "${roots[@]}"; do
        [ -d "$root/versions" ] || continue
        for cand in $(ls -d "$root"/versions/3.12* 2>/dev/null | sort -V -r); do
            if [ -x "$cand/bin/python3.12" ] && is_py312 "$cand/bin/python3.12"; then
                echo "$cand/bin/python3.12"
                return 0
            fi
        done
    done
    for cand in /usr/bin/python3.12 /usr/local/bin/python3.12; do
        if [ -x "$cand" ] && is_py312 "$cand"; then
            echo "$cand"
            return 0
        fi
    done
    echo "error: no CPython 3.12 interpreter found (tried python3.12 and pyenv's 3.12 versions)" >&2
    return 1
}

if [ ! -x "$VENV/bin/python" ] || ! is_py312 "$VENV/bin/python"; then
    PY312="$(find_python312)"
    rm -rf "$VENV"
    "$PY312" -m venv "$VENV"
fi
PY="$VENV/bin/python"

# Build requirements and dependencies come from pyproject.toml.
"$PY" -m pip install --quiet --upgrade pip
PY_DEPS="$("$PY" -c '
import sys, tomllib
meta = tomllib.load(open(sys.argv[1], "rb"))
print("\n".join(meta["build-system"]["requires"] + meta["project"]["dependencies"]
                + meta["project"]["optional-dependencies"]["test"]))' "$ROOT/pyproject.toml")"
mapfile -t PY_DEP_ARR <<< "$PY_DEPS"
"$PY" -m pip install --quiet "${PY_DEP_ARR[@]}" cmake ninja
