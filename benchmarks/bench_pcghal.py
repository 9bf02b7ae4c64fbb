"""Throughput of pcghal_call at realistic sizes against the memory-bandwidth bound.

ENn is the loading matrix V of a HAL design (pchal_des, 5 covariates,
maxdeg 2, n rows: 15 n basis columns, n - 1 components), Xtilde = U diag(d),
alpha0 the ridge solution. Every iteration multiplies by ENn three times
(ENn alpha, ENn^T s, ENn u); the bound is the time to read ENn that often at
the bandwidth of a plain sum over a NumPy array of ENn's size, measured in the
same run. pcghal_call reads ENn about once per iteration (ENn u and ENn alpha
in one pass; ENn^T s carried over and corrected by the rows whose sign
changed, refreshed in full every 32 iterations), so its ratio can approach 3.
The same loop driven through the plain products (three passes, from
orvel._dev) runs in the same process as the baseline of these fusions.

    python benchmarks/bench_pcghal.py [--iters 1000] [--sizes 1000,500]
"""

import argparse
import time

import numpy as np

import orvel_core as oc

try:
    from orvel import _dev as dev
except ImportError:  # the baseline is optional
    dev = None


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 5))
    Y = np.sin(4 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(n)
    Y = Y - Y.mean()
    des = oc.pchal_des(X, 2, n - 1)
    ENn = np.asfortranarray(des.V)
    Xtilde = np.asfortranarray(des.U * des.d)
    alpha0 = oc.ridge_call(Y, des.U, des.d ** 2, 1e-3)
    return Y, Xtilde, ENn, alpha0


def bandwidth(a, repeats=7):
    """Bytes per second of a plain sum over a (best of several runs)."""
    a = a.ravel(order="K")  # a view for a contiguous array
    best = np.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        a.sum()
        best = min(best, time.perf_counter() - t0)
    return a.nbytes / best


def timed(fn, repeats):
    best, out = np.inf, None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iters", type=int, default=1000)
    ap.add_argument("--sizes", default="1000,500", help="design rows n (ENn is 15n x (n-1))")
    ap.add_argument("--baseline-iters", type=int, default=100)
    args = ap.parse_args()

    for n in [int(s) for s in args.sizes.split(",")]:
        Y, Xtilde, ENn, alpha0 = problem(n)
        p, k = ENn.shape
        # crit outside "grad"/"risk": every iteration runs
        run = lambda: oc.pcghal_call(Y, Xtilde, ENn, alpha0, max_iter=args.iters, crit="all")
        run_warm = oc.pcghal_call(Y, Xtilde, ENn, alpha0, max_iter=3, crit="all")
        assert run_warm.iter == 3
        # NumPy-owned array of ENn's size (large NumPy arrays are advised onto
        # huge pages; the Eigen-allocated buffers here are not, which reads slower)
        plain = np.array(ENn, order="F")
        bw = bandwidth(plain)
        secs, res = timed(run, 1 if p * k > 4e6 else 2)
        assert res.iter == args.iters
        bw = max(bw, bandwidth(plain))
        bw_enn = bandwidth(ENn)
        ips = args.iters / secs
        bound_ips = bw / (3 * ENn.nbytes)
        print(f"ENn {p} x {k} ({ENn.nbytes / 1e6:.0f} MB), Xtilde {Xtilde.shape[0]} x {k}, "
              f"{args.iters} iterations")
        print(f"  pcghal_call:        {secs:8.3f} s   {ips:8.2f} it/s")
        print(f"  bandwidth (sum):    {bw / 1e9:8.2f} GB/s -> bound {bound_ips:8.2f} it/s "
              f"(3 reads of ENn per iteration)")
        print(f"  ratio to bound:     {ips / bound_ips:8.3f}")
        print(f"  (sum over the design's own ENn buffer: {bw_enn / 1e9:.2f} GB/s)")
        del plain
        if dev is not None and args.baseline_iters > 0:
            it = min(args.baseline_iters, args.iters)
            fused_secs, fused = timed(lambda: oc.pcghal_call(
                Y, Xtilde, ENn, alpha0, max_iter=it, crit="all"), 1)
            base_secs, base = timed(lambda: dev.pcghal_two_product_baseline(
                Y, Xtilde, ENn, alpha0, max_iter=it, crit="all"), 1)
            drift = np.max(np.abs(fused.alphaiters - base.alphaiters)) / np.max(
                np.abs(base.alphaiters))
            print(f"  {it} iterations: three-pass baseline {it / base_secs:8.2f} it/s, "
                  f"pcghal_call {it / fused_secs:8.2f} it/s, speed-up {base_secs / fused_secs:.2f}x "
                  f"(max rel. trajectory difference {drift:.1e})")


if __name__ == "__main__":
    main()
