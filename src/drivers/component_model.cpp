// The drivers' optimizer model (see component_model.hpp).
#include "drivers/component_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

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

// The rows of block q of an h x width row-major block.
double* block_rows(RowBlock& B, Index q, Index n) { return B.data() + q * n * B.cols(); }

// Lanes of the h-space blocks for R runs: the next power of two, so that the
// loops over a block row and the basis sweeps run at one of a few compiled
// widths whatever the number of runs still active.
Index lane_width(Index R) {
    Index w = 1;
    while (w < R) w *= 2;
    return w;
}

// Calls f with the lane width as a compile-time constant where it is one of
// the compiled widths (0 means: read it at run time).
template <class F>
void with_lanes(Index width, F f) {
    switch (width) {
        case 1: f(std::integral_constant<int, 1>{}); break;
        case 2: f(std::integral_constant<int, 2>{}); break;
        case 4: f(std::integral_constant<int, 4>{}); break;
        case 8: f(std::integral_constant<int, 8>{}); break;
        case 16: f(std::integral_constant<int, 16>{}); break;
        default: f(std::integral_constant<int, 0>{}); break;
    }
}

// n rows of beta (all lanes), carried by the last step (eta d) when `carry`;
// changed[r] counts the rows whose sign differs from the stored pattern s,
// which is rewritten only when `store`.
template <int W>
void carry_and_compare(double* b, const double* d, double* s, const double* eta, Index n,
                       Index width, bool carry, bool store, double* changed) {
    const Index w = W ? W : width;
    for (Index i = 0; i < n; ++i) {
        double* bi = b + i * w;
        double* si = s + i * w;
        const double* di = d + i * w;
        for (Index r = 0; r < w; ++r) {
            if (carry) bi[r] += eta[r] * di[r];
            const double sign = sign_of(bi[r]);
            changed[r] += sign != si[r] ? 1.0 : 0.0;
            if (store) si[r] = sign;
        }
    }
}

// The largest |d_i / beta_i| over the rows with |beta_i| > 1e-12, a NaN
// quotient counted as 0 (which cannot raise a maximum of non-negative values).
template <int W>
void largest_ratios(const double* b, const double* d, Index n, Index width, double* m) {
    const Index w = W ? W : width;
    for (Index i = 0; i < n; ++i)
        for (Index r = 0; r < w; ++r) {
            const double bi = b[i * w + r];
            const bool counted = std::abs(bi) > 1e-12;
            const double ratio = std::abs(d[i * w + r] / (counted ? bi : 1.0));
            m[r] = std::max(m[r], counted && !std::isnan(ratio) ? ratio : 0.0);
        }
}

// Sign changes of one run at most this many are added column by column to its
// subgradient (O(n) each); more, and its subgradient is recomputed by a sweep.
constexpr Index kColumnUpdates = 16;

// out = A * B (transpose_a false) or A^T * B, on column blocks of B of the
// model's block width, the last one padded with zero columns.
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
    M.width = lane_width(R);
    // Lanes beyond the runs stay zero (and so do the lanes of finished runs'
    // steps): they ride along in every sweep and are never read.
    M.a = MatrixXd::Zero(n, M.width);
    M.fitted = MatrixXd::Zero(n, M.width);
    M.beta = RowBlock::Zero(h, M.width);
    M.dirs = RowBlock::Zero(h, M.width);
    M.signs = RowBlock::Zero(h, M.width);
    M.eta = VectorXd::Zero(M.width);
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
    M.a.leftCols(R) = M.step.leftCols(R);
    M.fitted.leftCols(R) = M.step.rightCols(R);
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
    const Index n = op.n, width = M.width;

    // beta of the current iterates, block by block (recomputed from the
    // iterates, or carried by the last step), and its sign changes: every
    // pattern is renewed on a full pass; otherwise the changed entries are
    // listed (they are few) as (run, basis column, new sign - old sign).
    VectorXd changed = VectorXd::Zero(width), before(width);
    std::vector<std::vector<std::pair<Index, double>>> flips(static_cast<std::size_t>(R));
    if (full) hal_load_rows(op, M.a, M.ws);
    for (Index q = 0; q < op.sets; ++q) {
        double* b = block_rows(M.beta, q, n);
        double* s = block_rows(M.signs, q, n);
        if (full) {
            std::fill(b, b + n * width, 0.0);
            hal_transposed_block(op, q, b, width, M.ws);
        }
        before = changed;
        with_lanes(width, [&](auto lanes) {
            carry_and_compare<decltype(lanes)::value>(b, block_rows(M.dirs, q, n), s, M.eta.data(),
                                                      n, width, !full, full, changed.data());
        });
        if (full || changed.head(R) == before.head(R)) continue;
        for (Index i = 0; i < n; ++i)
            for (int r = 0; r < R; ++r) {
                const double sign = sign_of(b[i * width + r]);
                if (sign == s[i * width + r]) continue;
                if (static_cast<Index>(flips[r].size()) <= kColumnUpdates)
                    flips[r].emplace_back(q * n + i, sign - s[i * width + r]);
                s[i * width + r] = sign;
            }
    }
    // Runs whose subgradient is recomputed (all on a full pass) or corrected.
    M.refresh.clear();
    std::vector<int> corrected;
    for (int r = 0; r < R; ++r) {
        if (full || static_cast<Index>(flips[r].size()) > kColumnUpdates)
            M.refresh.push_back(r);
        else if (!flips[r].empty())
            corrected.push_back(r);
    }
    const int R2 = static_cast<int>(M.refresh.size()), R3 = static_cast<int>(corrected.size());

    // Columns for one pass over U^T: each run's weights on its rows, Hc s for
    // the recomputed patterns, Hc (s_new - s_old) for the corrected ones.
    M.wide.setZero(n, R + R2 + R3);
    for (int r = 0; r < R; ++r) {
        if (M.rows[r] == nullptr) {
            M.wide.col(r) = w[r];
        } else {
            const std::vector<int>& rows = *M.rows[r];
            for (std::size_t i = 0; i < rows.size(); ++i) M.wide(rows[i], r) = w[r][i];
        }
    }
    if (R2 > 0) {
        const Index lanes = lane_width(R2);
        // One pass over the rows of the sign patterns, not one strided pass per run.
        const Index h = M.signs.rows();
        M.gathered.setZero(h, lanes);
        const double* src = M.signs.data();
        double* dst = M.gathered.data();
        for (Index i = 0; i < h; ++i)
            for (int j = 0; j < R2; ++j) dst[i * lanes + j] = src[i * width + M.refresh[j]];
        MatrixXd hs;
        hal_rows(op, M.gathered.data(), lanes, static_cast<int>(lanes), hs, M.ws);
        M.wide.middleCols(R, R2) = hs.leftCols(R2);
    }
    for (int j = 0; j < R3; ++j)
        for (const auto& flip : flips[corrected[j]])
            hal_add_column(op, flip.first, flip.second, M.wide.col(R + R2 + j).data());
    blocked_product(M, c.U, true, M.wide, M.proj);
    for (int r = 0; r < R; ++r) G.col(r) = c.scale.cwiseProduct(M.proj.col(r));
    for (int j = 0; j < R2; ++j) Hs.col(M.refresh[j]) = c.inv_scale.cwiseProduct(M.proj.col(R + j));
    for (int j = 0; j < R3; ++j)
        Hs.col(corrected[j]) += c.inv_scale.cwiseProduct(M.proj.col(R + R2 + j));
}

void model_step_ratios(ComponentModel& M, int R, const MatrixXd& Uv, const MatrixXd& A,
                       VectorXd& m, std::int64_t) {
    const FitState& st = *M.state;
    const HalOperator& op = st.hal;
    const KernelBasis& c = st.comp;
    const Index n = op.n, width = M.width;

    M.coef.resize(A.rows(), 4 * R);
    for (int r = 0; r < R; ++r) {
        M.coef.col(r) = c.inv_scale.cwiseProduct(Uv.col(r));
        M.coef.col(R + r) = c.scale.cwiseProduct(Uv.col(r));
        M.coef.col(2 * R + r) = c.inv_scale.cwiseProduct(A.col(r));
        M.coef.col(3 * R + r) = c.scale.cwiseProduct(A.col(r));
    }
    blocked_product(M, c.U, false, M.coef, M.step);

    // d = ENn u block by block, compared with beta of the same rows while in cache.
    VectorXd ratios = VectorXd::Zero(width);
    hal_load_rows(op, M.step.leftCols(R), M.ws, width);
    for (Index q = 0; q < op.sets; ++q) {
        double* d = block_rows(M.dirs, q, n);
        std::fill(d, d + n * width, 0.0);
        hal_transposed_block(op, q, d, width, M.ws);
        with_lanes(width, [&](auto lanes) {
            largest_ratios<decltype(lanes)::value>(block_rows(M.beta, q, n), d, n, width,
                                                   ratios.data());
        });
    }
    m.head(R) = ratios.head(R);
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
    if (slot != last) {
        M.rows[slot] = M.rows[last];
        M.a.col(slot) = M.a.col(last);
        M.fitted.col(slot) = M.fitted.col(last);
        M.beta.col(slot) = M.beta.col(last);
        M.dirs.col(slot) = M.dirs.col(last);
        M.eta[slot] = M.eta[last];
        M.signs.col(slot) = M.signs.col(last);
    }
    // The freed lane rides along as zeros.
    M.a.col(last).setZero();
    M.eta[last] = 0.0;
}

}  // namespace orvel
