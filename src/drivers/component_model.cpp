// The drivers' optimizer model (see component_model.hpp).
#include "drivers/component_model.hpp"

#include <cmath>
#include <stdexcept>

#include "solvers/block_products.hpp"
#include "solvers/pcghal_loop.hpp"

namespace orvel {

namespace {

// A run's fitted values on its own rows.
void gather_fitted(const double* full, const std::vector<int>* rows, VectorXd& z) {
    if (rows == nullptr) {
        std::copy(full, full + z.size(), z.data());
        return;
    }
    for (Index i = 0; i < z.size(); ++i) z[i] = full[(*rows)[i]];
}

// The rows of block q of an h x stride row-major block.
double* block_rows(RowBlock& B, Index q, Index n) { return B.data() + q * n * B.cols(); }

void clear_rows(double* base, Index rows, Index stride, int m) {
    for (Index i = 0; i < rows; ++i) std::fill(base + i * stride, base + i * stride + m, 0.0);
}

}  // namespace

ComponentModel component_model(const FitState& state, std::vector<const std::vector<int>*> rows) {
    if (state.hal.n != state.X.rows())
        throw std::invalid_argument("component_model: the state has no loading operator");
    ComponentModel M;
    M.state = &state;
    M.rows = std::move(rows);
    const Index n = state.X.rows(), R = static_cast<Index>(M.rows.size());
    const Index h = basis_columns(state.hal);
    M.a.resize(n, R);
    M.fitted.resize(n, R);
    M.beta.resize(h, R);
    M.signs = RowBlock::Zero(h, R);
    M.block.resize(n, R);
    return M;
}

void model_start(ComponentModel& M, const MatrixXd& A, std::vector<VectorXd>& z) {
    const KernelBasis& c = M.state->comp;
    const Index R = A.cols();
    M.coef.resize(A.rows(), 2 * R);
    for (Index r = 0; r < R; ++r) {
        M.coef.col(r) = c.inv_scale.cwiseProduct(A.col(r));
        M.coef.col(R + r) = c.scale.cwiseProduct(A.col(r));
    }
    times_block(c.U, M.coef, M.step);
    M.a = M.step.leftCols(R);
    M.fitted = M.step.rightCols(R);
    for (Index r = 0; r < R; ++r) gather_fitted(M.fitted.col(r).data(), M.rows[r], z[r]);
}

double model_l1(ComponentModel& M, int slot) {
    MatrixXd beta;
    hal_transposed_times(M.state->hal, M.a.col(slot), beta, M.ws);
    return beta.col(0).lpNorm<1>();
}

void model_gradients(ComponentModel& M, int R, const std::vector<VectorXd>& w, MatrixXd& G,
                     MatrixXd& Hs, bool full) {
    const FitState& st = *M.state;
    const HalOperator& op = st.hal;
    const KernelBasis& c = st.comp;
    const Index n = op.n, stride = M.beta.cols();

    // beta = ENn alpha block by block, and the runs whose sign pattern changed.
    std::vector<Index> changed(static_cast<std::size_t>(R), 0);
    hal_load_rows(op, M.a.leftCols(R), M.ws);
    for (Index q = 0; q < op.sets; ++q) {
        double* b = block_rows(M.beta, q, n);
        double* s = block_rows(M.signs, q, n);
        clear_rows(b, n, stride, R);
        hal_transposed_block(op, q, b, stride, M.ws);
        for (Index i = 0; i < n; ++i)
            for (int r = 0; r < R; ++r) {
                const double sign = sign_of(b[i * stride + r]);
                if (sign != s[i * stride + r]) {
                    s[i * stride + r] = sign;
                    ++changed[r];
                }
            }
    }
    M.refresh.clear();
    for (int r = 0; r < R; ++r)
        if (full || changed[r] > 0) M.refresh.push_back(r);
    const int R2 = static_cast<int>(M.refresh.size());

    // Columns for one pass over U^T: each run's weights on its rows, then
    // Hc s for the refreshed patterns.
    M.wide.setZero(n, R + R2);
    for (int r = 0; r < R; ++r) {
        if (M.rows[r] == nullptr) {
            M.wide.col(r) = w[r];
        } else {
            const std::vector<int>& rows = *M.rows[r];
            for (std::size_t i = 0; i < rows.size(); ++i) M.wide(rows[i], r) = w[r][i];
        }
    }
    if (R2 > 0) {
        M.gathered.resize(M.signs.rows(), R2);
        for (int j = 0; j < R2; ++j) M.gathered.col(j) = M.signs.col(M.refresh[j]);
        MatrixXd hs;
        hal_rows(op, M.gathered.data(), R2, R2, hs, M.ws);
        M.wide.rightCols(R2) = hs;
    }
    transposed_times_block(c.U, M.wide, M.proj);
    for (int r = 0; r < R; ++r) G.col(r) = c.scale.cwiseProduct(M.proj.col(r));
    for (int j = 0; j < R2; ++j) Hs.col(M.refresh[j]) = c.inv_scale.cwiseProduct(M.proj.col(R + j));
}

void model_step_ratios(ComponentModel& M, int R, const MatrixXd& Uv, const MatrixXd& A,
                       VectorXd& m, std::int64_t) {
    const FitState& st = *M.state;
    const HalOperator& op = st.hal;
    const KernelBasis& c = st.comp;
    const Index n = op.n, stride = M.beta.cols();

    M.coef.resize(A.rows(), 4 * R);
    for (int r = 0; r < R; ++r) {
        M.coef.col(r) = c.inv_scale.cwiseProduct(Uv.col(r));
        M.coef.col(R + r) = c.scale.cwiseProduct(Uv.col(r));
        M.coef.col(2 * R + r) = c.inv_scale.cwiseProduct(A.col(r));
        M.coef.col(3 * R + r) = c.scale.cwiseProduct(A.col(r));
    }
    times_block(c.U, M.coef, M.step);

    // d = ENn u block by block, against beta of the same rows: the largest
    // |d_i / beta_i| over |beta_i| > 1e-12, a NaN quotient skipped.
    m.head(R).setZero();
    hal_load_rows(op, M.step.leftCols(R), M.ws);
    M.block.resize(n, R);
    for (Index q = 0; q < op.sets; ++q) {
        M.block.setZero();
        hal_transposed_block(op, q, M.block.data(), R, M.ws);
        const double* b = block_rows(M.beta, q, n);
        const double* d = M.block.data();
        for (Index i = 0; i < n; ++i)
            for (int r = 0; r < R; ++r) {
                const double bi = b[i * stride + r];
                const bool counted = std::abs(bi) > 1e-12;
                const double ratio = std::abs(d[i * R + r] / (counted ? bi : 1.0));
                if (counted && !std::isnan(ratio) && ratio > m[r]) m[r] = ratio;
            }
    }
}

void model_advance(ComponentModel& M, int R, const MatrixXd&, const VectorXd& eta,
                   std::vector<VectorXd>& z) {
    for (int r = 0; r < R; ++r) {
        M.a.col(r) = M.step.col(2 * R + r) + eta[r] * M.step.col(r);
        M.fitted.col(r) = M.step.col(3 * R + r) + eta[r] * M.step.col(R + r);
        gather_fitted(M.fitted.col(r).data(), M.rows[r], z[r]);
    }
}

void model_fitted(ComponentModel& M, int slot, const VectorXd& alpha, VectorXd& z) {
    const KernelBasis& c = M.state->comp;
    MatrixXd full;
    times_block(c.U, c.scale.cwiseProduct(alpha), full);
    gather_fitted(full.data(), M.rows[slot], z);
}

void model_loadings(ComponentModel& M, const VectorXd& alpha, VectorXd& beta) {
    const KernelBasis& c = M.state->comp;
    MatrixXd basis_in, out;
    times_block(c.U, c.inv_scale.cwiseProduct(alpha), basis_in);
    hal_transposed_times(M.state->hal, basis_in, out, M.ws);
    beta = out.col(0);
}

void model_swap_remove(ComponentModel& M, int slot, int last) {
    if (slot == last) return;
    M.rows[slot] = M.rows[last];
    M.a.col(slot) = M.a.col(last);
    M.fitted.col(slot) = M.fitted.col(last);
    M.beta.col(slot) = M.beta.col(last);
    M.signs.col(slot) = M.signs.col(last);
}

}  // namespace orvel
