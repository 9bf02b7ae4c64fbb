// The orvel_core extension module: record classes and the function table.
// This layer only converts between Python and the shared types.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "basis/hal_design.hpp"
#include "basis/kernel.hpp"
#include "drivers/drivers.hpp"
#include "module/core_output.hpp"
#include "module/error_translation.hpp"
#include "common/records.hpp"
#include "solvers/logistic.hpp"
#include "solvers/pcghal.hpp"
#include "solvers/ridge.hpp"

namespace py = pybind11;
using namespace orvel;

namespace {

// The text options arrive as strings and are converted here, once: `crit`
// to a stopping rule (an unknown word: never stop early), `ini` to a start
// (an unknown one refused, with its text, where the driver computes it).

OptimizerOutput pcghal_call_binding(const VectorXd& Y, const MatrixXd& Xtilde,
                                    const MatrixXd& ENn, const VectorXd& alpha0, int max_iter,
                                    double tol, double step_factor, bool verbose,
                                    const std::string& crit) {
    // The guard has to be a named local. It is constructed before the driver runs and destroyed
    // only once the return value has been built, so it spans the whole call; an unnamed temporary
    // would already be gone when the driver started.
    const CoreOutputWhen output(verbose);
    return pcghal_call(Y, Xtilde, ENn, alpha0, max_iter, tol, step_factor, verbose,
                       stop_rule_of(crit));
}

// `approx` is unnamed because it is not forwarded: True and False give the same fit. Its slot
// still counts, since pybind11 pairs the annotations in the function table with these fourteen
// parameters by position; dropping it here means dropping its py::arg there too.
SinglePcghalOutput single_pcghal_fit_binding(const MatrixXd& X, const VectorXd& Y, int maxdeg,
                                             int npc, double single_lambda,
                                             const MatrixXd& predict_data, int max_iter,
                                             double tol, double step_factor, bool verbose,
                                             const std::string& crit, bool center,
                                             bool /*approx: accepted, no effect*/,
                                             const std::string& ini) {
    const CoreOutputWhen output(verbose);
    return single_pcghal_fit(X, Y, maxdeg, npc, single_lambda, predict_data, max_iter, tol,
                             step_factor, verbose, stop_rule_of(crit), center,
                             start_option_of(ini));
}

// `lambdas` arrives through pybind11's STL conversion, which copies a Python sequence into a new
// vector, so the driver works on its own copy of the grid and the caller's list stays untouched.
CVOutput pcghal_cv_fit_binding(const MatrixXd& X, const VectorXd& Y, int maxdeg, int npc,
                               const std::vector<double>& lambdas, int nfolds,
                               const MatrixXd& predict_data, int max_iter, double tol,
                               double step_factor, bool verbose, const std::string& crit,
                               bool center, bool /*approx: accepted, no effect*/,
                               const std::string& ini) {
    // If the driver throws, unwinding destroys this guard before pybind11 turns the exception into
    // a Python one, so it ends on the failing path as well as on the normal return.
    const CoreOutputWhen output(verbose);
    return pcghal_cv_fit(X, Y, maxdeg, npc, lambdas, nfolds, predict_data, max_iter, tol,
                         step_factor, verbose, stop_rule_of(crit), center, start_option_of(ini));
}

// The Eigen arguments are plain dense types, not Eigen::Ref, so pybind11 copies each NumPy array
// into a matrix or vector that lives for the length of the call. There is no `crit` here: the
// driver called below takes no stopping rule.
OptimizerOutput pcghal_classi_call_binding(const VectorXd& Y, const MatrixXd& Xtilde,
                                           const MatrixXd& ENn, const VectorXd& alpha0,
                                           int max_iter, double tol, double step_factor,
                                           bool verbose) {
    const CoreOutputWhen output(verbose);
    return pcghal_classi_call(Y, Xtilde, ENn, alpha0, max_iter, tol, step_factor, verbose);
}

CVClassiOutput pcghal_cv_classi_fit_binding(const MatrixXd& X, const VectorXd& Y, int maxdeg,
                                            int npc, const std::vector<double>& lambdas,
                                            int nfolds, const MatrixXd& predict_data,
                                            int max_iter, double tol, double step_factor,
                                            bool verbose, bool center, bool with_pgd) {
    const CoreOutputWhen output(verbose);
    return pcghal_cv_classi_fit(X, Y, maxdeg, npc, lambdas, nfolds, predict_data, max_iter, tol,
                                step_factor, verbose, center, with_pgd);
}

// The order differs from the other cross-validated fits: `npc` comes third and `maxdeg` follows
// `predict`. Both are int, so swapping them here or in the table would still compile and would
// silently exchange their values. Unlike the PC-GHAL bindings, this one does forward `approx`, and
// without a `verbose` option it needs no output guard.
FastCVOutput fasthal_cv_fit_binding(const MatrixXd& X, const VectorXd& Y, int npc,
                                    const std::vector<double>& lambdas, int nfolds,
                                    const MatrixXd& predict, int maxdeg, bool center,
                                    bool approx, bool l1) {
    return fasthal_cv_fit(X, Y, npc, lambdas, nfolds, predict, maxdeg, center, approx, l1);
}

DesignOutput pchal_des_binding(const MatrixXd& X, int maxdeg, int npc, bool center) {
    return pchal_des(X, maxdeg, npc, center);
}

// The two classes of the cross-validated regression record's fields.
template <class Record>
void bind_cv_record(py::module_& m, const char* name) {
    // Each instantiation registers a separate Python class, and a record used here must have all
    // five fields under these names. No constructor is bound, so Python only receives such records
    // from the functions. With def_readonly, an Eigen member is exposed as a read-only NumPy view
    // that keeps its record alive, while a std::vector member is converted to a new list at each
    // access.
    py::class_<Record>(m, name)
        .def_readonly("mses", &Record::mses)
        .def_readonly("lambdas", &Record::lambdas)
        .def_readonly("best_lambda", &Record::best_lambda)
        .def_readonly("best_alpha", &Record::best_alpha)
        .def_readonly("predictions", &Record::predictions);
}

}  // namespace

// The first argument becomes part of the init symbol that Python looks up at import, so it must
// equal the name of the built extension.
PYBIND11_MODULE(orvel_core, m) {
    m.doc() = "orvel: principal-component HAL (PC-HAL and PC-GHAL) regression and classification";
    register_error_translation();

    // The record classes are registered ahead of the functions that return them, because pybind11
    // writes each signature's docstring at def time and would show the raw C++ type name for a
    // class it does not know yet.
    py::class_<DesignOutput>(m, "DesignOutput")
        .def_readonly("H", &DesignOutput::H)
        .def_readonly("U", &DesignOutput::U)
        .def_readonly("d", &DesignOutput::d)
        .def_readonly("V", &DesignOutput::V);

    py::class_<OptimizerOutput>(m, "OptimizerOutput")
        .def_readonly("alpha", &OptimizerOutput::alpha)
        .def_readonly("alphaiters", &OptimizerOutput::alphaiters)
        .def_readonly("beta", &OptimizerOutput::beta)
        .def_readonly("risk", &OptimizerOutput::risk)
        .def_readonly("iter", &OptimizerOutput::iter);

    py::class_<SinglePcghalOutput>(m, "SinglePcghalOutput")
        .def_readonly("alpha", &SinglePcghalOutput::alpha)
        .def_readonly("predictions", &SinglePcghalOutput::predictions)
        .def_readonly("lambda_val", &SinglePcghalOutput::lambda_val)
        .def_readonly("risk", &SinglePcghalOutput::risk)
        .def_readonly("iter", &SinglePcghalOutput::iter);

    bind_cv_record<CVOutput>(m, "CVOutput");
    bind_cv_record<FastCVOutput>(m, "FastCVOutput");

    py::class_<CVClassiOutput>(m, "CVClassiOutput")
        .def_readonly("deviances", &CVClassiOutput::deviances)
        .def_readonly("lambdas", &CVClassiOutput::lambdas)
        .def_readonly("best_lambda", &CVClassiOutput::best_lambda)
        .def_readonly("best_alpha", &CVClassiOutput::best_alpha)
        .def_readonly("predictions", &CVClassiOutput::predictions);

    // The optimizer's settings as Python arguments, with the one set of defaults.
    const py::arg_v max_iter = py::arg("max_iter") = kOptimizerDefaults.max_iter;
    // An arg_v converts its default to a Python object when it is constructed, here once per
    // import, and the same object then serves every function below that lists it.
    const py::arg_v tol = py::arg("tol") = kOptimizerDefaults.tol;
    const py::arg_v step_factor = py::arg("step_factor") = kOptimizerDefaults.step_factor;

    m.def("pchal_des", &pchal_des_binding, py::arg("X"), py::arg("maxdeg"), py::arg("npc"),
          py::arg("center") = true);
    // `lambda` is a reserved word in Python, so this argument cannot be written as a plain
    // keyword: callers pass it by position or as **{"lambda": 0.1}. The same holds for the other
    // functions that use this name.
    m.def("ridge_call", &ridge_call, py::arg("Y"), py::arg("U"), py::arg("D2"), py::arg("lambda"));
    m.def("mkernel_call", &mkernel_call, py::arg("X"), py::arg("m"), py::arg("center") = true);
    m.def("kernel_cross_call", &kernel_cross_call, py::arg("Xtr"), py::arg("Xte"), py::arg("m"),
          py::arg("center") = true);
    // The shared optimizer arguments are matched by position, not by name: after the four arrays
    // they fill the fifth, sixth and seventh parameters, so their order must stay max_iter, tol,
    // step_factor.
    m.def("pcghal_call", &pcghal_call_binding, py::arg("Y"), py::arg("Xtilde"), py::arg("ENn"),
          py::arg("alpha0"), max_iter, tol, step_factor, py::arg("verbose") = false,
          py::arg("crit") = "grad");
    m.def("pcghal_classi_call", &pcghal_classi_call_binding, py::arg("Y"), py::arg("Xtilde"),
          py::arg("ENn"), py::arg("alpha0"), max_iter, tol, step_factor,
          py::arg("verbose") = false);
    m.def("fast_pchal_call", &fast_pchal_call, py::arg("U"), py::arg("D2"), py::arg("Y"),
          py::arg("lambda"));
    // The default of `ini` is the string "1"; the integer 1 from Python does not convert to
    // std::string and raises a TypeError.
    m.def("single_pcghal_fit", &single_pcghal_fit_binding, py::arg("X"), py::arg("Y"),
          py::arg("maxdeg"), py::arg("npc"), py::arg("single_lambda"), py::arg("predict_data"),
          max_iter, tol, step_factor, py::arg("verbose") = false, py::arg("crit") = "grad",
          py::arg("center") = true, py::arg("approx") = false, py::arg("ini") = "1");
    m.def("pcghal_cv_fit", &pcghal_cv_fit_binding, py::arg("X"), py::arg("Y"), py::arg("maxdeg"),
          py::arg("npc"), py::arg("lambdas"), py::arg("nfolds"), py::arg("predict_data"),
          max_iter, tol, step_factor, py::arg("verbose") = false, py::arg("crit") = "grad",
          py::arg("center") = true, py::arg("approx") = false, py::arg("ini") = "1");
    m.def("fasthal_cv_fit", &fasthal_cv_fit_binding, py::arg("X"), py::arg("Y"), py::arg("npc"),
          py::arg("lambdas"), py::arg("nfolds"), py::arg("predict"), py::arg("maxdeg"),
          py::arg("center") = true, py::arg("approx") = false, py::arg("l1") = true);
    m.def("pcghal_cv_classi_fit", &pcghal_cv_classi_fit_binding, py::arg("X"), py::arg("Y"),
          py::arg("maxdeg"), py::arg("npc"), py::arg("lambdas"), py::arg("nfolds"),
          py::arg("predict_data"), max_iter, tol, step_factor, py::arg("verbose") = false,
          py::arg("center") = true, py::arg("with_pgd") = true);
    m.def("logistic_ridge_init", &logistic_ridge_init, py::arg("Y"), py::arg("X"),
          py::arg("lambda"));
    // The lambda pins the Python signature to these three arguments and returns its result by
    // value, whatever else the C++ declaration may accept.
    m.def(
        "logistic_ridge_init_y01",
        [](const VectorXd& Y, const MatrixXd& X, double lambda) {
            return logistic_ridge_init_y01(Y, X, lambda);
        },
        py::arg("Y"), py::arg("X"), py::arg("lambda"));
}
