import inspect
import logging
import socket
import sys
import threading
import time

import pytest
import requests

from sorvane.contract.countries.br import cnpj as mod
from support.http import ScriptedServer
from support.http_process import http_process
from support.leak import assert_no_leak

LOGGER = "sorvane.contract.countries.br.cnpj"
SEARCH = "/v2/public/cnpj/search"
CNPJ = "11222333000181"
OTHER = "33000167000101"
BRASIL_BODY = {
    "razao_social": "PETROLEO BRASILEIRO S A PETROBRAS", "nome_fantasia": "PETROBRAS",
    "descricao_situacao_cadastral": "Ativa", "data_situacao_cadastral": "2005-11-03",
    "data_inicio_atividade": "1966-09-28", "natureza_juridica": "Sociedade de Economia Mista",
    "porte": "DEMAIS", "capital_social": 205431960490.52, "logradouro": "REPUBLICA DO CHILE",
    "numero": "65", "complemento": "", "bairro": "CENTRO", "municipio": "RIO DE JANEIRO",
    "uf": "RJ", "cep": "20031912", "email": None,
    "qsa": [{"nome_socio": "MAGDA MARIA DE REGINA CHAMBRIARD", "qualificacao_socio": "Presidente"}],
}
HITS = {"success": True, "data": {"count": 2, "cnpj": [
    {"cnpj": OTHER, "razao_social": "PETROLEO BRASILEIRO S A PETROBRAS", "uf": "RJ"},
    {"cnpj": CNPJ, "razao_social": "PETROBRAS DISTRIBUIDORA", "uf": "RJ"},
]}}
EXTRAS = ["somente_mei", "excluir_mei", "com_email", "incluir_atividade_secundaria",
          "com_contato_telefonico", "somente_fixo", "somente_celular", "somente_matriz",
          "somente_filial"]
RESPONSE_OK = {
    "id": "resp_1", "object": "response", "created_at": 0, "model": "gpt-4.1-mini",
    "status": "completed",
    "output": [{"type": "web_search_call", "id": "ws_1", "status": "completed"},
               {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "annotations": [],
                             "text": "O CNPJ da Petrobras é 33.000.167/0001-01."}]}],
}


@pytest.fixture(scope="module")
def server():
    with ScriptedServer() as srv:
        yield srv


@pytest.fixture
def svc(server, monkeypatch):
    server.routes.clear()
    server.requests.clear()
    monkeypatch.setattr(mod, "CASADOSDADOS_API", server.url + SEARCH)
    monkeypatch.setattr(mod, "BRASIL_API_URL", server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(mod, "RECEITA_WS_URL", server.url + "/v1/cnpj/{cnpj}")
    server.route("GET", f"/api/cnpj/v1/{OTHER}", body=BRASIL_BODY)
    return server


def paths(srv):
    return [(r.method, r.path) for r in srv.requests]


def logs(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("uf, query_keys", [
    ("RJ", ["termo", "situacao_cadastral", "uf"]),
    (None, ["termo", "situacao_cadastral"]),
    ("", ["termo", "situacao_cadastral"]),
])
def test_name_search_first_hit(svc, caplog, uf, query_keys):
    svc.route("POST", SEARCH, body=HITS)
    rec = mod.buscar_cnpj_por_nome("Petrobras", uf)
    assert rec["fonte"] == "BrasilAPI" and rec["cnpj"] == "33.000.167/0001-01"
    assert list(rec)[-2:] == ["busca_por_nome", "termo_busca"] and len(rec) == 15
    assert rec["busca_por_nome"] is True and rec["termo_busca"] == "Petrobras"
    assert paths(svc) == [("POST", SEARCH), ("GET", f"/api/cnpj/v1/{OTHER}")]  # only the first hit
    req = svc.requests[0]
    assert list(req.json) == ["query", "range_query", "extras", "page"]
    assert list(req.json["query"]) == query_keys
    assert req.json["query"]["termo"] == ["Petrobras"]
    assert req.json["query"]["situacao_cadastral"] == "ATIVA"
    if uf:
        assert req.json["query"]["uf"] == ["RJ"]
    assert req.json["range_query"] == {} and req.json["page"] == 1
    assert list(req.json["extras"].items()) == [(k, False) for k in EXTRAS]
    assert req.headers["Content-Type"] == "application/json"
    assert req.headers["Accept"] == "application/json"
    assert logs(caplog) == []


def test_short_names(svc):
    svc.route("POST", SEARCH, body=HITS)
    assert mod.buscar_cnpj_por_nome("Pe") is None
    assert mod.buscar_cnpj_por_nome("") is None
    assert svc.requests == []
    assert mod.buscar_cnpj_por_nome("Pet")["termo_busca"] == "Pet"


@pytest.mark.parametrize("status, body, requests_made", [
    (500, HITS, 1),
    (200, {"data": {"count": 0, "cnpj": HITS["data"]["cnpj"]}}, 1),   # count decides
    (200, {"data": {"count": 2, "cnpj": []}}, 1),
    (200, {"data": {"cnpj": HITS["data"]["cnpj"]}}, 1),              # count absent: 0
    (200, {}, 1),
    (200, {"data": {"count": 1, "cnpj": [{"razao_social": "SEM CNPJ"}]}}, 1),
    (200, {"data": {"count": 1, "cnpj": [{"cnpj": ""}]}}, 1),
    (200, {"data": {"count": 1, "cnpj": [{"cnpj": "12.345.678/0001-99"}]}}, 1),  # fails validation
    (200, {"data": {"count": 1, "cnpj": [{"cnpj": "60746948000112"}]}}, 3),      # unknown: 404 twice
])
def test_name_search_nothing_found(svc, caplog, status, body, requests_made):
    svc.route("POST", SEARCH, status=status, body=body)
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert mod.buscar_cnpj_por_nome("Petrobras", "RJ") is None
    assert len(svc.requests) == requests_made
    assert logs(caplog) == []


@pytest.mark.parametrize("body", [
    {"data": [1, 2]},
    {"data": {"count": 1, "cnpj": ["33000167000101"]}},
    {"data": {"count": 1, "cnpj": [{"cnpj": 33000167000101}]}},
    {"data": {"count": None}},
    ["not", "an", "object"],
])
def test_name_search_unexpected_answer(svc, caplog, body):
    svc.route("POST", SEARCH, body=body)
    with caplog.at_level(logging.WARNING, LOGGER):
        assert mod.buscar_cnpj_por_nome("Petrobras") is None
    assert logs(caplog) == [("ERROR", "Unexpected error in buscar_cnpj_por_nome for %r", ("Petrobras",))]
    assert isinstance(caplog.records[-1].exc_info[1], (TypeError, AttributeError))


class ShortTimeout:
    """The real requests, with post's time-out recorded and cut (the search's own is 15 s)."""
    RequestException = requests.RequestException
    get = staticmethod(requests.get)

    def __init__(self, cap):
        self.cap = cap
        self.timeouts = []

    def post(self, url, **kw):
        self.timeouts.append(kw["timeout"])
        kw["timeout"] = min(kw["timeout"], self.cap)
        return requests.post(url, **kw)


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_name_search_service_failures(svc, monkeypatch, caplog):
    shim = ShortTimeout(0.2)
    monkeypatch.setattr(mod, "requests", shim)
    svc.route("POST", SEARCH, body=HITS, delay=1.0)
    with caplog.at_level(logging.WARNING, LOGGER):
        assert mod.buscar_cnpj_por_nome("Petrobras", uf="RJ") is None
        assert shim.timeouts == [15] and type(shim.timeouts[0]) is int
        svc.route("POST", SEARCH, body="<html>erro</html>")
        assert mod.buscar_cnpj_por_nome("Petrobras") is None
        monkeypatch.setattr(mod, "CASADOSDADOS_API", f"http://127.0.0.1:{_closed_port()}{SEARCH}")
        assert mod.buscar_cnpj_por_nome("Petrobras") is None
    got = logs(caplog)
    assert [(lvl, msg, args[0]) for lvl, msg, args in got] == \
        [("WARNING", "Casa dos Dados search failed for %r: %s", "Petrobras")] * 3
    assert isinstance(got[0][2][1], requests.Timeout)
    assert isinstance(got[1][2][1], ValueError)
    assert isinstance(got[2][2][1], requests.ConnectionError)
    assert caplog.records[-1].getMessage().startswith("Casa dos Dados search failed for 'Petrobras': ")


def test_buscar_empresa_paths(svc, caplog):
    svc.route("POST", SEARCH, body=HITS)
    svc.route("GET", f"/api/cnpj/v1/{CNPJ}", body=dict(BRASIL_BODY, razao_social="EMPRESA CNPJ"))
    assert mod.buscar_empresa() is None and svc.requests == []
    rec = mod.buscar_empresa(cnpj="11.222.333/0001-81", nome="Petrobras")
    assert rec["razao_social"] == "EMPRESA CNPJ" and "busca_por_nome" not in rec
    assert paths(svc) == [("GET", f"/api/cnpj/v1/{CNPJ}")]
    svc.requests.clear()
    rec = mod.buscar_empresa(cnpj="12.345.678/0001-99", nome="Petrobras")  # invalid: name search
    assert rec["termo_busca"] == "Petrobras"
    assert paths(svc)[0] == ("POST", SEARCH)
    svc.requests.clear()
    assert mod.buscar_empresa("60.746.948/0001-12", "Petrobras", "SP")["busca_por_nome"] is True
    assert [p for _, p in paths(svc)] == ["/api/cnpj/v1/60746948000112", "/v1/cnpj/60746948000112",
                                          SEARCH, f"/api/cnpj/v1/{OTHER}"]
    assert svc.requests[2].json["query"]["uf"] == ["SP"]
    svc.requests.clear()
    assert mod.buscar_empresa(cnpj="12.345.678/0001-99") is None and svc.requests == []
    assert mod.buscar_empresa(cnpj="", nome="") is None and svc.requests == []
    assert logs(caplog) == []


def test_buscar_empresa_uses_module_globals(monkeypatch):
    calls = []
    monkeypatch.setattr(mod, "consultar_cnpj", lambda c: calls.append(("c", c)) or {})
    monkeypatch.setattr(mod, "buscar_cnpj_por_nome", lambda n, uf: calls.append(("n", n, uf)) or {"ok": 1})
    assert mod.buscar_empresa("11.222.333/0001-81", "Nome") == {"ok": 1}
    assert calls == [("c", CNPJ), ("n", "Nome", None)]
    monkeypatch.setattr(mod, "validar_cnpj", lambda c: calls.append(("v", c)))
    assert mod.buscar_empresa_completo("x.1", None) is None
    assert calls[-1] == ("v", "1")
    monkeypatch.setattr(mod, "buscar_cnpj_por_nome", lambda n, uf: [1])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        mod.buscar_empresa(nome="Nome")


@pytest.fixture
def ai(svc, monkeypatch):
    """The real AI search component, its OpenAI client pointed at the local server."""
    pytest.importorskip("openai")
    from sorvane.contract.countries.br import ai_search
    monkeypatch.setenv("OPENAI_BASE_URL", svc.url + "/v1")
    monkeypatch.setattr(ai_search, "AI_SEARCH_MAX_RETRIES", 0)
    svc.route("POST", "/v1/responses", body=RESPONSE_OK)
    return ai_search


def test_completo_paths(svc, ai):
    svc.route("GET", f"/api/cnpj/v1/{CNPJ}", body=BRASIL_BODY)
    rec = mod.buscar_empresa_completo("11.222.333/0001-81", "Petrobras", usar_ai_search=True,
                                      openai_api_key="sk-test")
    assert rec["_metodo_busca"] == "cnpj_direto" and list(rec)[-1] == "_metodo_busca"
    assert "busca_por_nome" not in rec and "_cnpj_buscado_por_ai" not in rec

    svc.route("POST", SEARCH, body=HITS)
    rec = mod.buscar_empresa_completo(nome="Petrobras", uf="RJ")
    assert list(rec)[13:] == ["busca_por_nome", "termo_busca", "_metodo_busca"]
    assert rec["_metodo_busca"] == "api_nome"

    svc.route("POST", SEARCH, body={"data": {"count": 0}})
    svc.requests.clear()
    rec = mod.buscar_empresa_completo(nome="Petrobras", usar_ai_search=1, openai_api_key="sk-test")
    assert rec["cnpj"] == "33.000.167/0001-01"
    assert list(rec)[13:] == ["_metodo_busca", "_cnpj_buscado_por_ai"]
    assert rec["_metodo_busca"] == "ai_web_search" and rec["_cnpj_buscado_por_ai"] is True
    assert paths(svc) == [("POST", SEARCH), ("POST", "/v1/responses"), ("GET", f"/api/cnpj/v1/{OTHER}")]
    assert "Petrobras" in svc.requests[1].json["input"]
    headers = {k.lower(): v for k, v in svc.requests[1].headers.items()}
    assert headers["authorization"] == "Bearer sk-test"


@pytest.mark.parametrize("kwargs", [
    dict(usar_ai_search=True),                          # no key
    dict(usar_ai_search=True, openai_api_key=""),
    dict(usar_ai_search=False, openai_api_key="sk-test"),
    dict(usar_ai_search=[], openai_api_key="sk-test"),  # taken by truth value
])
def test_completo_ai_not_reached(svc, ai, kwargs):
    svc.route("POST", SEARCH, body={"data": {"count": 0}})
    assert mod.buscar_empresa_completo(nome="Petrobras", **kwargs) is None
    assert paths(svc) == [("POST", SEARCH)]
    svc.requests.clear()
    assert mod.buscar_empresa_completo(**kwargs) is None  # no name: nothing at all
    assert svc.requests == []


def test_completo_ai_absent_or_failing(svc, ai, monkeypatch, caplog):
    svc.route("POST", SEARCH, body={"data": {"count": 0}})
    args = dict(nome="Petrobras", usar_ai_search=True, openai_api_key="sk-test")
    with caplog.at_level(logging.DEBUG):
        monkeypatch.setitem(sys.modules, "sorvane.contract.countries.br.ai_search", None)
        assert mod.buscar_empresa_completo(**args) is None
        monkeypatch.setitem(sys.modules, "sorvane.contract.countries.br.ai_search", ai)

        def fail(exc):
            def via_ai(nome, key):
                raise exc
            return via_ai

        monkeypatch.setattr(ai, "buscar_cnpj_via_ai", fail(ImportError("openai")))
        assert mod.buscar_empresa_completo(**args) is None
        monkeypatch.setattr(ai, "buscar_cnpj_via_ai", fail(ModuleNotFoundError("x")))
        assert mod.buscar_empresa_completo(**args) is None
        monkeypatch.setattr(ai, "buscar_cnpj_via_ai", lambda n, k: "")
        assert mod.buscar_empresa_completo(**args) is None
        monkeypatch.setattr(ai, "buscar_cnpj_via_ai", lambda n, k: "12.345.678/0001-99")
        assert mod.buscar_empresa_completo(**args) is None
        monkeypatch.delattr(ai, "buscar_cnpj_via_ai")
        assert mod.buscar_empresa_completo(**args) is None
    assert [r for r in caplog.records if r.name.startswith("sorvane")] == []
    assert all(p == ("POST", SEARCH) for p in paths(svc))
    monkeypatch.setattr(ai, "buscar_cnpj_via_ai", fail(RuntimeError("quota")), raising=False)
    with pytest.raises(RuntimeError, match="quota"):
        mod.buscar_empresa_completo(**args)
    monkeypatch.setattr(ai, "buscar_cnpj_via_ai", lambda n, k: 33000167000101)
    with pytest.raises(TypeError, match="expected str, got int"):
        mod.buscar_empresa_completo(**args)


S = type("S", (str,), {})


@pytest.mark.parametrize("call, msg", [
    (lambda: mod.buscar_cnpj_por_nome(None), "Argument 'nome_empresa' has incorrect type (expected str, got NoneType)"),
    (lambda: mod.buscar_cnpj_por_nome("Nome", 1), "Argument 'uf' has incorrect type (expected str, got int)"),
    (lambda: mod.buscar_cnpj_por_nome(), "buscar_cnpj_por_nome() takes at least 1 positional argument (0 given)"),
    (lambda: mod.buscar_cnpj_por_nome("a", "b", "c"), "buscar_cnpj_por_nome() takes at most 2 positional arguments (3 given)"),
    (lambda: mod.buscar_empresa(S("1")), "Argument 'cnpj' has incorrect type (expected str, got S)"),
    (lambda: mod.buscar_empresa(1, 2, 3, 4), "buscar_empresa() takes at most 3 positional arguments (4 given)"),
    (lambda: mod.buscar_empresa(nome=b"x"), "Argument 'nome' has incorrect type (expected str, got bytes)"),
    (lambda: mod.buscar_empresa_completo(openai_api_key=1), "Argument 'openai_api_key' has incorrect type (expected str, got int)"),
    (lambda: mod.buscar_empresa_completo(chave="x"), "buscar_empresa_completo() got an unexpected keyword argument 'chave'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_documentation():
    assert str(inspect.signature(mod.buscar_cnpj_por_nome)) == "(nome_empresa, uf=None)"
    assert str(inspect.signature(mod.buscar_empresa)) == "(cnpj=None, nome=None, uf=None)"
    assert str(inspect.signature(mod.buscar_empresa_completo)) == \
        "(cnpj=None, nome=None, uf=None, usar_ai_search=False, openai_api_key=None)"
    assert mod.buscar_cnpj_por_nome.__doc__.splitlines()[0] == \
        "Busca CNPJ pelo nome da empresa usando Casa dos Dados API."
    assert mod.buscar_empresa.__doc__.splitlines()[:2] == \
        ["Busca empresa por CNPJ ou nome.", "Primeiro tenta por CNPJ, se não tiver, busca por nome."]


def _settle_server_threads():
    # handler threads of in-process servers (a delayed reply of an earlier test)
    # allocate while they run: let them finish before counting blocks (those held
    # by an idle keep-alive connection just wait, allocating nothing)
    deadline = time.monotonic() + 1.5
    for t in threading.enumerate():
        if "process_request" in t.name:
            t.join(max(0.0, deadline - time.monotonic()))


def test_no_leaks(monkeypatch):
    _settle_server_threads()
    routes = [("POST", SEARCH, 200, HITS), ("GET", f"/api/cnpj/v1/{OTHER}", 200, BRASIL_BODY),
              ("POST", "/bad" + SEARCH, 200, {"data": [1]})]
    monkeypatch.setattr(mod.logger, "propagate", False)
    monkeypatch.setattr(mod.logger, "handlers", [logging.NullHandler()])
    monkeypatch.setitem(sys.modules, "sorvane.contract.countries.br.ai_search", None)
    with http_process(routes) as url:
        monkeypatch.setattr(mod, "CASADOSDADOS_API", url + SEARCH)
        monkeypatch.setattr(mod, "BRASIL_API_URL", url + "/api/cnpj/v1/{cnpj}")
        monkeypatch.setattr(mod, "RECEITA_WS_URL", url + "/v1/cnpj/{cnpj}")
        kw = dict(calls=120, warmup=15, slack=60)  # network stack noise; a leak per call still shows
        assert_no_leak(lambda: mod.buscar_cnpj_por_nome("Petrobras", "RJ"), **kw)
        assert_no_leak(lambda: mod.buscar_empresa(cnpj="33.000.167/0001-01"), **kw)
        assert_no_leak(lambda: mod.buscar_empresa_completo(nome="Petrobras"), **kw)
        assert_no_leak(lambda: mod.buscar_empresa_completo(cnpj="33000167000101"), **kw)
        monkeypatch.setattr(mod, "CASADOSDADOS_API", url + "/bad" + SEARCH)
        assert_no_leak(lambda: mod.buscar_cnpj_por_nome("Petrobras"), **kw)  # ERROR path
        # name search finds nothing, AI component absent
        assert_no_leak(lambda: mod.buscar_empresa_completo(nome="Petrobras", usar_ai_search=True,
                                                           openai_api_key="k"), **kw)
    assert_no_leak(lambda: mod.buscar_empresa())
    assert_no_leak(lambda: mod.buscar_cnpj_por_nome("ab"))
    assert_no_leak(lambda: mod.buscar_empresa_completo(1))
