// Hooks of the basis layer: reference kernels, instruction paths, operator products and timings.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/basis.hpp"
#include "basis/hal_visit.hpp"
#include "basis/kernel_bits.hpp"
#include "common/step_timing.hpp"
#include "dev/every_degree_reference.hpp"
#include "dev/kernel_reference.hpp"
#include "module/dev/dev_bindings.hpp"

namespace py = pybind11;

namespace orvel::dev {

namespace {

// An instruction path by its name.
KernelPath parse_path(const std::string& name) {
    // Names match exactly and in lower case, so "AVX2" or an empty string falls through to the
    // throw. "auto" is passed on as KernelPath::Auto and is not resolved to a concrete path here.
    if (name == "auto") return KernelPath::Auto;
    if (name == "portable") return KernelPath::Portable;
    if (name == "avx2") return KernelPath::Avx2;
    if (name == "avx512") return KernelPath::Avx512;
    // pybind11 turns std::runtime_error into Python's RuntimeError, while the size checks in these
    // hooks raise ValueError. A test that expects a bad path name to fail must catch the former.
    throw std::runtime_error("unknown instruction path: " + name);
}

// Loadings of n rows for the n x k eigenvectors U and their k scales d.
void check_loadings_args(Eigen::Index n, const MatrixXd& U, const VectorXd& d) {
    // The caller passes n from whichever matrix it holds, H or X. With n = 5 and a 5 x 2 U, d must
    // have length 2; a U with 5 rows and no columns passes together with an empty d.
    require(U.rows() == n, "U must have one row per row of the basis");
    require(d.size() == U.cols(), "d must have one entry per column of U");
}

}  // namespace

// Functions whose arguments and results pybind11 can convert as they stand are bound by pointer.
// The lambdas are there to check sizes, to turn a name or flag into an enum, or to unpack a result
// struct into a tuple or dict. Matrix arguments are taken as const MatrixXd&, for which pybind11
// makes its own converted copy, so a hook does not work on the caller's NumPy memory.
void register_basis(py::module_& m) {
    m.def("mkernel_reference", &mkernel_reference, py::arg("X"), py::arg("m"),
          py::arg("center") = true);
    m.def("kernel_cross_reference", &kernel_cross_reference, py::arg("Xtr"), py::arg("Xte"),
          py::arg("m"), py::arg("center") = true);
    m.def(
        "sweep_grams",
        [](const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, bool center, int order) {
            // HalGrams is not registered as a Python type in this function, so its two matrices
            // are returned as a plain tuple. The order, train and then cross, is what callers
            // unpack.
            HalGrams g = sweep_grams(X, Xnew, maxdeg, center, order);
            return py::make_tuple(g.train, g.cross);
        },
        py::arg("X"), py::arg("Xnew"), py::arg("maxdeg"), py::arg("center"), py::arg("order"),
        "(training Gram, cross Gram of Xnew) of the basis by sorted power sums");
    m.def(
        "mkernel_path",
        [](const MatrixXd& X, int deg, bool center, const std::string& path, int block) {
            // parse_path runs while the arguments are evaluated, so an unknown name raises before
            // any kernel work starts. The same holds for the other hooks that take a path.
            return mkernel_on_path(X, deg, center, parse_path(path), block);
        },
        py::arg("X"), py::arg("m"), py::arg("center"), py::arg("path"), py::arg("block") = 0,
        "mkernel_call on a chosen instruction path ('auto', 'portable', 'avx2', 'avx512'); "
        "block > 0 caps the knots per pass at block * 512");
    m.def(
        "kernel_cross_path",
        [](const MatrixXd& Xtr, const MatrixXd& Xte, int deg, bool center,
           const std::string& path, int block) {
            return kernel_cross_on_path(Xtr, Xte, deg, center, parse_path(path), block);
        },
        py::arg("Xtr"), py::arg("Xte"), py::arg("m"), py::arg("center"), py::arg("path"),
        py::arg("block") = 0);
    m.def(
        "basis_gram_path",
        [](const MatrixXd& X, int maxdeg, bool center, const std::string& path, int block) {
            return basis_gram_on_path(X, maxdeg, center, parse_path(path), block);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("path"), py::arg("block") = 0);
    m.def("basis_gram", &basis_gram, py::arg("X"), py::arg("maxdeg"), py::arg("center"));
    m.def("basis_gram_dense", &basis_gram_dense, py::arg("H"), py::arg("center"));
    m.def(
        "basis_loadings",
        [](const MatrixXd& H, bool center, const MatrixXd& U, const VectorXd& d) {
            // H is the basis itself, so its own row count fixes the size of U. The design_loadings
            // hook starts from X instead and has to check the design arguments first.
            check_loadings_args(H.rows(), U, d);
            return basis_loadings(H, center, U, d);
        },
        py::arg("H"), py::arg("center"), py::arg("U"), py::arg("d"));
    m.def(
        "design_loadings",
        [](const MatrixXd& X, int maxdeg, bool center, const MatrixXd& U, const VectorXd& d) {
            check_design_args(X, maxdeg);
            check_loadings_args(X.rows(), U, d);
            return design_loadings(X, maxdeg, center, U, d);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("U"), py::arg("d"));
    m.def(
        "hal_basis",
        [](const MatrixXd& X, int maxdeg) {
            check_design_args(X, maxdeg);
            return hal_basis(X, maxdeg);
        },
        py::arg("X"), py::arg("maxdeg"));
    // Products with the basis through its operator: (Hc^T W, Hc B, Hc Hc^T W).
    m.def(
        "hal_products",
        [](const MatrixXd& X, int maxdeg, bool center, const MatrixXd& W, const MatrixXd& B,
           bool sweep_ordered) {
            // The checks come in stages because each needs the one before: X and maxdeg must be
            // valid to build the operator, and only the operator tells how many rows B must have.
            check_design_args(X, maxdeg);
            HalOperator op = make_hal_operator(X, maxdeg, center);
            if (W.rows() != X.rows()) throw py::value_error("W must have as many rows as X");
            if (B.rows() != basis_columns(op)) throw py::value_error("B must have one row per basis column");
            // The reordering comes after the check on B and leaves B as it was passed. From here
            // on a column number means a column of the reordered operator, so the caller must use
            // design_column to match rows of B and HtW to the columns of the design.
            if (sweep_ordered) op = hal_sweep_ordered(op);
            // One workspace serves the three products in turn, so they must stay sequential;
            // running them at the same time would need a workspace each.
            HalWorkspace ws;
            // The outputs start as 0 x 0 matrices, so giving them their size is left to the
            // products. Each product has its own output, since all three results are returned
            // together.
            MatrixXd HtW, HB, KW;
            hal_transposed_times(op, W, HtW, ws);
            hal_times(op, B, HB, ws);
            hal_gram_times(op, W, KW, ws);
            // Per basis column of the operator, the rows where it is 1, and
            // the design column it is.
            const Eigen::Index h = basis_columns(op), n = op.n;
            // A list of rows per column is kept instead of a dense 0/1 matrix. The inner lists may
            // differ in length, and pybind11 turns them into a Python list of lists.
            std::vector<std::vector<int>> columns(static_cast<std::size_t>(h));
            std::vector<Eigen::Index> design_column(static_cast<std::size_t>(h));
            for (Eigen::Index c = 0; c < h; ++c) {
                hal_column_rows(op, c, columns[c]);
                // Columns are numbered in consecutive blocks of n, one column per row of X in each
                // block, so c / n is the block and c % n is the position inside it.
                const Eigen::Index q = c / n;
                // A visitable block may hold its columns in another order, and knot_of gives the
                // design position for each place in it; other blocks keep their own position. With
                // n = 4 and c = 6, q is 1 and the position is 2: if knot_of[1][2] is 3 the design
                // column is 1 * 4 + 3 = 7, otherwise it stays 1 * 4 + 2 = 6.
                design_column[c] = q * n + (hal_block_visitable(op, q) ? op.knot_of[q][c % n] : c % n);
            }
            return py::make_tuple(HtW, HB, KW, columns, design_column);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("W"), py::arg("B"),
        py::arg("sweep_ordered") = false);
    // Seconds to plan the operator and per product, best of `reps`, for m columns.
    m.def(
        "hal_operator_timings",
        [](const MatrixXd& X, int maxdeg, bool center, int m, int reps) {
            // A negative m would be an invalid size for the random matrices below, and with reps
            // below 1 the loop would not run, so the starting values of 1e300 would be returned as
            // timings.
            if (m < 1 || reps < 1) throw py::value_error("m and reps must be positive");
            check_design_args(X, maxdeg);
            StepTimePoint t0 = step_now();
            const HalOperator op = make_hal_operator(X, maxdeg, center);
            // Read straight after the operator is built, so drawing the random matrices does not
            // count as planning time. Planning is timed once, not as the best of several rounds.
            const double plan = seconds_since(t0);
            // The workspace and the three outputs are declared outside the loop, so storage set up
            // in the first round can be used again in later ones. The minimum then tends to leave
            // out that first cost; with reps = 1 it is included.
            HalWorkspace ws;
            const MatrixXd W = MatrixXd::Random(X.rows(), m);
            // B multiplies the basis from the right and so needs one row per basis column, while W
            // needs one per row of X. Both have m columns, which makes the three timings refer to
            // the same number of right-hand sides.
            const MatrixXd B = MatrixXd::Random(basis_columns(op), m);
            MatrixXd o1, o2, o3;
            // The start value is larger than any real timing, so the first round replaces it.
            // Rounds of 0.012, 0.009 and 0.010 seconds leave 0.009.
            double tt = 1e300, tf = 1e300, tg = 1e300;
            for (int r = 0; r < reps; ++r) {
                t0 = step_now();
                hal_transposed_times(op, W, o1, ws);
                tt = std::min(tt, seconds_since(t0));
                // The clock is restarted before each product. Without this the forward time would
                // also contain the transposed product that ran just before it.
                t0 = step_now();
                hal_times(op, B, o2, ws);
                tf = std::min(tf, seconds_since(t0));
                t0 = step_now();
                hal_gram_times(op, W, o3, ws);
                tg = std::min(tg, seconds_since(t0));
            }
            py::dict d;
            d["plan"] = plan;
            d["transposed"] = tt;
            d["forward"] = tf;
            d["gram"] = tg;
            return d;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("m"), py::arg("reps") = 5);
    m.def(
        "hal_evaluate",
        [](const MatrixXd& X, int maxdeg, bool center, const MatrixXd& B, const MatrixXd& Xnew) {
            // Only the column counts have to agree; Xnew may have a different number of rows from
            // X.
            if (Xnew.cols() != X.cols()) throw py::value_error("Xnew must have as many columns as X");
            return hal_evaluate(X, maxdeg, center, B, Xnew);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("B"), py::arg("Xnew"));
    // Bound as it is, so Python also gets its return value, the same number that fit_components
    // reports as the column count in basis_shape.
    m.def("check_design_args", &check_design_args, py::arg("X"), py::arg("maxdeg"));
    m.def(
        "kernel_paths",
        [] {
            std::vector<std::string> names;
            // Auto is left out because it is a request that gets resolved to one of these three.
            // The names come back in the order of this list, with unsupported paths dropped.
            for (KernelPath p : {KernelPath::Portable, KernelPath::Avx2, KernelPath::Avx512})
                if (path_supported(p)) names.push_back(path_name(p));
            return names;
        },
        "instruction paths of the bit-count kernel that this CPU runs");
    // Resolves Auto before naming it, so the answer is the concrete path picked on this machine
    // and can differ between machines.
    m.def("kernel_auto_path", [] { return path_name(resolve_path(KernelPath::Auto)); });
    // The every-degree kernel, its pair of Grams, the bit-count kernel of any
    // count weights on a chosen path, and the enumerated basis they are checked against.
    m.def("every_degree_kernel", &every_degree_kernel, py::arg("X"), py::arg("w"),
          py::arg("order") = 0, py::arg("center") = true);
    m.def(
        "every_degree_cross",
        [](const MatrixXd& Xtr, const MatrixXd& Xte, double w, int order, bool center) {
            require(Xte.cols() == Xtr.cols(), "Xte must have the columns of Xtr");
            return every_degree_cross(Xtr, Xte, w, order, center);
        },
        py::arg("Xtr"), py::arg("Xte"), py::arg("w"), py::arg("order") = 0,
        py::arg("center") = true);
    m.def(
        "every_degree_grams",
        [](const MatrixXd& X, const MatrixXd& Xnew, double w, int order, bool center) {
            // An Xnew without rows passes whatever its column count, so a caller that wants only
            // the training kernel can hand over a 0 x 0 array. With a 50 x 3 X, a 5 x 2 Xnew is
            // refused.
            require(Xnew.rows() == 0 || Xnew.cols() == X.cols(),
                    "Xnew must have the columns of X");
            EveryDegreeGrams g = every_degree_grams(X, Xnew, w, order, center);
            return py::make_tuple(g.train, g.cross, g.means);
        },
        py::arg("X"), py::arg("Xnew"), py::arg("w"), py::arg("order") = 0,
        py::arg("center") = true,
        "(training kernel, cross kernel, column means of the uncentred training kernel)");
    m.def(
        "count_kernel_path",
        [](const MatrixXd& X, const std::vector<double>& wc, bool basis_rule, bool center,
           const std::string& path, int block) {
            // The flag stands in for the NanRule enum: true selects Basis and false Minimum. It
            // sits next to center, another bool, so swapping the two positional arguments raises
            // no error; naming them in the call avoids that.
            return count_kernel_on_path(X, wc, basis_rule ? NanRule::Basis : NanRule::Minimum,
                                        center, parse_path(path), block);
        },
        py::arg("X"), py::arg("wc"), py::arg("basis_rule"), py::arg("center"), py::arg("path"),
        py::arg("block") = 0);
    m.def(
        "count_cross_path",
        [](const MatrixXd& Xtr, const MatrixXd& Xte, const std::vector<double>& wc,
           bool basis_rule, bool center, const std::string& path, int block) {
            // The rows of the two matrices are independent, but the columns must agree because the
            // cross kernel compares them variable by variable.
            require(Xte.cols() == Xtr.cols(), "Xte must have the columns of Xtr");
            return count_cross_on_path(Xtr, Xte, wc,
                                       basis_rule ? NanRule::Basis : NanRule::Minimum, center,
                                       parse_path(path), block);
        },
        py::arg("Xtr"), py::arg("Xte"), py::arg("wc"), py::arg("basis_rule"), py::arg("center"),
        py::arg("path"), py::arg("block") = 0);
    m.def("every_degree_basis_reference", &every_degree_basis_reference, py::arg("Xk"),
          py::arg("Xr"), py::arg("w"), py::arg("order") = 0);
    m.def(
        "pchal_des_timed",
        [](const MatrixXd& X, int maxdeg, int npc, bool center) {
            DesignTimings t;
            // The timings are written through the pointer during the call, so t has to be read
            // after pchal_des returns, as the dict below does.
            DesignOutput out = pchal_des(X, maxdeg, npc, center, &t);
            py::dict steps;
            steps["basis"] = t.basis;
            steps["gram"] = t.gram;
            steps["eigen"] = t.eigen;
            steps["loadings"] = t.loadings;
            // Moving the matrices lets pybind11 take over their storage instead of copying it.
            // Nothing may read these members of out after this statement.
            return py::make_tuple(std::move(out.H), std::move(out.U), std::move(out.d),
                                  std::move(out.V), steps);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center") = true,
        "pchal_des with the seconds spent in each step");
}

}  // namespace orvel::dev
