# Sourced by the build scripts: build_into DIR [cmake arguments...] configures
# (once) and builds orvel_core with CMake and Ninja from the virtual
# environment in $VENV into DIR, quiet on success and with the compiler's
# messages on failure.
build_into() {
    local dir="$1"
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        "$VENV/bin/python" -m cmake -S "$ROOT" -B "$dir" -G Ninja \
            -DPython_EXECUTABLE="$VENV/bin/python" -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
            "$@" >/dev/null
    fi
    if ! "$VENV/bin/ninja" -C "$dir" > "$dir/build.log" 2>&1; then
        cat "$dir/build.log" >&2
        return 1
    fi
}
