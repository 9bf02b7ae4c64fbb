"""Fails when test-only code is linked into a shipped module.

The shipped modules (orvel_core, orvel._engine) may be stripped and built with
hidden visibility, so their own symbol tables cannot be trusted to show what
went in. This reads the link step of each module from the build directory's
Ninja file instead, and inspects the objects it links (which are never
stripped):

  1. no object compiled from src/dev/ or src/module/dev/ is linked in;
  2. no linked object defines a test-only function (the list below).

When the build also made orvel._dev (the development hooks), every name on
the list must be defined by one of its objects, so that the list stays true
to the code.

    python scripts/check_shipped_symbols.py BUILD_DIR
"""

import argparse
import pathlib
import re
import subprocess
import sys

# Test-only functions: reference loops, baselines and the binding-side parsers
# of the development hooks.
TEST_ONLY = [
    "orvel::mkernel_reference(",
    "orvel::kernel_cross_reference(",
    "orvel::basis_gram_dense(",
    "orvel::pcghal_two_product_baseline(",
    "orvel::logistic_risk_y01(",
    "orvel::fasthal_fold_errors_direct(",
    "orvel::dev::",
]
TEST_ONLY_DIRS = ("src/dev/", "src/module/dev/")
SHIPPED = ("orvel_core", "_engine")


def ninja_program(build):
    venv = pathlib.Path(sys.executable).parent / "ninja"
    return str(venv) if venv.exists() else "ninja"


def module_outputs(build):
    """Paths (relative to the build) of the extension modules it links."""
    text = (build / "build.ninja").read_text()
    edges = re.findall(r"^build ([^:\s]+\.so): (\S+)", text, flags=re.M)
    return {pathlib.Path(o).name.split(".")[0]: o for o, rule in edges if rule != "phony"}


def link_inputs(build, output):
    """The objects the link step of `output` reads."""
    query = subprocess.run([ninja_program(build), "-C", str(build), "-t", "query", output],
                           check=True, capture_output=True, text=True).stdout
    lines = query.splitlines()
    objects, reading = [], False
    for line in lines:
        if line.startswith("  input:"):
            reading = True
            continue
        if line.startswith("  outputs:") or (line and not line.startswith(" ")):
            reading = False
        if reading and line.startswith("    ") and line.strip().endswith(".o"):
            objects.append(line.strip())
    return objects


def defined_symbols(build, obj):
    out = subprocess.run(["nm", "-C", "--defined-only", str(build / obj)], check=True,
                         capture_output=True, text=True).stdout
    return [line.split(" ", 2)[-1] for line in out.splitlines() if line.strip()]


def offenders(build, objects):
    found = []
    for obj in objects:
        if any(d in obj for d in TEST_ONLY_DIRS):
            found.append(f"{obj}: compiled from test-only sources")
            continue
        for sym in defined_symbols(build, obj):
            for name in TEST_ONLY:
                if sym.startswith(name):
                    found.append(f"{obj}: defines {sym}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    args = parser.parse_args()
    build = args.build.resolve()
    modules = module_outputs(build)
    missing = [m for m in SHIPPED if m not in modules]
    if missing:
        sys.exit(f"error: {build} links no {', '.join(missing)}")
    failed = False
    for name in SHIPPED:
        objects = link_inputs(build, modules[name])
        if not objects:
            sys.exit(f"error: found no objects in the link step of {name}")
        bad = offenders(build, objects)
        for line in bad:
            print(f"{name}: {line}", file=sys.stderr)
        failed = failed or bool(bad)
        print(f"{name}: {len(objects)} objects, no test-only code" if not bad else
              f"{name}: test-only code linked in")
    if "_dev" in modules:
        symbols = [s for obj in link_inputs(build, modules["_dev"])
                   for s in defined_symbols(build, obj)]
        unseen = [n for n in TEST_ONLY if not any(s.startswith(n) for s in symbols)]
        if unseen:
            print("the development hooks define none of: " + ", ".join(unseen), file=sys.stderr)
            failed = True
        else:
            print("_dev: defines every test-only name checked for")
    else:
        print("_dev: not built (development hooks off)")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
