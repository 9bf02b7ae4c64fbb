"""Demo: cross-validated PC-GHAL classification on the breast-cancer data that
ships with scikit-learn, beside a plain logistic-regression baseline."""
import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, log_loss
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import orvel_core as oc


def main():
    X, y = load_breast_cancer(return_X_y=True)
    y = y.astype(float)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    lambdas = [1.0, 0.3, 0.1, 0.03]
    maxdeg, npc, nfolds = 1, 20, 5

    print("PC-GHAL classification, breast-cancer data: %d training rows, %d held out, %d covariates"
          % (len(ytr), len(yte), X.shape[1]))
    print("maxdeg=%d, npc=%d, %d-fold cross-validation" % (maxdeg, npc, nfolds))
    t0 = time.perf_counter()
    out = oc.pcghal_cv_classi_fit(Xtr, ytr, maxdeg, npc, lambdas, nfolds, Xte)
    seconds = time.perf_counter() - t0
    for lam, dev in zip(out.lambdas, out.deviances):
        mark = "  <- chosen" if lam == out.best_lambda else ""
        print("  lambda=%-6g CV deviance %.4f%s" % (lam, dev, mark))
    print("  fit time %.1f s" % seconds)

    base = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)).fit(Xtr, ytr)
    p_base = base.predict_proba(Xte)[:, 1]
    p_hal = out.predictions

    print("held-out results (%d rows):" % len(yte))
    print("  %-28s accuracy %.4f  log-loss %.4f"
          % ("PC-GHAL (lambda=%g)" % out.best_lambda, accuracy_score(yte, p_hal > 0.5),
             log_loss(yte, np.clip(p_hal, 1e-15, 1 - 1e-15))))
    print("  %-28s accuracy %.4f  log-loss %.4f"
          % ("logistic regression", accuracy_score(yte, p_base > 0.5), log_loss(yte, p_base)))


if __name__ == "__main__":
    main()
