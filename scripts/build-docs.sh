#!/usr/bin/env bash
# Sets up (or reuses) .venv with CPython 3.12, builds orvel as the tests do,
# installs the docs extra (Sphinx, numpydoc, sphinx-gallery, MyST, the theme)
# and builds the documentation site into docs/_build/html, with every warning
# an error and the gallery's examples executed. Extra arguments go to
# sphinx-build (e.g. -E to reread every page).
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
cd "$ROOT"

DOC_DEPS="$("$PY" -c '
import sys, tomllib
meta = tomllib.load(open(sys.argv[1], "rb"))
print("\n".join(meta["project"]["optional-dependencies"]["docs"]))' "$ROOT/pyproject.toml")"
mapfile -t DOC_DEP_ARR <<< "$DOC_DEPS"
"$PY" -m pip install --quiet "${DOC_DEP_ARR[@]}"

# The examples run single-threaded fits; idle BLAS pool threads would only
# compete with them for the cores.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
exec "$PY" -m sphinx -W --keep-going -b html "$@" docs docs/_build/html
