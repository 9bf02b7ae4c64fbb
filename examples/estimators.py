"""The orvel estimators in scikit-learn: fit and predict, a pipeline, a grid
search and cross-validated scores, on a synthetic regression problem and on the
breast-cancer data that ships with scikit-learn."""
import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import GridSearchCV, cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor


def truth(X):
    return np.where(X[:, 0] > 0.2, 1.0, -0.5) + np.sin(3.0 * X[:, 1]) + 1.5 * X[:, 0] * X[:, 2]


def regression():
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, size=(400, 3))
    y = truth(X) + 0.3 * rng.standard_normal(400)
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
    print("== Regression (n=%d train, %d test, noise variance 0.09)"
          % (len(y_train), len(y_test)))
    for est in (PCHALRegressor(n_components=40),
                PCGHALRegressor(n_components=40, n_lambdas=6, n_jobs=2)):
        t = time.perf_counter()
        est.fit(X_train, y_train)
        mse = np.mean((est.predict(X_test) - y_test) ** 2)
        print("  %-16s best lambda %-9.3g test MSE %.4f  (%.1f s)"
              % (type(est).__name__, est.best_lambda_, mse, time.perf_counter() - t))

    search = GridSearchCV(PCHALRegressor(n_components=40), {"max_degree": [1, 2, 3]}, cv=3)
    search.fit(X_train, y_train)
    print("  grid search over max_degree: best %s, test R^2 %.3f"
          % (search.best_params_, search.score(X_test, y_test)))


def classification():
    X, y = load_breast_cancer(return_X_y=True)
    labels = np.where(y == 1, "benign", "malignant")
    # 30 covariates: main effects only (degree 2 would bring 465 covariate sets).
    clf = make_pipeline(StandardScaler(),
                        PCGHALClassifier(max_degree=1, n_components=20, n_lambdas=5,
                                         max_iter=1000, n_jobs=2))
    t = time.perf_counter()
    scores = cross_val_score(clf, X, labels, cv=3, scoring="accuracy")
    print("\n== Classification (breast cancer, %d rows, %d features)" % X.shape)
    print("  3-fold accuracy of scaler + PCGHALClassifier: %s (%.1f s)"
          % (np.round(scores, 3), time.perf_counter() - t))
    clf.fit(X[:400], labels[:400])
    proba = clf.predict_proba(X[400:403])
    print("  classes %s; probabilities of three new rows:\n%s"
          % (clf.classes_, np.round(proba, 3)))


def main():
    regression()
    classification()


if __name__ == "__main__":
    main()
