"""What a failed fit tells the user: the compiled engine's failures as errors
of the estimator, and the checks that a fit's numbers are usable."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from typing import Any

import numpy as np

from . import _engine

#: Engine failures that come from the data (each a subclass of the engine's
#: DataError), with what they mean for a user.
DATA_FAILURES: dict[type[Exception], str] = {
    _engine.NonFiniteStart: "the squared errors of the starting fit overflow floating point",
    _engine.NonFiniteGradient: "the optimizer's gradient overflowed floating point",
    _engine.DesignTooWide: (
        "the basis of these features up to max_degree has more functions than the engine can "
        "index; lower max_degree or use fewer features"),
}


def _advice(estimator: Any) -> str:
    if getattr(estimator, "match_driver", False):
        return ("match_driver=True fits the outcome as given, in the compiled driver's "
                "arithmetic; the default (match_driver=False) fits it centred and scaled")
    return "the outcome's magnitude is beyond what these fits can represent"


@contextmanager
def engine_errors(estimator: Any) -> Iterator[None]:
    """Turns an engine RuntimeError raised inside into an error of the
    estimator: a ValueError when the data caused it (the engine's DataError
    types), else a RuntimeError that says which fit failed; the engine's
    error is the cause."""
    name = type(estimator).__name__
    try:
        yield
    except _engine.DataError as err:
        reason = DATA_FAILURES[type(err)]
        raise ValueError(f"{name} cannot fit these data: {reason} ({err}); "
                         f"{_advice(estimator)}.") from err
    except RuntimeError as err:
        raise RuntimeError(f"{name}.fit failed in the compiled engine: {err}") from err


def _finite(value: Any) -> bool:
    """Whether a fitted attribute's numbers are finite: floats and float
    arrays, the numbers of a record (a dataclass) and of a list's entries;
    anything else has none to check."""
    if isinstance(value, (float, np.floating)):
        return math.isfinite(float(value))
    if isinstance(value, np.ndarray):
        return value.dtype.kind != "f" or bool(np.all(np.isfinite(value)))
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return all(_finite(getattr(value, f.name)) for f in dataclasses.fields(value))
    if isinstance(value, (list, tuple)):
        return all(_finite(v) for v in value)
    return True


def check_finite_fit(estimator: Any, fitted: Mapping[str, Any]) -> None:
    """ValueError naming the fitted attributes that are not finite (a fit
    is either usable or an error)."""
    bad = [name for name, value in fitted.items() if not _finite(value)]
    if bad:
        raise ValueError(f"{type(estimator).__name__} cannot fit these data: the fit gave "
                         f"non-finite {', '.join(bad)}; {_advice(estimator)}.")
