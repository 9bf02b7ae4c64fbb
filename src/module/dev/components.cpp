// Hooks of the components layer: fitted states, eigen methods, the operator model.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/hal_operator.hpp"
#include "basis/hal_design.hpp"
#include "common/rows.hpp"
#include "components/component_model.hpp"
#include "components/fit_state.hpp"
#include "engine/states.hpp"
#include "module/dev/dev_bindings.hpp"

namespace py = pybind11;

namespace orvel::dev {

namespace {

// The components as a dict: U, D2, scale and Xtilde.
py::dict components_dict(const KernelBasis& c) {
    // The matrices are assigned as lvalues, so pybind11 copies them and the dict stays valid after
    // c is gone. build_kernel_basis depends on this, since it passes the basis of a temporary
    // state. Xtilde is not a stored field; it is computed here from the same components.
    py::dict d;
    d["U"] = c.U;
    d["D2"] = c.D2;
    d["scale"] = c.scale;
    d["Xtilde"] = component_scores(c);
    return d;
}

}  // namespace

// Defined outside the unnamed namespace because the hooks in drivers.cpp call it through the
// header. It also accepts "nystrom", and an unknown name raises ValueError, not the RuntimeError
// that parse_path gives. The match is exact.
EigenMethod eigen_method_named(const std::string& method) {
    if (method == "auto") return EigenMethod::Auto;
    if (method == "full") return EigenMethod::Full;
    if (method == "partial_dense") return EigenMethod::PartialDense;
    if (method == "partial_operator") return EigenMethod::PartialOperator;
    if (method == "nystrom") return EigenMethod::Nystrom;
    throw py::value_error("unknown eigen method: " + method);
}

void register_components(py::module_& m) {
    // Kernel basis and design loadings as the regression drivers build them.
    m.def("fit_components", [](const MatrixXd& X, int maxdeg, int npc, bool center) {
        // The check comes first and its result is kept: h is the number of basis columns, which
        // basis_shape reports without the basis having to be formed here.
        const Eigen::Index h = check_design_args(X, maxdeg);
        require(npc >= 0, "npc must be >= 0");
        const FitState st = regression_state(X, maxdeg, npc, center, kDriverOrder);
        py::dict d = components_dict(st.comp);
        // The loadings are formed from the U and scale of the same state that gave Xtilde. Taking
        // them from a second decomposition could break the match, because eigenvectors are fixed
        // only up to sign.
        d["ENn"] = design_loadings(X, maxdeg, center, st.comp.U, st.comp.scale);
        d["top_eigenvalues"] = st.comp.top_eigenvalues;
        d["basis_shape"] = py::make_tuple(X.rows(), h);
        return d;
    }, py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center") = true);
    m.def("build_kernel_basis", [](const MatrixXd& X, int maxdeg, int k, bool center) {
        check_design_args(X, maxdeg);
        // The kernel of n rows is n x n and so has at most n eigenpairs, which is why k may not
        // exceed the row count. Zero is allowed.
        if (k < 0 || k > X.rows()) throw py::value_error("k must be between 0 and the number of rows");
        ComponentOptions opt;
        opt.k = k;
        // The dict holds only U, D2, scale and Xtilde, so the loadings are not asked for.
        opt.loadings = false;
        return components_dict(build_fit_state(X, maxdeg, center, opt).comp);
    }, py::arg("X"), py::arg("maxdeg"), py::arg("k"), py::arg("center") = true);
    // The optimizer on the drivers' operator model (trajectory kept), next to
    // the dense Xtilde and ENn of the same components, for comparing the two.
    m.def(
        "operator_optimizer",
        [](const MatrixXd& X, int maxdeg, int npc, bool center, const VectorXd& Y,
           const VectorXd& alpha0, int max_iter, double tol, double step_factor,
           bool logistic, const std::string& crit, const std::vector<int>& rows, int order) {
            check_design_args(X, maxdeg);
            require(order >= 0 && order <= kMaxSmoothOrder, "order must be 0, 1 or 2");
            const FitState st = logistic ? classification_state(X, maxdeg, npc, center, order)
                                         : regression_state(X, maxdeg, npc, center, order);
            // This check has to wait for the state, because the length of alpha0 is compared with
            // the components actually held in U and not with the requested npc.
            if (alpha0.size() != st.comp.U.cols()) throw py::value_error("alpha0 needs one entry per component");
            // Indices are zero-based and negative ones do not count from the end as they would in
            // Python: with 10 rows, 9 is accepted while -1 and 10 are refused.
            for (int r : rows)
                if (r < 0 || r >= X.rows()) throw py::value_error("rows must index rows of X");
            // An empty list means every row of X, not none. Y must follow the same choice: for 100
            // rows, rows = [] needs 100 entries in Y and rows = [3, 7, 8] needs 3.
            const bool all = rows.empty();
            if (Y.size() != (all ? X.rows() : static_cast<Eigen::Index>(rows.size())))
                throw py::value_error("Y needs one entry per fitted row");
            if (max_iter < 0) throw py::value_error("max_iter must be >= 0");
            // A logistic run uses the Grad stop rule and does not look at crit. The name is not
            // even parsed in that case, as only the chosen branch of the conditional is evaluated.
            const OptimizerSettings s = optimizer_settings(
                max_iter, tol, step_factor, false, logistic ? StopRule::Grad : stop_rule_of(crit));
            // A null pointer stands for all rows. The losses are given the addresses of Y and
            // rows, both of which are arguments of this call and so outlive the run.
            const std::vector<int>* fitted_rows = all ? nullptr : &rows;
            // A generic lambda is used because the two losses are different types and the model is
            // instantiated on the loss type. step_factor enters both the model here and the
            // settings above, so a change to one must be made to the other.
            auto run = [&](auto loss) {
                auto M = component_model<decltype(loss)>(st, 1, kSingleBlock, step_factor);
                return run_pcghal_one(loss, M, alpha0, s);
            };
            const OptimizerOutput out = logistic ? run(LogisticLoss{&Y, fitted_rows})
                                                 : run(SquaredLoss{&Y, fitted_rows});
            const MatrixXd Xt = component_scores(st.comp);
            py::dict d;
            d["alpha"] = out.alpha;
            d["alphaiters"] = out.alphaiters;
            d["beta"] = out.beta;
            d["risk"] = out.risk;
            d["iter"] = out.iter;
            // Cut down to the fitted rows so that Xtilde lines up with Y, whereas U below is
            // returned for all rows of X.
            d["Xtilde"] = all ? Xt : gather_rows(Xt, rows);
            d["U"] = st.comp.U;
            d["scale"] = st.comp.scale;
            // Orders >= 1: the caller forms ENn from the explicit basis.
            if (order == 0) d["ENn"] = design_loadings(X, maxdeg, center, st.comp.U, st.comp.scale);
            return d;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"), py::arg("Y"),
        py::arg("alpha0"), py::arg("max_iter"), py::arg("tol") = kOptimizerDefaults.tol,
        py::arg("step_factor") = kOptimizerDefaults.step_factor, py::arg("logistic") = false, py::arg("crit") = "grad",
        py::arg("rows") = std::vector<int>{}, py::arg("order") = 0);
    // The component pipeline with its eigen method chosen ("auto", "full",
    // "partial_dense", "partial_operator") and the seconds of each stage.
    m.def(
        "component_state",
        [](const MatrixXd& X, int maxdeg, int k, bool center, const std::string& gram,
           const std::string& method, int order) {
            check_design_args(X, maxdeg);
            if (k < 0 || k > X.rows()) throw py::value_error("k must be between 0 and the number of rows");
            require(order >= 0 && order <= kMaxSmoothOrder, "order must be 0, 1 or 2");
            ComponentOptions opt;
            opt.k = k;
            opt.order = order;
            opt.loadings = false;
            // "kernel" sets nothing and relies on the default in ComponentOptions; changing that
            // default would change what this name means here.
            if (gram == "design") opt.gram = GramRule::Design;
            else if (gram != "kernel") throw py::value_error("gram must be 'kernel' or 'design'");
            opt.method = eigen_method_named(method);
            StepTimes t;
            // The stage times are collected through the last argument. Only the design, kernel and
            // eigen entries are copied out, since the other stages of StepTimes belong to the
            // cross-validation driver.
            const FitState st = build_fit_state(X, maxdeg, center, opt, &t);
            py::dict d;
            d["U"] = st.comp.U;
            d["D2"] = st.comp.D2;
            d["top_eigenvalues"] = st.comp.top_eigenvalues;
            py::dict times;
            times["design"] = t.design;
            times["kernel"] = t.kernel;
            times["eigen"] = t.eigen;
            d["times"] = times;
            return d;
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("k"), py::arg("center") = true,
        py::arg("gram") = "kernel", py::arg("method") = "auto", py::arg("order") = 0);
    m.def("choose_eigen_method", [](Eigen::Index n, int k, int p, int maxdeg, bool operator_allowed,
                                    int order) {
        // These bounds are narrower than in the hooks above: k = 0 is refused here, because the
        // question is which method should compute at least one eigenpair.
        require(n >= 1 && k >= 1 && k <= n && p >= 1 && maxdeg >= 1,
                "need n >= 1, 1 <= k <= n, p >= 1 and maxdeg >= 1");
        require(order >= 0 && order <= kMaxSmoothOrder, "order must be 0, 1 or 2");
        // Any result other than Full and PartialDense is reported as "partial_operator", so if the
        // chooser gains another return value it needs its own case here.
        switch (choose_eigen_method(n, k, p, maxdeg, operator_allowed, order)) {
            case EigenMethod::Full: return std::string("full");
            case EigenMethod::PartialDense: return std::string("partial_dense");
            default: return std::string("partial_operator");
        }
    }, py::arg("n"), py::arg("k"), py::arg("p"), py::arg("maxdeg"), py::arg("operator_allowed") = true,
       py::arg("order") = 0);
    m.def(
        "leading_eigenpairs",
        [](const MatrixXd& K, int k, bool approx) {
            if (K.rows() != K.cols()) throw py::value_error("K must be square");
            if (k < 0 || k > K.rows()) throw py::value_error("k must be between 0 and the size of K");
            // Works on a kernel the caller supplies, with no design involved, so a test can pass a
            // small matrix with known eigenpairs. approx switches from the exact solver to power
            // iteration, and both results go through the same KernelBasis, which makes them
            // directly comparable.
            const KernelBasis b = leading_components(
                K, k, approx ? EigenSource::PowerIteration : EigenSource::Exact);
            return py::make_tuple(b.U, b.D2, component_scores(b));
        },
        py::arg("K"), py::arg("k"), py::arg("approx"));
}

}  // namespace orvel::dev
