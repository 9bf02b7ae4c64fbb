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
