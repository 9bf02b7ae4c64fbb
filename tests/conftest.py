"""Fixtures shared by the estimator tests."""
import pytest


@pytest.fixture
def no_work(monkeypatch):
    """Makes every state build fail the test: the checks must come first."""
    from orvel import _engine

    def refuse(*args, **kwargs):
        raise AssertionError("work started before the arguments were checked")
    for name in ("regression_state", "fasthal_state", "classification_state"):
        monkeypatch.setattr(_engine, name, refuse)


@pytest.fixture
def one_fit(monkeypatch):
    """The regressors predict with the chosen structure's fit alone (no mean
    of the fits within noise of it, which small data would take): for the
    properties of that fit."""
    from orvel import _defaults

    monkeypatch.setattr(_defaults, "AVERAGE_MAX_ROWS", 0)
