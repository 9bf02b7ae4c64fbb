// orvel._dev: internal entry points for the test suite and the benchmarks
// (reference loops, per-instruction-set paths, step timings), kept out of the
// user's namespace inside the package. Not part of the public interface;
// orvel_core and the estimators are. Every hook checks that its arguments'
// sizes agree before it reaches code that indexes by them (ValueError), so a
// mistaken call cannot read or write outside an array.
#include <chrono>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/basis.hpp"
#include "basis/hal_operator.hpp"
#include "basis/hal_replay.hpp"
#include "basis/kernel_internal.hpp"
#include "basis/memory_budget.hpp"
#include "basis/memory_budget_hooks.hpp"
#include "drivers/components.hpp"
#include "drivers/component_model.hpp"
#include "drivers/fit_steps.hpp"
#include "drivers/drivers.hpp"
#include "solvers/solvers.hpp"
#include "solvers/partial_eigen.hpp"
#include "solvers/pcghal_loop.hpp"
#include "module/error_translation.hpp"

namespace py = pybind11;
using namespace orvel;

// Hooks of the basis operators of every smoothness order (dev_smooth_bindings.cpp).
void register_smooth_hooks(py::module_& m);

namespace {

// Refuses a call whose arguments do not fit together.
void require(bool ok, const char* what) {
    // pybind11 turns value_error into a Python ValueError with `what` as its message, so the text
    // should make sense to the Python caller.
    if (!ok) throw py::value_error(what);
}

// Loadings of n rows for the n x k eigenvectors U and their k scales d.
void check_loadings_args(Eigen::Index n, const MatrixXd& U, const VectorXd& d) {
    // For n = 100 rows and 5 components, U must be 100 x 5 and d must have 5 entries. The caller
    // supplies n because some hooks hold the basis matrix itself and others only the design it
    // comes from.
    require(U.rows() == n, "U must have one row per row of the basis");
    require(d.size() == U.cols(), "d must have one entry per column of U");
}

// Shared by the hooks that let the caller force an eigen method. The match is exact and
// case-sensitive, and an unknown name is an error, not a fall back to "auto". The hook
// choose_eigen_method hands out the same spellings, so a name it returns can be passed back in
// here; keep the two lists in step.
EigenMethod eigen_method_named(const std::string& method) {
    if (method == "auto") return EigenMethod::Auto;
    if (method == "full") return EigenMethod::Full;
    if (method == "partial_dense") return EigenMethod::PartialDense;
    if (method == "partial_operator") return EigenMethod::PartialOperator;
    throw py::value_error("unknown eigen method: " + method);
}

}  // namespace

// Fills the module when Python imports it. Some hooks bind a core function by its address; the
// others are lambdas that check shapes, run one or more core steps and repack out parameters and
// structs as tuples and dicts. Many driver hooks follow one path: check the design, build a
// FitState from it, then run a single stage on that state, which gives a test the intermediate
// values of a fit. Timed hooks pass a struct for the core to fill with seconds per stage.
PYBIND11_MODULE(_dev, m) {
    m.doc() = "orvel internals for tests and benchmarks";
    register_error_translation();

    // --- memory budget ---
    m.def("memory_budget", &memory_budget, "bytes the process can have, as the size checks see it");
    m.def("cgroup_memory_limit", &cgroup_memory_limit, py::arg("proc_cgroup"), py::arg("mount"));

    // --- folds ---
    m.def("assign_folds", &assign_folds, py::arg("n"), py::arg("nfolds"));

    // --- basis ---
    m.def("mkernel_reference", &mkernel_reference, py::arg("X"), py::arg("m"),
          py::arg("center") = true);
    m.def("kernel_cross_reference", &kernel_cross_reference, py::arg("Xtr"), py::arg("Xte"),
          py::arg("m"), py::arg("center") = true);
    m.def(
        "mkernel_path",
        [](const MatrixXd& X, int deg, bool center, const std::string& path, int block) {
            // The path name is parsed before the kernel is entered, and the same name works for
            // the cross-kernel and Gram hooks below. This lets a test run one input through
            // several instruction paths and compare the results.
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
    // Works from a basis matrix H that is already built, so it needs no maxdeg. basis_gram starts
    // from the design X instead, and the two can be checked against each other.
    m.def("basis_gram_dense", &basis_gram_dense, py::arg("H"), py::arg("center"));
    m.def(
        "basis_loadings",
        [](const MatrixXd& H, bool center, const MatrixXd& U, const VectorXd& d) {
            // H is at hand here, so n is its own row count. design_loadings below never receives H
            // and uses the rows of X.
            check_loadings_args(H.rows(), U, d);
            return basis_loadings(H, center, U, d);
        },
        py::arg("H"), py::arg("center"), py::arg("U"), py::arg("d"));
    m.def(
        "design_loadings",
        [](const MatrixXd& X, int maxdeg, bool center, const MatrixXd& U, const VectorXd& d) {
            // The design is checked before the loadings. The value this call returns is the number
            // of basis columns, which is not needed here; fit_components does use it.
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
            check_design_args(X, maxdeg);
            // The operator is planned before B is checked, because the number of rows B needs is
            // the operator's column count.
            HalOperator op = make_hal_operator(X, maxdeg, center);
            if (W.rows() != X.rows()) throw py::value_error("W must have as many rows as X");
            if (B.rows() != basis_columns(op)) throw py::value_error("B must have one row per basis column");
            // Replaces the operator after the shape checks, and everything below uses the
            // replacement. Its columns may stand in another order than the design's, which is why
            // design_column is returned with the products.
            if (sweep_ordered) op = hal_sweep_ordered(op);
            // One workspace serves all three products in turn, so they must not run at the same
            // time on it.
            HalWorkspace ws;
            // With n rows, h basis columns and m columns in W, HtW is h x m and KW is n x m. HB is
            // n rows by the columns of B, which need not equal m.
            MatrixXd HtW, HB, KW;
            hal_transposed_times(op, W, HtW, ws);
            hal_times(op, B, HB, ws);
            hal_gram_times(op, W, KW, ws);
            // Per basis column of the operator, the rows where it is 1, and
            // the design column it is.
            const Eigen::Index h = basis_columns(op), n = op.n;
            std::vector<std::vector<int>> columns(static_cast<std::size_t>(h));
            std::vector<Eigen::Index> design_column(static_cast<std::size_t>(h));
            for (Eigen::Index c = 0; c < h; ++c) {
                hal_column_rows(op, c, columns[c]);
                // Columns come in blocks of n, one column per knot, so c / n is the block and c %
                // n the place within it. For n = 4, column 9 is place 1 of block 2.
                const Eigen::Index q = c / n;
                // A visitable block translates its place through knot_of, while any other block
                // keeps the place it has. The block itself never changes. Continuing with n = 4
                // and column 9, knot_of[2][1] = 3 gives design column 2 * 4 + 3 = 11, and without
                // a translation the answer stays 9.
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
            // With reps = 0 the loop would not run and the starting values of the minima would be
            // returned as timings.
            if (m < 1 || reps < 1) throw py::value_error("m and reps must be positive");
            check_design_args(X, maxdeg);
            using clock = std::chrono::steady_clock;
            // Uses steady_clock, which never goes backwards, so an adjustment of the system time
            // cannot distort a measurement.
            auto secs = [](clock::time_point a) {
                return std::chrono::duration<double>(clock::now() - a).count();
            };
            auto t0 = clock::now();
            const HalOperator op = make_hal_operator(X, maxdeg, center);
            // Planning is timed once, on the first and only build. Only the three products are
            // repeated.
            const double plan = secs(t0);
            // The workspace and the outputs are declared outside the loop so that later
            // repetitions can reuse their memory. Eigen does not reallocate when a matrix is
            // resized to the size it already has. The cost of first allocations then falls on the
            // first repetition, which the minimum can discard.
            HalWorkspace ws;
            // Eigen fills these with values between -1 and 1. It happens outside the timed
            // stretches, so drawing the numbers is not counted.
            const MatrixXd W = MatrixXd::Random(X.rows(), m);
            const MatrixXd B = MatrixXd::Random(basis_columns(op), m);
            MatrixXd o1, o2, o3;
            // Far above any real duration, so the first repetition replaces each of them.
            double tt = 1e300, tf = 1e300, tg = 1e300;
            for (int r = 0; r < reps; ++r) {
                t0 = clock::now();
                hal_transposed_times(op, W, o1, ws);
                // Keeps the fastest run, the one least disturbed by other work on the machine.
                // Runs of 3, 2 and 5 ms report 2 ms.
                tt = std::min(tt, secs(t0));
                t0 = clock::now();
                hal_times(op, B, o2, ws);
                tf = std::min(tf, secs(t0));
                t0 = clock::now();
                hal_gram_times(op, W, o3, ws);
                tg = std::min(tg, secs(t0));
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
            // New points need the same variables as the training design, but their number is free.
            if (Xnew.cols() != X.cols()) throw py::value_error("Xnew must have as many columns as X");
            return hal_evaluate(X, maxdeg, center, B, Xnew);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("center"), py::arg("B"), py::arg("Xnew"));
    m.def("check_design_args", &check_design_args, py::arg("X"), py::arg("maxdeg"));
    register_smooth_hooks(m);
    m.def(
        "kernel_paths",
        [] {
            std::vector<std::string> names;
            // Auto is left out because it is a request that resolves to a concrete path. The names
            // that remain can be looped over and passed to the *_path hooks without asking this
            // CPU for instructions it lacks.
            for (KernelPath p : {KernelPath::Portable, KernelPath::Avx2, KernelPath::Avx512})
                if (path_supported(p)) names.push_back(path_name(p));
            return names;
        },
        "instruction paths of the bit-count kernel that this CPU runs");
    // Resolves the automatic choice first and then names the result, so the caller learns the
    // concrete path taken on this machine.
    m.def("kernel_auto_path", [] { return path_name(resolve_path(KernelPath::Auto)); });
    m.def(
        "pchal_des_timed",
        [](const MatrixXd& X, int maxdeg, int npc, bool center) {
            // Filled by the call below with the seconds of each step, and meaningful only once it
            // has returned.
            DesignTimings t;
            DesignOutput out = pchal_des_timed(X, maxdeg, npc, center, t);
            py::dict steps;
            steps["basis"] = t.basis;
            steps["gram"] = t.gram;
            steps["eigen"] = t.eigen;
            steps["loadings"] = t.loadings;
            // The matrices are moved out because they can be large and `out` is not read again.
            // The order is H, U, d, V and then the timings.
            return py::make_tuple(std::move(out.H), std::move(out.U), std::move(out.d),
                                  std::move(out.V), steps);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center") = true,
        "pchal_des with the seconds spent in each step");

    // --- solvers ---
    m.def("pcghal_two_product_baseline", &pcghal_two_product_baseline, py::arg("Y"),
          py::arg("Xtilde"), py::arg("ENn"), py::arg("alpha0"), py::arg("max_iter") = 5000,
          py::arg("tol") = 0.001, py::arg("step_factor") = 0.8, py::arg("crit") = "grad");
    m.def(
        "power_eigen_decomp",
        [](const MatrixXd& A, int r) {
            // V and lambda are out parameters. The tuple has the vectors first, the same order
            // leading_eigenpairs uses for its first two entries.
            MatrixXd V;
            VectorXd lambda;
            power_eigen_decomp(A, r, V, lambda);
            return py::make_tuple(V, lambda);
        },
        py::arg("A"), py::arg("r"));
    m.def(
        "partial_eigenpairs",
        [](const MatrixXd& K, int k, int block_size, int max_basis, int max_applications,
           double tolerance, std::uint64_t seed) {
            // An empty matrix is refused here as well, since no k could then satisfy 1 <= k <= n.
            if (K.rows() != K.cols() || K.rows() == 0)
                throw py::value_error("partial_eigenpairs: K must be square and non-empty");
            if (k < 1 || k > K.rows())
                throw py::value_error("partial_eigenpairs: need 1 <= k <= n");
            // Any option not set below keeps the default of the struct. The same struct supplies
            // the Python defaults for block_size, tolerance and seed, while max_basis and
            // max_applications default to 0 in the binding itself.
            PartialEigenOptions opts;
            opts.block_size = block_size;
            opts.max_basis = max_basis;
            opts.max_operator_applications = max_applications;
            opts.tolerance = tolerance;
            opts.seed = seed;
            // Only the address of K is stored in the operator, which is a temporary that lives
            // until this full statement ends. The result is a value of its own and does not need
            // the operator afterwards.
            const PartialEigenResult r =
                leading_eigenpairs_partial(DenseSymmetricOperator{&K}, K.rows(), k, opts);
            py::dict d;
            d["values"] = r.values;
            d["vectors"] = r.vectors;
            d["residuals"] = r.residuals;
            // Convergence is reported, not enforced: the hook returns whatever the solver reached,
            // along with the counts a test needs to judge its cost.
            d["converged"] = r.converged;
            d["applications"] = r.applications;
            d["restarts"] = r.restarts;
            d["block_size"] = r.block_size;
            return d;
        },
        py::arg("K"), py::arg("k"), py::arg("block_size") = PartialEigenOptions{}.block_size,
        py::arg("max_basis") = 0, py::arg("max_applications") = 0,
        py::arg("tolerance") = PartialEigenOptions{}.tolerance,
        py::arg("seed") = PartialEigenOptions{}.seed,
        "k leading eigenpairs of the symmetric PSD matrix K by the block Krylov-Schur solver "
        "(dense operator)");
    m.def("calibrate_logistic_intercept", &calibrate_logistic_intercept, py::arg("y"),
          py::arg("eta"));
    m.def("mean_log_loss", &mean_log_loss, py::arg("y"), py::arg("eta"), py::arg("b"));
    m.def(
        "logistic_risk_y01",
        [](const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn, double lambda,
           int max_iter, double tol, double step_factor, bool verbose, bool with_pgd) {
            // (Y against the rows of Xtilde is the initialiser's own check.)
            require(ENn.cols() == Xtilde.cols(), "ENn must have one column per column of Xtilde");
            // Zero is allowed, so a caller can ask for a run without optimizer iterations.
            require(max_iter >= 0, "max_iter must be >= 0");
            LogisticFit fit = logistic_risk_y01(Y, Xtilde, ENn, lambda, max_iter, tol,
                                                step_factor, verbose, with_pgd);
            return py::make_tuple(fit.alpha, fit.risk);
        },
        py::arg("Y"), py::arg("Xtilde"), py::arg("ENn"), py::arg("lambda"),
        py::arg("max_iter") = 5000, py::arg("tol") = 0.001, py::arg("step_factor") = 0.8,
        py::arg("verbose") = false, py::arg("with_pgd") = true);

    // --- drivers ---
    // Prediction step of the classification driver, on the basis it builds.
    m.def(
        "classi_predict",
        [](const MatrixXd& X, const VectorXd& Y, const MatrixXd& predict_data, int maxdeg,
           int npc, bool center, const VectorXd& alpha) {
            // The design and the sizes are settled before classification_state, because building
            // that state is the expensive part of the call.
            check_design_args(X, maxdeg);
            require(Y.size() == X.rows(), "Y needs one entry per row of X");
            require(npc >= 0, "npc must be >= 0");
            // The state is a temporary that lasts until classi_predict returns. It is rebuilt from
            // X on each call, so maxdeg, npc and center must be the ones alpha was fitted with, or
            // the coefficients would belong to other components.
            return classi_predict(classification_state(X, maxdeg, npc, center), Y, predict_data,
                                  alpha);
        },
        py::arg("X"), py::arg("Y"), py::arg("predict_data"), py::arg("maxdeg"), py::arg("npc"),
        py::arg("center"), py::arg("alpha"));
    m.def("split_fold", [](const std::vector<int>& labels, int f) {
        // The held-out part comes first in the tuple and the training part second.
        const FoldSplit s = split_fold(labels, f);
        return py::make_tuple(s.test, s.train);
    }, py::arg("labels"), py::arg("f"));
    m.def(
        "test_mse",
        [](const VectorXd& y, const VectorXd& yhat) {
            // The length must be positive because a mean over no entries is undefined.
            require(y.size() == yhat.size() && y.size() >= 1,
                    "y and yhat need the same, positive length");
            return test_mse(y, yhat);
        },
        py::arg("y"), py::arg("yhat"));
    // Kernel basis and design loadings as the regression drivers build them.
    m.def("fit_components", [](const MatrixXd& X, int maxdeg, int npc, bool center) {
        // h is the number of basis columns that the checked design implies. It is kept only for
        // the reported shape, and the basis matrix is not formed in this hook to obtain it.
        const Eigen::Index h = check_design_args(X, maxdeg);
        require(npc >= 0, "npc must be >= 0");
        // Everything returned below derives from this one state, so U, the scores and the loadings
        // belong to the same components, with the same signs and order.
        const FitState st = regression_state(X, maxdeg, npc, center);
        py::dict d;
        d["U"] = st.comp.U;
        d["D2"] = st.comp.D2;
        d["scale"] = st.comp.scale;
        d["Xtilde"] = component_scores(st.comp);
        // Computed afresh from X with the U and scale of the state. These are the same inputs the
        // design_loadings hook takes, so a test can repeat the step by itself.
        d["ENn"] = design_loadings(X, maxdeg, center, st.comp.U, st.comp.scale);
        d["top_eigenvalues"] = st.comp.top_eigenvalues;
        d["basis_shape"] = py::make_tuple(X.rows(), h);
        return d;
    }, py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center") = true);
    m.def("build_kernel_basis", [](const MatrixXd& X, int maxdeg, int k, bool center) {
        check_design_args(X, maxdeg);
        // The kernel has one row and column per row of X, so it has at most that many components.
        // Zero is accepted here.
        if (k < 0 || k > X.rows()) throw py::value_error("k must be between 0 and the number of rows");
        ComponentOptions opt;
        opt.k = k;
        // None of the returned entries is a loading, so that step is switched off.
        opt.loadings = false;
        // Goes to build_fit_state directly, not through regression_state, so that k and the
        // loadings switch are set by this hook.
        const FitState st = build_fit_state(X, maxdeg, center, opt);
        py::dict d;
        d["U"] = st.comp.U;
        d["D2"] = st.comp.D2;
        d["scale"] = st.comp.scale;
        d["Xtilde"] = component_scores(st.comp);
        return d;
    }, py::arg("X"), py::arg("maxdeg"), py::arg("k"), py::arg("center") = true);
    // pcghal_cv_fit with the seconds spent in each stage.
    m.def("pcghal_cv_fit_timed",
          [](const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
             const std::vector<double>& lambdas, int nfolds, const MatrixXd& predict_data,
             int max_iter, double tol, double step_factor, const std::string& crit, bool center,
             const std::string& ini, const std::string& method) {
              // Passed by address for the driver to fill, so it must be declared here and outlive
              // the call. It is read only after the fit has returned.
              StepTimes t;
              // Many of these arguments are positional and of similar types, so a change of order
              // in the driver's signature could compile and still mix them up. The literal false
              // is a flag that Python callers cannot set.
              const CVOutput out = pcghal_cv_fit_timed(X, Y, maxdeg, npc, lambdas, nfolds,
                                                       predict_data, max_iter, tol, step_factor,
                                                       false, crit, center, ini, &t,
                                                       eigen_method_named(method));
              // The timings go in a nested dict so that the entries of the fit can be compared
              // between runs without the seconds, which differ each time.
              py::dict times;
              times["design"] = t.design;
              times["kernel"] = t.kernel;
              times["eigen"] = t.eigen;
              times["folds"] = t.folds;
              times["final_fit"] = t.final_fit;
              times["predict"] = t.predict;
              py::dict d;
              d["mses"] = out.mses;
              d["best_lambda"] = out.best_lambda;
              d["best_alpha"] = out.best_alpha;
              d["predictions"] = out.predictions;
              d["times"] = times;
              return d;
          },
          py::arg("X"), py::arg("Y"), py::arg("maxdeg"), py::arg("npc"), py::arg("lambdas"),
          py::arg("nfolds"), py::arg("predict_data"), py::arg("max_iter") = 5000,
          py::arg("tol") = 0.001, py::arg("step_factor") = 0.8, py::arg("crit") = "grad",
          py::arg("center") = true, py::arg("ini") = "1", py::arg("method") = "auto");
    // The optimizer on the drivers' operator model (trajectory kept), next to
    // the dense Xtilde and ENn of the same components, for comparing the two.
    m.def(
        "operator_optimizer",
        [](const MatrixXd& X, int maxdeg, int npc, bool center, const VectorXd& Y,
           const VectorXd& alpha0, int max_iter, double tol, double step_factor,
           bool logistic, const std::string& crit, const std::vector<int>& rows) {
            check_design_args(X, maxdeg);
            // The two losses start from different states, so the choice is made before any
            // component is computed. It must agree with the loss chosen further down.
            const FitState st = logistic ? classification_state(X, maxdeg, npc, center)
                                         : regression_state(X, maxdeg, npc, center);
            // This check has to wait for the state, since the number of components is read from
            // its U.
            if (alpha0.size() != st.comp.U.cols()) throw py::value_error("alpha0 needs one entry per component");
            // The rows are used later to index the scores, so each must lie in 0 .. n - 1. Only
            // the range is tested: repeats and any order are accepted.
            for (int r : rows)
                if (r < 0 || r >= X.rows()) throw py::value_error("rows must index rows of X");
            // An empty list means every row, so it cannot be used to ask for a fit on none.
            const bool all = rows.empty();
            // Y is matched to the fitted rows and not to X. With 10 rows in X and rows = [2, 5,
            // 7], Y needs 3 entries; with rows empty it needs 10.
            if (Y.size() != (all ? X.rows() : static_cast<Eigen::Index>(rows.size())))
                throw py::value_error("Y needs one entry per fitted row");
            if (max_iter < 0) throw py::value_error("max_iter must be >= 0");
            // The logistic run uses the gradient rule whatever crit says. In that case crit is not
            // even parsed, so an unknown name raises an error only for the squared loss.
            const OptimizerSettings s = optimizer_settings(
                max_iter, tol, step_factor, false, logistic ? StopRule::Grad : stop_rule_of(crit));
            ComponentModel M = component_model(st, 1, kSingleBlock, !logistic, step_factor);
            // Null tells the loss to use all rows. Otherwise it points at the caller's list, which
            // lives as long as this call.
            const std::vector<int>* fitted_rows = all ? nullptr : &rows;
            // The two losses are different types, so each arm holds a complete call. Both arms
            // return an OptimizerOutput, as the conditional requires.
            const OptimizerOutput out =
                logistic ? run_pcghal_one(LogisticLoss{&Y, fitted_rows}, M, alpha0, s)
                         : run_pcghal_one(SquaredLoss{&Y, fitted_rows}, M, alpha0, s);
            const MatrixXd Xt = component_scores(st.comp);
            py::dict d;
            d["alpha"] = out.alpha;
            d["alphaiters"] = out.alphaiters;
            d["beta"] = out.beta;
            d["risk"] = out.risk;
            d["iter"] = out.iter;
            // Cut down to the fitted rows, in the order given, so that row i matches entry i of Y
            // and a dense run can take both as they are. With rows = [2, 5, 7] the result has 3
            // rows.
            d["Xtilde"] = all ? Xt : gather_rows(Xt, rows);
            // The loadings describe the components and not the fitted subset, so they are taken
            // over the whole design even when `rows` is given.
            d["ENn"] = design_loadings(X, maxdeg, center, st.comp.U, st.comp.scale);
            return d;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"), py::arg("Y"),
        py::arg("alpha0"), py::arg("max_iter"), py::arg("tol") = 0.001,
        py::arg("step_factor") = 0.8, py::arg("logistic") = false, py::arg("crit") = "grad",
        py::arg("rows") = std::vector<int>{});
    // The component pipeline with its eigen method chosen ("auto", "full",
    // "partial_dense", "partial_operator") and the seconds of each stage.
    m.def(
        "component_state",
        [](const MatrixXd& X, int maxdeg, int k, bool center, const std::string& gram,
           const std::string& method) {
            check_design_args(X, maxdeg);
            // Both ends are allowed: 0 asks for no components and X.rows() for as many as the
            // kernel has rows.
            if (k < 0 || k > X.rows()) throw py::value_error("k must be between 0 and the number of rows");
            ComponentOptions opt;
            opt.k = k;
            opt.loadings = false;
            // "kernel" assigns nothing and relies on the default of ComponentOptions. If that
            // default changed, this hook would change its meaning without any error. Other names
            // are refused.
            if (gram == "design") opt.gram = GramRule::Design;
            else if (gram != "kernel") throw py::value_error("gram must be 'kernel' or 'design'");
            opt.method = eigen_method_named(method);
            StepTimes t;
            // The last argument is optional: build_kernel_basis leaves it out and gets no timings,
            // while this hook passes a struct to be filled.
            const FitState st = build_fit_state(X, maxdeg, center, opt, &t);
            py::dict d;
            d["U"] = st.comp.U;
            d["D2"] = st.comp.D2;
            d["top_eigenvalues"] = st.comp.top_eigenvalues;
            py::dict times;
            // Only the stages up to the eigenvectors are listed, since this hook fits no folds and
            // predicts nothing.
            times["design"] = t.design;
            times["kernel"] = t.kernel;
            times["eigen"] = t.eigen;
            d["times"] = times;
            return d;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("k"), py::arg("center") = true,
        py::arg("gram") = "kernel", py::arg("method") = "auto");
    m.def("choose_eigen_method", [](Eigen::Index n, int k, int p, int maxdeg, bool operator_allowed) {
        // These are the bounds of a real problem: for n = 100, k = 100 passes and k = 101 does
        // not. No matrix is needed, so a test can probe the choice for sizes far too large to
        // compute.
        require(n >= 1 && k >= 1 && k <= n && p >= 1 && maxdeg >= 1,
                "need n >= 1, 1 <= k <= n, p >= 1 and maxdeg >= 1");
        // The answer uses the names eigen_method_named accepts. The default arm stands for the
        // operator method and gives every path a return value, so a newly added method would also
        // be reported as "partial_operator" until it gets a case of its own.
        switch (choose_eigen_method(n, k, p, maxdeg, operator_allowed)) {
            case EigenMethod::Full: return std::string("full");
            case EigenMethod::PartialDense: return std::string("partial_dense");
            default: return std::string("partial_operator");
        }
    }, py::arg("n"), py::arg("k"), py::arg("p"), py::arg("maxdeg"), py::arg("operator_allowed") = true);
    // Fold fits of the regression driver for (fold label, penalty) runs, in
    // whatever grouping the caller passes.
    m.def(
        "regression_cv_errors",
        [](const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc, bool center,
           const std::vector<int>& labels, const std::vector<std::pair<int, double>>& runs,
           const std::string& ini, int max_iter, double tol, double step_factor) {
            // The cast turns the unsigned size of the vector into Eigen's signed index, so that
            // the comparison does not mix the two.
            if (Y.size() != X.rows() || static_cast<Eigen::Index>(labels.size()) != X.rows())
                throw py::value_error("Y and labels need one entry per row of X");
            if (max_iter < 0) throw py::value_error("max_iter must be >= 0");
            check_design_args(X, maxdeg);
            // Built once and shared by all the runs, because the components depend on X and not on
            // the fold or the penalty. A test can pass the same runs in one call or split over
            // several and compare the errors.
            const FitState st = regression_state(X, maxdeg, npc, center);
            return regression_cv_errors(
                st, Y, labels, runs, ini,
                optimizer_settings(max_iter, tol, step_factor, false, StopRule::Grad));
        },
        py::arg("X"), py::arg("Y"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"),
        py::arg("labels"), py::arg("runs"), py::arg("ini") = "1", py::arg("max_iter") = 5000,
        py::arg("tol") = 0.001, py::arg("step_factor") = 0.8);
    m.def(
        "leading_eigenpairs",
        [](const MatrixXd& K, int k, bool approx) {
            // Squareness comes first because the limit on k is read from the row count alone.
            if (K.rows() != K.cols()) throw py::value_error("K must be square");
            if (k < 0 || k > K.rows()) throw py::value_error("k must be between 0 and the size of K");
            // `approx` changes only where the eigenpairs come from. The result has the same form
            // either way, so the exact and the power-iteration components can be compared
            // directly.
            const KernelBasis b = leading_components(
                K, k, approx ? EigenSource::PowerIteration : EigenSource::Exact);
            return py::make_tuple(b.U, b.D2, component_scores(b));
        },
        py::arg("K"), py::arg("k"), py::arg("approx"));
    m.def(
        "fasthal_fold_errors",
        [](const MatrixXd& U, const VectorXd& values, const VectorXd& Y,
           const std::vector<int>& labels, int nfolds, const std::vector<double>& lambdas,
           bool center, bool l1, bool direct) {
            // Each column of U is an eigenvector and needs its own value, so a 50 x 4 matrix goes
            // with 4 values.
            if (values.size() != U.cols()) throw py::value_error("one value per column of U");
            if (Y.size() != U.rows() || static_cast<Eigen::Index>(labels.size()) != U.rows())
                throw py::value_error("Y and labels need one entry per row of U");
            // Labels count from zero: with nfolds = 5 the valid ones are 0 to 4, and a set
            // numbered 1 to 5 is refused at its first 5.
            for (int f : labels)
                if (f < 0 || f >= nfolds) throw py::value_error("labels must be in 0 .. nfolds - 1");
            // The basis is put together from the pairs given, with no eigen step, so both routes
            // below work on the same components. A difference in their errors then comes from the
            // fold computation alone.
            const KernelBasis b = kernel_basis_of(U, values);
            // Both functions take the same arguments, and `direct` only selects which one answers.
            // Calling the hook twice with the flag flipped gives two results to compare.
            return direct ? fasthal_fold_errors_direct(b, Y, labels, nfolds, lambdas, center, l1)
                          : fasthal_fold_errors(b, Y, labels, nfolds, lambdas, center, l1);
        },
        py::arg("U"), py::arg("values"), py::arg("Y"), py::arg("labels"), py::arg("nfolds"),
        py::arg("lambdas"), py::arg("center"), py::arg("l1"), py::arg("direct") = false);
    m.def("nan_mean_columns", &nan_mean_columns, py::arg("errors"));
    m.def("nan_argmin", &nan_argmin, py::arg("mses"));
    m.def(
        "fasthal_cv_traced",
        [](const MatrixXd& X, const VectorXd& Y, int npc, const std::vector<double>& lambdas,
           int nfolds, const MatrixXd& predict, int maxdeg, bool center, bool approx, bool l1,
           const std::string& method) {
            // Receives what the driver otherwise keeps to itself: the basis, the fold labels and
            // the seconds of each stage. It is passed by address and read only after the call.
            FastCVTrace trace;
            const FastCVOutput out =
                fasthal_cv_traced(X, Y, npc, lambdas, nfolds, predict, maxdeg, center, approx, l1,
                                  &trace, eigen_method_named(method));
            py::dict fit;
            fit["mses"] = out.mses;
            fit["best_lambda"] = out.best_lambda;
            fit["best_alpha"] = out.best_alpha;
            fit["predictions"] = out.predictions;
            // U, "values" and "labels" have the form the hook fasthal_fold_errors takes, so the
            // errors of a complete fit can be recomputed from its own basis and folds.
            fit["U"] = trace.basis.U;
            fit["values"] = trace.basis.D2;
            // Not stored in the trace but derived here from its basis, after the driver has
            // finished, so this work is not part of the reported times.
            fit["Xtilde"] = component_scores(trace.basis);
            fit["labels"] = trace.labels;
            py::dict times;
            times["kernel"] = trace.kernel;
            times["eigen"] = trace.eigen;
            times["cv"] = trace.cv;
            times["predict"] = trace.predict;
            return py::make_tuple(fit, times);
        },
        py::arg("X"), py::arg("Y"), py::arg("npc"), py::arg("lambdas"), py::arg("nfolds"),
        py::arg("predict"), py::arg("maxdeg"), py::arg("center") = true,
        py::arg("approx") = false, py::arg("l1") = true, py::arg("method") = "auto");
}
