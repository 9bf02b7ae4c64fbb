"""Typing and help: the stubs agree with the compiled modules (names, order,
argument kinds and defaults, record field types), the package is marked
typed, and every public object has a numpydoc docstring whose examples run."""
import ast
import doctest
import inspect
import typing
from pathlib import Path

import numpy as np
import pytest

import orvel
import orvel_core as oc
from orvel import _classification, _engine, _plot, _regression

ROOT = Path(__file__).resolve().parents[1]
CORE_STUB = ROOT / "python" / "orvel_core-stubs" / "__init__.pyi"
ENGINE_STUB = ROOT / "python" / "orvel" / "_engine.pyi"


def _split_top_level(text):
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


REQUIRED = "<required>"


def _kind(annotation):
    """The argument kind an annotation stands for, in either notation."""
    if annotation.startswith("tuple"):
        return "tuple"
    for marker, kind in (("ArrayLike", "array"), ("NDArray", "array"), ("_Array", "array"),
                         ("Sequence[tuple", "runs"), ("_Runs", "runs"),
                         ("Sequence", "sequence"), ("SupportsInt", "int"),
                         ("SupportsFloat", "float"), ("CancelFlag", "flag"),
                         ("IterationCount", "counter"), ("PredictionPlan", "plan"),
                         ("FitState", "state")):
        if marker in annotation:
            return kind
    return annotation.replace("orvel_core.", "").replace("orvel._engine.", "")


def runtime_signature(func):
    """(name, kind, default) of each argument, from the binding's signature line."""
    line = func.__doc__.strip().splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    args = []
    for part in _split_top_level(inner):
        name, rest = part.split(":", 1)
        annotation, _, default = rest.partition(" = ")
        value = ast.literal_eval(default) if default else REQUIRED
        args.append((name.strip(), _kind(annotation.strip()), value))
    return args, _kind(line[line.rindex(") ->") + 4:].strip())


def stub_functions(path):
    tree = ast.parse(path.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_signature(node):
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
    out = []
    for arg, default in zip(args, defaults):
        name = "lambda" if arg.arg == "__lambda" else arg.arg
        value = REQUIRED if default is None else ast.literal_eval(default)
        out.append((name, _kind(ast.unparse(arg.annotation)), value))
    return out, _kind(ast.unparse(node.returns))


def stub_classes(path):
    tree = ast.parse(path.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


CORE_FUNCTIONS = [name for name, obj in vars(oc).items() if inspect.isbuiltin(obj)]
ENGINE_FUNCTIONS = [name for name, obj in vars(_engine).items() if inspect.isbuiltin(obj)]


def test_core_stub_declares_the_thirteen_functions_and_six_records_in_order():
    assert list(stub_functions(CORE_STUB)) == CORE_FUNCTIONS and len(CORE_FUNCTIONS) == 13
    records = [name for name, obj in vars(oc).items() if isinstance(obj, type)]
    assert list(stub_classes(CORE_STUB)) == records and len(records) == 6


@pytest.mark.parametrize("module, stub, names", [
    (oc, CORE_STUB, CORE_FUNCTIONS),
    (_engine, ENGINE_STUB, ENGINE_FUNCTIONS),
], ids=["orvel_core", "orvel._engine"])
def test_stub_signatures_match_the_bindings(module, stub, names):
    declared = stub_functions(stub)
    assert sorted(declared) == sorted(names)
    for name in names:
        assert stub_signature(declared[name]) == runtime_signature(getattr(module, name)), name


def test_core_stub_documents_every_function_and_record():
    for name, node in {**stub_functions(CORE_STUB), **stub_classes(CORE_STUB)}.items():
        doc = ast.get_docstring(node)
        assert doc, name
        if isinstance(node, ast.FunctionDef):
            for section in ("Parameters", "Returns", "Raises"):
                assert section in doc, (name, section)


def _records():
    rng = np.random.default_rng(0)
    X = rng.uniform(size=(12, 2))
    y = X[:, 0] + 0.1 * rng.standard_normal(12)
    design = oc.pchal_des(X, 2, 3)
    Xtilde = design.U * design.d
    return {
        "DesignOutput": design,
        "OptimizerOutput": oc.pcghal_call(y - y.mean(), Xtilde, design.V, np.ones(3), max_iter=5),
        "SinglePcghalOutput": oc.single_pcghal_fit(X, y, 2, 3, 0.01, X[:2], max_iter=5),
        "CVOutput": oc.pcghal_cv_fit(X, y, 2, 3, [0.1, 0.01], 3, X[:2], max_iter=5),
        "FastCVOutput": oc.fasthal_cv_fit(X, y, 3, [0.1, 0.01], 3, X[:2], 2),
        "CVClassiOutput": oc.pcghal_cv_classi_fit(X, (y > y.mean()) * 1.0, 2, 3, [0.1], 3, X[:2],
                                                  max_iter=5),
    }


def test_record_fields_have_the_stub_types():
    python_type = {"_Array": np.ndarray, "list[float]": list, "float": float, "int": int}
    records = _records()
    for name, node in stub_classes(CORE_STUB).items():
        properties = [item for item in node.body if isinstance(item, ast.FunctionDef)]
        fields = [k for k in vars(getattr(oc, name)) if not k.startswith("_")]
        assert [p.name for p in properties] == fields, name
        for prop in properties:
            expected = python_type[ast.unparse(prop.returns)]
            assert type(getattr(records[name], prop.name)) is expected, (name, prop.name)


def test_the_package_is_marked_typed():
    assert (Path(orvel.__file__).parent / "py.typed").is_file()


PUBLIC = [orvel.PCHALRegressor, orvel.PCGHALRegressor, orvel.PCGHALClassifier]


@pytest.mark.parametrize("cls", PUBLIC, ids=lambda c: c.__name__)
def test_estimators_document_every_parameter_and_public_method(cls):
    doc = inspect.getdoc(cls)
    for section in ("Parameters", "Attributes", "See Also", "Examples"):
        assert f"\n{section}\n" in doc, section
    for parameter in inspect.signature(cls).parameters:
        assert f"\n{parameter} : " in doc, parameter
    for method in ("fit", "predict", "predict_proba", "predict_log_proba", "decision_function"):
        if hasattr(cls, method):
            method_doc = inspect.getdoc(getattr(cls, method))
            for section in ("Parameters", "Returns", "Raises"):
                assert f"\n{section}\n" in method_doc, (method, section)


@pytest.mark.parametrize("cls", PUBLIC, ids=lambda c: c.__name__)
def test_every_documented_fitted_attribute_has_a_precise_type(cls):
    doc = inspect.getdoc(cls)
    section = doc.split("\nAttributes\n----------\n")[1].split("\n\n")[0]
    documented = [line.split(" : ")[0] for line in section.splitlines()
                  if " : " in line and not line.startswith(" ")]
    hints = typing.get_type_hints(cls)
    assert documented and all(name.endswith("_") for name in documented)
    for name in documented:
        assert name in hints and hints[name] is not typing.Any, name
        assert "Any" not in str(hints[name]) or name == "classes_", (name, hints[name])


def test_docstring_examples_run():
    pytest.importorskip("matplotlib")
    for module in (_regression, _classification, _plot):
        result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
        assert result.attempted > 0 and result.failed == 0, module.__name__
