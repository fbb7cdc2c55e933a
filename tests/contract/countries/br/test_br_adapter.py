import pytest

from sorvane.contract.countries.br import cnpj
from sorvane.contract.countries.br.adapter import BrazilAdapter

CNPJ = "11222333000181"
BRASIL_API_BODY = {
    "razao_social": "ACME SERVICOS LTDA",
    "descricao_situacao_cadastral": "ATIVA",
    "municipio": "SAO PAULO",
    "uf": "SP",
    "qsa": [{"nome_socio": "ANA SOUZA", "qualificacao_socio": "Sócio-Administrador"}],
}


@pytest.fixture
def registry(http_server, monkeypatch):
    """The registry services served locally, with the module's URLs rebound to them."""
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", http_server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", http_server.url + "/v1/cnpj/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/v2/public/cnpj/search")
    return http_server


@pytest.mark.parametrize("value, valid", [(CNPJ, True), ("11.222.333/0001-81", True), ("11222333000182", False), ("", False)])
def test_validate_company_id(value, valid):
    assert BrazilAdapter().validate_company_id(value) is valid


def test_lookup_company_returns_the_registry_record(registry):
    registry.route("GET", f"/api/cnpj/v1/{CNPJ}", body=BRASIL_API_BODY)
    record = BrazilAdapter().lookup_company(CNPJ)
    assert record["fonte"] == "BrasilAPI" and record["cnpj"] == "11.222.333/0001-81"
    assert record["razao_social"] == "ACME SERVICOS LTDA" and record["situacao"] == "ATIVA"
    assert record["socios"][0]["nome"] == "ANA SOUZA"


def test_lookup_company_not_found_anywhere_is_none(registry):
    assert BrazilAdapter().lookup_company(CNPJ) is None  # both services answer 404
    assert [r.path for r in registry.requests] == [f"/api/cnpj/v1/{CNPJ}", f"/v1/cnpj/{CNPJ}"]


def test_search_companies_returns_one_record(registry):
    registry.route("POST", "/v2/public/cnpj/search",
                   body={"data": {"count": 2, "cnpj": [{"cnpj": CNPJ}, {"cnpj": "00000000000191"}]}})
    registry.route("GET", f"/api/cnpj/v1/{CNPJ}", body=BRASIL_API_BODY)
    record = BrazilAdapter().search_companies("Acme Serviços")
    assert isinstance(record, dict)
    assert record["razao_social"] == "ACME SERVICOS LTDA"
    assert record["termo_busca"] == "Acme Serviços" and record["busca_por_nome"] is True
    assert registry.requests[0].json["query"]["termo"] == ["Acme Serviços"]


def test_search_companies_without_hit_or_name_is_falsy(registry):
    registry.route("POST", "/v2/public/cnpj/search", body={"data": {"count": 0, "cnpj": []}})
    adapter = BrazilAdapter()
    assert not adapter.search_companies("Empresa Inexistente")
    assert not adapter.search_companies("")
    assert not adapter.search_companies(None)
    assert len(registry.requests) == 1


def test_adapter_uses_the_module_functions_bound_at_call_time(monkeypatch):
    monkeypatch.setattr(cnpj, "consultar_cnpj", lambda value: {"cnpj": value, "fonte": "stub"})
    assert BrazilAdapter().lookup_company(CNPJ) == {"cnpj": CNPJ, "fonte": "stub"}
