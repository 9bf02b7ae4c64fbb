"""Leading eigenpairs by the block Krylov-Schur solver, checked against NumPy's
dense eigh: residuals, orthonormality, eigenvalues, and the invariant subspace
the vectors span (with ties at the k-th value, any basis of the tied space)."""
import itertools

import numpy as np
import pytest

from orvel import _dev as dev
import orvel_core

RESIDUAL = 1e-10      # ||K v - theta v|| / lambda_max
VALUE = 1e-10         # |theta - lambda| / lambda_max
SUBSPACE = 1e-8       # distance of the vectors from the leading invariant subspace
ORTHONORMAL = 1e-12
# Eigenvalues closer than this (relative) to the k-th are the same tied value:
# the vectors may mix them.
TIE = 1e-6


def check_pairs(K, k, **options):
    out = dev.partial_eigenpairs(K, k, **options)
    V, theta = out["vectors"], out["values"]
    assert out["converged"]
    assert V.shape == (K.shape[0], k) and theta.shape == (k,)

    lam, Q = np.linalg.eigh(K)
    lam, Q = lam[::-1], Q[:, ::-1]
    scale = max(abs(lam[0]), np.finfo(float).tiny)

    assert np.all(np.diff(theta) <= 0.0)
    np.testing.assert_allclose(V.T @ V, np.eye(k), rtol=0, atol=ORTHONORMAL)
    residuals = np.linalg.norm(K @ V - V * theta, axis=0)
    assert residuals.max() <= RESIDUAL * scale
    np.testing.assert_allclose(theta, lam[:k], rtol=0, atol=VALUE * scale)
    # The vectors lie in the span of the eigenvectors whose eigenvalue is at
    # least the k-th (up to ties): the projector when there is a gap at k.
    leading = Q[:, lam >= lam[k - 1] - TIE * scale]
    assert np.abs(V - leading @ (leading.T @ V)).max() <= SUBSPACE
    if k < len(lam) and lam[k - 1] - lam[k] > TIE * scale:
        P = Q[:, :k] @ Q[:, :k].T
        np.testing.assert_allclose(V @ V.T, P, rtol=0, atol=SUBSPACE)
    return out


def prescribed(eigenvalues, n, seed=0):
    """Q diag(l) Q^T for a random orthogonal Q, zeros after the given values."""
    rng = np.random.default_rng(seed)
    Q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    lam = np.zeros(n)
    lam[: len(eigenvalues)] = eigenvalues
    K = (Q * lam) @ Q.T
    return (K + K.T) / 2


SPECTRA = {
    # Geometric decay over ten decades, as kernel spectra fall off.
    "separated": (10.0 ** -np.linspace(0, 10, 60), 30),
    # Fifteen values 1e-9 apart: too close for the Krylov space to tell apart quickly.
    "clustered": (np.r_[5.0 + 1e-9 * np.arange(15), np.linspace(3, 1, 50)], 20),
    # Twenty copies, more than one block (8 columns) can reach.
    "tied beyond the block": (np.r_[np.full(20, 5.0), np.linspace(3, 1, 50)], 25),
    # The k-th value falls inside a tie: any basis of the tied space is right.
    "tie at the boundary": (np.r_[10.0, 9.0, np.full(12, 5.0), np.linspace(3, 1, 50)], 6),
    # Rank 30 and k = 60: thirty null-space vectors with eigenvalue 0.
    "beyond the rank": (np.linspace(10, 1, 30), 60),
    "rank one": (np.array([7.0]), 5),
}


@pytest.mark.parametrize("name", SPECTRA)
def test_prescribed_spectra(name):
    eigenvalues, k = SPECTRA[name]
    check_pairs(prescribed(eigenvalues, 200), k)


def test_zero_matrix_gives_orthonormal_null_vectors():
    out = check_pairs(np.zeros((40, 40)), 10)
    np.testing.assert_array_equal(out["values"], 0.0)


@pytest.mark.parametrize("block_size", [1, 3, 16])
def test_block_sizes_give_the_same_pairs(block_size):
    # One column per block is plain Lanczos; 16 columns exceed the tied count.
    K = prescribed(np.r_[np.full(6, 4.0), np.linspace(3, 0.1, 40)], 150, seed=2)
    check_pairs(K, 12, block_size=block_size)


def hal_inputs(kind, rng):
    if kind == "continuous":
        return rng.random((240, 4))
    if kind == "discrete":
        return rng.integers(0, 3, (240, 4)).astype(float)
    if kind == "repeated rows":
        return np.repeat(rng.random((60, 4)), 4, axis=0)
    # A balanced grid: covariates that can be swapped give exactly tied eigenvalues.
    return np.repeat(np.array(list(itertools.product(range(2), repeat=5)), float), 3, axis=0)


@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("kind", ["continuous", "discrete", "repeated rows", "grid"])
def test_hal_kernels(kind, center):
    X = hal_inputs(kind, np.random.default_rng(7))
    K = orvel_core.mkernel_call(X, 2, center)
    n = K.shape[0]
    for k in (1, 5, n // 2):
        check_pairs(K, k)


def test_centred_kernel_ends_with_the_constant_null_vector():
    # All n pairs of a centred kernel on distinct rows: the last eigenvalue is 0
    # and its eigenvector is the normalised all-ones vector.
    X = np.random.default_rng(3).random((12, 3))
    K = orvel_core.mkernel_call(X, 2, True)
    out = check_pairs(K, 12)
    assert abs(out["values"][-1]) <= 1e-12 * out["values"][0]
    ones = np.ones(12) / np.sqrt(12)
    assert abs(abs(out["vectors"][:, -1] @ ones) - 1.0) <= 1e-12


@pytest.mark.parametrize("n", [2, 3, 5])
def test_tiny_matrices(n):
    A = np.random.default_rng(n).standard_normal((n, n))
    for k in range(1, n + 1):
        check_pairs(A @ A.T, k)


def test_block_wider_than_the_matrix():
    A = np.random.default_rng(1).standard_normal((6, 6))
    check_pairs(A @ A.T, 2, block_size=50)


def test_repeated_calls_are_identical_and_the_seed_only_moves_vectors():
    K = orvel_core.mkernel_call(np.random.default_rng(5).random((200, 4)), 2, True)
    first = dev.partial_eigenpairs(K, 10)
    again = dev.partial_eigenpairs(K, 10)
    for key in ("values", "vectors", "residuals"):
        np.testing.assert_array_equal(first[key], again[key])
    assert first["applications"] == again["applications"]
    other = check_pairs(K, 10, seed=99)
    np.testing.assert_allclose(other["values"], first["values"], rtol=0,
                               atol=VALUE * first["values"][0])


def test_budget_too_small_reports_no_convergence():
    K = prescribed(np.linspace(1.0, 0.9, 100), 200, seed=4)
    out = dev.partial_eigenpairs(K, 20, max_applications=40)
    assert not out["converged"]
    assert out["applications"] <= 40


def test_non_finite_operator_output_reports_no_convergence():
    K = np.eye(10)
    K[3, 3] = np.nan
    assert not dev.partial_eigenpairs(K, 2)["converged"]


def test_residual_estimates_bound_the_true_residuals():
    # The estimates come from the Krylov relation; they must not hide a larger
    # true residual (beyond rounding).
    K = orvel_core.mkernel_call(np.random.default_rng(8).random((300, 5)), 2, True)
    out = dev.partial_eigenpairs(K, 40)
    V, theta = out["vectors"], out["values"]
    true = np.linalg.norm(K @ V - V * theta, axis=0)
    assert np.all(true <= out["residuals"] + 1e-13 * theta[0])


@pytest.mark.parametrize(
    "K, k, options",
    [
        (np.ones((3, 4)), 1, {}),
        (np.ones((0, 0)), 1, {}),
        (np.eye(4), 0, {}),
        (np.eye(4), 5, {}),
        (np.eye(4), 1, {"block_size": 0}),
        (np.eye(4), 1, {"max_basis": -1}),
        (np.eye(4), 1, {"max_applications": -1}),
        (np.eye(4), 1, {"tolerance": 0.0}),
        (np.eye(4), 1, {"tolerance": float("nan")}),
    ],
)
def test_bad_arguments_are_refused(K, k, options):
    with pytest.raises(ValueError):
        dev.partial_eigenpairs(K, k, **options)


# The estimators' states poll their cancel flag between the solver's products:
# a raised flag stops the solve (in the matrix-free and the dense partial solve).
@pytest.mark.parametrize("entry", ["regression", "fasthal", "classification", "scored"])
def test_a_raised_cancel_flag_stops_the_solve(entry):
    from orvel import _engine
    X = np.random.default_rng(9).random((500, 3))
    flag = _engine.CancelFlag()
    flag.set()
    calls = {
        "regression": lambda: _engine.regression_state(X, 2, 40, True, cancel=flag),
        "fasthal": lambda: _engine.fasthal_state(X, 2, 40, True, False, cancel=flag),
        "classification": lambda: _engine.classification_state(X, 2, 40, True, cancel=flag),
        "scored": lambda: _engine.scored_state(_engine.StateKind.closed_form, X[:400],
                                               X[400:], 2, 40, True, cancel=flag),
    }
    assert dev.choose_eigen_method(400, 40, 3, 2, False) != "full"
    with pytest.raises(KeyboardInterrupt):
        calls[entry]()
    # Unraised, the same call completes.
    flag = _engine.CancelFlag()
    calls[entry]()


def test_a_basis_beyond_the_memory_budget_is_refused_before_any_work():
    # 4e6 rows and 4,000 pairs: a Krylov basis of about 256 GB.
    X = np.linspace(0.0, 1.0, 4_000_000)[:, None]
    with pytest.raises(MemoryError, match="Krylov basis .*lower n_components or fit on fewer rows"):
        dev.component_state(X, 1, 4000, True, "kernel", "partial_operator")


# ------------------------------------------------------------ Nystrom method

def nystrom_and_full(X, maxdeg, k, center=True, order=0):
    nys = dev.component_state(X, maxdeg, k, center, "kernel", "nystrom", order)
    full = dev.component_state(X, maxdeg, k, center, "kernel", "full", order)
    return nys, full


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("center", [True, False])
def test_nystrom_on_every_column_is_the_exact_decomposition(order, center):
    # Twice k sampled columns reach all n = 2k: C W^+ C^T is the Gram itself.
    X = np.random.default_rng(10).random((80, 3))
    nys, full = nystrom_and_full(X, 2, 40, center, order)
    top = full["D2"][0]
    np.testing.assert_allclose(nys["D2"], full["D2"], rtol=0, atol=1e-9 * top)
    gap = full["D2"][:-1] - full["D2"][1:] > 1e-6 * top
    kk = int(np.flatnonzero(gap)[-1]) + 1 if gap.any() else 1  # a gap after pair kk
    P = nys["U"][:, :kk] @ nys["U"][:, :kk].T
    np.testing.assert_allclose(P, full["U"][:, :kk] @ full["U"][:, :kk].T, rtol=0, atol=1e-7)


def test_nystrom_values_lie_below_the_exact_ones_and_vectors_are_orthonormal():
    # C W^+ C^T <= K (the Schur complement is PSD), so each approximate value
    # is at most the exact one; the leading ones are close (60 of 600 columns).
    X = np.random.default_rng(11).random((600, 4))
    nys, full = nystrom_and_full(X, 2, 30)
    U = nys["U"]
    np.testing.assert_allclose(U.T @ U, np.eye(U.shape[1]), rtol=0, atol=1e-10)
    top = full["D2"][0]
    assert np.all(nys["D2"] <= full["D2"] + 1e-9 * top)
    np.testing.assert_allclose(nys["D2"][:5], full["D2"][:5], rtol=0.1)
    assert np.all(np.diff(nys["D2"]) <= 0)


def test_nystrom_state_refuses_a_basis_beyond_the_budget_and_stops_on_cancel():
    from orvel import _engine
    X = np.linspace(0.0, 1.0, 4_000_000)[:, None]
    with pytest.raises(MemoryError, match="sampled kernel columns"):
        dev.component_state(X, 1, 4000, True, "kernel", "nystrom")
    flag = _engine.CancelFlag()
    flag.set()
    with pytest.raises(KeyboardInterrupt):
        _engine.fasthal_state(X[:500], 1, 40, True, False, cancel=flag, eigen_method="nystrom")


def test_estimator_nystrom_solver_matches_the_exact_one_on_every_column():
    from orvel import PCHALRegressor
    rng = np.random.default_rng(12)
    X = rng.random((60, 3))
    y = np.sin(4 * X[:, 0]) + X[:, 1] + 0.1 * rng.standard_normal(60)
    fits = [PCHALRegressor(search=False, n_components=30, eigen_solver=s).fit(X, y)
            for s in ("exact", "nystrom")]
    np.testing.assert_allclose(fits[1].predict(X), fits[0].predict(X), rtol=0, atol=1e-7)


# ------------------------------------------------------------ the host's LAPACK

@pytest.fixture
def host_lapack():
    from orvel import _engine
    if not _engine.host_lapack():
        pytest.skip("no LAPACK from SciPy in this process")
    yield _engine
    _engine.host_lapack(True)


# Below 300 rows the full route is taken: few pairs by dsyevr, many by dsyevd.
@pytest.mark.parametrize("n, k, order", [(250, 20, 0), (250, 200, 0), (250, 60, 1)])
def test_host_lapack_states_are_the_exact_decomposition(host_lapack, n, k, order):
    _engine = host_lapack
    rng = np.random.default_rng(14)
    X = rng.random((n, 3))
    fast = _engine.fasthal_state(X, 2, k, True, False, order=order, eigen_method="lapack")
    full = dev.component_state(X, 2, k, True, "kernel", "full", order)
    U, top = np.asarray(fast.components), full["D2"][0]
    np.testing.assert_allclose(np.asarray(fast.eigenvalues), full["D2"], rtol=0, atol=1e-12 * top)
    np.testing.assert_allclose(U.T @ U, np.eye(k), rtol=0, atol=ORTHONORMAL)
    gap = full["D2"][:-1] - full["D2"][1:] > TIE * top
    kk = int(np.flatnonzero(gap)[-1]) + 1
    np.testing.assert_allclose(U[:, :kk] @ U[:, :kk].T,
                               full["U"][:, :kk] @ full["U"][:, :kk].T, rtol=0, atol=1e-9)
    # Off, the same call is the drivers' solve, bit for bit.
    _engine.host_lapack(False)
    plain = _engine.fasthal_state(X, 2, k, True, False, order=order, eigen_method="lapack")
    auto = _engine.fasthal_state(X, 2, k, True, False, order=order)
    np.testing.assert_array_equal(np.asarray(plain.components), np.asarray(auto.components))


def test_host_lapack_solve_stops_on_a_raised_flag(host_lapack):
    _engine = host_lapack
    X = np.random.default_rng(9).random((200, 3))
    flag = _engine.CancelFlag()
    flag.set()
    with pytest.raises(KeyboardInterrupt):
        _engine.scored_state(_engine.StateKind.closed_form, X[:150], X[150:], 2, 100, True,
                             cancel=flag, eigen_method="lapack")
