// orvel._dev hooks for the basis operators of every smoothness order: the
// products, the block-by-block forms the optimizer's model uses, single
// columns, evaluation at new rows and product timings. Sizes are checked
// before any product indexes by them (ValueError).
#include <array>
#include <limits>
#include <type_traits>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/hal_design.hpp"
#include "basis/hal_operator.hpp"
#include "basis/hal_visit.hpp"
#include "common/step_timing.hpp"
#include "module/dev/dev_bindings.hpp"

namespace py = pybind11;

namespace orvel::dev {

namespace {

using Index = Eigen::Index;

// The hooks that multiply by W get their operator here, so W's row count is known to match before
// a product indexes by it. The operator comes back as make_hal_operator numbers it; callers that
// want the sweep order apply hal_sweep_ordered themselves.
HalOperator checked_operator(const MatrixXd& X, int maxdeg, bool center, int order,
                             const MatrixXd& W) {
    check_design_args(X, maxdeg);
    if (W.rows() != X.rows()) throw py::value_error("W must have as many rows as X");
    return make_hal_operator(X, maxdeg, center, order);
}

// The design column of column c of a (possibly sweep-ordered) operator.
Index design_column(const HalOperator& op, Index c) {
    // Columns lie in sets of n, so c splits into a set q and a place within it. With n = 5, c = 12
    // is set 2, place 2. If that set is visitable and knot_of[2][2] is 4, the design column is 2 *
    // 5 + 4 = 14; if not, it stays 12. A column never leaves its set.
    const Index q = c / op.n;
    return q * op.n + (hal_block_visitable(op, q) ? op.knot_of[q][c % op.n] : c % op.n);
}

// An h x m row-major block in the operator's numbering, returned in design order.
MatrixXd in_design_order(const HalOperator& op, const RowBlock& block) {
    // The matrix starts uninitialized. It is filled completely only because design_column gives
    // each c a different row, so a numbering with repeats would leave rows unset.
    MatrixXd out(block.rows(), block.cols());
    for (Index c = 0; c < block.rows(); ++c) out.row(design_column(op, c)) = block.row(c);
    return out;
}

// Calls f with the width as a compile-time constant (the optimizer's lane widths).
template <class F>
void with_width(Index width, F f) {
    // Each case passes a value of a different type, so the callable is compiled once per width and
    // can use the width as a template argument. It must accept all six types and return nothing.
    // Other widths, such as 3, raise ValueError.
    switch (width) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 4: return f(std::integral_constant<int, 4>{});
        case 8: return f(std::integral_constant<int, 8>{});
        case 16: return f(std::integral_constant<int, 16>{});
        case 32: return f(std::integral_constant<int, 32>{});
        default: throw py::value_error("width must be 1, 2, 4, 8, 16 or 32");
    }
}

// Hc^T W through the block-by-block forms, as the optimizer's model calls
// them: W loaded once (padded to `width` lanes), then per set the block added
// to zeros, written over a block of NaN, and (sweep-ordered sets) visited.
py::dict block_products(const HalOperator& plain, const MatrixXd& W, Index width) {
    const HalOperator op = hal_sweep_ordered(plain);
    const Index n = op.n, h = basis_columns(op), m = W.cols();
    // A wider block than W is fine: 3 columns at width 4 leave one padding lane, which is dropped
    // at the end. If any set is visitable, the width must also be one that with_width knows.
    if (width < m) throw py::value_error("width must be at least the columns of W");
    HalWorkspace ws;
    // The block calls in the loop take W only through ws, so this load must come before them and
    // ws must not be reused for another product in between.
    hal_load_rows(op, W, ws, width);
    // This block must start at zero because its form adds to what is there.
    RowBlock added = RowBlock::Zero(h, width);
    // Starting from NaN tells writing from adding: an entry that is skipped or only added to stays
    // NaN and shows up in the result.
    RowBlock written = RowBlock::Constant(h, width, std::numeric_limits<double>::quiet_NaN());
    RowBlock visited = RowBlock::Constant(h, width, std::numeric_limits<double>::quiet_NaN());
    std::vector<bool> visitable;
    for (Index q = 0; q < op.sets; ++q) {
        // The blocks are row-major with width entries per row, so set q starts at q * n * width.
        // With q = 2, n = 5 and width = 4 that is entry 40, the start of row 10.
        hal_transposed_block(op, q, added.data() + q * n * width, width, ws);
        hal_transposed_block_into(op, q, written.data() + q * n * width, width, ws);
        visitable.push_back(hal_block_visitable(op, q));
        // Sets that cannot be visited keep their NaN rows in visited; the visitable list tells the
        // caller which ones to leave out of a comparison.
        if (!visitable.back()) continue;
        // The visit needs its lane count at compile time, so the run-time width is turned into the
        // constant M, which has the same value.
        with_width(width, [&](auto lanes) {
            constexpr int M = decltype(lanes)::value;
            double* base = visited.data() + q * n * width;
            Index next = 0;
            auto sink = [&](int t, const double* sums) {
                // The visit must deliver knots 0, 1, 2 and so on without gaps or repeats, since
                // next grows by one per call. A visit that ends early does not trip this test, but
                // its remaining rows stay NaN.
                if (t != next++) throw std::logic_error("a visit skipped a knot");
                std::copy(sums, sums + M, base + static_cast<Index>(t) * M);
            };
            hal_transposed_block_visit<M>(op, q, ws, sink);
        });
    }
    py::dict d;
    // The padding lanes are cut off here. The eval is needed because leftCols only refers to the
    // temporary that in_design_order returns; it copies the kept columns into a matrix of their
    // own.
    d["added"] = in_design_order(op, added).leftCols(m).eval();
    d["written"] = in_design_order(op, written).leftCols(m).eval();
    d["visited"] = in_design_order(op, visited).leftCols(m).eval();
    d["visitable"] = visitable;
    return d;
}

// The best of `reps` runs of f, in seconds.
template <class F>
void seconds_of(F f, int reps, double& best) {
    // The start value is larger than any real timing, so the first run replaces it. With reps of 0
    // it would be returned as it is.
    best = 1e300;
    for (int r = 0; r < reps; ++r) {
        // The clock is read directly before f, so only the call itself is counted.
        const StepTimePoint t0 = step_now();
        f();
        best = std::min(best, seconds_since(t0));
    }
}

}  // namespace

// Callers see design columns throughout these product and column hooks. Where an operator may be
// sweep-ordered, the hook translates on the way in and out, so results with and without that order
// can be compared entry by entry.
void register_smooth(py::module_& m) {
    m.def(
        "smooth_products",
        [](const MatrixXd& X, int maxdeg, bool center, int order, const MatrixXd& W,
           const MatrixXd& B, bool sweep_ordered) {
            HalOperator op = checked_operator(X, maxdeg, center, order, W);
            // The count is taken before the optional reordering and used after it, which holds
            // because reordering only renumbers columns within their sets.
            const Index h = basis_columns(op);
            if (B.rows() != h) throw py::value_error("B must have one row per basis column");
            if (sweep_ordered) op = hal_sweep_ordered(op);
            MatrixXd Bop(h, B.cols());
            // This is the inverse of in_design_order: row c of Bop takes the design row that
            // column c stands for, so that the product pairs each coefficient with its own column.
            for (Index c = 0; c < h; ++c) Bop.row(c) = B.row(design_column(op, c));
            HalWorkspace ws;
            MatrixXd HtW, HB, KW;
            hal_transposed_times(op, W, HtW, ws);
            hal_times(op, Bop, HB, ws);
            hal_gram_times(op, W, KW, ws);
            // Only the first product has a row per basis column and needs reordering. The other
            // two have a row per row of X, which the column numbering does not touch.
            return py::make_tuple(in_design_order(op, HtW), HB, KW);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("order"), py::arg("W"),
        py::arg("B"), py::arg("sweep_ordered") = false,
        "(Hc^T W, Hc B, Hc Hc^T W) for the basis of the given smoothness order; B and Hc^T W "
        "in design order whatever the operator's numbering");
    m.def(
        "smooth_block_products",
        [](const MatrixXd& X, int maxdeg, bool center, int order, const MatrixXd& W,
           Index width) {
            return block_products(checked_operator(X, maxdeg, center, order, W), W, width);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("order"), py::arg("W"),
        py::arg("width"),
        "Hc^T W (design order) of the sweep-ordered operator block by block: 'added', "
        "'written' (over NaN) and 'visited' (NaN for sets that are not visitable), and "
        "'visitable' per set");
    m.def(
        "smooth_columns",
        [](const MatrixXd& X, int maxdeg, int order, bool sweep_ordered) {
            check_design_args(X, maxdeg);
            // The basis is left uncentred, since subtracting column means would turn the zeros
            // into nonzero entries and the lists of nonzero rows would lose their use.
            HalOperator op = make_hal_operator(X, maxdeg, false, order);
            if (sweep_ordered) op = hal_sweep_ordered(op);
            const Index h = basis_columns(op);
            // The list gets its full length up front because the loop fills it in design order,
            // which need not be the order of c.
            std::vector<std::pair<std::vector<int>, std::vector<double>>> cols(
                static_cast<std::size_t>(h));
            for (Index c = 0; c < h; ++c) {
                auto& col = cols[design_column(op, c)];
                hal_column(op, c, col.first, col.second);
            }
            return cols;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("order"), py::arg("sweep_ordered") = false,
        "per design column of H, its nonzero rows and values (hal_column)");
    m.def(
        "smooth_column_rows",
        [](const MatrixXd& X, int maxdeg, int order, Index c) {
            check_design_args(X, maxdeg);
            const HalOperator op = make_hal_operator(X, maxdeg, false, order);
            // The range can be tested only once the operator exists, as its column count comes
            // from there. No sweep order is applied, so c counts in the operator's plain
            // numbering.
            if (c < 0 || c >= basis_columns(op)) throw py::value_error("no such column");
            std::vector<int> rows;
            hal_column_rows(op, c, rows);
            return rows;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("order"), py::arg("c"));
    m.def(
        "smooth_evaluate",
        [](const MatrixXd& X, int maxdeg, bool center, int order, const MatrixXd& B,
           const MatrixXd& Xnew) {
            check_design_args(X, maxdeg);
            // New rows need the same variables as X, but their number is free.
            if (Xnew.cols() != X.cols()) throw py::value_error("Xnew must have as many columns as X");
            return hal_evaluate(X, maxdeg, center, B, Xnew, order);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("order"), py::arg("B"),
        py::arg("Xnew"));
    // Seconds per product for m columns, for each order given: the whole
    // products, and Hc^T W block by block as the optimizer's model forms it
    // (loaded once at the lane width m, every set visited or written in
    // turn); the best of `reps`, the orders taken in turns within each rep so
    // that a slow spell of a shared machine falls on all of them. Planning is
    // timed once per order.
    m.def(
        "smooth_timings",
        [](const MatrixXd& X, int maxdeg, bool center, const std::vector<int>& orders, int width,
           int reps) {
            // At least one round is needed, or the infinities that best starts with would be
            // returned as timings.
            if (reps < 1) throw py::value_error("reps must be positive");
            // The random inputs are made outside the timed calls. W has exactly width columns, so
            // the block products carry no padding lanes.
            const MatrixXd W = MatrixXd::Random(X.rows(), width);
            const std::size_t k = orders.size();
            // Both forms of every operator are kept for the whole run, because the rounds below
            // move from order to order instead of finishing one first.
            std::vector<HalOperator> plain(k), ordered(k);
            std::vector<double> plan(k);
            for (std::size_t o = 0; o < k; ++o) {
                // The plan time covers checked_operator, its argument checks included. The sweep
                // ordering after it is not timed.
                seconds_of([&] { plain[o] = checked_operator(X, maxdeg, center, orders[o], W); }, 1,
                           plan[o]);
                ordered[o] = hal_sweep_ordered(plain[o]);
            }
            // The column count of the first operator sizes B and blocks for all orders, so every
            // order must have the same number of columns. With no orders it is 0 and the result is
            // an empty list.
            const Index n = X.rows(), h = k ? basis_columns(plain[0]) : 0;
            const MatrixXd B = MatrixXd::Random(h, width);
            HalWorkspace ws;
            MatrixXd o1, o2, o3;
            RowBlock blocks(h, width);
            const double inf = std::numeric_limits<double>::infinity();
            // Each order gets four slots, one per kind of product, starting at infinity so that
            // the first round always sets them.
            std::vector<std::array<double, 4>> best(k, {inf, inf, inf, inf});
            for (int r = 0; r < reps; ++r)
                for (std::size_t o = 0; o < k; ++o) {
                    const HalOperator& op = ordered[o];
                    double t[4];
                    // The whole products run on the plain operators and the block form below on
                    // the sweep-ordered ones. Each is run once here, because the minimum is taken
                    // over the outer rounds.
                    seconds_of([&] { hal_transposed_times(plain[o], W, o1, ws); }, 1, t[0]);
                    seconds_of([&] { hal_times(plain[o], B, o2, ws); }, 1, t[1]);
                    seconds_of([&] { hal_gram_times(plain[o], W, o3, ws); }, 1, t[2]);
                    seconds_of(
                        [&] {
                            // Loading W is part of the timed work, so the block figure covers the
                            // same job as the transposed product.
                            hal_load_rows(op, W, ws, width);
                            for (Index q = 0; q < op.sets; ++q) {
                                double* base = blocks.data() + q * n * width;
                                // Sets that cannot be visited are written by the other block form,
                                // so every set is computed and the timing covers all h columns.
                                if (!hal_block_visitable(op, q)) {
                                    hal_transposed_block_into(op, q, base, width, ws);
                                    continue;
                                }
                                with_width(width, [&](auto lanes) {
                                    constexpr int M = decltype(lanes)::value;
                                    // Unlike the sink in block_products, this one does not check
                                    // the knot order, so the timing holds only the visit and the
                                    // copy. The loop bound M is a compile-time constant.
                                    auto sink = [&](int t, const double* sums) {
                                        double* out = base + static_cast<Index>(t) * M;
                                        for (int c = 0; c < M; ++c) out[c] = sums[c];
                                    };
                                    hal_transposed_block_visit<M>(op, q, ws, sink);
                                });
                            }
                        },
                        1, t[3]);
                    // Each product keeps its own minimum, so the four figures of one order may
                    // come from different rounds: times of 0.5, 0.4 and 0.6 give 0.4.
                    for (int u = 0; u < 4; ++u) best[o][u] = std::min(best[o][u], t[u]);
                }
            py::list out;
            // The dicts follow the orders argument one for one, repeats included, and do not name
            // the order themselves.
            for (std::size_t o = 0; o < k; ++o) {
                py::dict d;
                d["plan"] = plan[o];
                d["transposed"] = best[o][0];
                d["forward"] = best[o][1];
                d["gram"] = best[o][2];
                d["blocks"] = best[o][3];
                out.append(d);
            }
            return out;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("orders"), py::arg("width"),
        py::arg("reps") = 3);
}

}  // namespace orvel::dev
