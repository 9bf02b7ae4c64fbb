"""Oversized work is refused with MemoryError before any of it is allocated.

Each oversized call runs in a child process whose memory is capped (an
address-space limit, or the sanitizer's resident-size limit where address
space cannot be capped), so a regression fails the test instead of taking the
machine down. The refusal must come from the size check (its message names the
sizes), not from an allocation failing under the cap.
"""
import os
import re
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orvel import _dev as dev
import orvel_core as oc

GiB = 1 << 30
CHILD_CAP = 4 * GiB
# AddressSanitizer reserves terabytes of address space, so under it the child
# is capped by resident size instead, and the budget stays physical memory.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

NEEDS = re.compile(r"needs (\d+) bytes .*, the process can have (\d+) bytes")


def run_capped(call):
    """Runs `call` (Python source using np, oc) in a capped child; returns (error type, message)."""
    code = textwrap.dedent(f"""
        import resource, sys
        if {not UNDER_ASAN}:
            resource.setrlimit(resource.RLIMIT_AS, ({CHILD_CAP}, {CHILD_CAP}))
        import numpy as np
        import orvel_core as oc
        try:
            {call}
        except BaseException as e:
            print(type(e).__name__)
            print(e)
        else:
            print("no error")
    """)
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={CHILD_CAP >> 20}"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    kind, _, message = out.stdout.partition("\n")
    return kind, message.strip()


def design_bytes(n, h, k):
    """H (n x h), V (h x k), the Gram matrix and its eigenvectors (n x n each), in doubles."""
    return 8 * (n * h + h * k + 2 * n * n)


# (call, bytes the check must ask for, or None where only the refusal matters)
OVERSIZED = [
    # 2 x 30, maxdeg 30: 2^31 - 2 columns; the covariate sets (2^30) used to be
    # listed one by one before H was asked for.
    pytest.param("oc.pchal_des(np.zeros((2, 30)), 30, 1)",
                 design_bytes(2, 2 * (2**30 - 1), 1), id="pchal_des-2x30"),
    # 1 x 31, maxdeg 31: the widest legal design, 17 GB, and as much again for V.
    pytest.param("oc.pchal_des(np.zeros((1, 31)), 31, 1, False)",
                 design_bytes(1, 2**31 - 1, 1), id="pchal_des-1x31"),
    # the regression drivers reach the sets through the loadings, the
    # classification driver through pchal_des
    pytest.param("oc.single_pcghal_fit(np.zeros((2, 30)), np.zeros(2), 30, 1, 0.1, np.zeros((0, 30)))",
                 None, id="single_pcghal_fit"),
    pytest.param("oc.pcghal_cv_fit(np.zeros((2, 30)), np.zeros(2), 30, 1, [0.1], 2, np.zeros((0, 30)))",
                 None, id="pcghal_cv_fit"),
    pytest.param("oc.pcghal_cv_classi_fit(np.zeros((2, 30)), np.zeros(2), 30, 1, [0.1], 2, np.zeros((0, 30)))",
                 None, id="pcghal_cv_classi_fit"),
    # 200000 rows: a 320 GB kernel from a 1.6 MB input
    pytest.param("oc.mkernel_call(np.zeros((200000, 1)), 1)", None, id="mkernel_call"),
    pytest.param("oc.mkernel_call(np.zeros((200000, 1)), 0)", 8 * 200000**2, id="mkernel_call-degree-0"),
    pytest.param("oc.kernel_cross_call(np.zeros((200000, 1)), np.zeros((200000, 1)), 1)", None,
                 id="kernel_cross_call"),
    # With NaN in X the kernel's rule needs the dense n x n kernel.
    pytest.param("X = np.zeros((200000, 1)); X[0, 0] = np.nan; "
                 "oc.fasthal_cv_fit(X, np.zeros(200000), 2, [0.1], 2, np.zeros((0, 1)), 1)",
                 None, id="fasthal_cv_fit"),
    # The every-degree kernel has no matrix-free Gram: its kernel, eigenvectors
    # and work copy of the full solve.
    pytest.param("from orvel import _engine; "
                 "_engine.every_degree_state(np.zeros((200000, 3)), 0.3, 2, True)",
                 3 * 8 * 200000**2, id="every_degree_state"),
]


@pytest.mark.parametrize("call, expected_bytes", OVERSIZED)
def test_oversized_work_raises_memory_error_at_once(call, expected_bytes):
    if UNDER_ASAN and dev.memory_budget() > 30 * GiB:
        pytest.skip("memory cannot be capped under ASan and this machine could hold the buffers")
    kind, message = run_capped(call)
    assert kind == "MemoryError", message
    m = NEEDS.search(message)
    assert m, message
    needs, budget = int(m.group(1)), int(m.group(2))
    assert needs > budget
    if not UNDER_ASAN:  # the child's address-space cap lowers the budget it checks against
        assert budget == min(CHILD_CAP, dev.memory_budget())
    if expected_bytes is not None:
        assert needs == expected_bytes


def test_matrix_free_fit_of_many_rows_stays_within_the_cap():
    # Without NaN the components come from the matrix-free Gram: 200,000 rows
    # fit where their kernel alone would need 320 GB.
    kind, message = run_capped(
        "X = np.random.default_rng(0).random((200000, 1)); "
        "o = oc.fasthal_cv_fit(X, np.sin(6 * X[:, 0]), 2, [0.1, 0.01], 2, X[:3], 1); "
        "assert np.isfinite(o.predictions).all() and len(o.mses) == 2")
    assert kind == "no error", message


def test_budget_is_physical_memory_lowered_by_every_limit():
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    with open("/proc/self/cgroup") as f:
        limits = [physical, dev.cgroup_memory_limit(f.read(), "/sys/fs/cgroup")]
    for r in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        soft = resource.getrlimit(r)[0]
        if soft != resource.RLIM_INFINITY:
            limits.append(soft)
    assert dev.memory_budget() == min(limits)


NO_LIMIT = 2**64 - 1
V1_UNLIMITED = "9223372036854771712"


@pytest.mark.parametrize("proc_cgroup, files, expected", [
    # v2: the smallest limit along the group's path; "max" is no limit
    ("0::/a/b\n", {"a/b/memory.max": "max\n", "a/memory.max": "2147483648\n", "memory.max": "max"},
     2 * GiB),
    ("0::/a/b\n", {"a/b/memory.max": "1073741824\n", "a/memory.max": "2147483648\n"}, GiB),
    # a group not visible under the mount (a namespaced view) still meets the root's limit
    ("0::/elsewhere\n", {"memory.max": "3221225472\n"}, 3 * GiB),
    # v1: memory.limit_in_bytes under the memory hierarchy; its "unlimited" is a huge number
    ("12:pids:/d\n4:memory:/docker/abc\n0::/\n",
     {"memory/docker/abc/memory.limit_in_bytes": "536870912\n",
      "memory/memory.limit_in_bytes": V1_UNLIMITED}, 512 << 20),
    ("4:memory:/d\n", {"memory/d/memory.limit_in_bytes": V1_UNLIMITED}, int(V1_UNLIMITED)),
    # hybrid layout: a v2 limit under unified/ and a v1 limit, the smaller wins
    ("4:memory:/g\n0::/g\n", {"unified/g/memory.max": "1073741824", "memory/g/memory.limit_in_bytes": "2147483648"},
     GiB),
    # nothing set, nothing readable, or text that is no number
    ("0::/g\n", {"g/memory.max": "max\n"}, NO_LIMIT),
    ("", {}, NO_LIMIT),
    ("0::/g\n", {"g/memory.max": "12x\n"}, NO_LIMIT),
    ("3:cpu:/g\n", {"memory/g/memory.limit_in_bytes": "1073741824"}, NO_LIMIT),
])
def test_control_group_limit(tmp_path, proc_cgroup, files, expected):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert dev.cgroup_memory_limit(proc_cgroup, str(tmp_path)) == expected
