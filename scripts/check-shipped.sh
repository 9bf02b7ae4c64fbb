#!/usr/bin/env bash
# CI's shipped stage: builds the wheel exactly as a plain `pip install .` does
# (development hooks off) into build/plain, and fails if the wheel holds the
# development module or if anything test-only is linked into orvel_core or
# orvel._engine (scripts/check_shipped_symbols.py reads the link steps and the
# unstripped objects, since the installed modules are stripped).
#   bash scripts/check-shipped.sh
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"
cd "$ROOT"
DIR="$ROOT/build/plain"
WHEELS="$DIR/wheels"
rm -rf "$WHEELS"
"$PY" -m pip wheel --quiet --no-deps --no-build-isolation -w "$WHEELS" \
    -C build-dir="$DIR/cmake" "$ROOT"
WHEEL="$(ls "$WHEELS"/orvel-*.whl)"
LISTING="$("$PY" -m zipfile -l "$WHEEL")"
if grep -E 'orvel/_dev[.].*so' <<< "$LISTING" >/dev/null; then
    echo "error: $WHEEL ships the development module orvel._dev" >&2
    exit 1
fi
echo "wheel: $(basename "$WHEEL") ships no orvel._dev"
"$PY" scripts/check_shipped_symbols.py "$DIR/cmake"
