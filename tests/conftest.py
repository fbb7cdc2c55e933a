import pytest

from support.http import ScriptedServer


@pytest.fixture
def http_server():
    """A scripted HTTP server on 127.0.0.1, stopped after the test."""
    with ScriptedServer() as srv:
        yield srv


@pytest.fixture
def openai_server():
    """A local server speaking the OpenAI chat-completions protocol, stopped after the test."""
    from support.openai_server import OpenAIServer

    with OpenAIServer() as srv:
        yield srv


@pytest.fixture(autouse=True)
def _no_lookup_cache_nor_rate_limits(monkeypatch, tmp_path):
    """Tests see every request they cause: no answers kept from earlier runs in the user's
    lookup cache, and no waits for the public services' rate limits (the cache and limit
    tests set their own, with the shared schedules in the test's folder)."""
    from sorvane._ratelimit import DEFAULTS, ENV_RATE_DIR, env_name, reset

    monkeypatch.setenv("SORVANE_CACHE", "off")
    monkeypatch.setenv(ENV_RATE_DIR, str(tmp_path / "limites"))
    for source in DEFAULTS:
        monkeypatch.setenv(env_name(source), "off")
    reset()
