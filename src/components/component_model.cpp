// The optimizer's operator model (see component_model.hpp).
#include "components/component_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "basis/hal_visit.hpp"
#include "common/constants.hpp"
#include "common/memory_budget.hpp"
#include "common/rows.hpp"
#include "solvers/weighted_fit.hpp"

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

// Sign changes of one run at most this many are added column by column to its
// subgradient (O(n) each); more, and its subgradient is recomputed by a sweep.
constexpr Index kColumnUpdates = 16;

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
        case 32: f(std::integral_constant<int, 32>{}); break;
        default: f(std::integral_constant<int, 0>{}); break;
    }
}

// n rows of beta (all lanes): lane r takes the recomputed value (fresh) where
// keep[r] is 0, else it is carried by the pending step (beta += eta d).
template <int W>
void carry_rows(double* b, const double* d, const double* fresh, const double* eta,
                const double* keep, Index n, Index width) {
    const Index w = W ? W : width;
    for (Index i = 0; i < n; ++i) {
        double* bi = b + i * w;
        const double* di = d + i * w;
        const double* fi = fresh ? fresh + i * w : nullptr;
        for (Index r = 0; r < w; ++r) {
            const double carried = bi[r] + eta[r] * di[r];
            bi[r] = fi && keep[r] == 0.0 ? fi[r] : carried;
        }
    }
}

// changed[r] counts the rows whose sign of beta differs from the stored
// pattern s in the lanes with check[r] set; the pattern of the lanes with
// renew[r] set is rewritten.
template <int W>
void compare_signs(const double* b, double* s, const double* check, const double* renew, Index n,
                   Index width, double* changed) {
    const Index w = W ? W : width;
    for (Index i = 0; i < n; ++i) {
        const double* bi = b + i * w;
        double* si = s + i * w;
        for (Index r = 0; r < w; ++r) {
            const double sign = sign_of(bi[r]);
            changed[r] += check[r] != 0.0 && sign != si[r] ? 1.0 : 0.0;
            si[r] = renew[r] != 0.0 ? sign : si[r];
        }
    }
}

// One entry's share of the step ratios (step_ratio, shared with the dense
// model); tiny counts the entries at most kTinyBeta, but for those where beta
// and d are both 0.
inline void ratio_entry(double bi, double di, double& m, double& tiny) {
    m = std::max(m, step_ratio(bi, di));
    tiny += !(std::abs(bi) > kTinyBeta) && (bi != 0.0 || di != 0.0) ? 1.0 : 0.0;
}

// The largest ratios of n rows of beta and d (all lanes).
template <int W>
void largest_ratios(const double* b, const double* d, Index n, Index width, double* m,
                    double* tiny) {
    const Index w = W ? W : width;
    for (Index i = 0; i < n; ++i)
        for (Index r = 0; r < w; ++r) ratio_entry(b[i * w + r], d[i * w + r], m[r], tiny[r]);
}

// The carry and ratio passes made knot by knot as the sweep forms d = ENn u
// (front to back in the sweep-ordered blocks): the pending step carried into
// beta with the old d, the new d stored, its ratios taken.
template <int W>
struct StepSums {
    double* b;
    double* d;
    const double* eta;
    bool carry;
    double m[W] = {};
    double tiny[W] = {};
    void operator()(int t, const double* sums) {
        double* __restrict bt = b + static_cast<Index>(t) * W;
        double* __restrict dt = d + static_cast<Index>(t) * W;
        if (carry)
            for (int r = 0; r < W; ++r) bt[r] = bt[r] + eta[r] * dt[r];
        for (int r = 0; r < W; ++r) {
            dt[r] = sums[r];
            ratio_entry(bt[r], sums[r], m[r], tiny[r]);
        }
    }
};

// Repacks the per-lane blocks to `lanes` lanes; the runs in slots >= lanes
// must have left. Runs end at very different times (a large penalty takes all
// its iterations, a small one a few), so most sweeps of a batch run with a
// fraction of its runs: fewer lanes make each sweep cheaper. Every lane's
// numbers are computed lane by lane, so repacking changes no result.
void set_lanes(ComponentModelData& M, Index lanes) {
    if (lanes == M.width) return;
    const Index kept = std::min(lanes, M.width);
    const auto repack = [&](RowBlock& B) {
        RowBlock packed = RowBlock::Zero(B.rows(), lanes);
        packed.leftCols(kept) = B.leftCols(kept);
        B.swap(packed);
    };
    repack(M.beta);
    repack(M.dirs);
    repack(M.signs);
    M.a.conservativeResize(Eigen::NoChange, lanes);
    M.pending.conservativeResize(lanes);
    if (lanes > kept) {
        M.a.rightCols(lanes - kept).setZero();
        M.pending.tail(lanes - kept).setZero();
    }
    M.width = lanes;
}

// Records a sign change of entry i of run r for its next subgradient.
void record_flip(ComponentModelData& M, int r, Index i, double change) {
    if (static_cast<Index>(M.flips[r].size()) < kColumnUpdates)
        M.flips[r].emplace_back(i, change);
    else
        M.too_many[r] = 1;
}

// out = A * B (transpose_a false) or A^T * B, on column blocks of B of width
// w (the model's block width unless given), the last one padded with zero columns.
void blocked_product(ComponentModelData& M, const MatrixXd& A, bool transpose_a, const MatrixXd& B,
                     MatrixXd& out, Index w = 0) {
    if (w == 0) w = M.block;
    const Index m = B.cols();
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

// The Gram of a run's rows, computed once per rows list and weights the
// model meets: U_r^T U_r, or U_r^T W U_r of U_r centred at its weighted column
// means when the state centres.
const RowsGram* gram_of(ComponentModelData& M, const std::vector<int>* rows,
                        const VectorXd* weights) {
    for (const RowsGram& g : M.grams)
        if (g.rows == rows && g.weights == weights) return &g;
    const MatrixXd& U = M.state->comp.U;
    RowsGram entry;
    entry.rows = rows;
    entry.weights = weights;
    if (weights != nullptr) {
        const MatrixXd Ur = rows == nullptr ? U : gather_rows(U, *rows);
        entry.gram = gram_of_rows(weighted_rows(Ur, *weights, M.state->center, entry.mean));
        if (!M.state->center) entry.mean.resize(0);
    } else if (rows == nullptr) {
        entry.gram.noalias() = U.transpose() * U;
    } else {
        const MatrixXd Ur = gather_rows(U, *rows);
        entry.gram.noalias() = Ur.transpose() * Ur;
    }
    M.grams.push_back(std::move(entry));
    return &M.grams.back();
}

// A run's values on its rows spread over all n rows (zero elsewhere).
void scatter_rows(const VectorXd& v, const std::vector<int>* rows, double* full) {
    if (rows == nullptr) {
        std::copy(v.data(), v.data() + v.size(), full);
        return;
    }
    for (std::size_t i = 0; i < rows->size(); ++i) full[(*rows)[i]] = v[static_cast<Index>(i)];
}

// The squared risk ||y - U_r v||^2 / n_r from the k x k forms, v = scale .* alpha.
double quadratic_risk(const ComponentModelData& M, int slot, const VectorXd& v) {
    const double nd = static_cast<double>(static_cast<int>(M.y[slot]->size()));
    return (M.yty[slot] - 2.0 * v.dot(M.Uty.col(slot)) + v.dot(M.Gv.col(slot))) / nd;
}

// A logistic run's fixed margins (the other losses have none).
template <class Loss>
const VectorXd* offset_of(const Loss& loss) {
    if constexpr (std::is_same_v<Loss, LogisticLoss>)
        return loss.offset;
    else
        return nullptr;
}

// The loss of a slot's run on its rows (as gathered into z).
template <class Loss>
Loss slot_loss(const ComponentModelData& M, int r) {
    Loss loss{M.y[r], nullptr, M.weights[r]};
    if constexpr (std::is_same_v<Loss, LogisticLoss>) loss.offset = M.offsets[r];
    return loss;
}

template <class Loss>
void load_common(ComponentModelData& M, int slot, const Loss& loss, const VectorXd& alpha0) {
    if (slot >= M.width) set_lanes(M, lane_width(slot + 1));
    M.y[slot] = loss.Y;
    M.rows[slot] = loss.rows;
    M.weights[slot] = loss.weights;
    M.offsets[slot] = offset_of(loss);
    M.centre[slot] = nullptr;
    M.pending[slot] = 0.0;
    M.tiny[slot].clear();
    M.flips[slot].clear();
    M.too_many[slot] = 0;
    blocked_product(M, M.state->comp.U, false, M.state->comp.inv_scale.cwiseProduct(alpha0),
                    M.coef);
    M.a.col(slot) = M.coef.col(0);
}

// delta += weight * (U^T times column c of Hc): U's rows over the rows where
// the column is nonzero, times its values there (all 1 at order 0), less the
// column's mean times U's column sums when centring. The order-0 all-ones
// column is exactly zero once centred.
void add_loading_row(ComponentModelData& M, Index c, double weight, VectorXd& delta) {
    const HalOperator& op = M.ops;
    hal_column(op, c, M.column, M.column_values);
    const Index count = static_cast<Index>(M.column.size());
    if (count == 0 || (op.order == 0 && op.center && count == op.n)) return;
    VectorXd& sum = M.ksum;
    sum.setZero(delta.size());
    double total = 0.0;
    for (Index e = 0; e < count; ++e) {
        sum += M.column_values[e] * M.U_rows.row(M.column[e]).transpose();
        total += M.column_values[e];
    }
    if (op.center) sum -= (total / static_cast<double>(op.n)) * M.U_sum;
    delta += weight * sum;
}

}  // namespace

template <class Loss>
ComponentModel<Loss> component_model(const FitState& state, int slots, Index block,
                                     double step_factor) {
    if (!has_loadings(state))
        throw std::invalid_argument("component_model: the state has no loading operator");
    if (block < 1 || slots < 1)
        throw std::invalid_argument("component_model: slots and block width must be positive");
    ComponentModel<Loss> M;
    M.state = &state;
    M.ops = hal_sweep_ordered(state.hal);
    M.block = block;
    M.slots = slots;
    M.small_steps = std::abs(step_factor) < 1.0;
    const Index n = state.X.rows(), k = state.comp.U.cols();
    const Index h = basis_columns(state.hal);
    M.width = lane_width(slots);  // narrowed as runs leave
    require_memory(add_bytes(bytes_of(matrix_bytes(h, M.width), 3), bytes_of(matrix_bytes(n, M.width), 4)),
                   "the optimizer's blocks (beta, directions, signs: h x runs)");
    M.rows.assign(static_cast<std::size_t>(slots), nullptr);
    M.y.assign(static_cast<std::size_t>(slots), nullptr);
    M.weights.assign(static_cast<std::size_t>(slots), nullptr);
    M.offsets.assign(static_cast<std::size_t>(slots), nullptr);
    M.centre.assign(static_cast<std::size_t>(slots), nullptr);
    // Lanes beyond the occupied slots stay zero: they ride along in every
    // sweep and are never read.
    M.a = MatrixXd::Zero(n, M.width);
    M.beta = RowBlock::Zero(h, M.width);
    M.dirs = RowBlock::Zero(h, M.width);
    M.signs = RowBlock::Zero(h, M.width);
    M.pending = VectorXd::Zero(M.width);
    M.tiny.resize(static_cast<std::size_t>(slots));
    M.flips.resize(static_cast<std::size_t>(slots));
    M.too_many.assign(static_cast<std::size_t>(slots), 0);
    M.U_rows = state.comp.U;
    M.U_sum = state.comp.U.colwise().sum().transpose();
    if constexpr (kSquaredLoss<Loss>) {
        M.Uty = MatrixXd::Zero(k, slots);
        M.Gv = MatrixXd::Zero(k, slots);
        M.yty = VectorXd::Zero(slots);
        M.gram.assign(static_cast<std::size_t>(slots), nullptr);
    } else {
        M.fitted = MatrixXd::Zero(n, slots);
        M.z.resize(static_cast<std::size_t>(slots));
        M.w.resize(static_cast<std::size_t>(slots));
    }
    return M;
}

double model_load(ComponentModel<SquaredLoss>& M, int slot, const SquaredLoss& loss,
                  const VectorXd& alpha0) {
    const KernelBasis& c = M.state->comp;
    load_common(M, slot, loss, alpha0);
    const VectorXd& y = *loss.Y;
    VectorXd spread = VectorXd::Zero(M.state->X.rows());
    const RowsGram* g = gram_of(M, loss.rows, loss.weights);
    if (loss.weights) {
        const VectorXd wy = loss.weights->cwiseProduct(y);
        M.yty[slot] = wy.dot(y);
        scatter_rows(wy, loss.rows, spread.data());
    } else {
        M.yty[slot] = y.squaredNorm();
        scatter_rows(y, loss.rows, spread.data());
    }
    blocked_product(M, c.U, true, spread, M.proj);
    M.Uty.col(slot) = M.proj.col(0);
    if (g->mean.size() > 0) {
        // The centred U_r: U_c^T W y = U_r^T W y - mean (w . y).
        M.centre[slot] = &g->mean;
        M.Uty.col(slot) -= loss.weights->dot(y) * g->mean;
    }
    M.gram[slot] = &g->gram;
    const VectorXd v = c.scale.cwiseProduct(alpha0);
    M.Gv.col(slot).noalias() = (*M.gram[slot]) * v;
    return quadratic_risk(M, slot, v);
}

namespace {

// The load of a loss that keeps the run's fitted values (logistic, Poisson).
template <class Loss>
double load_fitted(ComponentModel<Loss>& M, int slot, const Loss& loss, const VectorXd& alpha0) {
    const KernelBasis& c = M.state->comp;
    load_common(M, slot, loss, alpha0);
    blocked_product(M, c.U, false, c.scale.cwiseProduct(alpha0), M.coef);
    M.fitted.col(slot) = M.coef.col(0);
    M.z[slot].resize(loss.Y->size());
    M.w[slot].resize(loss.Y->size());
    gather_fitted(M.fitted.col(slot).data(), loss.rows, M.z[slot]);
    return risk_of_fit(loss, M.z[slot]);
}

}  // namespace

double model_load(ComponentModel<LogisticLoss>& M, int slot, const LogisticLoss& loss,
                  const VectorXd& alpha0) {
    return load_fitted(M, slot, loss, alpha0);
}

double model_load(ComponentModel<PoissonLoss>& M, int slot, const PoissonLoss& loss,
                  const VectorXd& alpha0) {
    return load_fitted(M, slot, loss, alpha0);
}

double model_l1(ComponentModelData& M, int slot) {
    MatrixXd beta;
    hal_transposed_times(M.state->hal, M.a.col(slot), beta, M.ws);
    return beta.col(0).lpNorm<1>();
}

namespace {

// The steps of model_gradients, in its order.

// On a run's full iterations its basis input U (inv .* alpha) (and, for the
// logistic loss, its fitted values) are recomputed from the iterate, and so
// is its beta (update_beta_and_signs); the renewed runs' inputs are loaded
// for that sweep.
template <class Loss>
void renew_basis_inputs(ComponentModel<Loss>& M, const MatrixXd& A, const std::vector<int>& renew) {
    const KernelBasis& c = M.state->comp;
    const int F = static_cast<int>(renew.size());
    if (F == 0) return;
    const Index cols = kSquaredLoss<Loss> ? F : 2 * F;
    M.wide.resize(A.rows(), cols);
    for (int j = 0; j < F; ++j) {
        M.wide.col(j) = c.inv_scale.cwiseProduct(A.col(renew[j]));
        if constexpr (!kSquaredLoss<Loss>)
            M.wide.col(F + j) = c.scale.cwiseProduct(A.col(renew[j]));
    }
    blocked_product(M, c.U, false, M.wide, M.coef);
    for (int j = 0; j < F; ++j) {
        M.a.col(renew[j]) = M.coef.col(j);
        if constexpr (!kSquaredLoss<Loss>) {
            M.fitted.col(renew[j]) = M.coef.col(F + j);
            gather_fitted(M.fitted.col(renew[j]).data(), M.rows[renew[j]], M.z[renew[j]]);
        }
    }
    hal_load_rows(M.ops, M.a, M.ws);
}

// beta of the current iterates, block by block: recomputed for the renewed
// runs, carried by the pending step for the others. Sign changes: a renewed
// run's pattern is rewritten; with small steps the others' changes were found
// when their step was taken (only tiny entries can change), otherwise every
// entry is compared here. Nothing to do when no run is renewed and steps are
// small.
void update_beta_and_signs(ComponentModelData& M, int R, const std::vector<int>& renew) {
    const HalOperator& op = M.ops;
    const Index n = op.n, width = M.width;
    const int F = static_cast<int>(renew.size());
    if (F == 0 && M.small_steps) return;
    VectorXd &keep = M.keep, &renewing = M.renewing, &check = M.check;
    VectorXd &changed = M.counts, &before = M.before;
    keep.setOnes(width);
    renewing.setZero(width);
    for (int r : renew) keep[r] = 0.0, renewing[r] = 1.0;
    if (M.small_steps)
        check.setZero(width);
    else
        check = keep;
    changed.setZero(width);
    if (F > 0) M.fresh.resize(n, width);
    for (Index q = 0; q < op.sets; ++q) {
        double* b = block_rows(M.beta, q, n);
        double* s = block_rows(M.signs, q, n);
        const double* fresh = nullptr;
        if (F > 0) {
            hal_transposed_block_into(op, q, M.fresh.data(), width, M.ws);
            fresh = M.fresh.data();
        }
        before = changed;
        with_lanes(width, [&](auto lanes) {
            constexpr int W = decltype(lanes)::value;
            carry_rows<W>(b, block_rows(M.dirs, q, n), fresh, M.pending.data(), keep.data(), n,
                          width);
            compare_signs<W>(b, s, check.data(), renewing.data(), n, width, changed.data());
        });
        // The changed entries of the compared lanes, column by column.
        for (int r = 0; r < R; ++r) {
            if (changed[r] == before[r]) continue;
            for (Index i = 0; i < n; ++i) {
                const double sign = sign_of(b[i * width + r]);
                if (sign == s[i * width + r]) continue;
                record_flip(M, r, q * n + i, sign - s[i * width + r]);
                s[i * width + r] = sign;
            }
        }
    }
    M.pending.setZero();
}

// G = Xtilde^T w for every occupied slot: from the k x k forms of the run's
// rows (squared loss), or through one pass over U^T with the logistic or
// Poisson weights on each run's rows.
template <class Loss>
void gradient_products(ComponentModel<Loss>& M, int R, MatrixXd& G) {
    const KernelBasis& c = M.state->comp;
    if constexpr (kSquaredLoss<Loss>) {
        for (int r = 0; r < R; ++r) G.col(r) = c.scale.cwiseProduct(M.Uty.col(r) - M.Gv.col(r));
    } else {
        M.wide.setZero(M.ops.n, R);
        for (int r = 0; r < R; ++r) {
            gradient_weights(slot_loss<Loss>(M, r), M.z[r], M.w[r]);
            scatter_rows(M.w[r], M.rows[r], M.wide.col(r).data());
        }
        blocked_product(M, c.U, true, M.wide, M.proj);
        for (int r = 0; r < R; ++r) G.col(r) = c.scale.cwiseProduct(M.proj.col(r));
    }
}

// Hs = ENn^T s recomputed, through a sweep Hc s and U^T, for the runs listed:
// those on a full iteration or with too many sign changes to correct.
void recomputed_subgradients(ComponentModelData& M, const std::vector<int>& refresh,
                             MatrixXd& Hs) {
    const int R2 = static_cast<int>(refresh.size());
    if (R2 == 0) return;
    const KernelBasis& c = M.state->comp;
    const Index lanes = lane_width(R2), width = M.width;
    // One pass over the rows of the sign patterns, not one strided pass per run.
    const Index h = M.signs.rows();
    M.gathered.setZero(h, lanes);
    const double* src = M.signs.data();
    double* dst = M.gathered.data();
    for (Index i = 0; i < h; ++i)
        for (int j = 0; j < R2; ++j) dst[i * lanes + j] = src[i * width + refresh[j]];
    hal_rows(M.ops, M.gathered.data(), lanes, static_cast<int>(lanes), M.wide, M.ws);
    M.wide.conservativeResize(M.ops.n, R2);
    blocked_product(M, c.U, true, M.wide, M.subproj);
    for (int j = 0; j < R2; ++j) Hs.col(refresh[j]) = c.inv_scale.cwiseProduct(M.subproj.col(j));
}

// Hs corrected column by column, from U's rows, by the few sign changes of
// the runs listed.
void corrected_subgradients(ComponentModelData& M, const std::vector<int>& corrected,
                            MatrixXd& Hs) {
    const KernelBasis& c = M.state->comp;
    for (const int r : corrected) {
        VectorXd& delta = M.kv;
        delta.setZero(c.U.cols());
        for (const auto& flip : M.flips[r]) add_loading_row(M, flip.first, flip.second, delta);
        Hs.col(r) += c.inv_scale.cwiseProduct(delta);
    }
}

}  // namespace

template <class Loss>
void model_gradients(ComponentModel<Loss>& M, int R, const MatrixXd& A,
                     const std::vector<char>& full, MatrixXd& G, MatrixXd& Hs) {
    if (lane_width(R) < M.width) set_lanes(M, lane_width(R));
    std::vector<int>& renew = M.renew;
    renew.clear();
    for (int r = 0; r < R; ++r)
        if (full[r]) renew.push_back(r);
    renew_basis_inputs(M, A, renew);
    update_beta_and_signs(M, R, renew);

    // Runs whose subgradient is recomputed (full iteration, or many changes)
    // or corrected by the changed columns.
    std::vector<int>& refresh = M.refresh;
    std::vector<int>& corrected = M.corrected;
    refresh.clear();
    corrected.clear();
    for (int r = 0; r < R; ++r) {
        if (full[r] || M.too_many[r])
            refresh.push_back(r);
        else if (!M.flips[r].empty())
            corrected.push_back(r);
    }
    gradient_products(M, R, G);
    recomputed_subgradients(M, refresh, Hs);
    corrected_subgradients(M, corrected, Hs);
    for (int r = 0; r < R; ++r) {
        M.flips[r].clear();
        M.too_many[r] = 0;
    }
}

template <class Loss>
void model_step_ratios(ComponentModel<Loss>& M, int R, const MatrixXd& Uv, const MatrixXd&,
                       VectorXd& m, std::int64_t) {
    const FitState& st = *M.state;
    const HalOperator& op = M.ops;
    const KernelBasis& c = st.comp;
    const Index n = op.n, width = M.width;

    M.coef.resize(Uv.rows(), kSquaredLoss<Loss> ? R : 2 * R);
    for (int r = 0; r < R; ++r) {
        M.coef.col(r) = c.inv_scale.cwiseProduct(Uv.col(r));
        if constexpr (!kSquaredLoss<Loss>) M.coef.col(R + r) = c.scale.cwiseProduct(Uv.col(r));
    }
    blocked_product(M, c.U, false, M.coef, M.step);

    // Block by block: the pending step carried into beta (with the old d),
    // d = ENn u, and the ratios against beta of the same rows: in one pass as
    // the sweep forms d where the set's blocks are in sweep order, else in
    // three passes while the block is in cache. The tiny entries of beta are
    // listed for the sign check after the step.
    const bool carry = M.pending.any();
    VectorXd &ratios = M.ratios, &tiny = M.counts, &before = M.before, &keep = M.keep;
    ratios.setZero(width);
    tiny.setZero(width);
    keep.setOnes(width);
    for (int r = 0; r < R; ++r) M.tiny[r].clear();
    hal_load_rows(op, M.step.leftCols(R), M.ws, width);
    for (Index q = 0; q < op.sets; ++q) {
        double* b = block_rows(M.beta, q, n);
        double* d = block_rows(M.dirs, q, n);
        before = tiny;
        with_lanes(width, [&](auto lanes) {
            constexpr int W = decltype(lanes)::value;
            if constexpr (W > 0) {
                if (hal_block_visitable(op, q)) {
                    StepSums<W> sums{b, d, M.pending.data(), carry};
                    hal_transposed_block_visit<W>(op, q, M.ws, sums);
                    for (int r = 0; r < W; ++r) {
                        ratios[r] = std::max(ratios[r], sums.m[r]);
                        tiny[r] += sums.tiny[r];
                    }
                    return;
                }
            }
            if (carry) carry_rows<W>(b, d, nullptr, M.pending.data(), keep.data(), n, width);
            hal_transposed_block_into(op, q, d, width, M.ws);
            largest_ratios<W>(b, d, n, width, ratios.data(), tiny.data());
        });
        if (!M.small_steps) continue;
        for (int r = 0; r < R; ++r) {
            if (tiny[r] == before[r]) continue;
            for (Index i = 0; i < n; ++i) {
                const double bi = b[i * width + r], di = d[i * width + r];
                if (std::abs(bi) <= kTinyBeta && (bi != 0.0 || di != 0.0)) M.tiny[r].push_back(q * n + i);
            }
        }
    }
    M.pending.setZero();
    m.head(R) = ratios.head(R);
}

template <class Loss>
void model_advance(ComponentModel<Loss>& M, int R, const MatrixXd& Anew, const VectorXd& eta,
                   VectorXd& risks) {
    const KernelBasis& c = M.state->comp;
    M.pending.head(R) = eta.head(R);
    if (M.small_steps) {
        // Only the tiny entries can change sign; beta + eta d as the carry forms it.
        const Index width = M.width;
        for (int r = 0; r < R; ++r)
            for (const Index i : M.tiny[r]) {
                const double sign = sign_of(M.beta.data()[i * width + r] +
                                            eta[r] * M.dirs.data()[i * width + r]);
                double& stored = M.signs.data()[i * width + r];
                if (sign == stored) continue;
                record_flip(M, r, i, sign - stored);
                stored = sign;
            }
    }
    for (int r = 0; r < R; ++r) {
        M.a.col(r) += eta[r] * M.step.col(r);
        if constexpr (kSquaredLoss<Loss>) {
            VectorXd& v = M.kv;
            v = c.scale.cwiseProduct(Anew.col(r));
            M.Gv.col(r).noalias() = (*M.gram[r]) * v;
            risks[r] = quadratic_risk(M, r, v);
        } else {
            M.fitted.col(r) += eta[r] * M.step.col(R + r);
            gather_fitted(M.fitted.col(r).data(), M.rows[r], M.z[r]);
            risks[r] = risk_of_fit(slot_loss<Loss>(M, r), M.z[r]);
        }
    }
}

void model_fitted(ComponentModelData& M, int slot, const VectorXd& alpha, VectorXd& z) {
    const KernelBasis& c = M.state->comp;
    MatrixXd full;
    const VectorXd v = c.scale.cwiseProduct(alpha);
    blocked_product(M, c.U, false, v, full);
    gather_fitted(full.data(), M.rows[slot], z);
    if (M.centre[slot]) z.array() -= M.centre[slot]->dot(v);
}

void model_loadings(ComponentModelData& M, const VectorXd& alpha, VectorXd& beta) {
    const KernelBasis& c = M.state->comp;
    MatrixXd basis_in, out;
    blocked_product(M, c.U, false, c.inv_scale.cwiseProduct(alpha), basis_in);
    hal_transposed_times(M.state->hal, basis_in, out, M.ws);
    beta = out.col(0);
}

template <class Loss>
void model_swap_remove(ComponentModel<Loss>& M, int slot, int last) {
    if (slot != last) {
        M.rows[slot] = M.rows[last];
        M.y[slot] = M.y[last];
        M.weights[slot] = M.weights[last];
        M.offsets[slot] = M.offsets[last];
        M.centre[slot] = M.centre[last];
        M.a.col(slot) = M.a.col(last);
        M.beta.col(slot) = M.beta.col(last);
        M.dirs.col(slot) = M.dirs.col(last);
        M.signs.col(slot) = M.signs.col(last);
        M.pending[slot] = M.pending[last];
        M.tiny[slot].swap(M.tiny[last]);
        M.flips[slot].swap(M.flips[last]);
        M.too_many[slot] = M.too_many[last];
        if constexpr (kSquaredLoss<Loss>) {
            M.Uty.col(slot) = M.Uty.col(last);
            M.Gv.col(slot) = M.Gv.col(last);
            M.yty[slot] = M.yty[last];
            M.gram[slot] = M.gram[last];
        } else {
            M.fitted.col(slot) = M.fitted.col(last);
            M.z[slot].swap(M.z[last]);
            M.w[slot].swap(M.w[last]);
        }
    }
    // The freed lane rides along as zeros.
    M.a.col(last).setZero();
    M.pending[last] = 0.0;
}

// The two losses the drivers run, and the Poisson loss of the estimators.
#define ORVEL_COMPONENT_MODEL(Loss)                                                           \
    template ComponentModel<Loss> component_model<Loss>(const FitState&, int, Index, double); \
    template void model_gradients<Loss>(ComponentModel<Loss>&, int, const MatrixXd&,          \
                                        const std::vector<char>&, MatrixXd&, MatrixXd&);      \
    template void model_step_ratios<Loss>(ComponentModel<Loss>&, int, const MatrixXd&,        \
                                          const MatrixXd&, VectorXd&, std::int64_t);          \
    template void model_advance<Loss>(ComponentModel<Loss>&, int, const MatrixXd&,            \
                                      const VectorXd&, VectorXd&);                            \
    template void model_swap_remove<Loss>(ComponentModel<Loss>&, int, int);
ORVEL_COMPONENT_MODEL(SquaredLoss)
ORVEL_COMPONENT_MODEL(LogisticLoss)
ORVEL_COMPONENT_MODEL(PoissonLoss)
#undef ORVEL_COMPONENT_MODEL

}  // namespace orvel
