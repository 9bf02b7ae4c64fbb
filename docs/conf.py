"""Sphinx configuration of the orvel documentation (scripts/build-docs.sh builds it)."""

import re
import sys
from pathlib import Path

import orvel

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "orvel"
author = "the orvel developers"
copyright = "the orvel developers"
release = orvel.__version__
version = re.sub(r"^(\d+\.\d+).*", r"\1", release)

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "core_stubs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
templates_path = ["_templates"]
# _gen_*.md are the pieces written below, included by the pages that use them
# (beside those pages, so that paths in them resolve from the same place).
exclude_patterns = ["_build", "_gen_*.md", "_generated", "Thumbs.db", ".DS_Store"]

# API pages: one per name that orvel.__all__ exports (the module template reads
# __all__), each with its docstring through numpydoc.
autosummary_generate = True
autosummary_ignore_module_all = False
autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"  # numpydoc's parameter lists already give the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# Curly quotes and ellipses, but "--" stays two hyphens (command-line options).
smartquotes_action = "qe"
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    # The demo is a console script (scripts/demo.sh runs it), not a gallery page.
    "ignore_pattern": r"demo\.py",
    "within_subsection_order": "FileNameSortKey",
    "remove_config_comments": True,
    "download_all_examples": False,
    "show_memory": False,
    "min_reported_time": 1,
    # "Gallery examples using ..." on the API pages.
    "doc_module": ("orvel", "orvel_core"),
    "backreferences_dir": "_generated/backreferences",
}

html_theme = "pydata_sphinx_theme"
html_title = "orvel %s" % release
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
# Pages without sub-pages need no section navigation.
html_sidebars = {page: [] for page in ("index", "getting_started", "choosing", "understanding",
                                        "comparison", "scale", "core", "internals")}
html_static_path = ["_static"]
html_css_files = ["orvel.css"]
html_show_sourcelink = False


def _write(name, text):
    out = DOCS / ("_gen_%s" % name)
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


def _scale_results():
    """The scale benchmark's table and picture, once the benchmark has written them.

    Paths in the piece are relative to docs/, where the page that includes it is.
    """
    table, picture = ROOT / "benchmarks" / "scale.md", ROOT / "benchmarks" / "scale.png"
    parts = []
    if table.exists():
        # Its headings go under the page's "##" section, whatever level they start at.
        text, fenced, levels = table.read_text(encoding="utf-8"), False, []
        for line in text.splitlines():
            fenced ^= line.startswith("```")
            heading = re.match(r"(#+) ", line)
            if heading and not fenced:
                levels.append(len(heading.group(1)))
        offset = max(0, 3 - min(levels)) if levels else 0
        parts.append("```{include} ../benchmarks/scale.md\n:relative-images:\n"
                     ":heading-offset: %d\n```\n" % offset)
    if picture.exists() and (not table.exists() or "scale.png" not in text):
        parts.append("```{image} ../benchmarks/scale.png\n:alt: Fit time against the "
                     "number of training rows\n:width: 100%\n```\n")
    if not parts:
        parts.append("`benchmarks/bench_scale.py` writes its table and picture to "
                     "`benchmarks/scale.md` and `benchmarks/scale.png`; this copy of the "
                     "documentation was built before they were measured.\n")
    return "\n".join(parts)


def _example_link(stem, text, fallback):
    """A link to a gallery example when its script exists, else ``fallback``."""
    if (ROOT / "examples" / ("%s.py" % stem)).exists():
        return "{ref}`%s <sphx_glr_auto_examples_%s.py>`" % (text, stem)
    return fallback


_write("scale_results.md", _scale_results())
_extended = ROOT / "benchmarks" / "accuracy_results.md"
_write("extended_results.md", (
    "## The extended benchmark\n\n`benchmarks/bench_accuracy.py` on more tasks and five "
    "other splits (seeds 1 to 5), as written to `benchmarks/accuracy_results.md` (and, "
    "from before the changes it measured, `benchmarks/accuracy_results_before.md`): first "
    "each estimator's test error against the best other method's on each split, then the "
    "best orvel estimator's ratio to it per task.\n\n"
    ":::{container} nowrap-cells\n```{include} ../benchmarks/accuracy_results.md\n```\n:::\n")
    if _extended.exists() else "")
_write("terms_example.md", "The gallery example %s draws them on a task of known structure.\n%s" % (
    _example_link("plot_terms", "on the terms",
                  "on the terms (`examples/plot_terms.py`, once it is added)"),
    ("\n![The terms of a fit, the most important first](../examples/terms.png)\n"
     if (ROOT / "examples" / "terms.png").exists() else "")))


def _terms_api():
    """The API that takes a fit apart, as far as this version of orvel has it."""
    estimators = ("PCHALRegressor", "PCGHALRegressor", "PCGHALClassifier")
    owners = {}  # method -> the estimators that have it
    for name in estimators:
        for method in dir(getattr(orvel, name)):
            defined = getattr(getattr(orvel, name), method)
            if (not method.startswith("_") and ("term" in method or "summary" in method)
                    and callable(defined)
                    and getattr(defined, "__module__", "").startswith("orvel")):
                owners.setdefault(method, []).append(name)
    links = []
    for method, names in owners.items():
        where = ("every estimator" if len(names) == len(estimators)
                 else ", ".join("{py:class}`~orvel.%s`" % n for n in names))
        links.append("{py:meth}`~orvel.%s.%s` (%s)" % (names[0], method, where))
    links += ["{py:func}`orvel.%s`" % name for name in orvel.__all__
              if "term" in name or "summary" in name]
    if not links:
        return ("This version of orvel has none of the API below yet; "
                "{py:func}`orvel.plot_cv_path` draws a fit's cross-validation path.\n")
    return "In the API: %s.\n" % ", ".join(links)


_write("terms_api.md", _terms_api())

# Pages in docs/ that no page lists (a contributor's note on the layers, say)
# go under Internals, so that each is in the navigation.
_LISTED = {"index", "getting_started", "choosing", "understanding", "comparison", "scale",
           "core", "internals", "sg_execution_times"}
_more = sorted(page.stem for page in DOCS.glob("*.md")
               if page.stem not in _LISTED and not page.stem.startswith("_"))
_write("more_pages.md", "## More for contributors\n\n```{toctree}\n:maxdepth: 1\n\n%s\n```\n"
       % "\n".join(_more) if _more else "")


def _skip_scikit_learn_members(app, what, name, obj, skip, options):
    # Members the estimators inherit from scikit-learn (get_params, score,
    # set_fit_request, ...) are documented there, and their docstrings
    # cross-reference scikit-learn's own pages.
    module = getattr(obj, "__module__", None) or ""
    if what == "class" and (module.startswith("sklearn") or re.fullmatch(
            r"(set_\w+_request|get_metadata_routing)", name)):
        return True
    return skip


# A fitted attribute in plain text, as in "ndarray of shape (n_features_in_,)" or
# "exp(intercept_ + scores)", reads as a hyperlink reference in reStructuredText;
# help() shows the docstrings as written, so the escape is added here, outside
# literals and roles.
_LITERAL = re.compile(r"(``.+?``|`[^`]*`)", re.S)
_ATTRIBUTE = re.compile(r"\b([A-Za-z]\w*?)_(?![\w`])")


def _escaped(text):
    parts = _LITERAL.split(text)
    parts[::2] = [_ATTRIBUTE.sub(r"\1\\_", part) for part in parts[::2]]
    return "".join(parts)


def _escape_attributes(app, what, name, obj, options, lines):
    if not name.startswith("orvel"):
        return
    # Doctest blocks (from ">>>" to the next blank line) are shown verbatim.
    out, prose, doctest = [], [], False
    for line in lines + [""]:
        doctest = line.lstrip().startswith(">>>") or (doctest and line.strip() != "")
        if doctest:
            out += _escaped("\n".join(prose)).split("\n") if prose else []
            prose = []
            out.append(line)
        else:
            prose.append(line)
    out += _escaped("\n".join(prose)).split("\n")
    lines[:] = out[:-1]


def setup(app):
    app.connect("autodoc-skip-member", _skip_scikit_learn_members)
    # Before numpydoc (priority 500) parses the sections.
    app.connect("autodoc-process-docstring", _escape_attributes, priority=200)
