"""The module boundary: registration, record classes and argument conversion."""
import gc
import weakref

import numpy as np
import pytest

import orvel_core as oc

RECORDS = ["DesignOutput", "OptimizerOutput", "SinglePcghalOutput", "CVOutput", "FastCVOutput",
           "CVClassiOutput"]
FUNCTIONS = ["pchal_des", "ridge_call", "mkernel_call", "kernel_cross_call", "pcghal_call",
             "pcghal_classi_call", "fast_pchal_call", "single_pcghal_fit", "pcghal_cv_fit",
             "fasthal_cv_fit", "pcghal_cv_classi_fit", "logistic_ridge_init",
             "logistic_ridge_init_y01"]
FIELDS = {
    "DesignOutput": ["H", "U", "d", "V"],
    "OptimizerOutput": ["alpha", "alphaiters", "beta", "risk", "iter"],
    "SinglePcghalOutput": ["alpha", "predictions", "lambda_val", "risk", "iter"],
    "CVOutput": ["mses", "lambdas", "best_lambda", "best_alpha", "predictions"],
    "FastCVOutput": ["mses", "lambdas", "best_lambda", "best_alpha", "predictions"],
    "CVClassiOutput": ["deviances", "lambdas", "best_lambda", "best_alpha", "predictions"],
}


@pytest.fixture
def X():
    return np.array([[0.1, 2.0], [0.5, 1.0], [0.3, 3.0], [0.9, 0.5], [0.7, 2.5]])


def test_registers_exactly_the_records_then_the_functions_in_order():
    names = [k for k in vars(oc) if not (k.startswith("__") and k.endswith("__"))]
    assert names == RECORDS + FUNCTIONS
    assert oc.__doc__ and "\n" not in oc.__doc__.strip()


@pytest.mark.parametrize("name", RECORDS)
def test_record_classes_have_no_constructor_and_fields_in_order(name):
    cls = getattr(oc, name)
    with pytest.raises(TypeError):
        cls()
    fields = [k for k in vars(cls) if not k.startswith("_")]
    assert fields == FIELDS[name]


def test_signatures_annotate_matrices_and_vectors():
    doc = oc.ridge_call.__doc__
    assert doc.startswith("ridge_call(Y: ")
    assert '"[m, n]"' in doc and '"[m, 1]"' in doc
    # Only the generated signature line: no docstring of its own.
    assert doc.strip().count("\n") == 0


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda X: oc.pchal_des(X, 2.0, 3), id="float-for-int"),
        pytest.param(lambda X: oc.ridge_call(np.ones((5, 2)), np.eye(5), np.ones(5), 0.1), id="n-by-2-vector"),
        pytest.param(lambda X: oc.ridge_call(np.ones((2, 2, 2)), np.eye(2), np.ones(2), 0.1), id="3d-vector"),
        pytest.param(lambda X: oc.pchal_des(np.ones((2, 2, 2)), 1, 1), id="3d-matrix"),
        pytest.param(lambda X: oc.pchal_des(X, 1), id="missing-argument"),
        pytest.param(lambda X: oc.pchal_des(X, 1, 2, centre=True), id="unknown-keyword"),
        pytest.param(lambda X: oc.pchal_des("abc", 1, 2), id="string-for-matrix"),
        pytest.param(lambda X: oc.pcghal_call(np.ones(5), X, X, np.ones(2), crit=3), id="int-for-string"),
    ],
)
def test_conversion_failures_raise_type_error(X, call):
    with pytest.raises(TypeError):
        call(X)


def test_conversions_that_succeed(X):
    ref = oc.pchal_des(X, 2, 3)
    # list of lists, Fortran order and integer-valued input all convert to the same float64 matrix
    for variant in (X.tolist(), np.asfortranarray(X)):
        np.testing.assert_array_equal(oc.pchal_des(variant, 2, 3).H, ref.H)
    # the default center is True, and False works by keyword (NumPy bools too)
    np.testing.assert_array_equal(oc.pchal_des(X, 2, 3, True).d, ref.d)
    uncentred = oc.pchal_des(X, 2, 3, center=np.bool_(False))
    assert not np.allclose(uncentred.d, ref.d)
    # a 1-D array is one column
    col = oc.pchal_des(X[:, 0], 1, 2)
    np.testing.assert_array_equal(col.H, oc.pchal_des(X[:, [0]], 1, 2).H)
    # a (n, 1) array is accepted for a vector, and keyword names follow the table
    Y = np.arange(5.0)
    np.testing.assert_array_equal(oc.ridge_call(Y[:, None], np.eye(5), np.ones(5), 0.0),
                                  oc.ridge_call(U=np.eye(5), D2=np.ones(5), Y=Y, **{"lambda": 0.0}))
    # the caller's array is never changed
    X0 = X.copy()
    oc.pchal_des(X, 2, 3)
    np.testing.assert_array_equal(X, X0)


def test_results_are_new_writable_arrays(X):
    a = oc.mkernel_call(X, 2)
    b = oc.mkernel_call(X, 2)
    assert a.dtype == np.float64 and a.shape == (5, 5) and a.flags.writeable
    a[0, 0] = 1234.0
    assert b[0, 0] != 1234.0
    v = oc.ridge_call(np.ones(5), np.eye(5), np.ones(5), 0.0)
    assert v.ndim == 1 and v.flags.writeable


def test_record_attributes_are_read_only_views_that_keep_the_record_alive(X):
    rec = oc.pchal_des(X, 2, 3)
    H = rec.H
    assert not H.flags.writeable
    with pytest.raises(ValueError):
        H[0, 0] = 5.0
    with pytest.raises(AttributeError):
        rec.H = np.zeros((1, 1))
    # two reads view the same storage (no copy)
    assert np.shares_memory(rec.U, rec.U)
    U = rec.U
    expected = U.copy()
    record = weakref.ref(rec)
    del rec, H
    gc.collect()
    assert record() is not None  # the array holds it
    np.testing.assert_array_equal(U, expected)
    del U
    gc.collect()
    assert record() is None  # and lets it go with the last view


def test_scalar_and_list_fields(X):
    Y = np.array([1.0, 2.0, 0.5, 3.0, 2.5])
    out = oc.fasthal_cv_fit(X, Y, 3, [0.1, 0.01], 5, X, 2)
    first = out.lambdas
    assert first == [0.1, 0.01] and isinstance(first, list)
    first.append(99.0)
    assert out.lambdas == [0.1, 0.01]
    assert out.lambdas is not out.lambdas
    assert isinstance(out.best_lambda, float)
    opt = oc.pcghal_call(Y - Y.mean(), np.eye(5), np.eye(5), np.ones(5), max_iter=0)
    assert type(opt.iter) is int and type(opt.risk) is float


def test_operation_errors_arrive_as_runtime_error_with_the_same_text():
    with pytest.raises(RuntimeError) as e:
        oc.fast_pchal_call(np.eye(2), np.ones(2), np.ones(2), -1.0)
    assert str(e.value) == "lambda must be non-negative"


# Byte strings are accepted for str arguments; messages that repeat them must
# still arrive as the defined error type, with undecodable bytes replaced.
RAW_STRINGS = [b"\xff", b"ab\xffcd", b"\xc3", b"\xed\xa0\x80", "\u00e9t\u00e9".encode(), b""]
INI_MESSAGE = "ini must be '1' (LASSO) or '2' (ridge), got: "


def _fit_calls(Xs, Ys):
    """The functions taking ini and crit, each as call(**strings)."""
    return {
        "single_pcghal_fit": lambda **kw: oc.single_pcghal_fit(Xs, Ys, 2, 3, 0.1, Xs, max_iter=3, **kw),
        "pcghal_cv_fit": lambda **kw: oc.pcghal_cv_fit(Xs, Ys, 2, 3, [0.1], 2, Xs, max_iter=3, **kw),
    }


@pytest.fixture
def small_fit():
    rng = np.random.default_rng(3)
    Xs = rng.uniform(size=(8, 2))
    return Xs, np.sin(4 * Xs[:, 0])


@pytest.mark.parametrize("raw", RAW_STRINGS)
@pytest.mark.parametrize("name", ["single_pcghal_fit", "pcghal_cv_fit"])
def test_ini_echoed_in_message_always_arrives_as_runtime_error(small_fit, name, raw):
    call = _fit_calls(*small_fit)[name]
    with pytest.raises(RuntimeError) as e:
        call(ini=raw)
    assert str(e.value) == INI_MESSAGE + raw.decode("utf-8", errors="replace")
    # with an unknown crit as well (not an error by itself), the ini error stands
    with pytest.raises(RuntimeError) as e:
        call(ini=raw, crit=raw)
    assert str(e.value).startswith(INI_MESSAGE)


@pytest.mark.parametrize("raw", RAW_STRINGS)
def test_any_crit_is_accepted(small_fit, raw):
    Xs, Ys = small_fit
    for call in _fit_calls(Xs, Ys).values():
        call(crit=raw)
    # an unknown crit runs exactly max_iter iterations
    out = oc.pcghal_call(Ys - Ys.mean(), np.eye(8), np.eye(8), np.ones(8), max_iter=4, crit=raw)
    assert out.iter == 4


def test_internal_module_messages_decode_the_same_way():
    from orvel import _dev as dev

    with pytest.raises(RuntimeError) as e:
        dev.mkernel_path(np.ones((3, 2)), 1, True, b"avx\xff")
    assert str(e.value) == "unknown instruction path: avx\ufffd"


def test_str_that_cannot_be_encoded_is_a_conversion_failure(small_fit):
    call = _fit_calls(*small_fit)["single_pcghal_fit"]
    with pytest.raises(TypeError):
        call(ini="\udcff")


# --- progress text ------------------------------------------------------------------------

def _printing_calls():
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(24, 2))
    Y = np.sin(4 * X[:, 0]) + X[:, 1]
    labels = (Y > np.median(Y)).astype(float)
    Xt, E = np.eye(24)[:, :3], np.eye(24)[:, :3]
    a0 = np.array([0.5, -0.2, 0.1])
    return {
        "pcghal_call": (lambda: oc.pcghal_call(Y, Xt, E, a0, max_iter=3, verbose=True),
                        "Init | Risk = "),
        "pcghal_classi_call": (
            lambda: oc.pcghal_classi_call(np.where(labels > 0, 1.0, -1.0), Xt, E, a0, max_iter=3,
                                          verbose=True),
            "Classification mode (logistic loss)\nInit | Risk = "),
        "single_pcghal_fit": (lambda: oc.single_pcghal_fit(X, Y, 2, 5, 0.01, X[:2], max_iter=3,
                                                           verbose=True),
                              "Design matrix generated:\n"),
        "pcghal_cv_fit": (lambda: oc.pcghal_cv_fit(X, Y, 2, 5, [0.1, 0.01], 3, X[:2], max_iter=3,
                                                   verbose=True),
                          "=" * 59 + "\nPC-GHAL Cross-Validation\n"),
        "pcghal_cv_classi_fit": (
            lambda: oc.pcghal_cv_classi_fit(X, labels, 2, 5, [0.1], 3, X[:2], max_iter=3,
                                            verbose=True),
            "Classification mode (logistic loss)\nInit | Risk = "),
    }


@pytest.mark.parametrize("name", list(_printing_calls()))
def test_progress_text_goes_through_sys_stdout(name, capfd):
    # A notebook, contextlib.redirect_stdout and capsys all replace sys.stdout:
    # the text must reach the object there, and none of it the process's fd 1.
    import contextlib
    import io

    call, first = _printing_calls()[name]
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        call()
    text = buf.getvalue()
    assert text.startswith(first) and text.endswith("\n")
    assert capfd.readouterr().out == ""
    # The same call prints the same text again: the stream is restored after it.
    call()
    assert capfd.readouterr().out == text


def test_without_sys_stdout_the_text_goes_to_the_process_output(monkeypatch, capfd):
    # A process may have no sys.stdout (None): the core then writes to its
    # standard output as a plain C++ program would, and quiet calls run as ever.
    import sys

    call, first = _printing_calls()["pcghal_cv_fit"]
    X = np.random.default_rng(3).uniform(size=(24, 2))
    monkeypatch.setattr(sys, "stdout", None)
    call()
    assert capfd.readouterr().out.startswith(first)
    fit = oc.pcghal_cv_fit(X, X[:, 0], 2, 5, [0.1], 3, X[:2], max_iter=3)
    assert fit.predictions.shape == (2,) and capfd.readouterr().out == ""
