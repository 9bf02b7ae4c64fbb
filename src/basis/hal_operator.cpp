// Dominance-sum plans for the HAL basis and their replay (see hal_operator.hpp).
#include "basis/hal_operator.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "basis/hal_design.hpp"
#include "basis/hal_replay.hpp"
#include "basis/hal_smooth.hpp"
#include "basis/kernel.hpp"
#include "common/constants.hpp"
#include "common/memory_budget.hpp"

namespace orvel {

namespace {

using Index = Eigen::Index;

// Bytes of sweep plans per point and set (two orientations of about four ints
// per point); sets of three or more covariates take about log2 n times as much.
constexpr std::uint64_t kPlanBytesPerPoint = 32;

// A subproblem whose sources times targets stays under this is listed pair by
// pair: cheaper than a sweep's setup and tree at that size.
constexpr std::size_t kPairsLimit = 256;
// Divide-and-conquer leaves of at most this many points list their pairs.
constexpr std::size_t kLeafPoints = 16;

// Columns of the identity per Gram product when forming the dense Gram: wide
// enough to share each sweep's plan walk, narrow enough to stay in cache.
constexpr Index kGramColumns = 32;

// Coordinates of the points on the covariates of one set, as integer ranks
// (larger rank, larger value), one array per covariate for the sources and
// one for the targets.
struct Coords {
    std::vector<const int*> src, tgt;
    int dims() const { return static_cast<int>(src.size()); }
};

bool dominates(const Coords& c, int from_dim, int s, int t) {
    for (int d = from_dim; d < c.dims(); ++d)
        if (c.src[d][s] < c.tgt[d][t]) return false;
    return true;
}

void add_pairs(const Coords& c, int dim, const std::vector<int>& S, const std::vector<int>& T,
               DominancePlan& pairs) {
    for (int t : T)
        for (int s : S)
            if (dominates(c, dim, s, t)) {
                pairs.source.push_back(s);
                pairs.target.push_back(t);
            }
}

// Sources and targets merged by decreasing coordinate `dim`, sources first
// among equal values, so that every target comes after all the sources that
// are >= it in that coordinate. Entries: source s as s, target t as ~t.
std::vector<int> sweep_order(const Coords& c, int dim, const std::vector<int>& S,
                             const std::vector<int>& T) {
    std::vector<int> ev;
    ev.reserve(S.size() + T.size());
    for (int s : S) ev.push_back(s);
    for (int t : T) ev.push_back(~t);
    const int* sc = c.src[dim];
    const int* tc = c.tgt[dim];
    std::stable_sort(ev.begin(), ev.end(), [sc, tc](int a, int b) {
        const int va = a >= 0 ? sc[a] : tc[~a];
        const int vb = b >= 0 ? sc[b] : tc[~b];
        if (va != vb) return va > vb;
        return a >= 0 && b < 0;
    });
    return ev;
}

// Runs of inserts and queries of a sweep, with the items in their lists.
void record_runs(const std::vector<int>& ev, DominancePlan& plan) {
    for (std::size_t i = 0; i < ev.size();) {
        int ins = 0, qry = 0;
        while (i < ev.size() && ev[i] >= 0) {
            plan.source.push_back(ev[i++]);
            ++ins;
        }
        while (i < ev.size() && ev[i] < 0) {
            plan.target.push_back(~ev[i++]);
            ++qry;
        }
        plan.runs.emplace_back(ins, qry);
    }
}

DominancePlan running_plan(const Coords& c, int dim, const std::vector<int>& S,
                           const std::vector<int>& T) {
    DominancePlan plan;
    plan.kind = DominancePlan::Running;
    record_runs(sweep_order(c, dim, S, T), plan);
    return plan;
}

// Sweep on coordinate `dim`, Fenwick tree over coordinate dim + 1: the tree
// holds the sources by decreasing second coordinate, so the sources >= a
// target in it are a prefix.
DominancePlan fenwick_plan(const Coords& c, int dim, const std::vector<int>& S,
                           const std::vector<int>& T) {
    DominancePlan plan;
    plan.kind = DominancePlan::Fenwick;
    plan.tree_size = static_cast<int>(S.size());
    const int* sb = c.src[dim + 1];
    const int* tb = c.tgt[dim + 1];
    std::vector<int> by_b(S);
    std::stable_sort(by_b.begin(), by_b.end(), [sb](int a, int b) { return sb[a] > sb[b]; });
    std::vector<int> sorted_b(by_b.size());
    for (std::size_t u = 0; u < by_b.size(); ++u) sorted_b[u] = sb[by_b[u]];
    // Tree positions are looked up by source index through a map over S.
    std::vector<std::pair<int, int>> slot_of(by_b.size());
    for (std::size_t u = 0; u < by_b.size(); ++u) slot_of[u] = {by_b[u], static_cast<int>(u) + 1};
    std::sort(slot_of.begin(), slot_of.end());

    for (const int e : sweep_order(c, dim, S, T)) {
        if (e >= 0) {
            const auto it = std::lower_bound(slot_of.begin(), slot_of.end(), std::make_pair(e, 0));
            plan.event.push_back(it->second);
            plan.item.push_back(e);
        } else {
            // Number of sources whose second coordinate is >= the target's.
            const int reach = static_cast<int>(
                std::upper_bound(sorted_b.begin(), sorted_b.end(), tb[~e], std::greater<int>()) -
                sorted_b.begin());
            plan.event.push_back(~reach);
            plan.item.push_back(~e);
        }
    }
    return plan;
}

void plan_dominance(const Coords& c, int dim, const std::vector<int>& S,
                    const std::vector<int>& T, SetPlans& plans, DominancePlan& pairs);

// Divide and conquer on coordinate `dim`: in the merged order every source of
// the first half is >= every target of the second half in that coordinate, so
// their pairs reduce to the remaining coordinates; pairs inside a half recurse.
void split_dominance(const Coords& c, int dim, const std::vector<int>& ev, std::size_t lo,
                     std::size_t hi, SetPlans& plans, DominancePlan& pairs) {
    if (hi - lo <= kLeafPoints) {
        for (std::size_t b = lo; b < hi; ++b) {
            if (ev[b] >= 0) continue;
            const int t = ~ev[b];
            for (std::size_t a = lo; a < b; ++a)
                if (ev[a] >= 0 && dominates(c, dim + 1, ev[a], t)) {
                    pairs.source.push_back(ev[a]);
                    pairs.target.push_back(t);
                }
        }
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    std::vector<int> S, T;
    for (std::size_t a = lo; a < mid; ++a)
        if (ev[a] >= 0) S.push_back(ev[a]);
    for (std::size_t b = mid; b < hi; ++b)
        if (ev[b] < 0) T.push_back(~ev[b]);
    plan_dominance(c, dim + 1, S, T, plans, pairs);
    split_dominance(c, dim, ev, lo, mid, plans, pairs);
    split_dominance(c, dim, ev, mid, hi, plans, pairs);
}

void plan_dominance(const Coords& c, int dim, const std::vector<int>& S,
                    const std::vector<int>& T, SetPlans& plans, DominancePlan& pairs) {
    if (S.empty() || T.empty()) return;
    const int left = c.dims() - dim;
    if (left == 1) {
        plans.push_back(running_plan(c, dim, S, T));
    } else if (S.size() * T.size() <= kPairsLimit) {
        add_pairs(c, dim, S, T, pairs);
    } else if (left == 2) {
        plans.push_back(fenwick_plan(c, dim, S, T));
    } else {
        const std::vector<int> ev = sweep_order(c, dim, S, T);
        split_dominance(c, dim, ev, 0, ev.size(), plans, pairs);
    }
}

// Dense ranks of a column (ties share a rank, larger value larger rank);
// -1 for NaN.
std::vector<int> dense_ranks(const double* x, Index n) {
    std::vector<int> idx;
    for (Index i = 0; i < n; ++i)
        if (!std::isnan(x[i])) idx.push_back(static_cast<int>(i));
    std::sort(idx.begin(), idx.end(), [x](int a, int b) { return x[a] < x[b]; });
    std::vector<int> rank(static_cast<std::size_t>(n), -1);
    int r = -1;
    for (std::size_t u = 0; u < idx.size(); ++u) {
        if (u == 0 || x[idx[u]] != x[idx[u - 1]]) ++r;
        rank[idx[u]] = r;
    }
    return rank;
}

// Points with a rank on every covariate of the set.
std::vector<int> valid_points(const std::vector<std::vector<int>>& ranks,
                              const std::vector<int>& set, Index n) {
    std::vector<int> pts;
    for (Index i = 0; i < n; ++i) {
        bool ok = true;
        for (int j : set) ok = ok && ranks[j][i] >= 0;
        if (ok) pts.push_back(static_cast<int>(i));
    }
    return pts;
}

// Knots that every row dominates on the covariates of the set: at the minimum
// of each, in columns without NaN.
std::vector<int> knots_at_minimum(const std::vector<std::vector<int>>& ranks,
                                  const std::vector<int>& set, Index n) {
    std::vector<int> knots;
    for (int j : set)
        for (Index i = 0; i < n; ++i)
            if (ranks[j][i] < 0) return knots;
    for (Index i = 0; i < n; ++i) {
        bool lowest = true;
        for (int j : set) lowest = lowest && ranks[j][i] == 0;
        if (lowest) knots.push_back(static_cast<int>(i));
    }
    return knots;
}

// Plans of one set: sources dominate targets on every covariate of the set.
SetPlans plan_set(const Coords& c, const std::vector<int>& S, const std::vector<int>& T) {
    SetPlans plans;
    DominancePlan pairs;
    plan_dominance(c, 0, S, T, plans, pairs);
    if (!pairs.source.empty()) plans.push_back(std::move(pairs));
    return plans;
}

// ---- replay ----------------------------------------------------------------

using hal_detail::InRows;

// Row-major view: element (i, c) at base[i * stride + c].
struct OutRows {
    double* base;
    Index stride;
};

// Widest group of columns replayed at once: each tree node holds that many
// sums side by side, so the sweep's index work is shared by all of them (a
// tree of 32 doubles per node still sits in the cache at n = 10,000).
constexpr int kMaxGroup = 32;

// A sweep's sums written to (Assign) or added to its targets' rows.
template <int M, bool Assign>
struct WriteSums {
    OutRows out;
    void operator()(int t, const double* acc) const {
        double* o = out.base + t * out.stride;
        for (int c = 0; c < M; ++c) o[c] = Assign ? acc[c] : o[c] + acc[c];
    }
};

// Assign: the plan reaches every target once and writes its sum (no clearing
// needed); otherwise sums are added to what the output holds.
template <int M, bool Assign = false>
void replay(const DominancePlan& P, InRows in, OutRows out, std::vector<double>& tree) {
    if (P.kind == DominancePlan::Pairs) {
        for (std::size_t u = 0; u < P.source.size(); ++u) {
            const double* v = in.base + P.source[u] * in.stride;
            double* o = out.base + P.target[u] * out.stride;
            for (int c = 0; c < M; ++c) o[c] += v[c];
        }
        return;
    }
    WriteSums<M, Assign> sink{out};
    hal_detail::sweep<M>(P, in, sink, tree);
}

// The order in which a covering H^T plan reaches its targets.
std::vector<int> visiting_order(const DominancePlan& P) {
    if (P.kind == DominancePlan::Running) return P.target;
    std::vector<int> order;
    for (std::size_t e = 0; e < P.event.size(); ++e)
        if (P.event[e] <= 0) order.push_back(P.item[e]);
    return order;
}

// Knots of a plan renumbered: `as_target` names the side that is the knot
// (targets of H^T, sources of H).
void renumber_knots(DominancePlan& P, const std::vector<int>& position, bool as_target) {
    if (P.kind != DominancePlan::Fenwick) {
        for (int& k : as_target ? P.target : P.source) k = position[k];
        return;
    }
    // Fenwick: inserts name sources, queries targets.
    for (std::size_t e = 0; e < P.event.size(); ++e)
        if ((P.event[e] <= 0) == as_target) P.item[e] = position[P.item[e]];
}

// Replays P on the widest compiled group of columns that fits in `left`
// (kMaxGroup, 16, 8, 4, 2 or 1); returns the group's width.
template <bool Assign>
int replay_group(const DominancePlan& P, InRows in, OutRows out, int left,
                 std::vector<double>& tree) {
    if (left >= kMaxGroup) {
        replay<kMaxGroup, Assign>(P, in, out, tree);
        return kMaxGroup;
    }
    if (left >= 16) {
        replay<16, Assign>(P, in, out, tree);
        return 16;
    }
    if (left >= 8) {
        replay<8, Assign>(P, in, out, tree);
        return 8;
    }
    if (left >= 4) {
        replay<4, Assign>(P, in, out, tree);
        return 4;
    }
    if (left >= 2) {
        replay<2, Assign>(P, in, out, tree);
        return 2;
    }
    replay<1, Assign>(P, in, out, tree);
    return 1;
}

// Replays the plans of one set on m columns. Each column's sums are formed in
// the plan's order whatever the grouping, so results do not depend on m.
void replay_set(const SetPlans& plans, InRows in, int m, OutRows out, std::vector<double>& tree) {
    for (int c = 0; c < m;) {
        const InRows i{in.base + c, in.stride};
        const OutRows o{out.base + c, out.stride};
        int g = 1;
        for (const DominancePlan& P : plans) g = replay_group<false>(P, i, o, m - c, tree);
        c += g;
    }
}

// Column means of the first m columns of a row-major n x stride block, removed.
void remove_column_means(double* base, Index stride, int m, Index n) {
    std::vector<double> mean(static_cast<std::size_t>(m), 0.0);
    for (Index i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c) mean[c] += base[i * stride + c];
    for (int c = 0; c < m; ++c) mean[c] /= static_cast<double>(n);
    for (Index i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c) base[i * stride + c] -= mean[c];
}

// Adds H_q B_q to out for the knots' rows B_q of set q.
void add_forward_set(const HalOperator& op, Index q, InRows in, int m, OutRows out,
                     HalWorkspace& ws) {
    if (op.order > 0)
        hal_detail::smooth_forward_set(op, q, in, m, out.base, out.stride, ws);
    else
        replay_set(op.forward[q], in, m, out, ws.tree);
}

}  // namespace

namespace hal_detail {

SetPlans dominance_plans(const std::vector<const int*>& src, const std::vector<const int*>& tgt,
                         const std::vector<int>& sources, const std::vector<int>& targets) {
    Coords c;
    c.src = src;
    c.tgt = tgt;
    return plan_set(c, sources, targets);
}

void replay_plans(const SetPlans& plans, InRows in, int m, double* out, Index stride,
                  std::vector<double>& tree) {
    replay_set(plans, in, m, OutRows{out, stride}, tree);
}

}  // namespace hal_detail

void hal_load_rows(const HalOperator& op, const Eigen::Ref<const MatrixXd>& W, HalWorkspace& ws,
                   Index width) {
    const Index n = op.n, m = W.cols();
    width = std::max(width, m);
    if (ws.rows.rows() != n || ws.rows.cols() != width) ws.rows.resize(n, width);
    ws.rows.leftCols(m) = W;
    if (width > m) ws.rows.rightCols(width - m).setZero();
    if (op.center) remove_column_means(ws.rows.data(), width, static_cast<int>(m), n);
}

void hal_transposed_block_into(const HalOperator& op, Index q, double* out, Index stride,
                               HalWorkspace& ws) {
    if (op.order > 0) return hal_detail::smooth_transposed_block(op, q, out, stride, ws, true);
    const int m = static_cast<int>(ws.rows.cols());
    if (!op.transposed_covers[q]) {
        for (Index i = 0; i < op.n; ++i) std::fill(out + i * stride, out + i * stride + m, 0.0);
        hal_transposed_block(op, q, out, stride, ws);
        return;
    }
    const InRows in{ws.rows.data(), m};
    const DominancePlan& P = op.transposed[q].front();
    for (int c = 0; c < m;)
        c += replay_group<true>(P, InRows{in.base + c, in.stride}, OutRows{out + c, stride}, m - c,
                                ws.tree);
    if (op.center)
        for (int r : op.full_knots[q]) std::fill(out + r * stride, out + r * stride + m, 0.0);
}

void hal_transposed_block(const HalOperator& op, Index q, double* out, Index stride,
                          HalWorkspace& ws) {
    if (op.order > 0) return hal_detail::smooth_transposed_block(op, q, out, stride, ws, false);
    const int m = static_cast<int>(ws.rows.cols());
    replay_set(op.transposed[q], InRows{ws.rows.data(), m}, m, OutRows{out, stride}, ws.tree);
    if (op.center)
        for (int r : op.full_knots[q]) std::fill(out + r * stride, out + r * stride + m, 0.0);
}

HalOperator make_hal_operator(const MatrixXd& X, int maxdeg, bool center, int order) {
    if (order < 0 || order > kMaxSmoothOrder)
        throw std::invalid_argument("make_hal_operator: order must be 0, 1 or 2");
    const Index n = X.rows();
    const int p = static_cast<int>(X.cols());
    const int D = maxdeg < p ? maxdeg : p;
    HalOperator op;
    op.n = n;
    op.center = center;
    op.order = order;
    if (n < 1 || D < 1) return op;
    const std::uint64_t depth =
        D >= 3 ? static_cast<std::uint64_t>(std::ceil(std::log2(static_cast<double>(n) + 1.0))) : 1;
    require_memory(bytes_of(bytes_of(covariate_set_count(p, D), static_cast<std::uint64_t>(n)),
                            kPlanBytesPerPoint * depth),
                   "the basis operator's sweep plans");

    std::vector<std::vector<int>> up(p), down(p);
    for (int j = 0; j < p; ++j) {
        up[j] = dense_ranks(X.col(j).data(), n);
        // Negated ranks turn "knot <= row" into "knot >= row" (NaN points are
        // left out by their rank in `up`).
        down[j].resize(static_cast<std::size_t>(n));
        for (Index i = 0; i < n; ++i) down[j][i] = -up[j][i];
    }
    for (const std::vector<int>& set : covariate_sets(p, D)) {
        const std::vector<int> pts = valid_points(up, set, n);
        Coords cu, cd;
        for (int j : set) {
            cu.src.push_back(up[j].data());
            cu.tgt.push_back(up[j].data());
            cd.src.push_back(down[j].data());
            cd.tgt.push_back(down[j].data());
        }
        op.transposed.push_back(plan_set(cu, pts, pts));
        const SetPlans& plans = op.transposed.back();
        op.transposed_covers.push_back(static_cast<Index>(pts.size()) == n && plans.size() == 1 &&
                                       plans.front().kind != DominancePlan::Pairs);
        op.forward.push_back(plan_set(cd, pts, pts));
        op.full_knots.push_back(knots_at_minimum(up, set, n));
        op.set_covariates.push_back(set);
        if (order > 0) op.zero_knots.push_back(hal_detail::unexceeded_knots(up, set, pts));
    }
    if (order > 0) op.smooth = hal_detail::smooth_points(X, hal_detail::smooth_reference(X), order);
    op.ranks = std::move(up);
    op.sets = static_cast<Index>(op.transposed.size());
    return op;
}

HalOperator hal_sweep_ordered(const HalOperator& op) {
    HalOperator out = op;
    out.knot_of.assign(static_cast<std::size_t>(op.sets), {});
    for (Index q = 0; q < op.sets; ++q) {
        if (!op.transposed_covers[q]) continue;
        std::vector<int> knot = visiting_order(op.transposed[q].front());
        std::vector<int> position(static_cast<std::size_t>(op.n));
        for (std::size_t u = 0; u < knot.size(); ++u) position[knot[u]] = static_cast<int>(u);
        for (DominancePlan& P : out.transposed[q]) renumber_knots(P, position, true);
        for (DominancePlan& P : out.forward[q]) renumber_knots(P, position, false);
        for (int& k : out.full_knots[q]) k = position[k];
        if (op.order > 0)
            for (int& k : out.zero_knots[q]) k = position[k];
        out.knot_of[q] = std::move(knot);
    }
    return out;
}

void hal_column_rows(const HalOperator& op, Index c, std::vector<int>& rows) {
    if (op.order > 0) {
        std::vector<double> values;
        return hal_detail::smooth_column(op, c, rows, values);
    }
    rows.clear();
    const Index r = hal_column_knot(op, c);
    if (r < 0) return;
    const std::vector<int>& set = op.set_covariates[c / op.n];
    for (Index i = 0; i < op.n; ++i) {
        bool dominates = true;
        for (int j : set) dominates = dominates && op.ranks[j][i] >= op.ranks[j][r];
        if (dominates) rows.push_back(static_cast<int>(i));
    }
}

void hal_column(const HalOperator& op, Index c, std::vector<int>& rows,
                std::vector<double>& values) {
    if (op.order > 0) return hal_detail::smooth_column(op, c, rows, values);
    hal_column_rows(op, c, rows);
    values.assign(rows.size(), 1.0);
}

void hal_transposed_rows(const HalOperator& op, const MatrixXd& W, double* out, Index stride,
                         HalWorkspace& ws) {
    const Index h = basis_columns(op);
    const int m = static_cast<int>(W.cols());
    for (Index i = 0; i < h; ++i) std::fill(out + i * stride, out + i * stride + m, 0.0);
    hal_load_rows(op, W, ws);
    for (Index q = 0; q < op.sets; ++q)
        hal_transposed_block(op, q, out + q * op.n * stride, stride, ws);
}

void hal_rows(const HalOperator& op, const double* in, Index stride, int m, MatrixXd& out,
              HalWorkspace& ws) {
    const Index n = op.n;
    if (ws.rows.rows() != n || ws.rows.cols() != m) ws.rows.resize(n, m);
    ws.rows.setZero();
    const OutRows o{ws.rows.data(), m};
    for (Index q = 0; q < op.sets; ++q)
        add_forward_set(op, q, InRows{in + q * n * stride, stride}, m, o, ws);
    if (op.center) remove_column_means(ws.rows.data(), m, m, n);
    out = ws.rows;
}

void hal_transposed_times(const HalOperator& op, const MatrixXd& W, MatrixXd& out,
                          HalWorkspace& ws) {
    if (W.rows() != op.n) throw std::invalid_argument("hal_transposed_times: W must have n rows");
    RowBlock rows(basis_columns(op), W.cols());
    hal_transposed_rows(op, W, rows.data(), W.cols(), ws);
    out = rows;
}

void hal_times(const HalOperator& op, const MatrixXd& B, MatrixXd& out, HalWorkspace& ws) {
    if (B.rows() != basis_columns(op)) throw std::invalid_argument("hal_times: B must have h rows");
    const RowBlock rows = B;
    hal_rows(op, rows.data(), B.cols(), static_cast<int>(B.cols()), out, ws);
}

void hal_gram_times(const HalOperator& op, const MatrixXd& V, MatrixXd& out, HalWorkspace& ws) {
    if (V.rows() != op.n) throw std::invalid_argument("hal_gram_times: V must have n rows");
    const int m = static_cast<int>(V.cols());
    hal_load_rows(op, V, ws);
    // One set at a time: H_q^T (P V) into an n x m block, then H_q of it.
    RowBlock block(op.n, m), acc = RowBlock::Zero(op.n, m);
    for (Index q = 0; q < op.sets; ++q) {
        block.setZero();
        hal_transposed_block(op, q, block.data(), m, ws);
        add_forward_set(op, q, InRows{block.data(), m}, m, OutRows{acc.data(), m}, ws);
    }
    if (op.center) remove_column_means(acc.data(), m, m, op.n);
    out = acc;
}

MatrixXd hal_gram(const HalOperator& op) {
    const Index n = op.n;
    MatrixXd K(n, n), unit, out;
    HalWorkspace ws;
    for (Index c = 0; c < n; c += kGramColumns) {
        const Index w = std::min<Index>(kGramColumns, n - c);
        unit.setZero(n, w);
        for (Index j = 0; j < w; ++j) unit(c + j, j) = 1.0;
        hal_gram_times(op, unit, out, ws);
        K.middleCols(c, w) = out;
    }
    // Each column's sums run in another order than its row's: the average
    // makes the matrix exactly symmetric for the eigen-solvers.
    K = 0.5 * (K + K.transpose()).eval();
    return K;
}

MatrixXd design_loadings(const MatrixXd& X, int maxdeg, bool center, const MatrixXd& U,
                         const VectorXd& d) {
    const HalOperator op = make_hal_operator(X, maxdeg, center);
    MatrixXd V;
    HalWorkspace ws;
    hal_transposed_times(op, U, V, ws);
    for (Index l = 0; l < V.cols(); ++l) {
        if (d(l) > kScaleFloor)
            V.col(l) /= d(l);
        else
            V.col(l).setZero();
    }
    return V;
}

namespace {

// The points of an evaluation at query rows: the knots (the training rows)
// as sources and the query rows as targets, ranked together per covariate
// ("row >= knot" becomes "-knot >= -row"), and for orders >= 1 both about
// the same reference; with the covariate sets of the basis.
struct QueryPoints {
    Index n = 0, nq = 0;
    std::vector<std::vector<int>> sets;
    std::vector<std::vector<int>> knot, row, knot_ok, row_ok;
    SmoothPoints knots, rows;
};

QueryPoints query_points(const MatrixXd& X, int maxdeg, const MatrixXd& Xq, int order) {
    QueryPoints e;
    e.n = X.rows();
    e.nq = Xq.rows();
    const int p = static_cast<int>(X.cols());
    e.sets = covariate_sets(p, maxdeg < p ? maxdeg : p);
    e.knot.resize(p);
    e.row.resize(p);
    e.knot_ok.resize(p);
    e.row_ok.resize(p);
    for (int j = 0; j < p; ++j) {
        VectorXd both(e.n + e.nq);
        both.head(e.n) = X.col(j);
        both.tail(e.nq) = Xq.col(j);
        const std::vector<int> r = dense_ranks(both.data(), e.n + e.nq);
        e.knot[j].assign(r.begin(), r.begin() + e.n);
        e.row[j].assign(r.begin() + e.n, r.end());
        e.knot_ok[j] = e.knot[j];
        e.row_ok[j] = e.row[j];
        for (int& v : e.knot[j]) v = -v;
        for (int& v : e.row[j]) v = -v;
    }
    if (order > 0) {
        const VectorXd reference = hal_detail::smooth_reference(X);
        e.knots = hal_detail::smooth_points(X, reference, order);
        e.rows = hal_detail::smooth_points(Xq, reference, order);
    }
    return e;
}

// Adds set q's part of H_query B (the rows `in` of block q of B, m columns)
// to out (row-major, one row per query row).
void evaluate_set(const QueryPoints& e, std::size_t q, int order, InRows in, int m, double* out,
                  Index stride, HalWorkspace& ws) {
    Coords c;
    for (int j : e.sets[q]) {
        c.src.push_back(e.knot[j].data());
        c.tgt.push_back(e.row[j].data());
    }
    const SetPlans plans = plan_set(c, valid_points(e.knot_ok, e.sets[q], e.n),
                                    valid_points(e.row_ok, e.sets[q], e.nq));
    if (order > 0)
        hal_detail::smooth_evaluate_set(plans, e.sets[q], e.knots, e.rows, in, m, out, stride, ws);
    else
        replay_set(plans, in, m, OutRows{out, stride}, ws.tree);
}

// The query rows of an expansion at new rows: the new rows and, for the
// centring term mu^T B = mean of H B over the training rows, the training
// rows after them.
MatrixXd query_rows(const MatrixXd& X, bool center, const MatrixXd& Xnew) {
    const Index n = X.rows(), nn = Xnew.rows();
    const Index p = X.cols();
    MatrixXd Xq(center ? nn + n : nn, p);
    Xq.topRows(nn) = Xnew.leftCols(p);
    if (center) Xq.bottomRows(n) = X;
    return Xq;
}

void check_evaluation(const MatrixXd& X, int maxdeg, Index rows, const MatrixXd& Xnew,
                      int order, const char* who) {
    if (order < 0 || order > kMaxSmoothOrder)
        throw std::invalid_argument(std::string(who) + ": order must be 0, 1 or 2");
    if (Xnew.cols() < X.cols())
        throw std::invalid_argument(std::string(who) + ": Xnew has too few columns");
    const int p = static_cast<int>(X.cols());
    const int D = maxdeg < p ? maxdeg : p;
    if (X.rows() < 1 || D < 1) return;
    if (rows != static_cast<Index>(covariate_set_count(p, D)) * X.rows())
        throw std::invalid_argument(std::string(who) + ": B must have h rows");
}

}  // namespace

MatrixXd hal_evaluate(const MatrixXd& X, int maxdeg, bool center, const MatrixXd& B,
                      const MatrixXd& Xnew, int order) {
    check_evaluation(X, maxdeg, B.rows(), Xnew, order, "hal_evaluate");
    const Index n = X.rows(), nn = Xnew.rows();
    const int p = static_cast<int>(X.cols());
    const int m = static_cast<int>(B.cols());
    MatrixXd out = MatrixXd::Zero(nn, m);
    if (n < 1 || std::min(maxdeg, p) < 1 || nn < 1) return out;
    const QueryPoints e = query_points(X, maxdeg, query_rows(X, center, Xnew), order);
    RowBlock Q = RowBlock::Zero(e.nq, m);
    const RowBlock Brows = B;
    HalWorkspace ws;
    for (std::size_t q = 0; q < e.sets.size(); ++q)
        evaluate_set(e, q, order, InRows{Brows.data() + static_cast<Index>(q) * n * m, m}, m,
                     Q.data(), m, ws);
    out = Q.topRows(nn);
    if (center) out.rowwise() -= Q.bottomRows(n).colwise().mean();
    return out;
}

MatrixXd hal_evaluate_sets(const MatrixXd& X, int maxdeg, bool center, const VectorXd& beta,
                           const MatrixXd& Xnew, int order) {
    check_evaluation(X, maxdeg, beta.size(), Xnew, order, "hal_evaluate_sets");
    const Index n = X.rows(), nn = Xnew.rows();
    const int p = static_cast<int>(X.cols());
    if (n < 1 || std::min(maxdeg, p) < 1)
        return MatrixXd::Zero(nn, 0);
    const QueryPoints e = query_points(X, maxdeg, query_rows(X, center, Xnew), order);
    const Index sets = static_cast<Index>(e.sets.size());
    MatrixXd out(nn, sets);
    // One set at a time into one column: the sweeps are those of hal_evaluate
    // with one coefficient column, and no query x h or query x sets scratch.
    VectorXd part(e.nq);
    HalWorkspace ws;
    for (Index q = 0; q < sets; ++q) {
        part.setZero();
        evaluate_set(e, static_cast<std::size_t>(q), order, InRows{beta.data() + q * n, 1}, 1,
                     part.data(), 1, ws);
        out.col(q) = part.head(nn);
        if (center) out.col(q).array() -= part.tail(n).mean();
    }
    return out;
}

VectorXd hal_set_variances(const MatrixXd& X, int maxdeg, const VectorXd& beta, int order) {
    check_evaluation(X, maxdeg, beta.size(), X, order, "hal_set_variances");
    const Index n = X.rows();
    const int p = static_cast<int>(X.cols());
    if (n < 1 || std::min(maxdeg, p) < 1) return VectorXd(0);
    // The training rows are their own queries; centring shifts a set's part
    // by a constant, which leaves its variance as it is.
    const QueryPoints e = query_points(X, maxdeg, X, order);
    const Index sets = static_cast<Index>(e.sets.size());
    VectorXd variance(sets);
    VectorXd part(n);
    HalWorkspace ws;
    for (Index q = 0; q < sets; ++q) {
        part.setZero();
        evaluate_set(e, static_cast<std::size_t>(q), order, InRows{beta.data() + q * n, 1}, 1,
                     part.data(), 1, ws);
        variance(q) = (part.array() - part.mean()).square().mean();
    }
    return variance;
}

}  // namespace orvel
