"""The eigen stage: k leading eigenpairs of a real HAL kernel.

X uniform on [0, 1]^p (p = 5), maxdeg = 2, centred kernel from mkernel_call.
In the same run, per n and k:
  - eigen-full: Eigen's SelfAdjointEigenSolver on all n pairs, as the drivers
    do today (minutes at n = 10,000: --skip-dense-above N leaves it out, and
    the table says so);
  - lapack-evd / lapack-evr-top-k: SciPy's LAPACK, full divide and conquer and
    the index-range subset solver, for scale (n <= --skip-dense-above too);
  - partial b=B: the block Krylov-Schur solver on the dense operator, for each
    block size B given;
  - eigsh: SciPy's ARPACK (implicitly restarted Lanczos, one vector per
    product) on the same matrix, with tol chosen so that its residuals meet
    the same bound.
Then the drivers' eigen stage as the component pipeline runs it (Gram built
inside): full solve, partial solver on the dense Gram, partial solver on the
matrix-free Gram Hc (Hc^T V) (no n x n matrix), and the method the pipeline's
rule picks; seconds include building the Gram (or the basis operator). Last,
the estimators' states at order 1 by the drivers' rule and by that rule with
its full solves by SciPy's LAPACK (n <= --skip-dense-above).
Columns: seconds (best of --repeat), operator columns applied, max
||K v - theta v|| / lambda_max, max |theta - lambda| / lambda_max against the
full solve (against eigsh when the full solve was skipped, marked *), and the
speed-up over eigen-full. BLAS runs on one thread, like the module.

    python benchmarks/bench_eigen.py [--n 2000 10000] [--k 20 200] [--block 8 32]
                                     [--skip-dense-above 5000] [--repeat 1]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import time

import numpy as np
import scipy.linalg
from scipy.sparse.linalg import LinearOperator, eigsh

import orvel_core as oc
from orvel import _dev as dev

P, MAXDEG = 5, 2


def best_of(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def counted_operator(K):
    count = [0]

    def apply(V):
        V = np.asarray(V)
        count[0] += V.shape[1] if V.ndim == 2 else 1
        return K @ V

    n = K.shape[0]
    return LinearOperator((n, n), matvec=apply, matmat=apply, dtype=float), count


def leading(values, vectors, k):
    order = np.argsort(values)[::-1][:k]
    return values[order], vectors[:, order]


def quality(K, values, vectors, reference, lmax):
    res = np.linalg.norm(K @ vectors - vectors * values, axis=0).max() / lmax
    err = np.abs(values - reference[: len(values)]).max() / lmax
    return res, err


def bench(n, ks, blocks, skip_dense_above, repeat):
    X = np.random.default_rng(0).random((n, P))
    t = time.perf_counter()
    K = oc.mkernel_call(X, MAXDEG, True)
    print(f"\nn={n}: kernel {time.perf_counter() - t:.2f} s")
    kmax = max(ks)
    rows = []
    dense = n <= skip_dense_above
    full_time, reference = None, None
    if dense:
        full_time, (_, ref_values, _) = best_of(lambda: dev.leading_eigenpairs(K, kmax, False), 1)
        reference = np.asarray(ref_values)
        t_evd, _ = best_of(lambda: scipy.linalg.eigh(K, driver="evd"), 1)
        rows.append((kmax, "eigen-full (all n)", full_time, None, None, None))
        rows.append((kmax, "lapack-evd (all n)", t_evd, None, None, None))
    else:
        print(f"    eigen-full and LAPACK skipped (n > --skip-dense-above {skip_dense_above})")

    for k in ks:
        op, count = counted_operator(K)
        v0 = np.ones(n)
        t_arpack, (w, U) = best_of(lambda: eigsh(op, k=k, which="LA", tol=1e-13, v0=v0), repeat)
        arpack_values, arpack_vectors = leading(w, U, k)
        applied = count[0] // repeat
        ref = reference if reference is not None else arpack_values
        lmax = ref[0]
        mark = "" if reference is not None else "*"
        if dense:
            t_evr, (w_evr, U_evr) = best_of(
                lambda: scipy.linalg.eigh(K, driver="evr", subset_by_index=[n - k, n - 1]), 1)
            rows.append((k, "lapack-evr-top-k", t_evr, None,
                         *quality(K, *leading(w_evr, U_evr, k), ref, lmax)))
        for b in blocks:
            t_part, out = best_of(lambda: dev.partial_eigenpairs(K, k, block_size=b), repeat)
            assert out["converged"], f"partial solver did not converge (n={n}, k={k}, b={b})"
            rows.append((k, f"partial b={b}", t_part, out["applications"],
                         *quality(K, out["values"], out["vectors"], ref, lmax)))
        rows.append((k, "eigsh", t_arpack, applied,
                     *quality(K, arpack_values, arpack_vectors, ref, lmax)))

    print(f"{'k':>4} {'method':<20} {'seconds':>9} {'applied':>8} {'max resid':>10} "
          f"{'max val err':>12} {'vs full':>8}")
    for k, name, secs, applied, res, err in rows:
        speed = f"{full_time / secs:7.1f}x" if full_time else "     n/a"
        applied_s = f"{applied:8d}" if applied is not None else "       -"
        res_s = f"{res:10.1e}" if res is not None else "         -"
        err_s = (f"{err:11.1e}" + mark) if err is not None else "           -"
        print(f"{k:>4} {name:<20} {secs:9.3f} {applied_s} {res_s} {err_s:>12} {speed}")


def pipeline(n, ks, skip_dense_above, repeat):
    X = np.random.default_rng(0).random((n, P))
    methods = (["full"] if n <= skip_dense_above else []) + ["partial_dense", "partial_operator"]
    print(f"  pipeline (n={n}):")
    print(f"  {'k':>4} {'method':<18} {'seconds':>9} {'gram/op':>8} {'eigen':>8} "
          f"{'max val err':>12}  rule picks")
    for k in ks:
        results = {}
        for m in methods:
            secs, out = best_of(lambda: dev.component_state(X, MAXDEG, k, True, "kernel", m), repeat)
            results[m] = (secs, out)
        ref = results[methods[0]][1]["D2"]
        choice = dev.choose_eigen_method(n, k, P, MAXDEG, True)
        for m, (secs, out) in results.items():
            t = out["times"]
            err = np.abs(out["D2"] - ref).max() / ref[0]
            print(f"  {k:>4} {m:<18} {secs:9.3f} {t['kernel'] + t['design']:8.3f} "
                  f"{t['eigen']:8.3f} {err:12.1e}  {'<-' if m == choice else ''}")


def estimator_states(n, ks, repeat):
    """The estimators' fold states (order 1, as the search solves them): the
    drivers' rule against the same rule with its full solves by SciPy's
    LAPACK (eigen_method "lapack"), each at its own method choice; seconds
    include the Gram."""
    from orvel import _engine

    if not _engine.host_lapack():
        print("  estimator states: no LAPACK from SciPy in this process")
        return
    X = np.random.default_rng(0).random((n, P))
    print(f"  estimator states (n={n}, order 1):")
    print(f"  {'k':>4} {'drivers rule':>13} {'with LAPACK':>12} {'speed-up':>9} {'max val err':>12}")
    for k in ks:
        if k >= n:
            continue
        secs = {}
        for method in ("auto", "lapack"):
            secs[method], state = best_of(
                lambda: _engine.fasthal_state(X, MAXDEG, k, True, False, order=1,
                                              eigen_method=method), repeat)
            secs[method, "values"] = np.asarray(state.eigenvalues)
        ref = secs["auto", "values"]
        err = np.abs(secs["lapack", "values"] - ref).max() / ref[0]
        print(f"  {k:>4} {secs['auto']:13.3f} {secs['lapack']:12.3f} "
              f"{secs['auto'] / secs['lapack']:9.2f} {err:12.1e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, nargs="+", default=[2000, 10000])
    ap.add_argument("--k", type=int, nargs="+", default=[20, 200])
    ap.add_argument("--block", type=int, nargs="+", default=[8, 32])
    ap.add_argument("--skip-dense-above", type=int, default=5000,
                    help="leave out the full solves (Eigen, LAPACK) above this n")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    print(f"p={P} maxdeg={MAXDEG} centred, X uniform; one BLAS thread")
    for n in args.n:
        bench(n, args.k, args.block, args.skip_dense_above, args.repeat)
        pipeline(n, args.k, args.skip_dense_above, args.repeat)
        if n <= args.skip_dense_above:
            estimator_states(n, args.k, args.repeat)


if __name__ == "__main__":
    main()
