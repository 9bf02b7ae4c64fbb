// Blocks of Hc^T W handed to the caller knot by knot, as the sweep forms
// them, for callers that consume each knot's sums while they are in
// registers instead of reading them back from a block afterwards (the
// optimizer's operator model). Needs a sweep-ordered operator
// (hal_sweep_ordered in hal_operator.hpp).
#pragma once

#include "basis/hal_operator.hpp"
#include "basis/hal_replay.hpp"

namespace orvel {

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
