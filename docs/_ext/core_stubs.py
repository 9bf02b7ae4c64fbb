"""Docstrings and signatures of the compiled ``orvel_core`` from its stub package.

The extension module carries no documentation of its own; its stub
(``python/orvel_core-stubs/__init__.pyi``) documents every function, record and
attribute. autodoc imports the real module, so that only names it exports are
documented, and this extension swaps in the stub's text and signatures.
"""

import ast
import inspect
from pathlib import Path

STUB = Path(__file__).resolve().parents[2] / "python" / "orvel_core-stubs" / "__init__.pyi"
MODULE = "orvel_core"


def _signature(node):
    text = ast.unparse(node.args)
    # The stub's positional-only `lambda` (a Python keyword) is shown as the
    # name its documentation uses.
    text = text.replace("__lambda", "lambda")
    returns = ast.unparse(node.returns) if node.returns is not None else None
    if returns == "_Array":  # the stub's alias of a float64 array
        returns = "numpy.ndarray"
    return "(%s)" % text, returns


def read_stub(path=STUB):
    """Map each dotted name of the stub to (docstring, signature or None)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    found = {MODULE: (ast.get_docstring(tree), None)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found["%s.%s" % (MODULE, node.name)] = (ast.get_docstring(node), _signature(node))
        elif isinstance(node, ast.ClassDef):
            prefix = "%s.%s" % (MODULE, node.name)
            # Records come from the functions only: no constructor to show.
            found[prefix] = (ast.get_docstring(node), (None, None))
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found["%s.%s" % (prefix, member.name)] = (ast.get_docstring(member), None)
    return found


def setup(app):
    stub = read_stub()

    def docstring(app, what, name, obj, options, lines):
        if name in stub and stub[name][0]:
            lines[:] = inspect.cleandoc(stub[name][0]).splitlines()

    def signature(app, what, name, obj, options, sig, return_annotation):
        if name in stub and stub[name][1] is not None:
            return stub[name][1]
        return None

    # Before numpydoc (default priority 500), which parses the swapped text.
    app.connect("autodoc-process-docstring", docstring, priority=100)
    app.connect("autodoc-process-signature", signature, priority=100)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
