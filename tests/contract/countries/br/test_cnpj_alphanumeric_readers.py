"""Alphanumeric CNPJs where a CNPJ is read: adapter, online lookup and search, state
registrations and the AI search answer, all against local servers."""
import pytest

from sorvane.contract.countries.br import cnpj, ie
from sorvane.contract.countries.br.adapter import BrazilAdapter
from support.http import ScriptedServer

MASKED = "12.ABC.345/01DE-35"
CLEAN = "12ABC34501DE35"
REGISTRY = {"razao_social": "ALFA NUMERICA LTDA", "descricao_situacao_cadastral": "ATIVA", "uf": "SP",
            "qsa": [{"nome_socio": "ANA SOUZA", "qualificacao_socio": "Sócio-Administrador"}]}


@pytest.fixture
def registry(http_server, monkeypatch):
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", http_server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", http_server.url + "/v1/cnpj/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/v2/public/cnpj/search")
    monkeypatch.setattr(ie, "CNPJA_API_URL", http_server.url + "/office/{cnpj}")
    monkeypatch.setenv("CNPJA_API_KEY", "k")
    monkeypatch.delenv("SORVANE_REGISTRY", raising=False)
    http_server.route("GET", "/api/cnpj/v1/" + CLEAN, body=REGISTRY)
    http_server.route("GET", "/office/" + CLEAN, body={"registrations": [{"state": "SP", "number": "1"}]})
    return http_server


@pytest.mark.parametrize("value, valid", [
    (CLEAN, True), (MASKED, True), ("12.abc.345/01de-35", True), ("12AMC34501DE35", True),
    ("12ABC34501DE36", False), ("12ABC34501DE3", False), ("12ÁBC34501DE35", False),
])
def test_adapter_validates(value, valid):
    assert BrazilAdapter().validate_company_id(value) is valid


@pytest.mark.parametrize("value", [MASKED, CLEAN, "12.abc.345/01de-35", " 12 ABC 345 01DE 35 "])
def test_lookup_asks_for_the_upper_case_number(registry, value):
    for lookup in (BrazilAdapter().lookup_company, cnpj.consultar_cnpj, cnpj.buscar_empresa,
                   lambda c: cnpj.buscar_empresa_completo(cnpj=c)):
        record = lookup(value)
        assert (record["cnpj"], record["razao_social"]) == (MASKED, "ALFA NUMERICA LTDA")
    assert {q.path for q in registry.requests} == {"/api/cnpj/v1/" + CLEAN}


def test_distinct_companies_stay_distinct(registry):
    # both numbers are valid; they once cleaned to the same digits
    assert cnpj.consultar_cnpj("12.AMC.345/01DE-35") is None
    assert [q.path for q in registry.requests] == ["/api/cnpj/v1/12AMC34501DE35", "/v1/cnpj/12AMC34501DE35"]


@pytest.mark.parametrize("value", ["12.ABC.345/01DE-36", "12.ABC.345/01D3-5E", "12.ÁBC.345/01DE-35"])
def test_invalid_numbers_are_not_sent(registry, value):
    assert cnpj.consultar_cnpj(value) is None
    assert BrazilAdapter().lookup_company(value) is None
    assert ie.buscar_ie_por_cnpj(value) is None
    assert registry.requests == []


def test_state_registrations(registry):
    r = ie.buscar_ie_por_cnpj("12.abc.345/01de-35")
    assert r["cnpj"] == MASKED and [i["numero"] for i in r["inscricoes_estaduais"]] == ["1"]
    assert [q.path for q in registry.requests] == ["/office/" + CLEAN]


def _answer(text):
    return {"id": "resp_1", "object": "response", "created_at": 0, "model": "m", "status": "completed",
            "output": [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                        "content": [{"type": "output_text", "text": text, "annotations": []}]}]}


@pytest.mark.parametrize("text, esperado", [
    ("O CNPJ da empresa é 12.ABC.345/01DE-35 (matriz).", MASKED),
    ("cnpj: 12abc34501de35", MASKED),
    ("Talvez 12.ABC.345/01DE-36; o correto é 12.AMC.345/01DE-35.", "12.AMC.345/01DE-35"),
    # the first valid one in the text, whichever kind
    ("12.ABC.345/01DE-35 ou 11.222.333/0001-81", MASKED),
    ("11.222.333/0001-81 ou 12.ABC.345/01DE-35", "11.222.333/0001-81"),
    ("CNPJ11222333000181", "11.222.333/0001-81"),  # a numeric CNPJ glued to a word, as before
    ("código XY12ABC34501DE35", None),             # part of a longer word
    ("12ABC34501DE35Z", None),
    ("12.ÁBC.345/01DE-35", None),
    ("12.ABC.345/01DE-3A", None),
])
def test_ai_search_answer(monkeypatch, text, esperado):
    from sorvane.contract.countries.br import ai_search

    with ScriptedServer() as srv:
        monkeypatch.setattr(ai_search, "AI_SEARCH_MAX_RETRIES", 0)
        monkeypatch.setenv("OPENAI_BASE_URL", srv.url + "/v1")
        srv.route("POST", "/v1/responses", body=_answer(text))
        assert ai_search.buscar_cnpj_via_ai("Alfa Numérica", "sk-test") == esperado
