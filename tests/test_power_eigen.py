"""Power iteration with deflation: eigenpairs of known matrices, the random
starts drawn from the C library's generator, and the stopping rule."""
import ctypes

import numpy as np
import pytest

from orvel import _dev as dev

# The extension draws from the process-wide C generator, so seeding it here
# makes the starts reproducible and lets the tests replay them.
libc = ctypes.CDLL(None)
RAND_MAX = 2147483647.0


def replay_starts(seed, count, N):
    """The normalised start vectors the routine draws after srand(seed)."""
    libc.srand(ctypes.c_uint(seed))
    starts = []
    for _ in range(count):
        v = np.array([libc.rand() * 2.0 / RAND_MAX - 1.0 for _ in range(N)])
        starts.append(v / np.linalg.norm(v))
    return starts


def decomp(A, r, seed):
    libc.srand(ctypes.c_uint(seed))
    V, lam = dev.power_eigen_decomp(np.asarray(A, dtype=float), r)
    return np.asarray(V), np.asarray(lam)


def known_psd(N, eigenvalues, seed=0):
    rng = np.random.default_rng(seed)
    Q, _ = np.linalg.qr(rng.standard_normal((N, N)))
    ev = np.zeros(N)
    ev[: len(eigenvalues)] = eigenvalues
    return Q @ np.diag(ev) @ Q.T, Q


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_recovers_leading_eigenpairs_of_psd_matrix(seed):
    top = [40.0, 15.0, 6.0, 2.0]
    A, Q = known_psd(30, top + [0.3, 0.1])
    V, lam = decomp(A, 4, seed)
    assert V.shape == (30, 4) and lam.shape == (4,)
    np.testing.assert_allclose(lam, top, rtol=1e-8)
    np.testing.assert_allclose(np.linalg.norm(V, axis=0), 1.0, rtol=1e-12)
    # Each column is the matching eigenvector up to sign.
    np.testing.assert_allclose(np.abs(np.sum(V * Q[:, :4], axis=0)), 1.0, atol=1e-8)
    # The stopping test watches the eigenvalue estimate, which settles long
    # before the vector does, so the residual is only small, not tiny.
    np.testing.assert_allclose(A @ V, V * lam, atol=1e-3)


def test_zero_matrix_returns_the_normalised_random_starts():
    # Every search stops at its first pass (||W v|| = 0), keeping the start.
    V, lam = decomp(np.zeros((5, 5)), 3, 11)
    np.testing.assert_array_equal(lam, 0.0)
    expected = replay_starts(11, 3, 5)
    for i in range(3):
        np.testing.assert_allclose(V[:, i], expected[i], rtol=1e-14, atol=1e-15)


def test_iterate_of_the_converging_pass_is_discarded():
    # The swap matrix keeps ||W v|| = 1: the first pass moves v to P v0 and sets
    # prev = 1, the second meets the test and its iterate P P v0 = v0 is dropped.
    P = np.array([[0.0, 1.0], [1.0, 0.0]])
    V, lam = decomp(P, 1, 5)
    (v0,) = replay_starts(5, 1, 2)
    np.testing.assert_allclose(V[:, 0], v0[::-1], rtol=1e-14)
    np.testing.assert_allclose(lam[0], 2.0 * v0[0] * v0[1], rtol=1e-12)


def test_slow_search_stops_after_100_passes():
    # |b/a| close to 1: the norm still moves by far more than 1e-9 after 100
    # passes, so the result is the 100th normalised iterate, neither 99 nor 101.
    A = np.diag([1.0, 0.99])
    V, _ = decomp(A, 1, 8)
    (v0,) = replay_starts(8, 1, 2)
    def iterate(m):
        v = np.linalg.matrix_power(A, m) @ v0
        return v / np.linalg.norm(v)
    np.testing.assert_allclose(V[:, 0], iterate(100), rtol=1e-12)
    assert not np.allclose(V[:, 0], iterate(99), rtol=1e-6)
    assert not np.allclose(V[:, 0], iterate(101), rtol=1e-6)


def test_rayleigh_quotient_and_deflation_follow_the_found_vectors():
    # Recompute the eigenvalues and deflation from the returned vectors.
    A, _ = known_psd(12, [9.0, 4.0, 1.0], seed=4)
    V, lam = decomp(A, 3, 21)
    W = A.copy()
    for i in range(3):
        v = V[:, i]
        np.testing.assert_allclose(lam[i], v @ W @ v, rtol=1e-12)
        W -= lam[i] * np.outer(v, v)


def test_more_pairs_than_rows_gives_near_zero_extras():
    A, _ = known_psd(4, [5.0, 3.0, 2.0, 1.0], seed=2)
    _, lam = decomp(A, 6, 3)
    np.testing.assert_allclose(lam[:4], [5.0, 3.0, 2.0, 1.0], rtol=1e-6)
    np.testing.assert_allclose(lam[4:], 0.0, atol=1e-6)


def test_successive_calls_continue_one_random_sequence():
    A, _ = known_psd(6, [3.0, 1.0])
    libc.srand(ctypes.c_uint(9))
    first, _ = dev.power_eigen_decomp(A, 0)
    assert first.shape == (6, 0)
    # r = 0 draws nothing: the next draw is still the first after srand(9).
    after_empty = libc.rand()
    libc.srand(ctypes.c_uint(9))
    assert libc.rand() == after_empty
    # Two calls without reseeding start from different vectors.
    libc.srand(ctypes.c_uint(9))
    V1, _ = dev.power_eigen_decomp(np.zeros((6, 6)), 1)
    V2, _ = dev.power_eigen_decomp(np.zeros((6, 6)), 1)
    assert not np.allclose(V1, V2)


def test_negative_count_returns_nothing():
    V, lam = decomp(np.eye(3), -2, 1)
    assert V.shape == (3, 0) and lam.shape == (0,)


@pytest.mark.parametrize("shape", [(3, 5), (5, 3)])
def test_non_square_matrix_is_refused_before_any_draw(shape):
    # A wide or tall matrix would make the products and the deflation reach
    # outside the working copy.
    libc.srand(ctypes.c_uint(4))
    with pytest.raises(RuntimeError, match=r"^power_eigen_decomp: A must be square$"):
        dev.power_eigen_decomp(np.ones(shape), 2)
    after_refusal = libc.rand()
    libc.srand(ctypes.c_uint(4))
    assert libc.rand() == after_refusal
