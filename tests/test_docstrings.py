"""The estimators' docstrings: each documents each of its parameters once,
and every shared entry is composed in whole into the estimators that share it."""
import inspect
import re
import textwrap

import pytest

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel._docstrings import ATTRIBUTES, METHOD_PARAMETERS, PARAMETERS, shared_parameters

ESTIMATORS = [PCHALRegressor, PCGHALRegressor, PCGHALClassifier]


def section_entries(cls, start, end):
    """name -> entry (name line and description) of the section from the
    heading ``start`` to the heading ``end``."""
    doc = cls.__doc__
    section = doc[doc.index(start + "\n    ----------\n"):
                  doc.index(end + "\n    --------")]
    items = re.split(r"\n    (?=\w+ : )", section)[1:]
    return {item.split(" : ")[0]: item.rstrip() for item in items}


def parameter_entries(cls):
    return section_entries(cls, "Parameters", "Attributes")


def attribute_entries(cls):
    return section_entries(cls, "Attributes", "See Also")


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_parameters_section_documents_each_parameter_once(cls):
    assert "%(" not in cls.__doc__
    names = re.findall(r"^    (\w+) : ", cls.__doc__.split("Attributes\n")[0], re.MULTILINE)
    assert sorted(names) == sorted(inspect.signature(cls).parameters)


@pytest.mark.parametrize("shared, entries", [(PARAMETERS, parameter_entries),
                                             (ATTRIBUTES, attribute_entries)],
                         ids=["parameters", "attributes"])
def test_every_shared_entry_is_used_by_two_estimators_or_more(shared, entries):
    users = {name: sum(name in entries(cls) and entries(cls)[name].strip()
                       == "\n".join("    " + line if line else line
                                    for line in shared[name].splitlines()).strip()
                       for cls in ESTIMATORS) for name in shared}
    assert all(count >= 2 for count in users.values()), users


def test_every_shared_method_entry_is_used_by_two_methods_or_more():
    docs = [member.__doc__ for cls in ESTIMATORS for member in vars(cls).values()
            if inspect.isfunction(member) and member.__doc__]
    assert not any("%(" in doc for doc in docs)
    users = {key: sum(textwrap.indent(entry, " " * 8) + "\n" in doc for doc in docs)
             for key, entry in METHOD_PARAMETERS.items()}
    assert all(count >= 2 for count in users.values()), users


def test_an_unknown_placeholder_is_an_error():
    class Probe:
        """Parameters
        ----------
        %(no_such_parameter)s
        """
    with pytest.raises(KeyError):
        shared_parameters(Probe)
