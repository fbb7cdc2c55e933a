"""A CNPJá key that cannot go in an HTTP header (a character outside Latin-1) is
refused with a clear error that never holds the key, and nothing is sent."""
import pytest

from sorvane.contract.countries.br import ie

CNPJ = "11222333000181"


@pytest.mark.parametrize("key", [
    "chave-secreta-\u2713-0123",      # outside Latin-1
    "chave-secreta-\udcff-0123",      # an environment byte that is not UTF-8
])
def test_key_outside_latin1_is_refused_without_quoting_it(http_server, monkeypatch, key):
    monkeypatch.setenv("CNPJA_API_KEY", key)
    monkeypatch.setattr(ie, "CNPJA_API_URL", http_server.url + "/office/{cnpj}")
    with pytest.raises(ValueError) as e:
        ie.buscar_ie_por_cnpj(CNPJ)
    assert type(e.value) is ValueError
    text = str(e.value)
    assert "CNPJA_API_KEY" in text and "posição 15" in text and "Latin-1" in text
    assert "secreta" not in text and "secreta" not in repr(e.value)
    assert e.value.__context__ is None and e.value.__cause__ is None
    assert http_server.requests == []


def test_latin1_key_is_sent_as_is(http_server, monkeypatch):
    monkeypatch.setenv("CNPJA_API_KEY", "chave-\u00e7\u00e3o-0123")
    monkeypatch.setattr(ie, "CNPJA_API_URL", http_server.url + "/office/{cnpj}")
    http_server.route("GET", f"/office/{CNPJ}", body={"registrations": []})
    assert ie.buscar_ie_por_cnpj(CNPJ)["inscricoes_estaduais"] == []
    assert http_server.requests[0].headers["Authorization"].encode("latin-1") == "chave-ção-0123".encode("latin-1")
