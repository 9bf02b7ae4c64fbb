"""PCGHALClassifier on several classes and on rare positives.

Three classes: the wine (178 rows, 13 covariates) and iris (150 rows, 4
covariates) data shipped with scikit-learn (its copies of the UCI sets),
outer 5-fold stratified cross-validation (shuffled, seed 1): held-out
log-loss (mean and its standard error over the outer folds), accuracy and
processor seconds per fit, for PCGHALClassifier (one-vs-rest fits on one
decomposition; searched and ``search=False``) against multinomial logistic
regression (C=1 and ``LogisticRegressionCV``), an RBF SVC with Platt
probabilities and a kernel logistic regression (Nystroem RBF features and
``LogisticRegressionCV``), all on standardised covariates.

Rare positives: ``make_classification(n_samples=5000, weights=[0.992],
random_state=0)`` (1.3% positives with its default label noise) and breast
cancer (scikit-learn) with the malignant rows thinned to 3% of the rows
(seed 0), 50/50 stratified splits: test log-loss and AUC of ``class_weight``
None against "balanced", beside logistic regression.

Everything runs on one thread (BLAS and OpenMP pools limited to one).

    PYTHONPATH=<build dir> python benchmarks/bench_classes.py [--quick]
"""
import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.datasets import (load_breast_cancer, load_iris, load_wine,  # noqa: E402
                              make_classification)
from sklearn.kernel_approximation import Nystroem  # noqa: E402
from sklearn.linear_model import LogisticRegression, LogisticRegressionCV  # noqa: E402
from sklearn.metrics import accuracy_score, log_loss, roc_auc_score  # noqa: E402
from sklearn.model_selection import StratifiedKFold, train_test_split  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

from orvel import PCGHALClassifier  # noqa: E402

MULTICLASS_METHODS = {
    "PCGHALClassifier()": lambda: PCGHALClassifier(),
    "PCGHALClassifier(search=False)": lambda: PCGHALClassifier(search=False),
    "LogisticRegression(C=1)": lambda: make_pipeline(
        StandardScaler(), LogisticRegression(max_iter=5000)),
    "LogisticRegressionCV": lambda: make_pipeline(
        StandardScaler(), LogisticRegressionCV(max_iter=5000)),
    "SVC(rbf, probability)": lambda: make_pipeline(
        StandardScaler(), SVC(probability=True, random_state=0)),
    "Nystroem(rbf) + LogisticRegressionCV": lambda: make_pipeline(
        StandardScaler(), Nystroem(n_components=100, random_state=0),
        LogisticRegressionCV(max_iter=5000)),
}

RARE_METHODS = {
    "PCGHALClassifier()": lambda: PCGHALClassifier(),
    "PCGHALClassifier(class_weight='balanced')": lambda: PCGHALClassifier(
        class_weight="balanced"),
    "LogisticRegression": lambda: make_pipeline(
        StandardScaler(), LogisticRegression(max_iter=5000)),
    "LogisticRegression(class_weight='balanced')": lambda: make_pipeline(
        StandardScaler(), LogisticRegression(max_iter=5000, class_weight="balanced")),
}


def timed_fit(make, X, y):
    start = time.process_time()
    model = make().fit(X, y)
    return model, time.process_time() - start


def three_classes(quick):
    print("| data | method | log-loss | s.e. | accuracy | s per fit |")
    print("|---|---|---|---|---|---|")
    for name, load in (("wine", load_wine), ("iris", load_iris)):
        X, y = load(return_X_y=True)
        outer = StratifiedKFold(5, shuffle=True, random_state=1)
        for method, make in MULTICLASS_METHODS.items():
            if quick and "search=False" not in method and "PCGHAL" in method:
                continue
            losses, accuracies, seconds = [], [], []
            for train, test in outer.split(X, y):
                model, spent = timed_fit(make, X[train], y[train])
                proba = model.predict_proba(X[test])
                losses.append(log_loss(y[test], proba, labels=np.unique(y)))
                accuracies.append(accuracy_score(y[test], model.predict(X[test])))
                seconds.append(spent)
            print(f"| {name} | {method} | {np.mean(losses):.4f} | "
                  f"{np.std(losses) / np.sqrt(len(losses)):.4f} | {np.mean(accuracies):.3f} | "
                  f"{np.mean(seconds):.2f} |")


def rare_tasks():
    X, y = make_classification(n_samples=5000, weights=[0.992], random_state=0)
    yield "make_classification(weights=[0.992])", X, y
    X, y = load_breast_cancer(return_X_y=True)
    rng = np.random.default_rng(0)
    malignant = np.flatnonzero(y == 0)
    benign = np.flatnonzero(y == 1)
    keep_malignant = rng.choice(malignant, size=int(0.03 / 0.97 * len(benign)), replace=False)
    rows = np.sort(np.concatenate([benign, keep_malignant]))
    yield "breast cancer, malignant thinned to 3%", X[rows], (y[rows] == 0).astype(int)


def rare_positives(quick):
    print("\n| data | method | log-loss | AUC | s per fit |")
    print("|---|---|---|---|---|")
    for name, X, y in rare_tasks():
        if quick:
            X, y = X[:1500], y[:1500]
        train_X, test_X, train_y, test_y = train_test_split(X, y, test_size=0.5, stratify=y,
                                                            random_state=0)
        base = log_loss(test_y, np.full(len(test_y), train_y.mean()))
        print(f"| {name} | base rate ({train_y.mean():.4f}) | {base:.4f} | 0.5 | - |")
        for method, make in RARE_METHODS.items():
            model, spent = timed_fit(make, train_X, train_y)
            p = model.predict_proba(test_X)[:, 1]
            print(f"| {name} | {method} | {log_loss(test_y, p):.4f} | "
                  f"{roc_auc_score(test_y, p):.3f} | {spent:.1f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer methods and rows: a smoke run")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    three_classes(args.quick)
    rare_positives(args.quick)


if __name__ == "__main__":
    main()
