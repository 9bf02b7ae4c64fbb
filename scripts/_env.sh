# Sourced by the demo, test and benchmark scripts: sets up the virtual
# environment (_venv.sh, with the test extras: dask, tqdm, matplotlib, pandas),
# then (re)builds and installs orvel (the package, orvel_core and the internal
# modules, with the development hooks orvel._dev that the tests and
# benchmarks use) into it.
source "$(dirname "${BASH_SOURCE[0]}")/_venv.sh"

# Building without isolation keeps the CMake build directory valid between
# runs, so rebuilds are incremental.
"$PY" -m pip install --quiet --no-build-isolation -C cmake.define.ORVEL_DEV_HOOKS=ON "$ROOT[${ORVEL_EXTRAS:-test}]"
