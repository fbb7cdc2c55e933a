"""The adapter's web path tells "no such company" (None) from "could not ask"
(RegistryUnavailableError naming the cause), while the public lookups keep answering
None and logging."""
import socket

import pytest

from sorvane.contract.countries.br import cnpj
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane.exceptions import RegistryUnavailableError
from support.http import ScriptedServer

CNPJ = "11222333000181"
BRASIL = f"/api/cnpj/v1/{CNPJ}"
RECEITA = f"/v1/cnpj/{CNPJ}"
SEARCH = "/v2/public/cnpj/search"
HITS = {"data": {"count": 1, "cnpj": [{"cnpj": CNPJ}]}}


def _closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


@pytest.fixture(scope="module")
def server():
    with ScriptedServer() as srv:
        yield srv


@pytest.fixture
def web(server, monkeypatch):
    server.routes.clear()
    server.requests.clear()
    monkeypatch.delenv("SORVANE_REGISTRY", raising=False)
    monkeypatch.setattr(cnpj, "REQUEST_TIMEOUT", 0.5)
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", server.url + "/v1/cnpj/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", server.url + SEARCH)
    return server


def _route(srv, monkeypatch, path, reply):
    if reply == "refused":
        name = "BRASIL_API_URL" if path == BRASIL else "RECEITA_WS_URL"
        monkeypatch.setattr(cnpj, name, _closed_port_url() + path.replace(CNPJ, "{cnpj}"))
    elif reply == "timeout":
        srv.route("GET", path, body={}, delay=1.5)
    elif isinstance(reply, int):
        srv.route("GET", path, status=reply, body={"message": "x"})
    else:
        srv.route("GET", path, body=reply)


# (BrasilAPI, ReceitaWS) -> the causes named, or None when a service said "no such company"
@pytest.mark.parametrize("brasil, receita, causes", [
    (503, 503, ["BrasilAPI: HTTP 503", "ReceitaWS: HTTP 503"]),
    ("refused", "refused", ["BrasilAPI: conexão recusada", "ReceitaWS: conexão recusada"]),
    ("timeout", 429, ["BrasilAPI: tempo esgotado", "ReceitaWS: HTTP 429"]),
    (500, "<html>Too many requests</html>", ["BrasilAPI: HTTP 500", "ReceitaWS: resposta ilegível"]),
    (503, 404, None),
    (404, "refused", None),
    (500, {"status": "ERROR", "message": "CNPJ rejeitado"}, None),
])
def test_lookup_company_unavailable_is_not_not_found(web, monkeypatch, brasil, receita, causes):
    _route(web, monkeypatch, BRASIL, brasil)
    _route(web, monkeypatch, RECEITA, receita)
    adapter = BrazilAdapter()
    if causes is None:
        assert adapter.lookup_company(CNPJ) is None
        return
    with pytest.raises(RegistryUnavailableError) as e:
        adapter.lookup_company(CNPJ)
    reason = e.value.reason
    assert "\n" not in reason and reason == str(e.value)
    assert reason.startswith("cadastro da Receita Federal indisponível (")
    assert all(c in reason for c in causes), reason
    # the public lookup keeps its form: None (and its log)
    assert cnpj.consultar_cnpj(CNPJ) is None


def test_lookup_company_invalid_cnpj_makes_no_request(web):
    assert BrazilAdapter().lookup_company("11222333000182") is None
    assert web.requests == []


@pytest.mark.parametrize("search, lookups, cause", [
    ((503, None), None, "Casa dos Dados: HTTP 503"),
    ((200, "<html>erro</html>"), None, "Casa dos Dados: resposta ilegível"),
    ((200, HITS), 503, "BrasilAPI: HTTP 503"),  # found, but its record could not be fetched
    ((200, {"data": {"count": 0, "cnpj": []}}), None, None),
    ((200, HITS), 404, None),
])
def test_search_companies_unavailable_is_not_not_found(web, search, lookups, cause):
    web.route("POST", SEARCH, status=search[0], body=search[1])
    if lookups is not None:
        web.route("GET", BRASIL, status=lookups, body={})
        web.route("GET", RECEITA, status=lookups, body={})
    adapter = BrazilAdapter()
    if cause is None:
        assert adapter.search_companies("Acme Serviços") is None
        return
    with pytest.raises(RegistryUnavailableError) as e:
        adapter.search_companies("Acme Serviços", "SP")
    assert e.value.reason.startswith("busca de empresas por nome indisponível (")
    assert cause in e.value.reason
    assert cnpj.buscar_cnpj_por_nome("Acme Serviços") is None


def test_search_refused_and_short_name(web, monkeypatch):
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", _closed_port_url() + SEARCH)
    with pytest.raises(RegistryUnavailableError, match="Casa dos Dados: conexão recusada"):
        BrazilAdapter().search_companies("Acme Serviços")
    assert BrazilAdapter().search_companies("Ac") is None  # too short to search: not asked


def test_stand_ins_bound_in_the_module_are_used(monkeypatch):
    monkeypatch.delenv("SORVANE_REGISTRY", raising=False)
    monkeypatch.setattr(cnpj, "buscar_cnpj_por_nome", lambda nome, uf=None: {"termo_busca": nome, "uf": uf})
    assert BrazilAdapter().search_companies("Acme", "RJ") == {"termo_busca": "Acme", "uf": "RJ"}
    monkeypatch.setattr(cnpj, "buscar_cnpj_por_nome", lambda nome, uf=None: None)
    assert BrazilAdapter().search_companies("Acme") is None
    monkeypatch.setattr(cnpj, "_consultar_brasil_api", lambda c: None)
    monkeypatch.setattr(cnpj, "_consultar_receita_ws", lambda c: None)
    assert BrazilAdapter().lookup_company(CNPJ) is None
