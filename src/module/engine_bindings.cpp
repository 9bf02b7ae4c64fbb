// orvel._engine: the fit steps behind the estimators of the orvel package,
// on a fitted state that Python keeps (and pickles) between calls. The
// drivers of orvel_core run the same steps, so the numbers agree.
//
// This layer only converts. Every entry point that computes releases the
// interpreter lock after converting its arguments, so threads can run fold
// fits on one shared state (the steps only read it). The optimizer polls
// every few iterations: on the main thread for Ctrl-C, elsewhere for a
// cancel flag that the package raises when the main thread is interrupted.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "basis/hal_design.hpp"
#include "basis/hal_operator.hpp"
#include "basis/kernel_alldeg.hpp"
#include "common/errors.hpp"
#include "common/memory_budget.hpp"
#include "components/new_rows.hpp"
#include "engine/engine.hpp"
#include "engine/poisson_cv.hpp"
#include "engine/every_degree_steps.hpp"
#include "module/core_output.hpp"
#include "module/error_translation.hpp"
#include "solvers/host_lapack.hpp"
#include "solvers/optimizer.hpp"

namespace py = pybind11;
using namespace orvel;

namespace {

// Raised by the package to stop fits running outside the main thread, where
// Python delivers no signals.
struct CancelFlag {
    // Atomic because one thread raises it while others poll it in the middle of a fit. The Python
    // class offers no way to lower it again, so a raised flag also stops later fits that are
    // handed the same object; a new round of fits needs a new flag.
    std::atomic<bool> raised{false};
};

// Thrown by the poll when the flag is raised; Python sees KeyboardInterrupt.
struct FitCancelled {};

// Iterations taken by the fold fits that were given it, read by the
// package's progress display while they run (each run counts max_iter in
// all, see OptimizerSettings::iterations_done).
struct IterationCount {
    // The optimizer gets the address of this counter through its settings, so the object must
    // outlive the runs. Several calls may share one counter, which then sums over them. It starts
    // at zero and Python can read it but not reset it.
    std::atomic<std::int64_t> value{0};
};

// Layout of a pickled state; a different number is refused on loading.
// Version 2 added the basis's smoothness order (the last field), 3 the set
// weight of the every-degree kernel and its kernel's means (before it).
constexpr int kStateVersion = 3;
// The number of entries in the tuple of state_fields, version included: positions 0 to 12. Change
// it together with that tuple and with state_from_fields.
constexpr std::size_t kStateFields = 13;

using Runs = std::vector<std::pair<int, double>>;

// Case weights of the training rows, or none (the unweighted fit).
using Weights = std::optional<VectorXd>;

// Turns None into the null pointer by which the engine knows an unweighted fit. Nothing is copied:
// the pointer aims into the binding's own argument, so it is valid just for the length of that
// call.
const VectorXd* weights_of(const Weights& w) { return w ? &*w : nullptr; }

using Columns = std::optional<MatrixXd>;

// The least penalty of a linear part's slopes: as given, else the options'.
double linear_penalty_of(const std::optional<double>& given,
                         const ClassificationOptions& options) {
    // Written as a negated comparison so that NaN is refused too; a plain test for below zero
    // would let it through.
    if (given && !(*given >= 0.0)) throw py::value_error("linear_penalty must be >= 0");
    // Just None falls back to the options. An explicit 0 counts as given: with 0 here and 0.5 in
    // the options the penalty is 0.
    return given ? *given : options.linear_penalty;
}

// A held-out fit's linear part: both sides' columns, or neither.
std::optional<LinearColumns> linear_columns(const Columns& train, const Columns& test,
                                            const ClassificationOptions& options,
                                            const std::optional<double>& penalty) {
    // Neither side means a fit without a linear part, which is not an error. One side alone is
    // refused below: the slopes are fitted on the training columns and need the matching test
    // columns to score the held-out rows.
    if (!train && !test) return std::nullopt;
    if (!train || !test)
        throw py::value_error("a linear part needs linear_train and linear_test");
    // Refused up front, so a caller who asks for a linear part under the iterated start gets an
    // error and not a fit that leaves the columns out.
    if (options.ridge_start == RidgeStart::Iterated)
        throw py::value_error("a linear part needs newton_start");
    // The struct stores the addresses of both matrices and copies neither. Both optionals must
    // therefore stay alive as long as the result is in use; in the bindings they are arguments of
    // the same call.
    return LinearColumns{&*train, &*test, options.linear_share,
                         linear_penalty_of(penalty, options)};
}

// Needs the interpreter lock.
bool on_main_thread() {
    // After the first import this is a lookup in sys.modules, cheap enough to do once per call.
    // The two thread objects are compared by identity, and the answer is passed to the poll as a
    // plain bool so that the poll need not ask Python again.
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Stops the optimizer when the flag is raised or, on the main thread, when a
// signal handler raises (Ctrl-C): signals are only delivered there.
std::function<void()> interrupt_poll(const CancelFlag* cancel, bool main_thread) {
    // Both values are captured by copy, since the returned function outlives this one. The flag
    // itself is held by raw pointer and has to stay alive until the last poll; a null pointer
    // means that the call has no flag.
    return [cancel, main_thread] {
        // This test needs no interpreter lock, so fits in worker threads can poll without waiting
        // for each other. Relaxed order is enough because no other data is published with the
        // flag: a read that comes too early just delays the stop to the next poll.
        if (cancel && cancel->raised.load(std::memory_order_relaxed)) throw FitCancelled{};
        if (main_thread) {
            // The bindings release the lock before they start the optimizer, and Python's C
            // interface must not be called without it. Worker threads skip this branch, so their
            // polls do not compete for the lock.
            py::gil_scoped_acquire gil;
            // PyErr_CheckSignals runs the pending signal handlers and returns nonzero when one of
            // them raised. The Python error is then set, and error_already_set carries it through
            // the C++ frames back to the caller, normally as KeyboardInterrupt.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    };
}

// The settings of one call's optimizer runs from its options (checked),
// polled for interrupts (needs the interpreter lock).
OptimizerSettings run_settings(const RunOptions& run, const CancelFlag* cancel,
                               IterationCount* counter = nullptr) {
    // The options supply the plain numbers and the stopping rule; the poll and the counter belong
    // to one call and are added here. This is why RunOptions can be pickled while the settings are
    // made anew for each call.
    OptimizerSettings s = run.settings();
    s.poll = interrupt_poll(cancel, on_main_thread());
    // Null when the call was given no counter, as in the fits on all rows and the held-out fits.
    s.iterations_done = counter ? &counter->value : nullptr;
    return s;
}

// The estimators' state options, the eigen-solver polled for interrupts
// (needs the interpreter lock).
// eigen_method "auto" (the drivers' rule), "lapack" (that rule with the full
// solves by SciPy's LAPACK, where the module found it) or "nystrom" (sampled
// columns, `landmarks` of them, 0 for its default).
EstimatorStateOptions state_options(double relative_floor, bool loadings, int order,
                                    const CancelFlag* cancel, const std::string& eigen_method,
                                    int landmarks) {
    // Filled by position: floor, loadings, order. The two every-degree bindings build the struct
    // in the same way, so a field put in front of these would shift the values in all three
    // places.
    EstimatorStateOptions opt{relative_floor, loadings, order};
    opt.poll = interrupt_poll(cancel, on_main_thread());
    // The word "auto" matches neither assignment and leaves the method and the solver at their
    // defaults. The comparison is exact, so "Nystrom" with a capital raises ValueError before any
    // solve begins.
    if (eigen_method == "nystrom") opt.method = EigenMethod::Nystrom;
    else if (eigen_method == "lapack") opt.host_solver = true;
    else if (eigen_method != "auto")
        throw py::value_error("eigen_method must be 'auto', 'lapack' or 'nystrom'");
    // Checked and stored whatever the method is, so a negative number is an error even when no
    // columns are sampled.
    if (landmarks < 0) throw py::value_error("landmarks must be >= 0");
    opt.landmarks = landmarks;
    return opt;
}

Eigen::Index rows_of(const FitState& state) { return state.X.rows(); }

// The training rows are those stored in the state, so this is also what catches a state paired
// with the outcome of another fold. Only the length is looked at; the values are left to the step.
void check_outcome(const FitState& state, const VectorXd& Y) {
    if (Y.size() != rows_of(state)) throw py::value_error("Y needs one entry per training row");
}

// Weights are checked here, before any computation: one per row, finite,
// non-negative, not all zero (the engine scales them to sum to the rows).
void check_weights(const FitState& state, const Weights& w) {
    // None stands for the unweighted fit and has nothing to check.
    if (!w) return;
    if (w->size() != rows_of(state))
        throw py::value_error("weights need one entry per training row");
    // Both tests are needed: a comparison with NaN is false, so the sign test alone would accept
    // NaN, and the finiteness test alone would accept -1.
    if (!w->allFinite() || (w->array() < 0.0).any())
        throw py::value_error("weights must be finite and non-negative");
    // With negative entries already excluded, the sum can be zero only when every weight is zero.
    // Scaling such weights to sum to the rows would divide by zero. Single zero weights are
    // allowed.
    if (!(w->sum() > 0.0)) throw py::value_error("weights must not all be zero");
}

// Case weights of one side of a held-out fit: one per row, finite and
// non-negative (a side of total weight zero gives NaN errors, as a weightless
// fold does).
void check_side_weights(const Weights& w, Eigen::Index rows) {
    // Takes the row count and not the state, because the state knows its training rows but not the
    // held-out ones. It differs from check_weights in leaving out the test of the sum.
    if (!w) return;
    if (w->size() != rows)
        throw py::value_error("weights and test_weights need one entry per row of their side");
    if (!w->allFinite() || (w->array() < 0.0).any())
        throw py::value_error("weights and test_weights must be finite and non-negative");
}

// The cast makes both sides of the comparison signed, as Eigen counts rows in a signed type and
// the vector in an unsigned one. The range of the labels is the business of check_fold_labels.
void check_labels(const FitState& state, const std::vector<int>& labels) {
    if (static_cast<Eigen::Index>(labels.size()) != rows_of(state))
        throw py::value_error("labels need one entry per training row");
}

// The rows of a cross-validated fit: outcome, fold labels and weights, one
// per training row.
void check_fold_rows(const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
                     const Weights& weights) {
    check_outcome(state, Y);
    check_labels(state, labels);
    check_weights(state, weights);
}

// Folds are numbered from zero: with nfolds = 5 the labels 0 to 4 pass, while 5 and -1 raise. With
// nfolds = 0 no label can pass. The closed-form and Poisson steps that call it return one row per
// fold, so a label outside the range would have no row.
void check_fold_labels(const std::vector<int>& labels, int nfolds) {
    for (const int f : labels)
        if (f < 0 || f >= nfolds) throw py::value_error("labels must be in 0 .. nfolds - 1");
}

// The negated comparison refuses NaN as well as negative values. Zero is allowed, an empty list
// passes, and no order of the penalties is asked for.
void check_penalties(const std::vector<double>& lambdas) {
    for (const double lambda : lambdas)
        if (!(lambda >= 0.0)) throw py::value_error("lambdas must be non-negative");
}

// The optimizer bindings' checks before their runs, and those runs' settings
// (need the interpreter lock): for the fold runs, the fit on all rows and the
// held-out fits. `Options` is RegressionOptions or ClassificationOptions.
template <class Options>
OptimizerSettings cv_settings(const FitState& state, const VectorXd& Y,
                              const std::vector<int>& labels, const Weights& weights,
                              const Options& options, const CancelFlag* cancel,
                              IterationCount* counter) {
    // Row counts come first, then the options, then the settings, so a bad argument raises before
    // any work and while the lock is still held. The options type needs just a check method and a
    // run member, which both option classes have.
    check_fold_rows(state, Y, labels, weights);
    options.check();
    return run_settings(options.run, cancel, counter);
}

// The counterpart of cv_settings for a fit on all rows: no labels to check and no counter to fill,
// so the progress display gets no count from these fits.
template <class Options>
OptimizerSettings full_fit_settings(const FitState& state, const VectorXd& Y,
                                    const Weights& weights, const Options& options,
                                    const CancelFlag* cancel) {
    check_outcome(state, Y);
    check_weights(state, weights);
    options.check();
    return run_settings(options.run, cancel);
}

// The two sides have different lengths, so their weights are checked apart: the training side
// against the state's rows and the test side against test_rows. A state of 80 rows with 20
// held-out rows needs 80 and 20 weights.
template <class Options>
OptimizerSettings heldout_settings(const FitState& state, const Weights& weights,
                                   const Weights& test_weights, Eigen::Index test_rows,
                                   const Options& options, const CancelFlag* cancel) {
    options.check();
    check_side_weights(weights, rows_of(state));
    check_side_weights(test_weights, test_rows);
    return run_settings(options.run, cancel);
}

// Counted against the columns of U, the components the state really holds. That can be fewer than
// the npc asked for, since components below the relative floor are dropped when the state is
// built.
void check_coefficients(const FitState& state, const VectorXd& alpha) {
    if (alpha.size() != state.comp.U.cols())
        throw py::value_error("alpha needs one entry per component");
}

// beta belongs to the basis and not to the components: one entry per training row for each
// covariate set. With 6 sets and 100 training rows it needs 600 entries. This is the vector that
// basis_coefficients returns for a component vector alpha.
void check_basis_coefficients(const FitState& state, const VectorXd& beta) {
    const int p = static_cast<int>(state.X.cols());
    // The degree is capped at the number of covariates, since no set can hold more than p of them.
    // basis_sets uses the same cap, so the number of sets agrees between the two.
    const std::uint64_t sets = covariate_set_count(p, std::min(state.maxdeg, p));
    // Multiplied in 64-bit unsigned arithmetic, because sets times rows can pass the range of int
    // long before either factor does.
    if (static_cast<std::uint64_t>(beta.size()) != sets * static_cast<std::uint64_t>(state.X.rows()))
        throw py::value_error("beta needs one entry per basis column");
}

// Only the columns have to agree with the training rows; the number of new rows is free.
void check_new_rows(const FitState& state, const MatrixXd& Xnew) {
    if (Xnew.cols() != state.X.cols())
        throw py::value_error("new rows need as many columns as the training rows");
}

// Zero passes and is left to the state builder to interpret; only negative counts stop here.
void check_component_count(int npc) {
    if (npc < 0) throw py::value_error("npc must be non-negative");
}

// The ridge start the options' two flags name.
RidgeStart ridge_start_of(bool newton, bool intercept) {
    // The intercept flag counts only beside newton: (true, true) gives NewtonIntercept, (true,
    // false) gives Newton, and both pairs with newton false give Iterated. The combination of
    // intercept without newton is refused by callers that want an error for it, since this
    // function drops the flag without a word.
    if (!newton) return RidgeStart::Iterated;
    return intercept ? RidgeStart::NewtonIntercept : RidgeStart::Newton;
}

// The bound is a constant but the message spells the values out, so a change of kMaxSmoothOrder
// has to be carried into the text.
void check_order(int order) {
    if (order < 0 || order > kMaxSmoothOrder) throw py::value_error("order must be 0, 1 or 2");
}

// The positions are the pickle format, as state_from_fields reads them by index. A new or moved
// field therefore needs a change in both functions, in kStateFields and in kStateVersion. The
// loading operator is not stored: position 9 only records whether there was one, and loading
// rebuilds it.
py::tuple state_fields(const FitState& s) {
    return py::make_tuple(kStateVersion, s.X, s.maxdeg, s.center, s.comp.U, s.comp.D2,
                          s.comp.scale, s.comp.inv_scale, s.comp.top_eigenvalues,
                          has_loadings(s), s.set_weight, s.kernel_means, s.order);
}

// A pickled state, its sizes checked (the steps index by them), with the
// loading operator rebuilt from X when it had one.
FitState state_from_fields(const py::tuple& t) {
    // The size is compared first, so that the version is not read from an empty tuple. Both must
    // match exactly: an older layout is refused here and not converted.
    if (t.size() != kStateFields || t[0].cast<int>() != kStateVersion)
        throw py::value_error("not a pickled orvel fit state of this version");
    FitState s;
    // Each cast raises when the entry has the wrong type, so the checks below see well-typed
    // values and can concentrate on sizes and ranges. Position 9 is read later, as it is a flag
    // and not a field of the state.
    s.X = t[1].cast<MatrixXd>();
    s.maxdeg = t[2].cast<int>();
    s.center = t[3].cast<bool>();
    s.comp.U = t[4].cast<MatrixXd>();
    s.comp.D2 = t[5].cast<VectorXd>();
    s.comp.scale = t[6].cast<VectorXd>();
    s.comp.inv_scale = t[7].cast<VectorXd>();
    s.comp.top_eigenvalues = t[8].cast<VectorXd>();
    s.set_weight = t[10].cast<double>();
    s.kernel_means = t[11].cast<VectorXd>();
    s.order = t[12].cast<int>();
    // The columns of U set the number of components; D2, scale and inv_scale must each have one
    // entry per column.
    const Eigen::Index k = s.comp.U.cols();
    if (s.order < 0 || s.order > kMaxSmoothOrder)
        throw py::value_error("pickled orvel fit state has an unknown smoothness order");
    // The first test refuses negative values and NaN, the second infinity. An every-degree state
    // has to meet more conditions: an order that its kernel supports, a degree equal to the number
    // of covariates, no loading operator, and kernel means that fit its centring. With 50 training
    // rows that is 50 means when the state centres and none when it does not.
    if (!(s.set_weight >= 0.0) || !std::isfinite(s.set_weight) ||
        (s.every_degree() &&
         (s.order > kMaxEveryDegreeOrder || s.maxdeg != s.X.cols() || t[9].cast<bool>() ||
          s.kernel_means.size() != (s.center ? s.X.rows() : 0))))
        throw py::value_error("pickled orvel fit state has an invalid set weight");
    if (s.X.rows() < 1 || s.X.cols() < 1 || s.maxdeg < 1 || s.comp.U.rows() != s.X.rows() ||
        s.comp.D2.size() != k || s.comp.scale.size() != k || s.comp.inv_scale.size() != k)
        throw py::value_error("pickled orvel fit state has inconsistent sizes");
    // Comes after the size checks because the rebuild works from the very fields they cover.
    if (t[9].cast<bool>()) {
        // The flag was read from the tuple before this point, and nothing inside the block touches
        // a Python object, so other threads can run while the operator is rebuilt.
        py::gil_scoped_release release;
        rebuild_loadings(s);
    }
    return s;
}

}  // namespace

// (coefficients, intercept) of a fit that reports its intercept through a
// reference, run without the interpreter lock.
template <class Fit>
py::tuple coefficients_and_intercept(Fit&& fit) {
    // The callable writes the intercept through its reference while it returns the coefficients.
    // It runs to the end inside this function, so callers may capture their arguments by
    // reference.
    double intercept = 0.0;
    VectorXd alpha;
    {
        // The inner block ends the release before the tuple is made, since building Python objects
        // needs the lock. Bindings that use this helper must not release the lock themselves: a
        // second release on the same thread would have no lock to give up.
        py::gil_scoped_release release;
        alpha = fit(intercept);
    }
    return py::make_tuple(std::move(alpha), intercept);
}

// SciPy's LAPACK eigen-solvers, from the function pointers its Cython
// LAPACK module publishes; none (Eigen's solvers) when it cannot be had.
HostLapack scipy_lapack() {
    HostLapack fns;
    try {
        // Cython publishes a module's C functions in this dict, by name, each wrapped in a
        // capsule.
        const py::dict capi = py::module_::import("scipy.linalg.cython_lapack").attr("__pyx_capi__");
        auto pointer = [&capi](const char* name) {
            const py::object capsule = capi[name];
            // PyCapsule_GetPointer wants the capsule's exact name, which for Cython is the C
            // signature of the function. The capsule is asked for its own name, so the signature
            // is not compared here, and DsyevdFn and DsyevrFn have to agree with the declarations
            // in SciPy.
            void* p = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
            if (p == nullptr) throw py::error_already_set();
            return p;
        };
        fns.dsyevd = reinterpret_cast<DsyevdFn>(pointer("dsyevd"));
        fns.dsyevr = reinterpret_cast<DsyevrFn>(pointer("dsyevr"));
    } catch (const py::error_already_set&) {
        // A missing SciPy, a missing entry and a capsule that cannot be read all end here, and the
        // import of this module goes on. A fresh empty struct is returned instead of fns, so that
        // dsyevd is not kept when dsyevr could not be had.
        return HostLapack{};
    }
    return fns;
}

// The order inside matters. Error translation comes first, and the enums and option classes come
// before the functions, since pybind11 converts a default such as StopRule.Grad to Python while
// the function is being defined and needs its type registered by then.
PYBIND11_MODULE(_engine, m) {
    m.doc() = "orvel estimator engine: fitted states and the fit steps on them (internal)";

    register_error_translation();
    // Static, so that the lambda below can use it without a capture after this function has
    // returned. It keeps the pointers that were found even while the host solver is switched off,
    // which is what allows it to be switched on again.
    static const HostLapack host = scipy_lapack();
    set_host_lapack(host);
    m.def(
        "host_lapack",
        [](std::optional<bool> enable) {
            // True puts back what was found at import, which may be nothing, and False installs an
            // empty set. None changes nothing and just asks. The result is read after the change:
            // enabling without SciPy's LAPACK still returns false.
            if (enable) set_host_lapack(*enable ? host : HostLapack{});
            return host_lapack_available();
        },
        py::arg("enable") = py::none(),
        "whether the estimators' dense eigen-solves use SciPy's LAPACK (found at import); "
        "with enable, turn that on (where found) or off (Eigen's solvers)");
    // Registered for this module alone, so the translation does not reach the exceptions of other
    // extension modules.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of another type leaves this function uncaught, which is how pybind11
            // knows that it should offer it to the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const FitCancelled&) {
            PyErr_SetString(PyExc_KeyboardInterrupt, "fit cancelled");
        }
    });

    // The data errors by type (the core raises them as RuntimeError with the
    // same text): registered after the translation above, so tried first, the
    // base before the others for the same reason.
    const py::exception<DataError> data_error =
        py::register_local_exception<DataError>(m, "DataError", PyExc_RuntimeError);
    // With data_error as the Python base class, code that catches DataError also catches these
    // three, and code that catches RuntimeError catches them all.
    py::register_local_exception<NonFiniteStart>(m, "NonFiniteStart", data_error);
    py::register_local_exception<NonFiniteGradient>(m, "NonFiniteGradient", data_error);
    py::register_local_exception<DesignTooWide>(m, "DesignTooWide", data_error);

    // ---- the words of the boundary -----------------------------------------------

    py::enum_<StartRule>(m, "Start", "the start of a regression fit: the closed-form fit")
        .value("lasso", StartRule::Lasso)
        .value("ridge", StartRule::Ridge);
    py::enum_<StopRule>(m, "Stopping", "the optimizer's stopping rule besides max_iter")
        .value("gradient", StopRule::Grad)
        .value("risk", StopRule::Risk)
        .value("relative", StopRule::RelativeRisk);
    // The values choose the builder that scored_state uses; closed_form names the same rule as the
    // binding fasthal_state.
    py::enum_<StateKind>(m, "StateKind", "whose rule builds a state's components")
        .value("regression", StateKind::Regression)
        .value("closed_form", StateKind::Fasthal)
        .value("classification", StateKind::Classification);

    // The options of the optimizer steps, one class per kind of step; each
    // is checked by the step that takes it. Flat attributes, picklable (the
    // fold fits run in other processes too).
    py::class_<RegressionOptions>(m, "RegressionOptions")
        .def(py::init([](int max_iter, double tol, double step_factor, StopRule stopping,
                         bool verbose, StartRule start) {
                 // The inner braces fill the run options by position and the outer ones add the
                 // start. Arguments are keyword-only in Python, so this line is the one place
                 // where their order counts.
                 return RegressionOptions{{max_iter, tol, step_factor, stopping, verbose}, start};
             }),
             py::kw_only(), py::arg("max_iter") = kOptimizerDefaults.max_iter,
             py::arg("tol") = kOptimizerDefaults.tol,
             py::arg("step_factor") = kOptimizerDefaults.step_factor,
             py::arg("stopping") = StopRule::Grad, py::arg("verbose") = false,
             py::arg("start") = StartRule::Lasso)
        .def_property("max_iter", [](const RegressionOptions& o) { return o.run.max_iter; },
                      [](RegressionOptions& o, int v) { o.run.max_iter = v; })
        .def_property("tol", [](const RegressionOptions& o) { return o.run.tol; },
                      [](RegressionOptions& o, double v) { o.run.tol = v; })
        .def_property("step_factor", [](const RegressionOptions& o) { return o.run.step_factor; },
                      [](RegressionOptions& o, double v) { o.run.step_factor = v; })
        .def_property("stopping", [](const RegressionOptions& o) { return o.run.stopping; },
                      [](RegressionOptions& o, StopRule v) { o.run.stopping = v; })
        .def_property("verbose", [](const RegressionOptions& o) { return o.run.verbose; },
                      [](RegressionOptions& o, bool v) { o.run.verbose = v; })
        .def_readwrite("start", &RegressionOptions::start)
        .def(py::pickle(
            [](const RegressionOptions& o) {
                // The order here is the one that the loading function reads by index, so the two
                // have to be changed together.
                return py::make_tuple(o.run.max_iter, o.run.tol, o.run.step_factor,
                                      o.run.stopping, o.run.verbose, o.start);
            },
            [](const py::tuple& t) {
                // Reads exactly the six entries written above, the first five into the run options
                // and the last into the start.
                return RegressionOptions{{t[0].cast<int>(), t[1].cast<double>(),
                                          t[2].cast<double>(), t[3].cast<StopRule>(),
                                          t[4].cast<bool>()},
                                         t[5].cast<StartRule>()};
            }));
    py::class_<ClassificationOptions>(m, "ClassificationOptions")
        .def(py::init([](int max_iter, double tol, double step_factor, StopRule stopping,
                         bool verbose, bool refine, bool newton_start, bool start_intercept) {
                 // Raised here because ridge_start_of would otherwise turn the pair (false, true)
                 // into the iterated start and drop the request for an intercept.
                 if (start_intercept && !newton_start)
                     throw py::value_error("start_intercept needs newton_start");
                 // linear_share and linear_penalty are no constructor arguments: they begin at the
                 // struct's defaults and are set through the properties below.
                 return ClassificationOptions{
                     {max_iter, tol, step_factor, stopping, verbose}, refine,
                     ridge_start_of(newton_start, start_intercept)};
             }),
             py::kw_only(), py::arg("max_iter") = kOptimizerDefaults.max_iter,
             py::arg("tol") = kOptimizerDefaults.tol,
             py::arg("step_factor") = kOptimizerDefaults.step_factor,
             py::arg("stopping") = StopRule::Grad, py::arg("verbose") = false,
             py::arg("refine") = true, py::arg("newton_start") = false,
             py::arg("start_intercept") = false)
        .def_property("max_iter", [](const ClassificationOptions& o) { return o.run.max_iter; },
                      [](ClassificationOptions& o, int v) { o.run.max_iter = v; })
        .def_property("tol", [](const ClassificationOptions& o) { return o.run.tol; },
                      [](ClassificationOptions& o, double v) { o.run.tol = v; })
        .def_property("step_factor",
                      [](const ClassificationOptions& o) { return o.run.step_factor; },
                      [](ClassificationOptions& o, double v) { o.run.step_factor = v; })
        .def_property("stopping", [](const ClassificationOptions& o) { return o.run.stopping; },
                      [](ClassificationOptions& o, StopRule v) { o.run.stopping = v; })
        .def_property("verbose", [](const ClassificationOptions& o) { return o.run.verbose; },
                      [](ClassificationOptions& o, bool v) { o.run.verbose = v; })
        .def_readwrite("refine", &ClassificationOptions::refine)
        .def_property(
            "linear_share", [](const ClassificationOptions& o) { return o.linear_share; },
            [](ClassificationOptions& o, double v) {
                // Refuses NaN as well as negative values, and does so when the value is assigned
                // rather than when a step runs.
                if (!(v >= 0.0)) throw py::value_error("linear_share must be >= 0");
                o.linear_share = v;
            })
        .def_property(
            "linear_penalty", [](const ClassificationOptions& o) { return o.linear_penalty; },
            [](ClassificationOptions& o, double v) {
                if (!(v >= 0.0)) throw py::value_error("linear_penalty must be >= 0");
                o.linear_penalty = v;
            })
        .def_property(
            "newton_start",
            [](const ClassificationOptions& o) { return o.ridge_start != RidgeStart::Iterated; },
            [](ClassificationOptions& o, bool v) {
                // Turning the flag on keeps an intercept that was already chosen: NewtonIntercept
                // stays, Newton stays, and Iterated becomes Newton. Turning it off gives Iterated
                // and forgets the intercept, so off and then on again ends at Newton.
                o.ridge_start = ridge_start_of(v, v && o.ridge_start == RidgeStart::NewtonIntercept);
            })
        .def_property(
            "start_intercept",
            [](const ClassificationOptions& o) {
                return o.ridge_start == RidgeStart::NewtonIntercept;
            },
            [](ClassificationOptions& o, bool v) {
                // An intercept needs the Newton start, so newton_start has to be set before
                // start_intercept when the options are changed one by one.
                if (v && o.ridge_start == RidgeStart::Iterated)
                    throw py::value_error("start_intercept needs newton_start");
                // Clearing the flag under the iterated start must do nothing: ridge_start_of(true,
                // false) would return Newton and so switch on a start that nobody asked for.
                if (o.ridge_start != RidgeStart::Iterated) o.ridge_start = ridge_start_of(true, v);
            })
        .def(py::pickle(
            [](const ClassificationOptions& o) {
                // The start is stored as two flags and not as the enum, in the form that
                // ridge_start_of takes back. Further entries have to go at the end, because the
                // reader judges by the length of the tuple which ones are there.
                return py::make_tuple(o.run.max_iter, o.run.tol, o.run.step_factor,
                                      o.run.stopping, o.run.verbose, o.refine,
                                      o.ridge_start != RidgeStart::Iterated,
                                      o.ridge_start == RidgeStart::NewtonIntercept,
                                      o.linear_share, o.linear_penalty);
            },
            [](const py::tuple& t) {
                // Shorter tuples load as well. One of 7 entries gives a start without intercept
                // and zero for both linear options; one of 8 also brings the intercept flag, and
                // the ninth and tenth bring the share and the penalty.
                return ClassificationOptions{
                    {t[0].cast<int>(), t[1].cast<double>(), t[2].cast<double>(),
                     t[3].cast<StopRule>(), t[4].cast<bool>()},
                    t[5].cast<bool>(),
                    ridge_start_of(t[6].cast<bool>(),
                                   t.size() > 7 && t[7].cast<bool>()),
                    t.size() > 8 ? t[8].cast<double>() : 0.0,
                    t.size() > 9 ? t[9].cast<double>() : 0.0};
            }));

    // Fold fits the optimizer advances together: tasks of this size lose
    // nothing to splitting.
    m.attr("BATCH_RUNS") = kBatchRuns;

    // One flag can be handed to many calls at once. As those calls run without the interpreter
    // lock, the main thread is able to call set while they compute.
    py::class_<CancelFlag>(m, "CancelFlag")
        .def(py::init<>())
        .def("set", [](CancelFlag& f) { f.raised.store(true); })
        .def_property_readonly("is_set", [](const CancelFlag& f) { return f.raised.load(); });

    // Meant to be read while fits are running, which works because the fits do not hold the
    // interpreter lock.
    py::class_<IterationCount>(m, "IterationCount")
        .def(py::init<>())
        .def_property_readonly("value", [](const IterationCount& c) {
            // Relaxed order is enough for a progress figure: the value may lag a little behind the
            // workers, but an atomic read cannot be torn.
            return c.value.load(std::memory_order_relaxed);
        });

    // All properties are read-only, so Python cannot bring the sizes out of step. The matrix
    // properties return views of the state's own memory and copy nothing: the arrays are not
    // writeable, and reference_internal keeps the state alive as long as one of them exists.
    py::class_<FitState>(m, "FitState")
        .def_property_readonly("n_samples", [](const FitState& s) { return s.X.rows(); })
        .def_property_readonly("n_features", [](const FitState& s) { return s.X.cols(); })
        .def_property_readonly("n_components", [](const FitState& s) { return s.comp.U.cols(); })
        .def_property_readonly("max_degree", [](const FitState& s) { return s.maxdeg; })
        .def_property_readonly("center", [](const FitState& s) { return s.center; })
        .def_property_readonly("order", [](const FitState& s) { return s.order; })
        .def_property_readonly("set_weight", [](const FitState& s) { return s.set_weight; })
        .def_property_readonly(
            "rows", [](const FitState& s) { return Eigen::Ref<const MatrixXd>(s.X); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "components",
            [](const FitState& s) { return Eigen::Ref<const MatrixXd>(s.comp.U); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "eigenvalues",
            [](const FitState& s) { return Eigen::Ref<const VectorXd>(s.comp.D2); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "scale", [](const FitState& s) { return Eigen::Ref<const VectorXd>(s.comp.scale); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "top_eigenvalues",
            [](const FitState& s) { return Eigen::Ref<const VectorXd>(s.comp.top_eigenvalues); },
            py::return_value_policy::reference_internal)
        .def(py::pickle(&state_fields, &state_from_fields));

    // ---- states ------------------------------------------------------------------

    // The estimators' states: the driver's components, less those whose scale
    // is below relative_floor times the largest; the closed-form state keeps
    // its loading operator too (new rows then need no rebuild).
    m.def(
        "regression_state",
        [](const MatrixXd& X, int maxdeg, int npc, bool center, double relative_floor,
           int order, const CancelFlag* cancel,
           const std::string& eigen_method, int landmarks) {
            // These two checks look at plain numbers and come first, so a wrong argument fails
            // before the options are built.
            check_component_count(npc);
            check_order(order);
            // Has to come before the release below, because it imports threading to find out
            // whether this is the main thread. The false says that no loading operator is kept.
            const EstimatorStateOptions opt =
                state_options(relative_floor, false, order, cancel, eigen_method, landmarks);
            // From here on no Python object is touched. An exception thrown below unwinds through
            // this guard, which takes the lock back before pybind11 turns it into a Python error.
            py::gil_scoped_release release;
            check_design_args(X, maxdeg);
            return regression_state(X, maxdeg, npc, center, opt);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"),
        py::arg("relative_floor") = 0.0, py::arg("order") = 0, py::arg("cancel") = py::none(),
        py::arg("eigen_method") = "auto", py::arg("landmarks") = 0);
    m.def(
        "fasthal_state",
        [](const MatrixXd& X, int maxdeg, int npc, bool center, bool approx,
           double relative_floor, int order, const CancelFlag* cancel,
           const std::string& eigen_method, int landmarks) {
            check_component_count(npc);
            check_order(order);
            // Takes the same path as the regression state except that loadings is true and that
            // approx is passed on to the builder.
            const EstimatorStateOptions opt =
                state_options(relative_floor, true, order, cancel, eigen_method, landmarks);
            py::gil_scoped_release release;
            check_design_args(X, maxdeg);
            return fasthal_state(X, maxdeg, npc, center, approx, opt);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"), py::arg("approx"),
        py::arg("relative_floor") = 0.0, py::arg("order") = 0, py::arg("cancel") = py::none(),
        py::arg("eigen_method") = "auto", py::arg("landmarks") = 0);
    m.def(
        "classification_state",
        [](const MatrixXd& X, int maxdeg, int npc, bool center, double relative_floor,
           int order, const CancelFlag* cancel,
           const std::string& eigen_method, int landmarks) {
            check_component_count(npc);
            check_order(order);
            // Same options as for the regression state; the two bindings differ in the builder
            // they call at the end.
            const EstimatorStateOptions opt =
                state_options(relative_floor, false, order, cancel, eigen_method, landmarks);
            py::gil_scoped_release release;
            check_design_args(X, maxdeg);
            return classification_state(X, maxdeg, npc, center, opt);
        },
        py::arg("X"), py::arg("maxdeg"), py::arg("npc"), py::arg("center"),
        py::arg("relative_floor") = 0.0, py::arg("order") = 0, py::arg("cancel") = py::none(),
        py::arg("eigen_method") = "auto", py::arg("landmarks") = 0);

    // A fold's state (as the *_state function of its kind builds it, with its loading operator only where
    // `loadings` asks: the held-out steps build one when they need it) and
    // the scores of the fold's held-out rows on its components.
    m.def(
        "scored_state",
        [](StateKind kind, const MatrixXd& X, const MatrixXd& Xnew, int maxdeg, int npc,
           bool center, double relative_floor, int order, bool loadings,
           const CancelFlag* cancel, const std::string& eigen_method, int landmarks) {
            check_component_count(npc);
            check_order(order);
            // Compared before the components are computed, so that a mismatch does not cost a
            // whole eigen-solve.
            if (Xnew.cols() != X.cols())
                throw py::value_error("new rows must have the training rows' columns");
            const EstimatorStateOptions opt =
                state_options(relative_floor, loadings, order, cancel, eigen_method, landmarks);
            py::gil_scoped_release release;
            check_design_args(X, maxdeg);
            ScoredState s = scored_state(kind, X, Xnew, maxdeg, npc, center, opt);
            // State and scores are moved into the pair, which avoids copying large matrices. The
            // pair becomes a Python tuple after the lambda has returned, when the guard above has
            // already taken the lock back.
            return std::make_pair(std::move(s.state), std::move(s.scores));
        },
        py::arg("kind"), py::arg("X"), py::arg("Xnew"), py::arg("maxdeg"), py::arg("npc"),
        py::arg("center"), py::arg("relative_floor") = 0.0, py::arg("order") = 0,
        py::arg("loadings") = false, py::arg("cancel") = py::none(),
        py::arg("eigen_method") = "auto", py::arg("landmarks") = 0);

    // A state's leading components alone: the search solves each fold once at
    // its largest count and later steps take the count it chose.
    m.def(
        "leading_state",
        [](const FitState& state, int k) {
            py::gil_scoped_release release;
            return leading_state(state, k);
        },
        py::arg("state"), py::arg("k"));

    m.def(
        "assign_folds",
        [](int n, int nfolds) {
            // valid_fold_count takes the folds first and the rows second, the reverse of
            // assign_folds. Both are int, so a swap would compile.
            if (!valid_fold_count(nfolds, n)) throw py::value_error(kFoldCountMessage);
            return assign_folds(n, nfolds);
        },
        py::arg("n"), py::arg("nfolds"));

    // ---- regression --------------------------------------------------------------

    m.def(
        "regression_cv_errors",
        [](const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
           const Runs& runs, const RegressionOptions& options, const CancelFlag* cancel,
           const Weights& weights, IterationCount* counter) {
            // Made while the lock is held, as the settings ask Python for the current thread. The
            // result keeps pointers to cancel and counter, which are arguments of this call and so
            // outlive the runs.
            const OptimizerSettings s =
                cv_settings(state, Y, labels, weights, options, cancel, counter);
            py::gil_scoped_release release;
            // The runs need not form a full grid: the list (0, 0.1), (2, 0.1) asks for two fits
            // and gives two errors. A caller can therefore split the work over threads by
            // splitting the list.
            return regression_cv_errors(state, Y, labels, runs, start_option(options.start), s,
                                        weights_of(weights));
        },
        py::arg("state"), py::arg("Y"), py::arg("labels"), py::arg("runs"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        py::arg("counter") = py::none(),
        "test MSE of each (fold, penalty) run, the folds sharing the state's components");
    m.def(
        "regression_full_fit",
        [](const FitState& state, const VectorXd& Y, double lambda,
           const RegressionOptions& options, const CancelFlag* cancel, const Weights& weights) {
            const OptimizerSettings s = full_fit_settings(state, Y, weights, options, cancel);
            RegressionFit fit;
            {
                // The order of these two lines matters. The output object is made while the lock
                // is still held, and since locals are destroyed in reverse, it also goes away
                // after the lock has been taken back. The other fits on all rows that can be
                // verbose do the same.
                const CoreOutputWhen output(options.run.verbose);
                py::gil_scoped_release release;
                fit = regression_full_fit(state, Y, lambda, start_option(options.start), s,
                                          weights_of(weights));
            }
            // Outside the block, and so under the lock again, as this builds Python objects. The
            // start alpha0 is returned beside the refined coefficients, so both can be compared.
            return py::make_tuple(std::move(fit.alpha0), std::move(fit.result.alpha),
                                  fit.result.risk, fit.result.iter, fit.mean);
        },
        py::arg("state"), py::arg("Y"), py::arg("lambda"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        "the fit on all rows: (start, coefficients, risk, iterations, outcome mean or, with "
        "weights, intercept)");
    m.def(
        "regression_heldout_errors",
        [](const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
           const VectorXd& y_test, const std::vector<double>& lambdas,
           const RegressionOptions& options, const CancelFlag* cancel, const Weights& weights,
           const Weights& test_weights) {
            // The length of y_test stands for the number of held-out rows against which
            // test_weights is checked.
            const OptimizerSettings s =
                heldout_settings(state, weights, test_weights, y_test.size(), options, cancel);
            py::gil_scoped_release release;
            return regression_heldout_errors(state, y_train, Zte, y_test, lambdas,
                                             start_option(options.start), s,
                                             weights_of(weights), weights_of(test_weights));
        },
        py::arg("state"), py::arg("y_train"), py::arg("Zte"), py::arg("y_test"),
        py::arg("lambdas"), py::arg("options"), py::arg("cancel") = py::none(),
        py::arg("weights") = py::none(), py::arg("test_weights") = py::none(),
        "test MSE per penalty of the fits on all the state's rows, for held-out rows "
        "with component scores Zte (weighted fits and test means under case weights of "
        "either side)");

    // ---- classification ----------------------------------------------------------

    m.def(
        "classification_cv_deviances",
        [](const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
           const Runs& runs, const ClassificationOptions& options, const CancelFlag* cancel,
           const Weights& weights, IterationCount* counter) {
            // The same checks and the same poll as for regression; the options differ in type and
            // so does the step that is called.
            const OptimizerSettings s =
                cv_settings(state, Y, labels, weights, options, cancel, counter);
            py::gil_scoped_release release;
            return classification_cv_deviances(state, Y, labels, runs, options.refine, s,
                                               weights_of(weights));
        },
        py::arg("state"), py::arg("Y"), py::arg("labels"), py::arg("runs"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        py::arg("counter") = py::none(),
        "held-out mean log-loss of each (fold, penalty) run, the folds sharing the state's "
        "components");
    m.def(
        "classification_heldout_margins",
        [](const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
           const VectorXd& y_test, const std::vector<double>& lambdas,
           const ClassificationOptions& options, const CancelFlag* cancel, const Weights& weights,
           const Weights& test_weights, const Columns& linear_train,
           const Columns& linear_test, const std::optional<double>& linear_penalty) {
            // The margins do not depend on the values of y_test, so its length is the one thing
            // that is used here: it has to agree with the scores and with test_weights.
            if (y_test.size() != Zte.rows())
                throw py::value_error("y_test needs one entry per row of Zte");
            // Test weights do not change margins; taken so that both held-out
            // steps take the same arguments.
            const OptimizerSettings s =
                heldout_settings(state, weights, test_weights, y_test.size(), options, cancel);
            // Holds pointers into linear_train and linear_test, and its own address is passed to
            // the step. It is a named local for that reason, and a null pointer tells the step
            // that there is no linear part.
            const std::optional<LinearColumns> linear =
                linear_columns(linear_train, linear_test, options, linear_penalty);
            py::gil_scoped_release release;
            return classification_heldout_margins(state, y_train, Zte, lambdas, options.refine,
                                                  s, options.ridge_start, weights_of(weights),
                                                  linear ? &*linear : nullptr);
        },
        py::arg("state"), py::arg("y_train"), py::arg("Zte"), py::arg("y_test"),
        py::arg("lambdas"), py::arg("options"), py::arg("cancel") = py::none(),
        py::arg("weights") = py::none(), py::arg("test_weights") = py::none(),
        py::arg("linear_train") = py::none(), py::arg("linear_test") = py::none(),
        py::arg("linear_penalty") = py::none(),
        "held-out margins (intercept included) per penalty of the fits of "
        "classification_heldout_deviances");
    m.def(
        "classification_cv_margins",
        [](const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
           const Runs& runs, const ClassificationOptions& options, const CancelFlag* cancel,
           const Weights& weights, IterationCount* counter) {
            const OptimizerSettings s =
                cv_settings(state, Y, labels, weights, options, cancel, counter);
            py::gil_scoped_release release;
            // Returns the vectors of margins instead of one loss per run, so their lengths differ
            // when the folds do.
            return classification_cv_margins(state, Y, labels, runs, options.refine, s,
                                             weights_of(weights));
        },
        py::arg("state"), py::arg("Y"), py::arg("labels"), py::arg("runs"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        py::arg("counter") = py::none(),
        "held-out margins (intercept included) of the fits of classification_cv_deviances, "
        "one vector per run over its fold's test rows (empty for a fold that is not usable)");
    m.def(
        "classification_full_fit",
        [](const FitState& state, const VectorXd& Y, double lambda,
           const ClassificationOptions& options, const CancelFlag* cancel,
           const Weights& weights) {
            const OptimizerSettings s = full_fit_settings(state, Y, weights, options, cancel);
            LogisticFit fit;
            double b = 0.0;
            int iterations = 0;
            {
                const CoreOutputWhen output(options.run.verbose);
                py::gil_scoped_release release;
                // The iteration count comes back through the pointer, while the coefficients and
                // the risk are in the fit.
                fit = classification_full_fit(state, Y, lambda, options.refine, s, &iterations,
                                              weights_of(weights), options.ridge_start);
                // The intercept is computed from the coefficients just found, so it has to follow
                // the fit. It gets the same weights, as otherwise the two would belong to
                // different problems.
                b = classification_intercept(state, Y, fit.alpha, weights_of(weights));
            }
            return py::make_tuple(std::move(fit.alpha), b, fit.risk, iterations);
        },
        py::arg("state"), py::arg("Y"), py::arg("lambda"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        "the fit on all rows: (coefficients, intercept, mean log-loss on the rows, "
        "iterations)");
    m.def(
        "linear_logistic_heldout_deviances",
        [](const MatrixXd& L_train, const VectorXd& y_train, const MatrixXd& L_test,
           const VectorXd& y_test, const std::vector<double>& penalties, const Weights& weights,
           const Weights& test_weights) {
            py::gil_scoped_release release;
            return linear_logistic_heldout_deviances(L_train, y_train, L_test, y_test, penalties,
                                                     weights_of(weights),
                                                     weights_of(test_weights));
        },
        py::arg("L_train"), py::arg("y_train"), py::arg("L_test"), py::arg("y_test"),
        py::arg("penalties"), py::arg("weights") = py::none(),
        py::arg("test_weights") = py::none(),
        "held-out mean log-loss per penalty of the linear logits alone on the columns L "
        "(their standardised slopes penalised by n times the penalty)");
    m.def(
        "classification_linear_full_fit",
        [](const FitState& state, const VectorXd& Y, double lambda, const MatrixXd& linear,
           const ClassificationOptions& options, const CancelFlag* cancel,
           const Weights& weights, const std::optional<double>& linear_penalty) {
            const OptimizerSettings s = full_fit_settings(state, Y, weights, options, cancel);
            // The second pointer is null because a fit on all rows has no held-out side. The
            // struct keeps the address of linear, which lives as long as this call.
            const LinearColumns columns{&linear, nullptr, options.linear_share,
                                        linear_penalty_of(linear_penalty, options)};
            LinearClassificationFit fit;
            {
                const CoreOutputWhen output(options.run.verbose);
                py::gil_scoped_release release;
                fit = classification_linear_full_fit(state, Y, lambda, options.refine, s, columns,
                                                     weights_of(weights));
            }
            // The coefficients on the components and the slopes of the linear columns are returned
            // apart, since they apply to different inputs when new rows are scored.
            return py::make_tuple(std::move(fit.fit.alpha), std::move(fit.fit.slopes),
                                  fit.fit.intercept, fit.risk, fit.iterations);
        },
        py::arg("state"), py::arg("Y"), py::arg("lambda"), py::arg("linear"),
        py::arg("options"), py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        py::arg("linear_penalty") = py::none(),
        "the fit on all rows with a linear part in the columns `linear` (one row per row): "
        "(coefficients, slopes, intercept, mean log-loss on the rows, iterations)");
    m.def(
        "classification_heldout_deviances",
        [](const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
           const VectorXd& y_test, const std::vector<double>& lambdas,
           const ClassificationOptions& options, const CancelFlag* cancel, const Weights& weights,
           const Weights& test_weights, const Columns& linear_train,
           const Columns& linear_test, const std::optional<double>& linear_penalty) {
            const OptimizerSettings s =
                heldout_settings(state, weights, test_weights, y_test.size(), options, cancel);
            // Built as for the margins, so that both held-out steps accept and refuse the same
            // linear arguments.
            const std::optional<LinearColumns> linear =
                linear_columns(linear_train, linear_test, options, linear_penalty);
            py::gil_scoped_release release;
            return classification_heldout_deviances(state, y_train, Zte, y_test, lambdas,
                                                    options.refine, s, options.ridge_start,
                                                    weights_of(weights), weights_of(test_weights),
                                                    linear ? &*linear : nullptr);
        },
        py::arg("state"), py::arg("y_train"), py::arg("Zte"), py::arg("y_test"),
        py::arg("lambdas"), py::arg("options"), py::arg("cancel") = py::none(),
        py::arg("weights") = py::none(), py::arg("test_weights") = py::none(),
        py::arg("linear_train") = py::none(), py::arg("linear_test") = py::none(),
        py::arg("linear_penalty") = py::none(),
        "held-out mean log-loss per penalty of the fits on all the state's rows (weighted "
        "fits and test means under case weights of either side)");

    // ---- closed-form fits --------------------------------------------------------

    m.def(
        "fasthal_fold_errors",
        [](const FitState& state, const VectorXd& Y, const std::vector<int>& labels, int nfolds,
           const std::vector<double>& lambdas, bool l1, const Weights& weights) {
            check_fold_rows(state, Y, labels, weights);
            // Needed here because this step is told the number of folds, and the labels have to
            // agree with it.
            check_fold_labels(labels, nfolds);
            py::gil_scoped_release release;
            // The closed form needs the components and the centring flag but not the training
            // rows, so just these parts of the state are passed.
            return fasthal_fold_errors(state.comp, Y, labels, nfolds, lambdas, state.center, l1,
                                       weights_of(weights));
        },
        py::arg("state"), py::arg("Y"), py::arg("labels"), py::arg("nfolds"), py::arg("lambdas"),
        py::arg("l1"), py::arg("weights") = py::none());
    m.def(
        "fasthal_full_fit",
        [](const FitState& state, const VectorXd& Y, double lambda, bool l1,
           const Weights& weights) {
            check_outcome(state, Y);
            check_weights(state, weights);
            // Filled through a reference by the fit below. It is declared outside the block, like
            // alpha, so that both are still there when the tuple is made under the lock.
            double mean = 0.0;
            VectorXd alpha;
            {
                py::gil_scoped_release release;
                alpha = fasthal_full_fit(state.comp, Y, lambda, state.center, l1, mean,
                                         weights_of(weights));
            }
            return py::make_tuple(std::move(alpha), mean);
        },
        py::arg("state"), py::arg("Y"), py::arg("lambda"), py::arg("l1"),
        py::arg("weights") = py::none(),
        "the closed-form fit on all rows: (coefficients, outcome mean or, with weights, "
        "intercept)");
    m.def(
        "closed_form_heldout_errors",
        [](const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
           const VectorXd& y_test, const std::vector<double>& lambdas,
           const std::vector<int>& counts, bool l1, const Weights& weights,
           const Weights& test_weights) {
            // Checks the training side against the state; the weights of the two sides are checked
            // apart below, each with its own number of rows. A weighted test side may sum to zero,
            // a case that check_weights would refuse.
            check_outcome(state, y_train);
            check_penalties(lambdas);
            check_side_weights(weights, rows_of(state));
            check_side_weights(test_weights, y_test.size());
            py::gil_scoped_release release;
            // One call covers the whole grid on a single decomposition: 4 penalties and 3 counts
            // give a 4 x 3 result, with no new state for a smaller count.
            return closed_form_heldout_errors(state.comp, y_train, state.center, Zte, y_test,
                                              lambdas, counts, l1, weights_of(weights),
                                              weights_of(test_weights));
        },
        py::arg("state"), py::arg("y_train"), py::arg("Zte"), py::arg("y_test"),
        py::arg("lambdas"), py::arg("counts"), py::arg("l1"), py::arg("weights") = py::none(),
        py::arg("test_weights") = py::none(),
        "test errors of the closed-form fits on the state's own components: penalties x counts "
        "(weighted fits and test means under case weights of either side)");
    // ---- fits on knot-extended scores ------------------------------------------

    py::class_<ScoreFolds>(m, "ScoreFolds",
                           "rows' component scores split into folds, with each fold's sums "
                           "gathered once (score_folds)")
        .def_property_readonly("n_rows", [](const ScoreFolds& s) { return s.Z.rows(); })
        .def_property_readonly("n_folds", [](const ScoreFolds& s) { return s.nfolds; })
        .def_property_readonly("n_components", [](const ScoreFolds& s) { return s.Z.cols(); });
    m.def(
        "score_folds",
        [](MatrixXd Z, const std::vector<int>& labels, int nfolds, bool center,
           const Weights& weights) {
            py::gil_scoped_release release;
            // Z is taken by value and moved on, so the matrix converted from Python is not copied
            // a second time. The result can then serve many calls of the score_* functions, which
            // only read it.
            return score_folds(std::move(Z), labels, nfolds, center, weights_of(weights));
        },
        py::arg("Z"), py::arg("labels"), py::arg("nfolds"), py::arg("center"),
        py::arg("weights") = py::none(),
        "the scores Z of all rows (scored on some decomposition's components) split into "
        "folds, for score_fold_errors and score_full_fit");
    m.def(
        "score_fold_errors",
        [](const ScoreFolds& folds, const MatrixXd& targets, const std::vector<double>& lambdas,
           const std::vector<int>& counts, bool l1) {
            py::gil_scoped_release release;
            // Count-major keeps the penalties of one count together: with 2 counts and 3
            // penalties, columns 0 to 2 belong to the first count and 3 to 5 to the second.
            return score_fold_errors(folds, targets, lambdas, counts, l1);
        },
        py::arg("folds"), py::arg("targets"), py::arg("lambdas"), py::arg("counts"),
        py::arg("l1"),
        "test errors of each fold's closed-form fits on its training rows' scores: folds x "
        "(counts x penalties), count-major; targets n x 1 or one column per fold");
    m.def(
        "score_full_fit",
        [](const ScoreFolds& folds, const VectorXd& y, int count, double lambda, bool l1) {
            // The helper releases the lock and fills the intercept. Capturing by reference works
            // because the callable is run before this statement ends.
            return coefficients_and_intercept(
                [&](double& intercept) { return score_full_fit(folds, y, count, lambda, l1, intercept); });
        },
        py::arg("folds"), py::arg("y"), py::arg("count"), py::arg("lambda"), py::arg("l1"),
        "the closed-form fit on all rows' leading `count` scores: (coefficients, intercept)");
    m.def(
        "score_fold_log_losses",
        [](const ScoreFolds& folds, const VectorXd& y01, const std::vector<double>& lambdas,
           int count, const std::optional<std::vector<int>>& rows) {
            py::gil_scoped_release release;
            // None becomes a null pointer, which asks for every fold. Despite its name, rows lists
            // folds: they are the rows of the result.
            return score_fold_log_losses(folds, y01, lambdas, count, rows ? &*rows : nullptr);
        },
        py::arg("folds"), py::arg("y01"), py::arg("lambdas"), py::arg("count"),
        py::arg("rows") = py::none(),
        "held-out log-loss of each fold's logistic ridge fit on its training rows' leading "
        "`count` scores: folds x penalties (the folds of `rows` alone when given)");
    m.def(
        "score_logistic_fit",
        [](const ScoreFolds& folds, const VectorXd& y01, int count, double lambda) {
            return coefficients_and_intercept(
                [&](double& intercept) { return score_logistic_fit(folds, y01, count, lambda, intercept); });
        },
        py::arg("folds"), py::arg("y01"), py::arg("count"), py::arg("lambda"),
        "the logistic ridge fit on all rows' leading `count` scores: (coefficients, intercept)");
    m.def(
        "score_fold_deviances",
        [](const ScoreFolds& folds, const VectorXd& y, const std::vector<double>& lambdas,
           const std::vector<int>& counts, bool l1, const std::optional<std::vector<int>>& rows) {
            py::gil_scoped_release release;
            // Has the same null convention for rows as the log-loss version, but runs over several
            // counts in one call.
            return score_fold_deviances(folds, y, lambdas, counts, l1, rows ? &*rows : nullptr);
        },
        py::arg("folds"), py::arg("y"), py::arg("lambdas"), py::arg("counts"), py::arg("l1"),
        py::arg("rows") = py::none(),
        "held-out mean Poisson deviance of each fold's IRLS fit on its training rows' leading "
        "scores: folds x (counts x penalties), count-major (the folds of `rows` alone when given)");
    m.def(
        "score_poisson_fit",
        [](const ScoreFolds& folds, const VectorXd& y, int count, double lambda, bool l1) {
            return coefficients_and_intercept(
                [&](double& intercept) { return score_poisson_fit(folds, y, count, lambda, l1, intercept); });
        },
        py::arg("folds"), py::arg("y"), py::arg("count"), py::arg("lambda"), py::arg("l1"),
        "the Poisson IRLS fit on all rows' leading `count` scores: (coefficients, intercept of "
        "the log mean)");
    // ---- penalties ---------------------------------------------------------------

    m.attr("ROUNDING_TIE") = kRoundingTie;
    m.def(
        "lasso_top_penalty",
        [](const FitState& state, const VectorXd& y, const Weights& weights) {
            // The length checks are made here although this step runs no optimizer, since a wrong
            // outcome or weight vector would otherwise reach the products with the components.
            check_outcome(state, y);
            check_weights(state, weights);
            return lasso_top_penalty(state.comp, y, state.center, weights_of(weights));
        },
        py::arg("state"), py::arg("y"), py::arg("weights") = py::none(),
        "the smallest LASSO penalty whose fit on the state's component scores is zero");
    m.def(
        "columns_lasso_top_penalty",
        [](const MatrixXd& A, const VectorXd& y, bool center) {
            // The state version gets this from check_outcome; here there is no state, so the
            // matrix itself gives the number of rows.
            if (A.rows() != y.size()) throw py::value_error("A needs one row per entry of y");
            return lasso_top_penalty(A, y, center);
        },
        py::arg("A"), py::arg("y"), py::arg("center"),
        "the smallest LASSO penalty whose fit on the columns of A is zero");
    m.def(
        "ridge_top_penalty", [](const FitState& state) { return ridge_top_penalty(state.comp); },
        py::arg("state"), "the leading eigenvalue over the rows: the ridge grid's top");
    m.def("fold_mean_errors", &fold_mean_errors, py::arg("errors"),
          "per penalty, the fold errors' sum over the fold count (NaN propagates)");
    // The two means part ways at a fold without a usable error: for fold errors 1, NaN, 3 this one
    // gives 2, while fold_mean_errors gives NaN.
    m.def("nan_mean_columns", &nan_mean_columns, py::arg("errors"),
          "per penalty, the mean of the non-NaN fold errors");
    m.def(
        "pick_penalty",
        [](const std::vector<double>& errors, bool skip_nan, double rounding_tie) {
            // Refuses NaN too. Zero is the default and switches the tie rule off.
            if (!(rounding_tie >= 0.0)) throw py::value_error("rounding_tie must be >= 0");
            // A traced case: for the errors 1.0005, 1.0, 1.2 a tie of 0.001 accepts values up to
            // about 1.001, so index 0 is returned, while a tie of 0 returns index 1. The earlier
            // penalty thus wins when the difference is no more than rounding.
            return pick_penalty(errors, skip_nan ? NanErrors::Skip : NanErrors::Compare,
                                rounding_tie);
        },
        py::arg("errors"), py::arg("skip_nan"), py::arg("rounding_tie") = 0.0,
        "index of the smallest error, the first of equal minima (the drivers' choice); with "
        "a rounding tie, the first finite error within that share of the smallest");

    // ---- the Poisson closed-form start -------------------------------------------

    m.def(
        "poisson_fold_deviances",
        [](const FitState& state, const VectorXd& Y, const std::vector<int>& labels, int nfolds,
           const std::vector<double>& lambdas, bool l1, const Weights& weights) {
            check_fold_rows(state, Y, labels, weights);
            check_fold_labels(labels, nfolds);
            check_penalties(lambdas);
            // Comes after check_fold_rows, so outcome and weights are known to have the same
            // length when they are read together.
            check_poisson_outcome(Y, weights_of(weights));
            py::gil_scoped_release release;
            return poisson_fold_deviances(state.comp, Y, labels, nfolds, lambdas, state.center,
                                          l1, weights_of(weights));
        },
        py::arg("state"), py::arg("Y"), py::arg("labels"), py::arg("nfolds"), py::arg("lambdas"),
        py::arg("l1"), py::arg("weights") = py::none(),
        "held-out mean Poisson deviances of the IRLS fits: folds x penalties");
    m.def(
        "poisson_full_fit",
        [](const FitState& state, const VectorXd& Y, double lambda, bool l1,
           const Weights& weights) {
            check_outcome(state, Y);
            check_weights(state, weights);
            // A single penalty gets the same test as the lists in check_penalties, with NaN
            // refused as well.
            if (!(lambda >= 0.0)) throw py::value_error("lambda must be non-negative");
            check_poisson_outcome(Y, weights_of(weights));
            PoissonFit fit;
            {
                py::gil_scoped_release release;
                fit = poisson_full_fit(state.comp, Y, lambda, state.center, l1,
                                       weights_of(weights));
            }
            // A fit that did not converge is returned with its flag and does not raise here, so
            // the caller decides what to do with it.
            return py::make_tuple(std::move(fit.coef), fit.intercept, fit.iterations,
                                  fit.converged);
        },
        py::arg("state"), py::arg("Y"), py::arg("lambda"), py::arg("l1"),
        py::arg("weights") = py::none(),
        "the Poisson fit on all rows: (coefficients, intercept, iterations, converged)");
    m.def(
        "poisson_heldout_deviances",
        [](const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
           const VectorXd& y_test, const std::vector<double>& lambdas,
           const std::vector<int>& counts, bool l1, const Weights& weights,
           const Weights& test_weights) {
            check_outcome(state, y_train);
            check_penalties(lambdas);
            // The outcome must be finite and must not be negative; zero counts pass. NaN is caught
            // by the finiteness test, since the comparison with zero would be false for it. The
            // training side is put to the same test next, with the same message.
            if (!y_test.allFinite() || (y_test.array() < 0.0).any())
                throw py::value_error("the Poisson loss needs a finite, non-negative outcome");
            if (!y_train.allFinite() || (y_train.array() < 0.0).any())
                throw py::value_error("the Poisson loss needs a finite, non-negative outcome");
            check_side_weights(weights, rows_of(state));
            check_side_weights(test_weights, y_test.size());
            py::gil_scoped_release release;
            return poisson_heldout_deviances(state.comp, y_train, state.center, Zte, y_test,
                                             lambdas, counts, l1, weights_of(weights),
                                             weights_of(test_weights));
        },
        py::arg("state"), py::arg("y_train"), py::arg("Zte"), py::arg("y_test"),
        py::arg("lambdas"), py::arg("counts"), py::arg("l1"), py::arg("weights") = py::none(),
        py::arg("test_weights") = py::none(),
        "held-out mean Poisson deviances on the state's own components: penalties x counts "
        "(weighted fits and test means under case weights of either side)");
    // The Poisson fits refined by the optimizer (the regression options: the
    // start's kind of penalty and the runs' settings).
    m.def(
        "poisson_refined_cv_deviances",
        [](const FitState& state, const VectorXd& Y, const std::vector<int>& labels,
           const Runs& runs, const RegressionOptions& options, const CancelFlag* cancel,
           const Weights& weights, IterationCount* counter) {
            const OptimizerSettings s =
                cv_settings(state, Y, labels, weights, options, cancel, counter);
            // The settings above have checked the lengths already, so this can look at the values
            // of outcome and weights together.
            check_poisson_outcome(Y, weights_of(weights));
            py::gil_scoped_release release;
            // Regression options are reused for the Poisson fits: the start rule becomes a plain
            // flag, true for the LASSO kind of penalty and false for ridge.
            return poisson_refined_cv_deviances(state, Y, labels, runs,
                                                options.start == StartRule::Lasso, s,
                                                weights_of(weights));
        },
        py::arg("state"), py::arg("Y"), py::arg("labels"), py::arg("runs"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        py::arg("counter") = py::none(),
        "held-out mean Poisson deviance of each (fold, penalty) run of the refined Poisson "
        "fits, the folds sharing the state's components");
    m.def(
        "poisson_refined_full_fit",
        [](const FitState& state, const VectorXd& Y, double lambda,
           const RegressionOptions& options, const CancelFlag* cancel, const Weights& weights) {
            // Checks rows, weights and options before the penalty and the outcome are looked at,
            // and builds the poll while the lock is held.
            const OptimizerSettings s = full_fit_settings(state, Y, weights, options, cancel);
            if (!(lambda >= 0.0)) throw py::value_error("lambda must be non-negative");
            check_poisson_outcome(Y, weights_of(weights));
            PoissonRefinedFit fit;
            {
                const CoreOutputWhen output(options.run.verbose);
                py::gil_scoped_release release;
                fit = poisson_refined_full_fit(state, Y, lambda,
                                               options.start == StartRule::Lasso, s,
                                               weights_of(weights));
            }
            // The intercept stands last, where regression_full_fit returns the outcome mean, so
            // the two tuples have the same shape.
            return py::make_tuple(std::move(fit.alpha0), std::move(fit.result.alpha),
                                  fit.result.risk, fit.result.iter, fit.intercept);
        },
        py::arg("state"), py::arg("Y"), py::arg("lambda"), py::arg("options"),
        py::arg("cancel") = py::none(), py::arg("weights") = py::none(),
        "the refined Poisson fit on all rows: (start, coefficients, half deviance, "
        "iterations, intercept)");
    m.def(
        "poisson_refined_heldout_deviances",
        [](const FitState& state, const VectorXd& y_train, const MatrixXd& Zte,
           const VectorXd& y_test, const std::vector<double>& lambdas,
           const RegressionOptions& options, const CancelFlag* cancel, const Weights& weights,
           const Weights& test_weights) {
            const OptimizerSettings s =
                heldout_settings(state, weights, test_weights, y_test.size(), options, cancel);
            check_penalties(lambdas);
            // Both sides are tested at once because they share the message. This is done after the
            // settings and before the release, so no fit begins on an outcome that the loss cannot
            // take.
            if (!y_test.allFinite() || (y_test.array() < 0.0).any() || !y_train.allFinite() ||
                (y_train.array() < 0.0).any())
                throw py::value_error("the Poisson loss needs a finite, non-negative outcome");
            py::gil_scoped_release release;
            return poisson_refined_heldout_deviances(state, y_train, Zte, y_test, lambdas,
                                                     options.start == StartRule::Lasso, s,
                                                     weights_of(weights),
                                                     weights_of(test_weights));
        },
        py::arg("state"), py::arg("y_train"), py::arg("Zte"), py::arg("y_test"),
        py::arg("lambdas"), py::arg("options"), py::arg("cancel") = py::none(),
        py::arg("weights") = py::none(), py::arg("test_weights") = py::none(),
        "held-out mean Poisson deviance per penalty of the refined Poisson fits on all the "
        "state's rows, for held-out rows with component scores Zte (weighted fits and test "
        "means under case weights of either side)");
    m.def(
        "mean_poisson_deviance",
        [](const VectorXd& y, const VectorXd& eta, const Weights& weights) {
            return mean_poisson_deviance(y, eta, weights_of(weights));
        },
        py::arg("y"), py::arg("eta"), py::arg("weights") = py::none(),
        "mean unit Poisson deviance of the linear predictors eta (weighted when given)");
    // ---- new rows ----------------------------------------------------------------

    // Not pickled: it follows from the state and the coefficients.
    py::class_<PredictionPlan>(m, "PredictionPlan");
    m.def(
        "new_row_scores",
        [](const FitState& state, const VectorXd& alpha, const MatrixXd& Xnew,
           const PredictionPlan* plan) {
            check_coefficients(state, alpha);
            check_new_rows(state, Xnew);
            py::gil_scoped_release release;
            // With a plan the work that depends on state and coefficients is not repeated. The
            // plan must come from prediction_plan for this same state and alpha, as nothing here
            // compares them. Without one, the other overload starts from the state alone.
            return plan ? new_row_scores(state, alpha, Xnew, *plan)
                        : new_row_scores(state, alpha, Xnew);
        },
        py::arg("state"), py::arg("alpha"), py::arg("Xnew"), py::arg("plan") = py::none(),
        "linear predictor of new rows (without the mean or intercept); with the plan of "
        "(state, alpha) from prediction_plan, without rebuilding anything per call");
    m.def(
        "prediction_plan",
        [](const FitState& state, const VectorXd& alpha) {
            check_coefficients(state, alpha);
            py::gil_scoped_release release;
            // Worth making when many batches of new rows are scored with the same coefficients; it
            // has to be made again when alpha changes.
            return prediction_plan(state, alpha);
        },
        py::arg("state"), py::arg("alpha"),
        "what scoring new rows for these coefficients needs, computed once");
    m.def(
        "new_row_components",
        [](const FitState& state, const MatrixXd& Xnew) {
            check_new_rows(state, Xnew);
            py::gil_scoped_release release;
            // Gives the matrix that the held-out steps take as Zte, one row per new row and one
            // column per component of the state.
            return new_row_components(state, Xnew);
        },
        py::arg("state"), py::arg("Xnew"),
        "scores of new rows on every component (n_new x k)");
    m.def(
        "basis_coefficients",
        [](const FitState& state, const VectorXd& alpha) {
            check_coefficients(state, alpha);
            py::gil_scoped_release release;
            // Leads from the components to the basis: the result has the length that
            // check_basis_coefficients asks for, so it can be passed on to basis_terms and
            // basis_term_variances.
            return basis_coefficients(state, alpha);
        },
        py::arg("state"), py::arg("alpha"),
        "coefficients of the fit on the basis columns (one per column of the design)");
    m.def(
        "basis_columns",
        [](const FitState& state, const std::vector<Eigen::Index>& cols, const MatrixXd& Xnew) {
            check_new_rows(state, Xnew);
            // Such a state weights all covariate sets through its kernel and has no list of
            // columns that an index could point into, so the request is refused before the lock is
            // released.
            if (state.every_degree())
                throw py::value_error("the every-degree basis has no columns to evaluate");
            py::gil_scoped_release release;
            return hal_columns_at(state.X, state.maxdeg, state.center, state.order, cols, Xnew);
        },
        py::arg("state"), py::arg("cols"), py::arg("Xnew"),
        "columns of the state's basis at the rows of Xnew, centred by their training means "
        "when the state centres");
    m.def("memory_budget", &memory_budget,
          "bytes this process can have (physical memory, lowered to the control group's and "
          "the resource limits), as the engine's size checks see it");
    m.def(
        "class_probabilities",
        [](const FitState& state, const VectorXd& alpha, double b, const MatrixXd& Xnew) {
            check_coefficients(state, alpha);
            check_new_rows(state, Xnew);
            py::gil_scoped_release release;
            // b is the intercept, such as the second entry that classification_full_fit returns;
            // the coefficients alone do not contain it.
            return class_probabilities(state, alpha, b, Xnew);
        },
        py::arg("state"), py::arg("alpha"), py::arg("b"), py::arg("Xnew"));

    // ---- the every-degree kernel -------------------------------------------------
    // States of the closed form on the kernel that weights covariate set s by
    // set_weight^|s| over every set (order 0 or 1); they have no loading
    // operator, so only the closed-form and new-row steps take them.

    m.def(
        "every_degree_state",
        [](const MatrixXd& X, double set_weight, int npc, bool center, bool approx,
           double relative_floor, int order) {
            check_component_count(npc);
            // No poll is set and there is no cancel argument, so this solve is not interrupted
            // through the flag. The false matches the rule that these states have no loading
            // operator, which state_from_fields also enforces on loading.
            const EstimatorStateOptions opt{relative_floor, false, order};
            py::gil_scoped_release release;
            return every_degree_state(X, set_weight, npc, center, approx, opt);
        },
        py::arg("X"), py::arg("set_weight"), py::arg("npc"), py::arg("center"),
        py::arg("approx") = false, py::arg("relative_floor") = 0.0, py::arg("order") = 0,
        "the closed form's state of the every-degree kernel");
    m.def(
        "every_degree_scored_state",
        [](const MatrixXd& X, const MatrixXd& Xnew, double set_weight, int npc, bool center,
           double relative_floor, int order) {
            check_component_count(npc);
            // Made before the decomposition, as in scored_state, since the held-out rows are
            // scored on the components of the training rows.
            if (Xnew.cols() != X.cols())
                throw py::value_error("new rows must have the training rows' columns");
            const EstimatorStateOptions opt{relative_floor, false, order};
            py::gil_scoped_release release;
            ScoredState s = every_degree_scored_state(X, Xnew, set_weight, npc, center, opt);
            return std::make_pair(std::move(s.state), std::move(s.scores));
        },
        py::arg("X"), py::arg("Xnew"), py::arg("set_weight"), py::arg("npc"), py::arg("center"),
        py::arg("relative_floor") = 0.0, py::arg("order") = 0,
        "a fold's every-degree state and the scores of its held-out rows on its components");

    // ---- the fit by covariate set ------------------------------------------------

    m.def(
        "basis_sets",
        [](const FitState& state) {
            const int p = static_cast<int>(state.X.cols());
            // Uses the same cap on the degree as check_basis_coefficients. With 3 covariates and a
            // maximum degree of 5 both work with degree 3.
            return covariate_sets(p, std::min(state.maxdeg, p));
        },
        py::arg("state"),
        "the covariate sets of the state's basis, in the order of its column blocks");
    m.def(
        "basis_terms",
        [](const FitState& state, const VectorXd& beta, const MatrixXd& Xnew) {
            // beta is checked against the basis and Xnew against the covariates, two separate
            // sizes, while errors can still be raised under the lock.
            check_basis_coefficients(state, beta);
            check_new_rows(state, Xnew);
            py::gil_scoped_release release;
            return hal_evaluate_sets(state.X, state.maxdeg, state.center, beta, Xnew,
                                     state.order);
        },
        py::arg("state"), py::arg("beta"), py::arg("Xnew"),
        "the expansion with basis coefficients beta at the rows of Xnew, one column per "
        "covariate set (centred at its training mean when the state centres)");
    m.def(
        "basis_term_variances",
        [](const FitState& state, const VectorXd& beta) {
            check_basis_coefficients(state, beta);
            py::gil_scoped_release release;
            // The centring flag is not passed because it cannot matter: taking a constant off a
            // term leaves its variance over the rows unchanged.
            return hal_set_variances(state.X, state.maxdeg, beta, state.order);
        },
        py::arg("state"), py::arg("beta"),
        "per covariate set, the variance over the training rows of its part of the expansion");
}
