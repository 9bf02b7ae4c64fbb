"""Speed of the HAL kernels and of the steps of pchal_des.

Kernels (mkernel_call, kernel_cross_call with nte = ntr = n), center true, at
degree 2 and 5, on every instruction path this CPU runs, against two
baselines computed in the same run and checked against each other:
  - the plain scalar triple loop compiled in the same build (orvel._dev),
    run once per configuration (about 16 s at n = 2000);
  - a NumPy vectorised kernel: the Gram matrix of the indicator basis, one
    float32 matrix product per covariate set (exact: integer counts < 2^24).
pchal_des: seconds per step (basis, Gram, eigen-decomposition, loadings) at
the sizes given, p = 5, maxdeg = 2, npc = n - 1; the Gram and loading steps
beside their dense products (Eigen, same build) and NumPy's product.

BLAS runs on one thread, like the module. Times are thread CPU seconds (the
wall clock is shown too); fast paths take the best of three runs.

    python benchmarks/bench_kernel.py [--n 2000] [--p 5] [--design-sizes 500,1000,2000]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import time
from itertools import combinations

import numpy as np

import orvel_core as oc
from orvel import _dev as dev


def timed(fn, repeat=1):
    best_cpu, best_wall, out = float("inf"), float("inf"), None
    for _ in range(repeat):
        c, w = time.thread_time(), time.perf_counter()
        out = fn()
        best_cpu = min(best_cpu, time.thread_time() - c)
        best_wall = min(best_wall, time.perf_counter() - w)
    return best_cpu, best_wall, out


def indicator_blocks(Xk, Xq, m):
    """Basis columns of the query rows against the knots, per covariate set (float32)."""
    p = Xk.shape[1]
    ge = [(Xq[:, None, l] >= Xk[None, :, l]) for l in range(p)]
    for d in range(1, min(m, p) + 1):
        for s in combinations(range(p), d):
            B = ge[s[0]].copy()
            for l in s[1:]:
                B &= ge[l]
            yield B.astype(np.float32)


def numpy_kernel(Xtr, Xte, m):
    """Centred kernel of new rows Xte against training rows Xtr (no NaN)."""
    n = Xtr.shape[0]
    Ktr = np.zeros((n, n))
    Kx = np.zeros((Xte.shape[0], n))
    same = Xte is Xtr
    for Htr, Hte in zip(indicator_blocks(Xtr, Xtr, m), (None,) * 10**6 if same else indicator_blocks(Xtr, Xte, m)):
        Ktr += Htr @ Htr.T
        if not same:
            Kx += Hte @ Htr.T
    if same:
        Kx = Ktr.copy()
    return Kx - Kx.mean(axis=1, keepdims=True) - Ktr.mean(axis=0) + Ktr.mean()


def bench_kernels(n, p):
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(n, p))
    Xte = rng.uniform(size=(n, p))
    paths = dev.kernel_paths()
    print(f"kernels, n = {n}, p = {p}, center true; paths on this CPU: {', '.join(paths)} "
          f"(auto: {dev.kernel_auto_path()})")
    print("speed-up = baseline seconds / these seconds, same run")
    print(f"{'function':<18}{'m':>3}  {'path':<10}{'cpu s':>9}{'wall s':>9}{'vs scalar':>11}{'vs numpy':>10}")
    for name in ("mkernel_call", "kernel_cross_call"):
        for m in (2, 5):
            if name == "mkernel_call":
                ref = lambda: dev.mkernel_reference(X, m, True)
                fast = lambda path: (lambda: dev.mkernel_path(X, m, True, path))
                npk = lambda: numpy_kernel(X, X, m)
            else:
                ref = lambda: dev.kernel_cross_reference(X, Xte, m, True)
                fast = lambda path: (lambda: dev.kernel_cross_path(X, Xte, m, True, path))
                npk = lambda: numpy_kernel(X, Xte, m)
            rc, rw, R = timed(ref)
            nc, nw, N = timed(npk)
            scale = np.abs(R).max()
            assert np.abs(N - R).max() <= 1e-9 * scale, "NumPy kernel disagrees with the scalar loop"
            print(f"{name:<18}{m:>3}  {'scalar':<10}{rc:>9.3f}{rw:>9.3f}{1.0:>10.1f}x{nc / rc:>9.2f}x")
            print(f"{'':<18}{'':>3}  {'numpy':<10}{nc:>9.3f}{nw:>9.3f}{rc / nc:>10.1f}x{1.0:>9.2f}x")
            for path in paths:
                c, w, F = timed(fast(path), repeat=3)
                assert np.array_equal(F, R), f"{path} path differs from the scalar loop"
                print(f"{'':<18}{'':>3}  {path:<10}{c:>9.4f}{w:>9.4f}{rc / c:>10.1f}x{nc / c:>9.1f}x")


def bench_design(sizes, p=5, maxdeg=2):
    print(f"\npchal_des, p = {p}, maxdeg = {maxdeg}, npc = n - 1, center true (cpu seconds per step)")
    print(f"{'n':>6}{'basis':>9}{'Gram':>9}{'eigen':>9}{'loadings':>10}{'total':>9}"
          f"   {'dense Gram':>11}{'numpy Gram':>11}{'Gram x':>8}   {'dense load':>11}{'load x':>8}")
    for n in sizes:
        X = np.random.default_rng(1).uniform(size=(n, p))
        c, w, out = timed(lambda: dev.pchal_des_timed(X, maxdeg, n - 1, True))
        H, U, d, V, steps = out
        gc, _, G = timed(lambda: dev.basis_gram(X, maxdeg, True))
        dc, _, Gd = timed(lambda: dev.basis_gram_dense(H, True))
        nc, _, Gn = timed(lambda: (lambda Hw: Hw @ Hw.T)(H - H.mean(axis=0)))
        assert np.abs(G - Gd).max() <= 1e-9 * np.abs(Gd).max() and np.abs(G - Gn).max() <= 1e-9 * np.abs(Gn).max()
        lc, _, Vd = timed(lambda: dev.basis_loadings(H, True, U, d))
        keep = d > 1e-12
        assert np.abs(V[:, keep] - Vd[:, keep]).max() <= 1e-8 * np.abs(Vd[:, keep]).max()
        del Vd
        total = sum(steps.values())
        print(f"{n:>6}{steps['basis']:>9.3f}{steps['gram']:>9.3f}{steps['eigen']:>9.3f}{steps['loadings']:>10.3f}"
              f"{total:>9.3f}   {dc:>11.3f}{nc:>11.3f}{dc / gc:>7.0f}x   {lc:>11.3f}{lc / steps['loadings']:>7.1f}x")
        del H, U, d, V, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--p", type=int, default=5)
    ap.add_argument("--design-sizes", default="500,1000,2000")
    ap.add_argument("--skip-kernels", action="store_true")
    ap.add_argument("--skip-design", action="store_true")
    a = ap.parse_args()
    if not a.skip_kernels:
        bench_kernels(a.n, a.p)
    if not a.skip_design:
        bench_design([int(s) for s in a.design_sizes.split(",") if s])


if __name__ == "__main__":
    main()
