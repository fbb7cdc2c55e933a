"""A provider error that quotes the API key leaves the engine with the key masked, for
every status and provider: in its text, its repr, its parsed body and the log."""
import json
import logging

import openai
import pytest

from sorvane._secrets import mask_text
from sorvane.contract.auth import SorvaneAuth
from sorvane.engine import Question, QuestionConfig, Sorvane
from support.pdfs import text_pdf

KEY = "sk-proj-Segredo0123456789abcdef"


@pytest.fixture
def contract_pdf(tmp_path):
    return text_pdf(tmp_path / "contrato.pdf", ["CONTRATO entre ACME LTDA, CNPJ 11.222.333/0001-81."])


def _engine(provider, srv):
    common = dict(api_key=KEY, max_retries=0, retry_min_wait=0, retry_max_wait=0)
    if provider == "azure":
        return Sorvane(provider="azure", azure_endpoint=srv.url, azure_deployment="d",
                       azure_api_version="2024-08-01-preview", **common)
    return Sorvane(provider="openai", base_url=srv.base_url, **common)


@pytest.mark.parametrize("provider", ["openai", "azure"])
@pytest.mark.parametrize("status", [400, 401, 403, 404, 422, 429, 500, 503])
def test_provider_error_quoting_the_key_is_masked(openai_server, contract_pdf, caplog, provider, status):
    openai_server.fail(status, times=10, body={"error": {
        "message": f"Incorrect API key provided: {KEY}. You sent {json.dumps(KEY)}.",
        "type": "invalid_request_error", "param": KEY}})
    sv = _engine(provider, openai_server)
    sv.add_question(Question(config=QuestionConfig(id="q", name="Q", tag="q"),
                             system_prompt="s", user_prompt="{texto}"))
    with caplog.at_level(logging.DEBUG), pytest.raises(openai.APIStatusError) as e:
        sv.process(contract_pdf)
    exc = e.value
    assert exc.status_code == status  # the same error, masked in place
    shown = [str(exc), repr(exc), f"{type(exc).__name__}: {exc}", exc.message,
             json.dumps(exc.body, default=str)]
    assert all(KEY not in s for s in shown), shown
    assert "***" in str(exc)
    assert all(KEY not in r.getMessage() for r in caplog.records if not r.name.startswith(("httpx", "httpcore", "openai")))


def test_mask_text_forms_and_known_keys(monkeypatch):
    monkeypatch.setenv("AZURE_API_KEY", "az-segredo-\u00e9\u2713")
    text = "k=sk-abcdef r='az-segredo-\\xe9\\u2713' j=az-segredo-\u00e9\u2713 short=ab"
    assert mask_text(text, ["sk-abcdef", "ab"]) == "k=*** r='az-segredo-\\xe9\\u2713' j=az-segredo-\u00e9\u2713 short=ab"
    assert mask_text(text) == "k=sk-abcdef r='***' j=*** short=ab"
    auth = SorvaneAuth(openai_api_key="sk-abcdef")
    assert auth.mask(text) == "k=*** r='***' j=*** short=ab"
