"""Several classes and class weights in PCGHALClassifier: the one-vs-rest
fits against binary fits of each class on the same components, the
cross-validated multiclass log-loss against scikit-learn's log_loss of the
engine's held-out margins, the held-out margins against the binary
deviances, and class_weight against the sample weights it stands for."""
import numpy as np
import pytest
from scipy.special import expit
from sklearn.metrics import log_loss
from sklearn.model_selection import StratifiedKFold
from sklearn.utils.class_weight import compute_sample_weight

from orvel import PCGHALClassifier, _engine

FIXED = dict(search=False, n_components=12, n_lambdas=3, max_iter=40)


@pytest.fixture(scope="module")
def three_classes():
    """Rows in the unit square, three classes by region, with noise."""
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(150, 2))
    codes = (X[:, 0] > 0.4).astype(int) + (X[:, 1] > 0.6)
    flip = rng.random(150) < 0.1
    codes[flip] = rng.integers(0, 3, size=flip.sum())
    return X, np.array(["low", "mid", "top"])[codes], codes


def test_one_vs_rest_fits_are_the_binary_fits_of_each_class(three_classes):
    """Each class's coefficients and intercept are those of the binary fit of
    that class against the rest at the chosen penalty (one decomposition
    serves all), and the probabilities are theirs normalised."""
    X, labels, codes = three_classes
    clf = PCGHALClassifier(**FIXED).fit(X, labels)
    assert clf.component_coef_.shape == (3, clf.n_components_)
    margins = []
    for c, label in enumerate(clf.classes_):
        binary = PCGHALClassifier(**dict(FIXED, lambdas=[clf.best_lambda_])).fit(
            X, labels == label)
        np.testing.assert_array_equal(clf.component_coef_[c], binary.component_coef_)
        assert clf.intercept_[c] == binary.intercept_
        margins.append(binary.decision_function(X))
    margins = np.column_stack(margins)
    np.testing.assert_allclose(clf.decision_function(X), margins, rtol=1e-12, atol=1e-12)
    odds = expit(margins)
    proba = clf.predict_proba(X)
    np.testing.assert_allclose(proba, odds / odds.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-14)
    np.testing.assert_allclose(np.exp(clf.predict_log_proba(X)), proba, rtol=1e-12)
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[np.argmax(proba, axis=1)])


def test_cv_errors_are_the_multiclass_log_loss_of_the_held_out_margins(three_classes):
    """cv_fold_errors_ equals scikit-learn's log_loss of each fold's held-out
    one-vs-rest probabilities, built from the engine's held-out margins."""
    X, labels, codes = three_classes
    cv = StratifiedKFold(4, shuffle=True, random_state=0)
    clf = PCGHALClassifier(**FIXED, cv=cv).fit(X, labels)
    folds = np.empty(len(X), dtype=int)
    for f, (_, test) in enumerate(cv.split(X, codes)):
        folds[test] = f
    options = {"options": clf._run_options(None)}
    for j, lam in enumerate(clf.lambdas_):
        runs = [(f, float(lam)) for f in range(4)]
        per_class = [_engine.classification_cv_margins(clf._state, (codes == c).astype(float),
                                                       folds.tolist(), runs, **options)
                     for c in range(3)]
        for f in range(4):
            odds = expit(np.column_stack([m[f] for m in per_class]))
            proba = odds / odds.sum(axis=1, keepdims=True)
            expected = log_loss(codes[folds == f], proba, labels=[0, 1, 2])
            assert clf.cv_fold_errors_[f, j] == pytest.approx(expected, rel=1e-10)
    np.testing.assert_allclose(clf.cv_errors_, clf.cv_fold_errors_.mean(axis=0), rtol=1e-12)


@pytest.mark.parametrize("weighted", [False, True])
def test_held_out_margins_give_the_binary_deviances(three_classes, weighted):
    """The margins steps are the deviance steps' fits: their log-loss is the
    deviance, shared-state folds (weighted or not) and per-fold states alike."""
    X, _, codes = three_classes
    y = (codes == 1).astype(float)
    state = _engine.classification_state(X, 2, 12, True)
    folds = (np.arange(len(X)) % 3).tolist()
    runs = [(f, lam) for lam in (0.1, 0.01) for f in range(3)]
    w = np.linspace(0.2, 2.0, len(X)) if weighted else None
    options = _engine.ClassificationOptions(max_iter=20, tol=1e-4, step_factor=0.8)
    deviances = _engine.classification_cv_deviances(state, y, folds, runs, options, weights=w)
    margins = _engine.classification_cv_margins(state, y, folds, runs, options, weights=w)
    for (f, _), dev, margin in zip(runs, deviances, margins):
        test = np.asarray(folds) == f
        expected = log_loss(y[test], expit(margin), sample_weight=None if w is None else w[test])
        assert dev == pytest.approx(expected, rel=1e-9)

    train, test = np.arange(100), np.arange(100, 150)
    fold_state, scores = _engine.scored_state(_engine.StateKind.classification, X[train],
                                              X[test], 2, 12, True)
    heldout = _engine.ClassificationOptions(max_iter=20, tol=1e-4, step_factor=0.8,
                                            newton_start=True)
    dev = _engine.classification_heldout_deviances(fold_state, y[train], scores, y[test],
                                                   [0.1, 0.01], heldout)
    margins = _engine.classification_heldout_margins(fold_state, y[train], scores, y[test],
                                                     [0.1, 0.01], heldout)
    for d, m in zip(dev, margins):
        assert d == pytest.approx(log_loss(y[test], expit(m)), rel=1e-9)


def test_searched_multiclass_fit_and_relabelled_classes(three_classes):
    """The structure search runs on the multiclass log-loss; labels of any
    kind give the same fit, with the columns of their sorted order."""
    X, labels, codes = three_classes
    clf = PCGHALClassifier(n_components=20, n_lambdas=3, max_iter=30).fit(X, labels)
    np.testing.assert_array_equal(clf.classes_, ["low", "mid", "top"])
    assert clf.cv_structures_ and all(np.isfinite(e) for *_, e in clf.cv_structures_)
    assert clf.score(X, labels) > 0.8
    # Integer labels in reversed order: the columns come reversed.
    relabelled = PCGHALClassifier(n_components=20, n_lambdas=3, max_iter=30).fit(
        X, np.array([30, 20, 10])[codes])
    np.testing.assert_array_equal(relabelled.classes_, [10, 20, 30])
    np.testing.assert_allclose(relabelled.predict_proba(X), clf.predict_proba(X)[:, ::-1],
                               rtol=1e-9, atol=1e-12)


def test_binary_fit_keeps_its_shapes(three_classes):
    X, labels, _ = three_classes
    clf = PCGHALClassifier(**FIXED).fit(X, labels == "top")
    assert clf.component_coef_.ndim == 1 and np.ndim(clf.intercept_) == 0
    assert clf.decision_function(X).shape == (len(X),)


# --- class_weight -------------------------------------------------------------


@pytest.fixture(scope="module")
def imbalanced():
    rng = np.random.default_rng(8)
    X = rng.uniform(size=(160, 3))
    y = np.where(X[:, 0] + 0.3 * rng.standard_normal(160) > 0.8, "rare", "common")
    return X, y


@pytest.mark.parametrize("class_weight", ["balanced", {"rare": 4.0}, {"rare": 2.0, "common": 0.5}])
@pytest.mark.parametrize("with_sample_weight", [False, True])
def test_class_weight_is_the_sample_weight_it_stands_for(imbalanced, class_weight,
                                                         with_sample_weight):
    """class_weight gives the fit of sample_weight times scikit-learn's
    compute_sample_weight, to the bit."""
    X, y = imbalanced
    sw = np.linspace(0.5, 1.5, len(y)) if with_sample_weight else None
    fit = PCGHALClassifier(**FIXED, class_weight=class_weight).fit(X, y, sample_weight=sw)
    weights = compute_sample_weight(class_weight, y) * (1.0 if sw is None else sw)
    same = PCGHALClassifier(**FIXED).fit(X, y, sample_weight=weights)
    np.testing.assert_array_equal(fit.predict_proba(X), same.predict_proba(X))
    np.testing.assert_array_equal(fit.cv_errors_, same.cv_errors_)


def test_balanced_weights_of_balanced_classes_are_the_unweighted_fit(three_classes):
    X, labels, _ = three_classes
    keep = np.concatenate([np.flatnonzero(labels == c)[:30] for c in ("low", "mid", "top")])
    X, labels = X[keep], labels[keep]
    balanced = PCGHALClassifier(n_components=15, n_lambdas=3, max_iter=30,
                                class_weight="balanced").fit(X, labels)
    plain = PCGHALClassifier(n_components=15, n_lambdas=3, max_iter=30).fit(X, labels)
    np.testing.assert_array_equal(balanced.predict_proba(X), plain.predict_proba(X))


def test_class_weight_refusals(imbalanced):
    X, y = imbalanced
    with pytest.raises(ValueError, match="class_weight"):
        PCGHALClassifier(**FIXED, class_weight="even").fit(X, y)
    with pytest.raises(ValueError, match="weight zero"):
        PCGHALClassifier(**FIXED, class_weight={"rare": 0.0, "common": 0.0}).fit(X, y)


def test_terms_of_several_classes_add_up_to_each_class_margin(three_classes):
    """predict_terms has one row of terms per class, each the split of that
    class's one-vs-rest margin; the one-fit views refuse clearly."""
    X, labels, _ = three_classes
    clf = PCGHALClassifier(**FIXED).fit(X, labels)
    terms = clf.predict_terms(X)
    assert terms.shape == (len(X), 3, len(clf.term_names_))
    assert clf.term_importances_.shape == (3, len(clf.term_names_))
    np.testing.assert_allclose(clf.intercept_ + terms.sum(axis=2), clf.decision_function(X),
                               rtol=1e-9, atol=1e-9)
    binary = PCGHALClassifier(**dict(FIXED, lambdas=[clf.best_lambda_])).fit(X, labels == "mid")
    np.testing.assert_allclose(terms[:, 1, :], binary.predict_terms(X), rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match="one fit per class"):
        clf.basis_summary()
