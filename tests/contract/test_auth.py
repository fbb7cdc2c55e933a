import logging
import sys

import pytest

from sorvane.contract.auth import AuthenticatedClient, SorvaneAuth
from sorvane.contract.countries.br.campos import CAMPOS_LIDOS
from sorvane.contract.countries.br.evidencia import conferir
from sorvane.contract.countries.br.ocr_texto import limpar_texto_ocr

ENV_VARS = (
    "OPENAI_API_KEY", "AZURE_API_KEY", "AZURE_API_ENDPOINT", "AZURE_DEPLOYMENT_NAME",
    "AZURE_API_VERSION", "SORVANE_PROVIDER", "OPENAI_BASE_URL", "AZURE_MODEL_NAME",
)
AZURE_ENV = {"AZURE_API_KEY": "az-env", "AZURE_API_ENDPOINT": "https://az.example", "AZURE_DEPLOYMENT_NAME": "dep"}


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize(
    "kwargs, env, provider, has_key",
    [
        ({}, {}, "openai", False),
        ({"openai_api_key": "k"}, {}, "openai", True),
        ({}, {"OPENAI_API_KEY": "k"}, "openai", True),
        ({"openai_api_key": "  "}, {}, "openai", False),
        ({}, AZURE_ENV, "azure", True),
        ({}, dict(AZURE_ENV, AZURE_DEPLOYMENT_NAME=""), "azure", False),
        # credentials passed as arguments decide before the environment's
        ({"azure_api_key": "a", "azure_endpoint": "https://e", "azure_deployment": "d"},
         {"OPENAI_API_KEY": "k"}, "azure", True),
        ({"openai_api_key": "k"}, AZURE_ENV, "openai", True),
        # both in the environment: OpenAI first
        ({}, dict(AZURE_ENV, OPENAI_API_KEY="k"), "openai", True),
        # explicit choice, then SORVANE_PROVIDER, beat the credentials
        ({"provider": "AZURE", "openai_api_key": "k"}, {}, "azure", False),
        ({}, {"SORVANE_PROVIDER": "azure", "OPENAI_API_KEY": "k"}, "azure", False),
        ({"provider": "openai"}, dict(AZURE_ENV, SORVANE_PROVIDER="azure", OPENAI_API_KEY="k"), "openai", True),
        # the offline extractor needs no key, and is chosen only by name
        ({"provider": "local"}, {}, "local", True),
        ({}, {"SORVANE_PROVIDER": "Local", "OPENAI_API_KEY": "k"}, "local", True),
    ],
)
def test_provider_choice_and_key_availability(monkeypatch, kwargs, env, provider, has_key):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    auth = SorvaneAuth(**kwargs)
    assert auth.provider == provider
    assert auth.is_azure is (provider == "azure")
    assert auth.has_api_key is has_key


# What the engine gets of the country whatever the provider: its OCR clean-up and record fields.
_COUNTRY = {"ocr_text_cleanup": limpar_texto_ocr, "record_fields": CAMPOS_LIDOS}


def test_arguments_beat_environment_in_engine_kwargs(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "env-key")
    assert SorvaneAuth(openai_api_key="arg-key").get_sorvane_kwargs() == {
        "provider": "openai", "model": "gpt-4o", "verbose": False, **_COUNTRY,
        "api_key": "arg-key", "answer_check": conferir,
    }
    for name, value in AZURE_ENV.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AZURE_API_VERSION", "2024-10-21")
    kwargs = SorvaneAuth(provider="azure", azure_deployment="other").get_sorvane_kwargs()
    assert kwargs == {
        "provider": "azure", "model": "gpt-4o", "verbose": False, **_COUNTRY,
        "api_key": "az-env", "answer_check": conferir,
        "azure_endpoint": "https://az.example", "azure_deployment": "other", "azure_api_version": "2024-10-21",
    }
    # The usage is priced by the model the deployment runs, when the setting names it.
    monkeypatch.setenv("AZURE_MODEL_NAME", "gpt-4o-mini")
    assert SorvaneAuth(provider="azure").get_sorvane_kwargs()["price_model"] == "gpt-4o-mini"
    assert SorvaneAuth(provider="azure", azure_api_version="2024-08-01-preview").azure_api_version == "2024-08-01-preview"


def test_engine_kwargs_are_a_new_dict_each_call():
    auth = SorvaneAuth(openai_api_key="k")
    first = auth.get_sorvane_kwargs()
    first["model"] = "changed"
    first["verbose"] = True
    assert auth.get_sorvane_kwargs()["model"] == "gpt-4o"
    assert auth.get_sorvane_kwargs() is not auth.get_sorvane_kwargs()


def test_token_prefers_api_token_then_the_provider_key():
    assert SorvaneAuth(api_token="tok", openai_api_key="k").get_token() == "tok"
    assert SorvaneAuth(openai_api_key="k").get_token() == "k"
    assert SorvaneAuth(provider="azure", azure_api_key="a").get_token() == "a"
    assert SorvaneAuth().get_token() is None


def test_unknown_provider_is_refused_clearly():
    with pytest.raises(ValueError, match="Provider desconhecido: 'gemini'"):
        SorvaneAuth(provider="gemini", openai_api_key="sk-secret")


def test_keys_never_shown(caplog):
    secret, az_secret = "sk-very-secret-1234", "az-very-secret-5678"
    caplog.set_level(logging.DEBUG)
    auth = SorvaneAuth(openai_api_key=secret, azure_api_key=az_secret)
    client = AuthenticatedClient(auth)
    shown = " ".join([repr(auth), str(auth), repr(client), str(client), caplog.text])
    assert secret not in shown and az_secret not in shown
    with pytest.raises(ValueError) as info:
        AuthenticatedClient(provider="azure", azure_api_key=az_secret).client
    assert az_secret not in str(info.value)
    assert "AZURE_API_KEY" in str(info.value)


def test_engine_availability_reflects_importability(monkeypatch):
    assert SorvaneAuth().is_sorvane_available is True
    monkeypatch.setitem(sys.modules, "pypdfium2", None)  # makes `import pypdfium2` fail
    assert SorvaneAuth().is_sorvane_available is False


def test_authenticated_client_talks_to_openai(monkeypatch):
    from support.openai_server import OpenAIServer

    with OpenAIServer() as srv:
        srv.default = "olá"
        monkeypatch.setenv("OPENAI_BASE_URL", srv.base_url)
        client = AuthenticatedClient(openai_api_key="sk-test", model="gpt-4o-mini")
        reply = client.client.chat.completions.create(model=client.model, messages=[{"role": "user", "content": "oi"}])
    assert reply.choices[0].message.content == "olá"
    req = srv.requests[0]
    assert req.path == "/v1/chat/completions" and req.body["model"] == "gpt-4o-mini"
    assert req.headers["authorization"] == "Bearer sk-test"


def test_authenticated_client_talks_to_azure():
    from support.openai_server import OpenAIServer

    with OpenAIServer() as srv:
        client = AuthenticatedClient(
            provider="azure", azure_api_key="az-key", azure_endpoint=srv.url, azure_deployment="meu-gpt"
        )
        assert client.model == "meu-gpt"
        client.client.chat.completions.create(model=client.model, messages=[{"role": "user", "content": "oi"}])
    req = srv.requests[0]
    assert req.deployment == "meu-gpt"
    assert req.headers["api-key"] == "az-key"
    assert req.query["api-version"] == ["2024-02-15-preview"]


def test_local_provider_engine_settings(monkeypatch):
    auth = SorvaneAuth(provider="local", openai_api_key="sk-unused")
    from sorvane.contract.countries.br.local_extractor import extract

    assert auth.get_sorvane_kwargs() == {"provider": "local", "model": "gpt-4o", "verbose": False,
                                         **_COUNTRY, "local_extractor": extract}
    assert auth.get_token() is None and SorvaneAuth(provider="local", api_token="t").get_token() == "t"
    monkeypatch.setitem(sys.modules, "openai", None)
    assert auth.is_sorvane_available is True
    assert SorvaneAuth(openai_api_key="k").is_sorvane_available is False
    with pytest.raises(ValueError, match="provider local não usa cliente"):
        AuthenticatedClient(auth).client
