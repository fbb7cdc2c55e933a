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
