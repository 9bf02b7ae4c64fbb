// Fast HAL cross-validation: closed-form LASSO or ridge fits in the kernel's
// component space, penalty chosen by K-fold cross-validation.
#include "drivers/fasthal_cv.hpp"

#include <stdexcept>

#include "common/step_timing.hpp"
#include "components/new_rows.hpp"
#include "engine/closed_form.hpp"
#include "engine/folds.hpp"
#include "engine/penalty.hpp"
#include "engine/states.hpp"

namespace orvel {

namespace {

// Everything that would otherwise read outside the data is refused before the
// kernel, after the kernel's own dimension error.
void check_fasthal_args(const MatrixXd& X, const VectorXd& Y, int npc,
                        const std::vector<double>& lambdas, int nfolds) {
    const int n = static_cast<int>(X.rows());
    if (X.rows() < 1 || X.cols() < 1) throw std::runtime_error("Invalid matrix dimensions");
    if (static_cast<int>(Y.size()) != n) throw std::runtime_error("Dimension mismatch: Y and X");
    if (lambdas.empty()) throw std::runtime_error("lambdas vector is empty");
    check_fold_count(nfolds, n);
    if (npc < 0) throw std::runtime_error("npc must be non-negative");
}

}  // namespace

FastCVOutput fasthal_cv_fit(const MatrixXd& X, const VectorXd& Y, int npc,
                            const std::vector<double>& lambdas, int nfolds,
                            const MatrixXd& predict, int maxdeg, bool center, bool approx,
                            bool l1, FastCVTrace* trace, EigenMethod method) {
    check_fasthal_args(X, Y, npc, lambdas, nfolds);
    const int n = static_cast<int>(X.rows());
    StepTimes times;
    // Components are computed once, on all rows of X, and both the folds and the final refit reuse
    // them. The probe points at the local times, whose kernel, design and eigen entries are copied
    // into the trace at the end.
    const FitState state =
        fasthal_state(X, maxdeg, npc, center, approx, kDriverOrder,
                      DriverProbe{&times, method});
    StepTimePoint clock = step_now();

    const std::vector<int> labels = assign_folds(n, nfolds);
    const MatrixXd errors =
        fasthal_fold_errors(state.comp, Y, labels, nfolds, lambdas, center, l1);

    FastCVOutput out;
    // errors has one column per penalty, so entry i of mses belongs to lambdas[i] and the picked
    // index can be used on lambdas directly.
    out.mses = nan_mean_columns(errors);
    out.lambdas = lambdas;
    out.best_lambda = lambdas[pick_penalty(out.mses, NanErrors::Skip)];
    // fasthal_full_fit writes the outcome mean here. With center set the coefficients describe the
    // centred outcome, so the mean has to be added back to the new rows' scores below.
    double mean = 0.0;
    out.best_alpha = fasthal_full_fit(state.comp, Y, out.best_lambda, center, l1, mean);
    const double cv = seconds_since(clock);
    clock = step_now();

    // Zero rows or a different column count leave predictions empty without raising an error, so a
    // caller has to check the size.
    if (predict.rows() >= 1 && static_cast<int>(predict.cols()) == static_cast<int>(X.cols())) {
        out.predictions = new_row_scores(state, out.best_alpha, predict);
        if (center) out.predictions.array() += mean;
    }
    if (trace) {
        trace->kernel = times.kernel + times.design;  // the dense kernel or the basis operator
        trace->eigen = times.eigen;
        trace->cv = cv;
        // clock was restarted after the refit, so this covers prediction alone, while cv holds the
        // fold labels, fold fits, penalty choice and refit.
        trace->predict = seconds_since(clock);
        trace->basis = state.comp;
        trace->labels = labels;
    }
    return out;
}

}  // namespace orvel
