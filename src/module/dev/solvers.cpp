// Hooks of the solvers layer: the optimizer's references, eigen solvers, logistic pieces.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "dev/optimizer_reference.hpp"
#include "module/core_output.hpp"
#include "module/dev/dev_bindings.hpp"
#include "solvers/dense_model.hpp"
#include "solvers/solvers.hpp"

namespace py = pybind11;

namespace orvel::dev {

// Each hook is a lambda around one solver call: it checks shapes where the hook itself must, turns
// words, None and Python lists into the enums, null pointers and vectors that the C++ functions
// take, and packs output parameters and result structs into tuples or dicts. The interpreter lock
// is held from start to end, so a long solve here blocks the other Python threads. The C++ names
// are found in the enclosing orvel namespaces, which is why a lambda can call a function of the
// same name as its hook.
void register_solvers(py::module_& m) {
    // The best-iterate choice of the optimizer for the norms gn[t - 1] of the
    // steps to iterates t = 1 .. len(gn): the iterate it returns.
    m.def(
        "best_window_iteration",
        [](const std::vector<double>& gn) {
            // Without this check an empty list would give last = 0 and a window of no entries, so
            // there would be no iterate to return.
            require(!gn.empty(), "gn needs at least one entry");
            // Slots that are not written below keep this zero, which is not the norm of any step.
            std::array<double, kWindow> ring{};
            const std::int64_t last = static_cast<std::int64_t>(gn.size());
            // Step t goes to slot t % kWindow, so a later norm replaces the one from kWindow steps
            // before. If the window were 4, five norms would put step 5 in slot 1 over step 1 and
            // leave steps 2 to 5.
            for (std::int64_t t = 1; t <= last; ++t) ring[t % kWindow] = gn[t - 1];
            // The last argument counts the slots that hold real norms: with 3 entries and a longer
            // window it is 3, which keeps the untouched zeros from being taken for norms.
            return best_window_iteration(ring, last, std::min<std::int64_t>(last, kWindow));
        },
        py::arg("gn"));
    m.def(
        "pcghal_two_product_baseline",
        [](const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn, const VectorXd& alpha0,
           int max_iter, double tol, double step_factor, const std::string& crit) {
            // stop_rule_of turns the word into the optimizer's StopRule, so the hook takes a plain
            // string such as the default "grad".
            return pcghal_two_product_baseline(Y, Xtilde, ENn, alpha0, max_iter, tol, step_factor,
                                               stop_rule_of(crit));
        },
        py::arg("Y"),
          py::arg("Xtilde"), py::arg("ENn"), py::arg("alpha0"), py::arg("max_iter") = kOptimizerDefaults.max_iter,
          py::arg("tol") = kOptimizerDefaults.tol, py::arg("step_factor") = kOptimizerDefaults.step_factor, py::arg("crit") = "grad");
    m.def(
        "power_eigen_decomp",
        [](const MatrixXd& A, int r) {
            // Both go in empty and are filled by the solver through references; the tuple then
            // gives the vectors first and the values second.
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
            // The operator below is built from K's address and is told its size by K.rows() alone,
            // so a matrix that is not square has to stop here. Symmetry is not tested and remains
            // the caller's part.
            if (K.rows() != K.cols() || K.rows() == 0)
                throw py::value_error("partial_eigenpairs: K must be square and non-empty");
            // For a 5 x 5 matrix k may be 1 to 5; 0 and 6 raise ValueError.
            if (k < 1 || k > K.rows())
                throw py::value_error("partial_eigenpairs: need 1 <= k <= n");
            // Options that are not assigned here keep the struct's defaults, and three of the
            // Python defaults are read from a default-built PartialEigenOptions, so the two follow
            // each other.
            PartialEigenOptions opts;
            opts.block_size = block_size;
            opts.max_basis = max_basis;
            opts.max_operator_applications = max_applications;
            opts.tolerance = tolerance;
            opts.seed = seed;
            // The operator keeps a pointer to K. That holds because K is the converted argument,
            // which lives until the lambda has returned.
            const PartialEigenResult r =
                leading_eigenpairs_partial(DenseSymmetricOperator{&K}, K.rows(), k, opts);
            py::dict d;
            d["values"] = r.values;
            d["vectors"] = r.vectors;
            d["residuals"] = r.residuals;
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
    using Weights = std::optional<VectorXd>;
    // None becomes a null pointer; otherwise the pointer aims into the caller's optional, which
    // must outlive the solver call. The hooks below capture this lambda by copy, since a reference
    // to it would dangle once register_solvers has returned.
    const auto weights_of = [](const Weights& w) { return w ? &*w : nullptr; };
    m.def(
        "calibrate_logistic_intercept",
        [=](const VectorXd& y, const VectorXd& eta, const Weights& w) {
            return calibrate_logistic_intercept(y, eta, weights_of(w));
        },
        py::arg("y"), py::arg("eta"), py::arg("w") = py::none());
    m.def(
        "mean_log_loss",
        [=](const VectorXd& y, const VectorXd& eta, double b, const Weights& w) {
            return mean_log_loss(y, eta, b, weights_of(w));
        },
        py::arg("y"), py::arg("eta"), py::arg("b"), py::arg("w") = py::none());
    m.def(
        "logistic_ridge_start",
        [=](const VectorXd& y, const MatrixXd& X, double lambda, const Weights& w) {
            return logistic_ridge_init_y01(y, X, lambda, weights_of(w));
        },
        py::arg("y"), py::arg("X"), py::arg("lambda"), py::arg("w") = py::none(),
        "the logistic ridge start (labels 0/1) under case weights scaled to sum n");
    m.def(
        "logistic_ridge_newton",
        [=](const VectorXd& y, const MatrixXd& X, double lambda, const std::optional<VectorXd>& start,
           const Weights& w, bool intercept) {
            // A missing start is passed as null, which stands for the start from zero; a given one
            // is passed by address.
            return logistic_ridge_newton_y01(y, X, lambda, start ? &*start : nullptr,
                                             weights_of(w), intercept);
        },
        py::arg("y"), py::arg("X"), py::arg("lambda"), py::arg("start") = py::none(),
        py::arg("w") = py::none(), py::arg("intercept") = false,
        "the logistic ridge start (labels 0/1) by damped Newton, from zero or `start`, under "
        "case weights scaled to sum n; with `intercept` beside an unpenalised intercept");
    // The weighted closed forms on a given design: (coefficients, intercept).
    m.def(
        "weighted_closed_form",
        [](const MatrixXd& X, const VectorXd& y, const VectorXd& w, double lambda, bool l1,
           bool center) {
            // Checked before the Gram matrix is formed, because Eigen tests the sizes of a product
            // only in builds with assertions on.
            require(X.rows() == y.size() && X.rows() == w.size(), "X, y and w need the same rows");
            // The weights are scaled to sum to the number of rows first: 1, 1, 2 become 0.75,
            // 0.75, 1.5, which sum to 3.
            const WeightedGram g = weighted_gram(X, y, normalised_weights(w), center);
            const VectorXd a = weighted_closed_form(g, lambda, l1);
            // The intercept follows from the same Gram data and the solved coefficients, so it has
            // to come after them.
            return py::make_tuple(a, weighted_intercept(g, a));
        },
        py::arg("X"), py::arg("y"), py::arg("w"), py::arg("lambda"), py::arg("l1"),
        py::arg("center") = true);
    // The Poisson IRLS fit on a given design: (coefficients, intercept,
    // iterations, converged).
    m.def(
        "poisson_design_fit",
        [](const MatrixXd& X, const VectorXd& y, const VectorXd& w, double lambda, bool l1,
           bool intercept) {
            require(X.rows() == y.size() && X.rows() == w.size(), "X, y and w need the same rows");
            // The weights go in as given, unlike in the closed-form hook. Here intercept stands
            // before lambda; bool and double convert into each other silently, so swapped
            // arguments would still compile.
            const PoissonFit fit = poisson_fit(X, y, w, intercept, lambda, l1);
            return py::make_tuple(fit.coef, fit.intercept, fit.iterations, fit.converged);
        },
        py::arg("X"), py::arg("y"), py::arg("w"), py::arg("lambda"), py::arg("l1"),
        py::arg("intercept") = true);
    // The LASSO path by warm-started coordinate descent, one row per penalty.
    m.def(
        "weighted_lasso_path",
        [](const MatrixXd& X, const VectorXd& y, const VectorXd& w,
           const std::vector<double>& lambdas, bool center) {
            require(X.rows() == y.size() && X.rows() == w.size(), "X, y and w need the same rows");
            // Built once and shared by the whole path, as nothing in it depends on the penalty.
            const WeightedGram g = weighted_gram(X, y, normalised_weights(w), center);
            MatrixXd path(static_cast<Eigen::Index>(lambdas.size()), X.cols());
            // Carries the solution from one penalty to the next: the first solve starts from zero,
            // and with penalties 1, 0.5, 0.1 the solve at 0.5 starts from the solution at 1.
            VectorXd a = VectorXd::Zero(X.cols());
            for (std::size_t l = 0; l < lambdas.size(); ++l) {
                weighted_lasso(g, lambdas[l], a);
                // The solver updates a in place, so the row has to be copied out before the next
                // penalty overwrites it. Rows follow the order of lambdas as given.
                path.row(static_cast<Eigen::Index>(l)) = a.transpose();
            }
            return path;
        },
        py::arg("X"), py::arg("y"), py::arg("w"), py::arg("lambdas"), py::arg("center") = true);
    m.def(
        "weighted_ridge_path",
        [](const MatrixXd& X, const VectorXd& y, const VectorXd& w,
           const std::vector<double>& lambdas, bool center) {
            require(X.rows() == y.size() && X.rows() == w.size(), "X, y and w need the same rows");
            // The layout is the transpose of the LASSO path's: one column per penalty here, one
            // row per penalty there.
            return weighted_ridge_path(weighted_gram(X, y, normalised_weights(w), center),
                                       lambdas);
        },
        py::arg("X"), py::arg("y"), py::arg("w"), py::arg("lambdas"), py::arg("center") = true,
        "the weighted ridge coefficients at each penalty (one column each), by one "
        "tridiagonal reduction");
    // The optimizer's dense model under case weights (None: unweighted), for
    // any of its losses (squared, logistic or Poisson): the weights as given,
    // scaled here to sum n.
    m.def(
        "weighted_dense_optimizer",
        [=](const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn,
            const VectorXd& alpha0, const Weights& w, bool logistic, int max_iter, double tol,
            double step_factor, bool poisson) {
            check_dense_run(Y, Xtilde, ENn, alpha0, max_iter);
            // Tested before scaling, so that a wrong length is reported as such.
            require(!w || w->size() == Y.size(), "w needs one entry per row");
            // A named local, because the losses below keep a pointer to it through the whole run.
            const Weights scaled = w ? Weights(normalised_weights(*w)) : Weights();
            const OptimizerSettings s =
                optimizer_settings(max_iter, tol, step_factor, false, StopRule::Grad);
            // The three losses are different types, so this generic lambda is compiled once for
            // each, with the model built for that loss. All return OptimizerOutput, which lets the
            // conditional below pick between them.
            auto run = [&](auto loss) {
                auto M = dense_model<decltype(loss)>(Xtilde, DenseLoadings{&ENn});
                return run_pcghal_one(loss, M, alpha0, s);
            };
            // poisson is tested first and wins when both flags are set; with neither flag the loss
            // is the squared one.
            const OptimizerOutput out =
                poisson    ? run(PoissonLoss{&Y, nullptr, weights_of(scaled)})
                : logistic ? run(LogisticLoss{&Y, nullptr, weights_of(scaled)})
                           : run(SquaredLoss{&Y, nullptr, weights_of(scaled)});
            py::dict d;
            d["alpha"] = out.alpha;
            d["alphaiters"] = out.alphaiters;
            d["risk"] = out.risk;
            d["iter"] = out.iter;
            return d;
        },
        py::arg("Y"), py::arg("Xtilde"), py::arg("ENn"), py::arg("alpha0"), py::arg("w"),
        py::arg("logistic") = false, py::arg("max_iter") = kOptimizerDefaults.max_iter,
        py::arg("tol") = kOptimizerDefaults.tol,
        py::arg("step_factor") = kOptimizerDefaults.step_factor, py::arg("poisson") = false);
    m.def(
        "logistic_risk_y01",
        [](const VectorXd& Y, const MatrixXd& Xtilde, const MatrixXd& ENn, double lambda,
           int max_iter, double tol, double step_factor, bool verbose, bool with_pgd) {
            // (Y against the rows of Xtilde is the initialiser's own check.)
            require(ENn.cols() == Xtilde.cols(), "ENn must have one column per column of Xtilde");
            require(max_iter >= 0, "max_iter must be >= 0");
            // It must be a named object: an unnamed temporary would be gone before the fit starts.
            const CoreOutputWhen output(verbose);
            LogisticFit fit = logistic_risk_y01(Y, Xtilde, ENn, lambda, max_iter, tol,
                                                step_factor, verbose, with_pgd);
            return py::make_tuple(fit.alpha, fit.risk);
        },
        py::arg("Y"), py::arg("Xtilde"), py::arg("ENn"), py::arg("lambda"),
        py::arg("max_iter") = kOptimizerDefaults.max_iter, py::arg("tol") = kOptimizerDefaults.tol, py::arg("step_factor") = kOptimizerDefaults.step_factor,
        py::arg("verbose") = false, py::arg("with_pgd") = true);
}

}  // namespace orvel::dev
