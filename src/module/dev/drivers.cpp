// Hooks of the drivers layer: folds, fold fits, the timed and traced drivers.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/hal_design.hpp"
#include "dev/fold_reference.hpp"
#include "drivers/drivers.hpp"
#include "engine/engine.hpp"
#include "module/dev/dev_bindings.hpp"

namespace py = pybind11;

namespace orvel::dev {

// Most of these hooks check sizes, turn option names into enums and then call the driver function
// itself. Defaults taken from kOptimizerDefaults are converted to Python objects when the hook is
// registered, so they follow the core's values without being repeated here.
void register_drivers(py::module_& m) {
    m.def("assign_folds", &assign_folds, py::arg("n"), py::arg("nfolds"));
    // Prediction step of the classification driver, on the basis it builds.
    m.def(
        "classi_predict",
        [](const MatrixXd& X, const VectorXd& Y, const MatrixXd& predict_data, int maxdeg,
           int npc, bool center, const VectorXd& alpha) {
            // X and maxdeg are checked before anything is built from them. Y is then compared with
            // X because the driver pairs them row by row.
            check_design_args(X, maxdeg);
            require(Y.size() == X.rows(), "Y needs one entry per row of X");
            require(npc >= 0, "npc must be >= 0");
            // The state is a temporary that lives until the call has returned its result. It is
            // rebuilt on every call, so alpha must come from a fit with the same X, maxdeg, npc
            // and center to refer to the same components.
            return classi_predict(classification_state(X, maxdeg, npc, center, kDriverOrder), Y,
                                  predict_data,
                                  alpha);
        },
        py::arg("X"), py::arg("Y"), py::arg("predict_data"), py::arg("maxdeg"), py::arg("npc"),
        py::arg("center"), py::arg("alpha"));
    m.def("split_fold", [](const std::vector<int>& labels, int f) {
        const FoldSplit s = split_fold(labels, f);
        // The test part comes first and the training part second; swapping them would still unpack
        // without an error in Python.
        return py::make_tuple(s.test, s.train);
    }, py::arg("labels"), py::arg("f"));
    m.def(
        "test_mse",
        [](const VectorXd& y, const VectorXd& yhat) {
            // A mean over no entries has no value, so two empty vectors are refused even though
            // their lengths agree.
            require(y.size() == yhat.size() && y.size() >= 1,
                    "y and yhat need the same, positive length");
            return test_mse(y, yhat);
        },
        py::arg("y"), py::arg("yhat"));
    // pcghal_cv_fit with the seconds spent in each stage.
    m.def("pcghal_cv_fit_timed",
          [](const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
             const std::vector<double>& lambdas, int nfolds, const MatrixXd& predict_data,
             int max_iter, double tol, double step_factor, const std::string& crit, bool center,
             const std::string& ini, const std::string& method) {
              // Declared before the fit because the probe carries its address into the driver; the
              // times may be read only once the driver has returned.
              StepTimes t;
              // The option names are converted while the arguments are evaluated, so a wrong
              // method name raises before the fit starts. The probe also carries the eigen method,
              // which lets a benchmark force one solver through the whole cross-validation.
              const CVOutput out = pcghal_cv_fit(X, Y, maxdeg, npc, lambdas, nfolds,
                                                 predict_data, max_iter, tol, step_factor, false,
                                                 stop_rule_of(crit), center, start_option_of(ini),
                                                 DriverProbe{&t, eigen_method_named(method)});
              // The stage times go into a dict of their own, so that the results of the fit can be
              // compared without the timings, which differ from run to run.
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
          py::arg("nfolds"), py::arg("predict_data"), py::arg("max_iter") = kOptimizerDefaults.max_iter,
          py::arg("tol") = kOptimizerDefaults.tol, py::arg("step_factor") = kOptimizerDefaults.step_factor, py::arg("crit") = "grad",
          py::arg("center") = true, py::arg("ini") = "1", py::arg("method") = "auto");
    // Fold fits of the regression driver for (fold label, penalty) runs, in
    // whatever grouping the caller passes.
    m.def(
        "regression_cv_errors",
        [](const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc, bool center,
           const std::vector<int>& labels, const std::vector<std::pair<int, double>>& runs,
           const std::string& ini, int max_iter, double tol, double step_factor, int order) {
            // labels.size() is unsigned and Eigen's sizes are signed, hence the cast before the
            // comparison. Y and labels both follow the rows of X: for 20 rows each needs 20
            // entries.
            if (Y.size() != X.rows() || static_cast<Eigen::Index>(labels.size()) != X.rows())
                throw py::value_error("Y and labels need one entry per row of X");
            if (max_iter < 0) throw py::value_error("max_iter must be >= 0");
            check_design_args(X, maxdeg);
            require(order >= 0 && order <= kMaxSmoothOrder, "order must be 0, 1 or 2");
            // One state is built from all rows of X and shared by the whole list of runs, so the
            // decomposition is paid for once however many runs are passed. Changing the grouping
            // of the runs does not change the components they use.
            const FitState st = regression_state(X, maxdeg, npc, center, order);
            return regression_cv_errors(
                st, Y, labels, runs, start_option_of(ini),
                optimizer_settings(max_iter, tol, step_factor, false, StopRule::Grad));
        },
        py::arg("X"), py::arg("Y"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"),
        py::arg("labels"), py::arg("runs"), py::arg("ini") = "1", py::arg("max_iter") = kOptimizerDefaults.max_iter,
        py::arg("tol") = kOptimizerDefaults.tol, py::arg("step_factor") = kOptimizerDefaults.step_factor,
        py::arg("order") = 0);
    m.def(
        "fasthal_fold_errors",
        [](const MatrixXd& U, const VectorXd& values, const VectorXd& Y,
           const std::vector<int>& labels, int nfolds, const std::vector<double>& lambdas,
           bool center, bool l1, bool direct) {
            // Each column of U is an eigenvector and values holds its eigenvalue, so the two
            // counts must agree before they are joined into a basis.
            if (values.size() != U.cols()) throw py::value_error("one value per column of U");
            if (Y.size() != U.rows() || static_cast<Eigen::Index>(labels.size()) != U.rows())
                throw py::value_error("Y and labels need one entry per row of U");
            // Labels are zero-based: with nfolds = 5 they run from 0 to 4 and a 5 is refused. If
            // nfolds is zero or negative, any label fails this check.
            for (int f : labels)
                if (f < 0 || f >= nfolds) throw py::value_error("labels must be in 0 .. nfolds - 1");
            // The basis is assembled from the eigenpairs passed in, without a new decomposition.
            // The U, values and labels returned by fasthal_cv_traced have the form needed here, so
            // the fold errors of a traced fit can be computed again on their own.
            const KernelBasis b = kernel_basis_of(U, values);
            // Both branches take the same basis, labels and penalties, so calling the hook twice
            // with only direct changed compares the two ways of computing the fold errors.
            return direct ? fasthal_fold_errors_direct(b, Y, labels, nfolds, lambdas, center, l1)
                          : fasthal_fold_errors(b, Y, labels, nfolds, lambdas, center, l1);
        },
        py::arg("U"), py::arg("values"), py::arg("Y"), py::arg("labels"), py::arg("nfolds"),
        py::arg("lambdas"), py::arg("center"), py::arg("l1"), py::arg("direct") = false);
    m.def("nan_mean_columns", &nan_mean_columns, py::arg("errors"));
    m.def(
        "nan_argmin",
        [](const std::vector<double>& mses) { return pick_penalty(mses, NanErrors::Skip); },
        py::arg("mses"));
    m.def(
        "fasthal_cv_traced",
        [](const MatrixXd& X, const VectorXd& Y, int npc, const std::vector<double>& lambdas,
           int nfolds, const MatrixXd& predict, int maxdeg, bool center, bool approx, bool l1,
           const std::string& method) {
            // Filled by the fit through its pointer argument. It holds both intermediate results
            // and stage times, which are separated into two dicts below.
            FastCVTrace trace;
            const FastCVOutput out =
                fasthal_cv_fit(X, Y, npc, lambdas, nfolds, predict, maxdeg, center, approx, l1,
                               &trace, eigen_method_named(method));
            py::dict fit;
            fit["mses"] = out.mses;
            fit["best_lambda"] = out.best_lambda;
            fit["best_alpha"] = out.best_alpha;
            fit["predictions"] = out.predictions;
            fit["U"] = trace.basis.U;
            // The eigenvalues are stored under "values", the argument name that
            // fasthal_fold_errors uses for them.
            fit["values"] = trace.basis.D2;
            // The scores are computed here from the traced basis once the fit has finished, so
            // this work is not part of the reported times.
            fit["Xtilde"] = component_scores(trace.basis);
            fit["labels"] = trace.labels;
            py::dict times;
            times["kernel"] = trace.kernel;
            times["eigen"] = trace.eigen;
            times["cv"] = trace.cv;
            times["predict"] = trace.predict;
            // The fit comes first and the times second, two separate dicts in a tuple, unlike
            // pcghal_cv_fit_timed, which nests its times inside the result.
            return py::make_tuple(fit, times);
        },
        py::arg("X"), py::arg("Y"), py::arg("npc"), py::arg("lambdas"), py::arg("nfolds"),
        py::arg("predict"), py::arg("maxdeg"), py::arg("center") = true,
        py::arg("approx") = false, py::arg("l1") = true, py::arg("method") = "auto");
}

}  // namespace orvel::dev
