"""orvel demo: the three estimators as a scikit-learn user meets them, then the
compiled core they are built on.

Each section prints what it shows before its numbers. The vocabulary is the
estimators' throughout: a *penalty* (lambda) chosen by *cross-validation*,
*components* (the leading principal components of the HAL basis), the *test
error* on rows the fit never saw (mean squared error for regression,
log-loss and accuracy for classification).
"""
import time
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score, log_loss
from sklearn.model_selection import GridSearchCV, KFold, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import orvel_core as oc
from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor


def say(text):
    print("\n".join("  " + line for line in text.strip().splitlines()))


def truth(X):
    # A jump, a smooth bump and an interaction: far from linear.
    return np.where(X[:, 0] > 0.2, 1.0, -0.5) + np.sin(3.0 * X[:, 1]) + 1.5 * X[:, 0] * X[:, 2]


def regression_data():
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, size=(500, 3))
    y = truth(X) + 0.3 * rng.standard_normal(500)
    return train_test_split(X, y, test_size=0.3, random_state=0)


def regression(X_train, X_test, y_train, y_test):
    print("== 1. Regression: PCHALRegressor and PCGHALRegressor")
    say("""
A function with a jump, a bump and an interaction, plus noise of variance
0.09 (the best possible test error). Each estimator picks its penalty by
5-fold cross-validation on the %d training rows; the test error is on %d
other rows. A straight line is the baseline.""" % (len(y_train), len(y_test)))
    errors = {}
    for est in (PCHALRegressor(), PCGHALRegressor(n_jobs=2), LinearRegression()):
        start = time.perf_counter()
        est.fit(X_train, y_train)
        seconds = time.perf_counter() - start
        errors[type(est).__name__] = mse = np.mean((est.predict(X_test) - y_test) ** 2)
        chosen = ("penalty %.3g, %d components" % (est.best_lambda_, est.n_components_)
                  if hasattr(est, "best_lambda_") else "")
        print("  %-17s test error %.4f  %-32s %5.2f s"
              % (type(est).__name__, mse, chosen, seconds))
    closed, refined = errors["PCHALRegressor"], errors["PCGHALRegressor"]
    say("""
PCHALRegressor is a closed-form LASSO or ridge fit on the components; it
first chooses its structure (smoothness order, degree, covariates, component
count, kind of penalty) by cross-validation on each fold's own components,
which costs a few eigen-decompositions per fold. PCGHALRegressor starts from
a LASSO fit on the structure that search chose and lowers the squared error
while holding the L1 norm of the basis coefficients, stopping once a step
gains less than 0.1%% of the starting risk. Here the refinement %s (%.4f
against %.4f): which of the two wins depends on the data, so try the closed
form first.""" % ("helps" if refined < closed else "does not help", refined, closed))


def classification():
    print("\n== 2. Classification: PCGHALClassifier on breast cancer")
    X, y = load_breast_cancer(return_X_y=True)
    labels = np.where(y == 1, "benign", "malignant")
    X_train, X_test, y_train, y_test = train_test_split(X, labels, test_size=0.3,
                                                        random_state=0, stratify=labels)
    say("""
%d tumours, 30 measurements each, two classes given as strings. The
covariates are standardised; the classifier chooses its smoothness order
and degree by the held-out log-loss on each fold's own components.
Logistic regression is the baseline. Should the classifier's final fit
reach its 100 optimizer iterations (a budget: more did not lower the
held-out log-loss), the ConvergenceWarning that says so is silenced here.""" % len(y))
    pipes = {}
    for model in (PCGHALClassifier(n_jobs=2), LogisticRegression(max_iter=1000)):
        pipe = pipes[type(model).__name__] = make_pipeline(StandardScaler(), model)
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            pipe.fit(X_train, y_train)
        seconds = time.perf_counter() - start
        print("  %-19s test log-loss %.4f  accuracy %.3f  %5.2f s"
              % (type(model).__name__,
                 log_loss(y_test, pipe.predict_proba(X_test), labels=pipe.classes_),
                 accuracy_score(y_test, pipe.predict(X_test)), seconds))
    clf = pipes["PCGHALClassifier"]
    say("""
predict_proba gives one column per class, in the order of classes_ %s;
the first three test rows:""" % clf.classes_.tolist())
    print("  " + np.array2string(clf.predict_proba(X_test[:3]), precision=3, prefix="  "))


def scikit_learn_tools(X_train, y_train):
    print("\n== 3. scikit-learn tools: a grid search with shuffled folds")
    say("""
The estimators work in GridSearchCV; cv takes a number of folds, a
splitter or a list of splits (here the outer search uses KFold with
shuffling, and the estimator's own penalty search its default folds; the
estimator's own structure search is off, as the grid sets the degree).""")
    search = GridSearchCV(PCHALRegressor(search=False), {"max_degree": [1, 2, 3]},
                          cv=KFold(3, shuffle=True, random_state=0)).fit(X_train, y_train)
    for degree, score in zip(search.cv_results_["param_max_degree"],
                             search.cv_results_["mean_test_score"]):
        print("  max_degree=%d  mean R^2 over 3 folds %.3f" % (degree, score))
    print("  best:", search.best_params_)


def compiled_core(X_train, X_test, y_train):
    print("\n== 4. The compiled core: orvel_core.pcghal_cv_fit")
    est = PCGHALRegressor(n_components=40, n_lambdas=6, match_driver=True).fit(X_train, y_train)
    say("""
The estimators run the steps of the compiled core's fitting functions, which
can also be called directly with plain arrays. Given the estimator's
penalties, components and folds (cv as a number) and match_driver=True (the
driver's own cross-validation, on the outcome as given), the core's function
returns the same cross-validation errors and predictions.""")
    fit = oc.pcghal_cv_fit(X_train, y_train, 2, 40, est.lambdas_.tolist(), 5, X_test,
                           max_iter=est.max_iter)
    same_errors = fit.mses == est.cv_errors_.tolist()
    same_predictions = np.allclose(fit.predictions, est.predict(X_test), rtol=1e-10, atol=0)
    print("  penalty chosen: core %.4g, estimator %.4g" % (fit.best_lambda, est.best_lambda_))
    print("  same cross-validation errors: %s; same predictions: %s"
          % (same_errors, same_predictions))


def main():
    X_train, X_test, y_train, y_test = regression_data()
    regression(X_train, X_test, y_train, y_test)
    classification()
    scikit_learn_tools(X_train, y_train)
    compiled_core(X_train, X_test, y_train)


if __name__ == "__main__":
    main()
