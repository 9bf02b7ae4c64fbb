"""The estimators' docstrings: each documents each of its parameters once,
and every shared entry is composed in whole into the estimators that share it."""
import inspect
import re

import pytest

from orvel import PCGHALClassifier, PCGHALRegressor, PCHALRegressor
from orvel._docstrings import PARAMETERS, shared_parameters

ESTIMATORS = [PCHALRegressor, PCGHALRegressor, PCGHALClassifier]


def parameter_entries(cls):
    """name -> entry (name line and description) of the Parameters section."""
    doc = cls.__doc__
    section = doc[doc.index("Parameters\n    ----------\n"):
                  doc.index("Attributes\n    ----------")]
    items = re.split(r"\n    (?=\w+ : )", section)[1:]
    return {item.split(" : ")[0]: item.rstrip() for item in items}


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_the_parameters_section_documents_each_parameter_once(cls):
    assert "%(" not in cls.__doc__
    names = re.findall(r"^    (\w+) : ", cls.__doc__.split("Attributes\n")[0], re.MULTILINE)
    assert sorted(names) == sorted(inspect.signature(cls).parameters)


def test_every_shared_entry_is_used_by_two_estimators_or_more():
    users = {name: sum(name in parameter_entries(cls) and parameter_entries(cls)[name].strip()
                       == "\n".join("    " + line if line else line
                                    for line in PARAMETERS[name].splitlines()).strip()
                       for cls in ESTIMATORS) for name in PARAMETERS}
    assert all(count >= 2 for count in users.values()), users


def test_an_unknown_placeholder_is_an_error():
    class Probe:
        """Parameters
        ----------
        %(no_such_parameter)s
        """
    with pytest.raises(KeyError):
        shared_parameters(Probe)
