"""Fixtures of the HTML report tests."""
import pytest

from support.cli import SETTINGS, make_sample


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """``db``: the sample registry snapshot; ``pdf[verdict]``: the contract variants."""
    return make_sample(tmp_path_factory.mktemp("sample"))


@pytest.fixture
def clean_env(monkeypatch):
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
