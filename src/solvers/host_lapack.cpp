// The host's LAPACK eigen-solvers (see host_lapack.hpp).
#include "solvers/host_lapack.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "common/memory_budget.hpp"

namespace orvel {

namespace {

std::atomic<DsyevdFn> g_dsyevd{nullptr};
std::atomic<DsyevrFn> g_dsyevr{nullptr};

// Below this share of the rows, dsyevr's wanted pairs beat every pair by
// divide and conquer (one thread, 1,000 to 2,000 rows: dsyevr took 0.65 to
// 0.8 of dsyevd's time at a fifth of the rows, the same at 0.3, 1.25 times
// at 0.4).
constexpr double kSubsetShare = 0.3;

bool fits_int(Eigen::Index n) {
    // The workspaces grow as n^2 (dsyevd's 1 + 6n + 2n^2).
    return n > 0 && 2.0 * static_cast<double>(n) * static_cast<double>(n) + 6.0 * n + 1.0 <
                        static_cast<double>(std::numeric_limits<int>::max());
}

// Every pair, ascending, vectors over K's copy in `a`.
bool all_pairs(MatrixXd& a, VectorXd& w) {
    int n = static_cast<int>(a.rows()), lda = n, info = 0, lwork = -1, liwork = -1, iq = 0;
    char jobz = 'V', uplo = 'L';
    double wq = 0.0;
    w.resize(n);
    const DsyevdFn f = g_dsyevd.load();
    f(&jobz, &uplo, &n, a.data(), &lda, w.data(), &wq, &lwork, &iq, &liwork, &info);
    if (info != 0) return false;
    lwork = static_cast<int>(wq);
    liwork = iq;
    std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
    std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)));
    f(&jobz, &uplo, &n, a.data(), &lda, w.data(), work.data(), &lwork, iwork.data(), &liwork,
      &info);
    return info == 0;
}

// The `want` largest pairs, ascending, vectors in z (n x want).
bool top_pairs(MatrixXd& a, int want, VectorXd& w, MatrixXd& z) {
    int n = static_cast<int>(a.rows()), lda = n, ldz = n, il = n - want + 1, iu = n, m = 0;
    int info = 0, lwork = -1, liwork = -1, iq = 0;
    char jobz = 'V', range = 'I', uplo = 'L';
    double vl = 0.0, vu = 0.0, abstol = 0.0, wq = 0.0;
    w.resize(n);
    z.resize(n, want);
    std::vector<int> isuppz(2 * static_cast<std::size_t>(want));
    const DsyevrFn f = g_dsyevr.load();
    f(&jobz, &range, &uplo, &n, a.data(), &lda, &vl, &vu, &il, &iu, &abstol, &m, w.data(),
      z.data(), &ldz, isuppz.data(), &wq, &lwork, &iq, &liwork, &info);
    if (info != 0) return false;
    lwork = static_cast<int>(wq);
    liwork = iq;
    std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
    std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)));
    f(&jobz, &range, &uplo, &n, a.data(), &lda, &vl, &vu, &il, &iu, &abstol, &m, w.data(),
      z.data(), &ldz, isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
    return info == 0 && m == want;
}

}  // namespace

void set_host_lapack(const HostLapack& fns) {
    const bool both = fns.dsyevd != nullptr && fns.dsyevr != nullptr;
    g_dsyevd.store(both ? fns.dsyevd : nullptr);
    g_dsyevr.store(both ? fns.dsyevr : nullptr);
}

bool host_lapack_available() { return g_dsyevd.load() != nullptr && g_dsyevr.load() != nullptr; }

bool host_leading_eigenpairs(const MatrixXd& K, int want, VectorXd& values, MatrixXd& vectors) {
    const Eigen::Index n = K.rows();
    if (!host_lapack_available() || K.cols() != n || want < 1 || want > n || !fits_int(n))
        return false;
    const bool subset = want < kSubsetShare * static_cast<double>(n);
    // K's copy, the vectors (all of them for divide and conquer) and its work.
    require_memory(bytes_of(matrix_bytes(n, n), subset ? 1 : 3),
                   "the training kernel's copy (n x n) and its eigen-decomposition");
    MatrixXd a = K;
    VectorXd w;
    if (subset) {
        MatrixXd z;
        if (!top_pairs(a, want, w, z)) return false;
        values = w.head(want).reverse();
        vectors = z.rowwise().reverse();
        return true;
    }
    if (!all_pairs(a, w)) return false;
    values = w.tail(want).reverse();
    vectors = a.rightCols(want).rowwise().reverse();
    return true;
}

}  // namespace orvel
