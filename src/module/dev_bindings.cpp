// _orvel_dev: internal entry points for the test suite and the benchmarks
// (reference loops, per-instruction-set paths, step timings). Not part of the
// public interface; orvel_core is.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/basis.hpp"
#include "basis/kernel_internal.hpp"
#include "basis/memory_budget.hpp"
#include "basis/memory_budget_hooks.hpp"
#include "drivers/components.hpp"
#include "drivers/drivers.hpp"
#include "solvers/solvers.hpp"
#include "solvers/pcghal_loop.hpp"
#include "module/error_translation.hpp"

namespace py = pybind11;
using namespace orvel;

PYBIND11_MODULE(_orvel_dev, m) {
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
    m.def("basis_loadings", &basis_loadings, py::arg("H"), py::arg("center"), py::arg("U"),
          py::arg("d"));
    m.def("design_loadings", &design_loadings, py::arg("X"), py::arg("maxdeg"), py::arg("center"),
          py::arg("U"), py::arg("d"));
    m.def("hal_basis", &hal_basis, py::arg("X"), py::arg("maxdeg"));
    m.def("check_design_args", &check_design_args, py::arg("X"), py::arg("maxdeg"));
    m.def(
        "kernel_paths",
        [] {
            std::vector<std::string> names;
            for (KernelPath p : {KernelPath::Portable, KernelPath::Avx2, KernelPath::Avx512})
                if (path_supported(p)) names.push_back(path_name(p));
            return names;
        },
        "instruction paths of the bit-count kernel that this CPU runs");
    m.def("kernel_auto_path", [] { return path_name(resolve_path(KernelPath::Auto)); });
    m.def(
        "pchal_des_timed",
        [](const MatrixXd& X, int maxdeg, int npc, bool center) {
            DesignTimings t;
            DesignOutput out = pchal_des_timed(X, maxdeg, npc, center, t);
            py::dict steps;
            steps["basis"] = t.basis;
            steps["gram"] = t.gram;
            steps["eigen"] = t.eigen;
            steps["loadings"] = t.loadings;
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
            MatrixXd V;
            VectorXd lambda;
            power_eigen_decomp(A, r, V, lambda);
            return py::make_tuple(V, lambda);
        },
        py::arg("A"), py::arg("r"));
    m.def("calibrate_logistic_intercept", &calibrate_logistic_intercept, py::arg("y"),
          py::arg("eta"));
    m.def("mean_log_loss", &mean_log_loss, py::arg("y"), py::arg("eta"), py::arg("b"));
    m.def(
        "logistic_risk_y01",
        [](const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn, double lambda,
           int max_iter, double tol, double step_factor, bool verbose, bool with_pgd) {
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
            return classi_predict(X, Y, predict_data, maxdeg, center,
                                  classi_basis(X, maxdeg, npc, center), alpha);
        },
        py::arg("X"), py::arg("Y"), py::arg("predict_data"), py::arg("maxdeg"), py::arg("npc"),
        py::arg("center"), py::arg("alpha"));
    m.def("split_fold", [](const std::vector<int>& labels, int f) {
        const FoldSplit s = split_fold(labels, f);
        return py::make_tuple(s.test, s.train);
    }, py::arg("labels"), py::arg("f"));
    m.def("test_mse", &test_mse, py::arg("y"), py::arg("yhat"));
    // Kernel basis and design loadings as the regression drivers build them.
    m.def("fit_components", [](const MatrixXd& X, int maxdeg, int npc, bool center) {
        const int n = static_cast<int>(X.rows());
        const FitComponents c = build_fit_components(X, maxdeg, effective_npc(npc, n, center), center);
        py::dict d;
        d["U"] = c.basis.U;
        d["D2"] = c.basis.D2;
        d["scale"] = c.basis.scale;
        d["Xtilde"] = c.basis.Xtilde;
        d["ENn"] = c.ENn;
        d["top_eigenvalues"] = c.top_eigenvalues;
        d["basis_shape"] = py::make_tuple(c.basis_rows, c.basis_cols);
        return d;
    }, py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center") = true);
    m.def("build_kernel_basis", [](const MatrixXd& X, int maxdeg, int k, bool center) {
        const KernelBasis b = build_kernel_basis(X, maxdeg, k, center);
        py::dict d;
        d["U"] = b.U;
        d["D2"] = b.D2;
        d["scale"] = b.scale;
        d["Xtilde"] = b.Xtilde;
        return d;
    }, py::arg("X"), py::arg("maxdeg"), py::arg("k"), py::arg("center") = true);
    // pcghal_cv_fit with the seconds spent in each stage.
    m.def("pcghal_cv_fit_timed",
          [](const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
             const std::vector<double>& lambdas, int nfolds, const MatrixXd& predict_data,
             int max_iter, double tol, double step_factor, const std::string& crit, bool center,
             const std::string& ini) {
              StepTimes t;
              const CVOutput out =
                  pcghal_cv_fit_timed(X, Y, maxdeg, npc, lambdas, nfolds, predict_data, max_iter,
                                      tol, step_factor, false, crit, center, ini, &t);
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
          py::arg("center") = true, py::arg("ini") = "1");
    m.def(
        "leading_eigenpairs",
        [](const MatrixXd& K, int k, bool approx) {
            const EigenPairs pairs = leading_eigenpairs(K, k, approx);
            return py::make_tuple(pairs.U, pairs.values, component_scores(pairs));
        },
        py::arg("K"), py::arg("k"), py::arg("approx"));
    m.def(
        "fasthal_fold_errors",
        [](const MatrixXd& U, const VectorXd& values, const VectorXd& Y,
           const std::vector<int>& labels, int nfolds, const std::vector<double>& lambdas,
           bool center, bool l1, bool direct) {
            const EigenPairs pairs{U, values};
            const MatrixXd Xtilde = component_scores(pairs);
            return direct ? fasthal_fold_errors_direct(pairs, Xtilde, Y, labels, nfolds, lambdas,
                                                       center, l1)
                          : fasthal_fold_errors(pairs, Xtilde, Y, labels, nfolds, lambdas,
                                                center, l1);
        },
        py::arg("U"), py::arg("values"), py::arg("Y"), py::arg("labels"), py::arg("nfolds"),
        py::arg("lambdas"), py::arg("center"), py::arg("l1"), py::arg("direct") = false);
    m.def("nan_mean_columns", &nan_mean_columns, py::arg("errors"));
    m.def("nan_argmin", &nan_argmin, py::arg("mses"));
    m.def(
        "fasthal_cv_traced",
        [](const MatrixXd& X, const VectorXd& Y, int npc, const std::vector<double>& lambdas,
           int nfolds, const MatrixXd& predict, int maxdeg, bool center, bool approx, bool l1) {
            FastCVTrace trace;
            const FastCVOutput out = fasthal_cv_traced(X, Y, npc, lambdas, nfolds, predict,
                                                       maxdeg, center, approx, l1, &trace);
            py::dict fit;
            fit["mses"] = out.mses;
            fit["best_lambda"] = out.best_lambda;
            fit["best_alpha"] = out.best_alpha;
            fit["predictions"] = out.predictions;
            fit["U"] = trace.pairs.U;
            fit["values"] = trace.pairs.values;
            fit["Xtilde"] = component_scores(trace.pairs);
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
        py::arg("approx") = false, py::arg("l1") = true);
}
