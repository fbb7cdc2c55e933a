import logging

import pytest

pytest.importorskip("openai")

from sorvane.contract.countries.br import ai_search
from support.http import ScriptedServer

KEY = "sk-secret-0123456789"


def answer(text):
    return {
        "id": "resp_1", "object": "response", "created_at": 0, "model": "gpt-4.1-mini",
        "status": "completed",
        "output": [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}],
    }


@pytest.fixture(scope="module")
def server():
    with ScriptedServer() as srv:
        yield srv


@pytest.fixture
def openai_srv(server, monkeypatch):
    server.routes.clear()
    server.requests.clear()
    monkeypatch.setattr(ai_search, "AI_SEARCH_MAX_RETRIES", 0)
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
    return server


@pytest.mark.parametrize("text, esperado", [
    ("O CNPJ da empresa é 33.000.167/0001-01 (matriz).", "33.000.167/0001-01"),
    ("CNPJ: 33000167000101", "33.000.167/0001-01"),
    # the first candidate with right check digits wins
    ("Talvez 12.345.678/0001-99; o correto é 11.222.333/0001-81.", "11.222.333/0001-81"),
    ("NAO_ENCONTRADO", None),
    ("Telefone 1133000167000101999", None),  # digits inside a longer number
    ("", None),
])
def test_answer_to_cnpj(openai_srv, text, esperado):
    openai_srv.route("POST", "/v1/responses", body=answer(text))
    assert ai_search.buscar_cnpj_via_ai("Petrobras", KEY) == esperado
    [req] = openai_srv.requests
    assert req.json["model"] == ai_search.AI_SEARCH_MODEL
    assert req.json["tools"] == [{"type": "web_search_preview"}]
    assert '"Petrobras"' in req.json["input"]
    assert {k.lower(): v for k, v in req.headers.items()}["authorization"] == f"Bearer {KEY}"


def test_model_and_base_url_arguments(openai_srv, monkeypatch):
    monkeypatch.delenv("OPENAI_BASE_URL")
    openai_srv.route("POST", "/gw/responses", body=answer("33.000.167/0001-01"))
    assert ai_search.buscar_cnpj_via_ai("Petrobras", KEY, model="m1",
                                        base_url=openai_srv.url + "/gw") == "33.000.167/0001-01"
    assert openai_srv.requests[0].json["model"] == "m1"


@pytest.mark.parametrize("nome, key", [("Petrobras", None), ("Petrobras", ""), ("", KEY)])
def test_without_key_or_name_nothing_is_asked(openai_srv, nome, key):
    assert ai_search.buscar_cnpj_via_ai(nome, key) is None
    assert openai_srv.requests == []


@pytest.mark.parametrize("status", [401, 429, 500])
def test_service_errors_give_none_without_the_key(openai_srv, caplog, status):
    openai_srv.route("POST", "/v1/responses", status=status,
                     body={"error": {"message": f"Incorrect API key provided: {KEY}",
                                     "type": "invalid_request_error"}})
    with caplog.at_level(logging.DEBUG):
        assert ai_search.buscar_cnpj_via_ai("Petrobras", KEY) is None
    [rec] = [r for r in caplog.records if r.name == "sorvane.contract.countries.br.ai_search"]
    assert rec.levelname == "WARNING" and rec.args[0] == "Petrobras" and rec.args[2] == status
    assert all(KEY not in r.getMessage() and KEY not in repr(r.args) for r in caplog.records)


def test_unreachable_service(monkeypatch, caplog):
    monkeypatch.setattr(ai_search, "AI_SEARCH_MAX_RETRIES", 0)
    monkeypatch.setattr(ai_search, "AI_SEARCH_TIMEOUT", 2.0)
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with caplog.at_level(logging.WARNING):
        assert ai_search.buscar_cnpj_via_ai("Petrobras", KEY, base_url=f"http://127.0.0.1:{port}/v1") is None
    assert "APIConnectionError" in caplog.records[-1].getMessage()
