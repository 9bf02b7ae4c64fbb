// Dense symmetric eigen-solvers of the LAPACK the host process already has
// (the Python module hands over SciPy's at import). LAPACK's divide and
// conquer and its relatively robust representations take a half to a third
// of the time of Eigen's QR iteration on the Grams the estimators decompose
// (800 to 2,000 rows). Nothing here is used until a caller asks for it, and
// without a host solver the callers keep Eigen's: the results of the
// compiled drivers never depend on the host.
#pragma once

#include "common/types.hpp"

namespace orvel {

// LAPACK's dsyevd and dsyevr, Fortran calling convention (32-bit integers).
using DsyevdFn = void (*)(char* jobz, char* uplo, int* n, double* a, int* lda, double* w,
                          double* work, int* lwork, int* iwork, int* liwork, int* info);
using DsyevrFn = void (*)(char* jobz, char* range, char* uplo, int* n, double* a, int* lda,
                          double* vl, double* vu, int* il, int* iu, double* abstol, int* m,
                          double* w, double* z, int* ldz, int* isuppz, double* work, int* lwork,
                          int* iwork, int* liwork, int* info);

struct HostLapack {
    DsyevdFn dsyevd = nullptr;
    DsyevrFn dsyevr = nullptr;
};

// Set once, before any solve (the module's import); both or neither.
void set_host_lapack(const HostLapack& fns);
bool host_lapack_available();

// The `want` leading eigenpairs of the symmetric matrix K (its lower
// triangle is read), eigenvalues descending and eigenvectors in the same
// order; a tied eigenvalue's vectors in the solver's order read from the end,
// as Eigen's are taken. Every pair by divide and conquer (dsyevd), or only
// the wanted ones (dsyevr) where they are few enough to pay. False when no
// host solver is set or it reports a failure (the caller then uses Eigen's).
// Checks the memory budget first: the solver overwrites a copy of K.
bool host_leading_eigenpairs(const MatrixXd& K, int want, VectorXd& values, MatrixXd& vectors);

}  // namespace orvel
