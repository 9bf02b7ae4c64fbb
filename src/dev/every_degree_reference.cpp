// The every-degree basis by enumerating the covariate sets (see
// every_degree_reference.hpp).
#include "dev/every_degree_reference.hpp"

#include <cmath>
#include <stdexcept>

#include "common/memory_budget.hpp"

namespace orvel {

// Fills a dense matrix one covariate set, knot and row at a time, with cost and memory growing as
// 2^p, after checking the arguments and the memory budget.
MatrixXd every_degree_basis_reference(const MatrixXd& Xk, const MatrixXd& Xr, double w,
                                      int order) {
    const int p = static_cast<int>(Xk.cols());
    if (Xr.cols() != Xk.cols()) throw std::invalid_argument("Xr must have the knots' columns");
    if (p < 1 || p > kMaxEnumeratedCovariates)
        throw std::invalid_argument("every_degree_basis_reference: p must be 1..12");
    // Written as a negation so that a NaN weight is rejected too.
    if (!(w > 0.0)) throw std::invalid_argument("every_degree_basis_reference: w must be positive");
    if (order != 0 && order != 1)
        throw std::invalid_argument("every_degree_basis_reference: order must be 0 or 1");
    const Index nk = Xk.rows(), nr = Xr.rows();
    const Index sets = (Index{1} << p) - 1;
    require_memory(matrix_bytes(nr, sets * nk), "the enumerated every-degree basis");
    MatrixXd H(nr, sets * nk);
    for (Index mask = 1; mask <= sets; ++mask) {
        const int size = __builtin_popcountll(static_cast<unsigned long long>(mask));
        // Half the set size in the exponent, so the product of two rows' entries in a column
        // carries w^size: w = 0.25 and two covariates give 0.25 here and 0.0625 in the product.
        const double scale = std::pow(w, 0.5 * size);
        for (Index r = 0; r < nk; ++r)
            for (Index i = 0; i < nr; ++i) {
                double v = scale;
                for (int j = 0; j < p; ++j) {
                    if (!((mask >> j) & 1)) continue;
                    const double x = Xr(i, j), k = Xk(r, j);
                    // Both comparisons are false on NaN, which makes the whole product 0.
                    if (order == 0)
                        v *= x >= k ? 1.0 : 0.0;
                    else
                        v *= x > k ? x - k : 0.0;
                }
                // Masks start at 1, hence the shift: with nk = 10, mask 5 (covariates 0 and 2) and
                // r = 3 land in column 43.
                H(i, (mask - 1) * nk + r) = v;
            }
    }
    return H;
}

}  // namespace orvel
