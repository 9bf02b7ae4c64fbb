// The drivers' optimizer model (see component_model.hpp).
#include "drivers/component_model.hpp"

#include <cmath>
#include <stdexcept>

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

// out = A * B (transpose_a false) or A^T * B, on column blocks of B of the
// model's width, the last one padded with zero columns.
void blocked_product(ComponentModel& M, const MatrixXd& A, bool transpose_a, const MatrixXd& B,
                     MatrixXd& out) {
    const Index w = M.block, m = B.cols();
    const Index rows = transpose_a ? A.cols() : A.rows();
    out.resize(rows, m);
    for (Index c = 0; c < m; c += w) {
        const Index cols = std::min(w, m - c);
        if (cols == w) {
            if (transpose_a)
                out.middleCols(c, w).noalias() = A.transpose() * B.middleCols(c, w);
            else
                out.middleCols(c, w).noalias() = A * B.middleCols(c, w);
            continue;
        }
        M.pad_in.setZero(B.rows(), w);
        M.pad_in.leftCols(cols) = B.middleCols(c, cols);
        M.pad_out.resize(rows, w);
        if (transpose_a)
            M.pad_out.noalias() = A.transpose() * M.pad_in;
        else
            M.pad_out.noalias() = A * M.pad_in;
        out.middleCols(c, cols) = M.pad_out.leftCols(cols);
    }
}

}  // namespace

ComponentModel component_model(const FitState& state, std::vector<const std::vector<int>*> rows,
                               Index block) {
    if (state.hal.n != state.X.rows())
        throw std::invalid_argument("component_model: the state has no loading operator");
    if (block < 1) throw std::invalid_argument("component_model: block width must be positive");
    ComponentModel M;
    M.state = &state;
    M.block = block;
    M.rows = std::move(rows);
    const Index n = state.X.rows(), R = static_cast<Index>(M.rows.size());
    const Index h = basis_columns(state.hal);
    M.a.resize(n, R);
    M.fitted.resize(n, R);
    M.beta.resize(h, R);
    M.dirs.resize(h, R);
    M.eta = VectorXd::Zero(R);
    M.signs = RowBlock::Zero(h, R);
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
    blocked_product(M, c.U, false, M.coef, M.step);
    M.a = M.step.leftCols(R);
    M.fitted = M.step.rightCols(R);
    for (Index r = 0; r < R; ++r) gather_fitted(M.fitted.col(r).data(), M.rows[r], z[r]);
}

double model_l1(ComponentModel& M, int slot) {
    MatrixXd beta;
    hal_transposed_times(M.state->hal, M.a.col(slot), beta, M.ws);
    return beta.col(0).lpNorm<1>();
}

namespace {

// Signs of block q of beta against the stored pattern: updates the pattern
// and counts the changes of each run.
void compare_signs(ComponentModel& M, Index q, int R, std::vector<Index>& changed) {
    const Index n = M.state->hal.n, stride = M.beta.cols();
    const double* b = block_rows(M.beta, q, n);
    double* s = block_rows(M.signs, q, n);
    for (Index i = 0; i < n; ++i)
        for (int r = 0; r < R; ++r) {
            const double sign = sign_of(b[i * stride + r]);
            changed[r] += sign != s[i * stride + r];
            s[i * stride + r] = sign;
        }
}

}  // namespace

void model_gradients(ComponentModel& M, int R, const std::vector<VectorXd>& w, MatrixXd& G,
                     MatrixXd& Hs, bool full) {
    const FitState& st = *M.state;
    const HalOperator& op = st.hal;
    const KernelBasis& c = st.comp;
    const Index n = op.n, stride = M.beta.cols();

    // beta of the current iterates, block by block, and the runs whose sign
    // pattern changed: recomputed from the iterates, or carried by the last step.
    std::vector<Index> changed(static_cast<std::size_t>(R), 0);
    if (full) hal_load_rows(op, M.a.leftCols(R), M.ws);
    for (Index q = 0; q < op.sets; ++q) {
        double* b = block_rows(M.beta, q, n);
        if (full) {
            clear_rows(b, n, stride, R);
            hal_transposed_block(op, q, b, stride, M.ws);
        } else {
            const double* d = block_rows(M.dirs, q, n);
            for (Index i = 0; i < n; ++i)
                for (int r = 0; r < R; ++r) b[i * stride + r] += M.eta[r] * d[i * stride + r];
        }
        compare_signs(M, q, R, changed);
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
    blocked_product(M, c.U, true, M.wide, M.proj);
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
    blocked_product(M, c.U, false, M.coef, M.step);

    // d = ENn u block by block, against beta of the same rows: the largest
    // |d_i / beta_i| over |beta_i| > 1e-12, a NaN quotient skipped (counted
    // as 0, which cannot raise a maximum of non-negative values).
    m.head(R).setZero();
    hal_load_rows(op, M.step.leftCols(R), M.ws);
    for (Index q = 0; q < op.sets; ++q) {
        double* d = block_rows(M.dirs, q, n);
        clear_rows(d, n, stride, R);
        hal_transposed_block(op, q, d, stride, M.ws);
        const double* b = block_rows(M.beta, q, n);
        for (Index i = 0; i < n; ++i)
            for (int r = 0; r < R; ++r) {
                const double bi = b[i * stride + r];
                const bool counted = std::abs(bi) > 1e-12;
                const double ratio = std::abs(d[i * stride + r] / (counted ? bi : 1.0));
                m[r] = std::max(m[r], counted && !std::isnan(ratio) ? ratio : 0.0);
            }
    }
}

void model_advance(ComponentModel& M, int R, const MatrixXd&, const VectorXd& eta,
                   std::vector<VectorXd>& z) {
    M.eta.head(R) = eta.head(R);
    for (int r = 0; r < R; ++r) {
        M.a.col(r) = M.step.col(2 * R + r) + eta[r] * M.step.col(r);
        M.fitted.col(r) = M.step.col(3 * R + r) + eta[r] * M.step.col(R + r);
        gather_fitted(M.fitted.col(r).data(), M.rows[r], z[r]);
    }
}

void model_fitted(ComponentModel& M, int slot, const VectorXd& alpha, VectorXd& z) {
    const KernelBasis& c = M.state->comp;
    MatrixXd full;
    blocked_product(M, c.U, false, c.scale.cwiseProduct(alpha), full);
    gather_fitted(full.data(), M.rows[slot], z);
}

void model_loadings(ComponentModel& M, const VectorXd& alpha, VectorXd& beta) {
    const KernelBasis& c = M.state->comp;
    MatrixXd basis_in, out;
    blocked_product(M, c.U, false, c.inv_scale.cwiseProduct(alpha), basis_in);
    hal_transposed_times(M.state->hal, basis_in, out, M.ws);
    beta = out.col(0);
}

void model_swap_remove(ComponentModel& M, int slot, int last) {
    if (slot == last) return;
    M.rows[slot] = M.rows[last];
    M.a.col(slot) = M.a.col(last);
    M.fitted.col(slot) = M.fitted.col(last);
    M.beta.col(slot) = M.beta.col(last);
    M.dirs.col(slot) = M.dirs.col(last);
    M.eta[slot] = M.eta[last];
    M.signs.col(slot) = M.signs.col(last);
}

}  // namespace orvel
