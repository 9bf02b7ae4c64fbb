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
template <int M, class Sink>
void sweep(const DominancePlan& P, InRows in, Sink& sink, std::vector<double>& tree) {
    const double* ib = in.base;
    const Eigen::Index is = in.stride;
    if (P.kind == DominancePlan::Running) {
        const int* src = P.source.data();
        const int* tgt = P.target.data();
        double acc[M] = {};
        for (const auto& run : P.runs) {
            for (int u = 0; u < run.first; ++u, ++src) {
                const double* v = ib + *src * is;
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
            for (int c = 0; c < M; ++c) v[c] = ib[it[e] * is + c];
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

}  // namespace hal_detail

}  // namespace orvel
