// Internal to the basis operator: the replay of one dominance-sum sweep, with
// each target's sums handed to a sink as the sweep forms them (while they are
// in registers). hal_operator.cpp replays its plans with it, and the visit of
// hal_visit.hpp hands the sums on to its caller.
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

}  // namespace orvel
