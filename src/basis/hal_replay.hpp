// Internal: the replay of dominance-sum sweeps, for callers that consume each
// knot's sums as the sweep forms them (while they are in registers) instead
// of reading them back from a block afterwards.
#pragma once

#include <cstddef>
#include <vector>

#include "basis/hal_operator.hpp"

namespace orvel {
namespace hal_detail {

// Row-major view: element (i, c) at base[i * stride + c].
struct InRows {
    const double* base;
    Eigen::Index stride;
};

// Replays a Running or Fenwick plan on M columns: for every target t, in the
// sweep's order, sink(t, sums) with the M sums of the sources that dominate t.
// load(s, v) writes the M values of source s into v, so that a caller can
// form them as the sweep reaches them rather than store them all first.
template <int M, class Load, class Sink>
void sweep_loaded(const DominancePlan& P, Load& load, Sink& sink, std::vector<double>& tree) {
    if (P.kind == DominancePlan::Running) {
        const int* src = P.source.data();
        const int* tgt = P.target.data();
        double acc[M] = {};
        for (const auto& run : P.runs) {
            for (int u = 0; u < run.first; ++u, ++src) {
                double v[M];
                load(*src, v);
                for (int c = 0; c < M; ++c) acc[c] += v[c];
            }
            for (int u = 0; u < run.second; ++u, ++tgt) sink(*tgt, acc);
        }
        return;
    }
    const int size = P.tree_size;
    tree.assign(static_cast<std::size_t>(size + 1) * M, 0.0);
    double* node = tree.data();
    const int* ev = P.event.data();
    const int* it = P.item.data();
    const std::size_t events = P.event.size();
    for (std::size_t e = 0; e < events; ++e) {
        const int code = ev[e];
        if (code > 0) {
            // A local copy: the tree's stores cannot alias it, so it stays in registers.
            double v[M];
            load(it[e], v);
            for (int q = code; q <= size; q += q & -q) {
                double* nd = node + static_cast<std::size_t>(q) * M;
                for (int c = 0; c < M; ++c) nd[c] += v[c];
            }
        } else {
            double acc[M] = {};
            for (int q = ~code; q > 0; q -= q & -q) {
                const double* nd = node + static_cast<std::size_t>(q) * M;
                for (int c = 0; c < M; ++c) acc[c] += nd[c];
            }
            sink(it[e], acc);
        }
    }
}

// The sources' values read from rows of a row-major block.
template <int M>
struct LoadRows {
    InRows in;
    void operator()(int s, double* v) const {
        const double* row = in.base + s * in.stride;
        for (int c = 0; c < M; ++c) v[c] = row[c];
    }
};

template <int M, class Sink>
void sweep(const DominancePlan& P, InRows in, Sink& sink, std::vector<double>& tree) {
    LoadRows<M> load{in};
    sweep_loaded<M>(P, load, sink, tree);
}

// Plans of one set: sources s dominate targets t where src[d][s] >=
// tgt[d][t] for every coordinate d (one rank array per covariate of the set).
SetPlans dominance_plans(const std::vector<const int*>& src, const std::vector<const int*>& tgt,
                         const std::vector<int>& sources, const std::vector<int>& targets);

// Adds the plans' sums of the m columns of `in` to the targets' rows of out.
void replay_plans(const SetPlans& plans, InRows in, int m, double* out, Eigen::Index stride,
                  std::vector<double>& tree);

// Order >= 1: block q of Hc^T W (n x M, M the loaded width) in ws.block.
const double* smooth_visit_block(const HalOperator& op, Eigen::Index q, HalWorkspace& ws);

}  // namespace hal_detail

// The operator with the knots of every set whose H^T plan is one sweep
// reaching each knot once renumbered in the order that sweep reaches them:
// blocks of Hc^T W then come out front to back, and a caller that consumes
// them as they are formed (hal_transposed_block_visit) walks its own
// h-space blocks in memory order. Products are the same numbers with the
// knots of each set permuted; hal_column_rows takes the new numbering.
HalOperator hal_sweep_ordered(const HalOperator& op);

// Whether block q of Hc^T is formed front to back, one knot at a time.
inline bool hal_block_visitable(const HalOperator& op, Eigen::Index q) {
    return !op.knot_of.empty() && !op.knot_of[q].empty();
}

// The knot behind column c (in the operator's numbering), or -1 where it has
// NaN on the set's covariates (an all-zero column).
inline Eigen::Index hal_column_knot(const HalOperator& op, Eigen::Index c) {
    const Eigen::Index q = c / op.n;
    const Eigen::Index r = hal_block_visitable(op, q) ? op.knot_of[q][c % op.n] : c % op.n;
    for (int j : op.set_covariates[q])
        if (op.ranks[j][r] < 0) return -1;
    return r;
}

// For a visitable set q of a sweep-ordered operator: sink(t, sums) for t = 0,
// 1, ..., n - 1 in turn, sums the M values of row t of block q of Hc^T W for
// the W of the last hal_load_rows (which must have M columns). Centred
// all-ones columns give exact zeros, as in hal_transposed_block_into.
template <int M, class Sink>
void hal_transposed_block_visit(const HalOperator& op, Eigen::Index q, HalWorkspace& ws,
                                Sink& sink) {
    if (op.order > 0) {
        // The monomial sums of M lanes take several sweeps: the block is
        // formed first and handed out knot by knot.
        const double* block = hal_detail::smooth_visit_block(op, q, ws);
        for (int t = 0; t < static_cast<int>(op.n); ++t)
            sink(t, block + static_cast<Eigen::Index>(t) * M);
        return;
    }
    const hal_detail::InRows in{ws.rows.data(), M};
    const DominancePlan& P = op.transposed[q].front();
    if (!op.center || op.full_knots[q].empty()) {
        hal_detail::sweep<M>(P, in, sink, ws.tree);
        return;
    }
    ws.marks.resize(static_cast<std::size_t>(op.n), 0);
    for (int t : op.full_knots[q]) ws.marks[t] = 1;
    const double none[M] = {};
    auto guarded = [&](int t, const double* sums) { sink(t, ws.marks[t] ? none : sums); };
    hal_detail::sweep<M>(P, in, guarded, ws.tree);
    for (int t : op.full_knots[q]) ws.marks[t] = 0;
}

}  // namespace orvel
