import copy
import inspect
import logging
import socket
import threading
import time

import pytest
import requests

from sorvane.contract.countries.br import cnpj as mod
from support.http import ScriptedServer
from support.http_process import http_process
from support.leak import assert_no_leak

LOGGER = "sorvane.contract.countries.br.cnpj"
CNPJ = "11222333000181"
BRASIL_PATH = f"/api/cnpj/v1/{CNPJ}"
RECEITA_PATH = f"/v1/cnpj/{CNPJ}"

# Answers in the services' real shapes (extra keys the record ignores included).
BRASIL_BODY = {
    "cnpj": CNPJ,
    "razao_social": "EMPRESA TESTE COMERCIO LTDA",
    "nome_fantasia": "TESTE",
    "situacao_cadastral": 2,
    "descricao_situacao_cadastral": "Ativa",
    "data_situacao_cadastral": "2005-11-03",
    "data_inicio_atividade": "1998-02-28",
    "natureza_juridica": "Sociedade Empresária Limitada",
    "porte": "DEMAIS",
    "capital_social": 190000,
    "descricao_tipo_de_logradouro": "AVENIDA",
    "logradouro": "PAULISTA",
    "numero": "1000",
    "complemento": "ANDAR 5",
    "bairro": "BELA VISTA",
    "municipio": "SAO PAULO",
    "uf": "SP",
    "cep": "01310100",
    "email": None,
    "qsa": [
        {"nome_socio": "MARIA DA SILVA", "qualificacao_socio": "Sócio-Administrador",
         "data_entrada_sociedade": "2010-01-01", "cpf_representante_legal": "***000000**",
         "nome_representante_legal": "", "qualificacao_representante_legal": "Não informada",
         "cnpj_cpf_do_socio": "***123456**"},
        {"nome_socio": "JOAO SOUZA", "qualificacao_socio": "Sócio"},
    ],
}

RECEITA_BODY = {
    "status": "OK",
    "cnpj": "11.222.333/0001-81",
    "nome": "EMPRESA TESTE COMERCIO LTDA",
    "fantasia": "",
    "situacao": "ATIVA",
    "data_situacao": "03/11/2005",
    "abertura": "28/02/1998",
    "natureza_juridica": "206-2 - Sociedade Empresária Limitada",
    "porte": "DEMAIS",
    "capital_social": "190000.00",
    "logradouro": "AV PAULISTA",
    "numero": "1000",
    "complemento": "ANDAR 5",
    "bairro": "BELA VISTA",
    "municipio": "SAO PAULO",
    "uf": "SP",
    "cep": "01.310-100",
    "email": "contato@teste.com.br",
    "qsa": [{"nome": "MARIA DA SILVA", "qual": "49-Sócio-Administrador"}],
}


@pytest.fixture(scope="module")
def server():
    with ScriptedServer() as srv:  # one server for the module: stopping one takes 0.5 s
        yield srv


@pytest.fixture
def services(server, monkeypatch):
    server.routes.clear()
    server.requests.clear()
    monkeypatch.setattr(mod, "BRASIL_API_URL", server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(mod, "RECEITA_WS_URL", server.url + "/v1/cnpj/{cnpj}")
    return server


def records(caplog):
    return [(r.name, r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]


def test_brasil_api_record(services, caplog):
    services.route("GET", BRASIL_PATH, body=BRASIL_BODY)
    rec = mod.consultar_cnpj("11.222.333/0001-81")
    assert rec == {
        "fonte": "BrasilAPI",
        "cnpj": "11.222.333/0001-81",
        "razao_social": "EMPRESA TESTE COMERCIO LTDA",
        "nome_fantasia": "TESTE",
        "situacao": "Ativa",
        "data_situacao": "2005-11-03",
        "data_abertura": "1998-02-28",
        "natureza_juridica": "Sociedade Empresária Limitada",
        "porte": "DEMAIS",
        "capital_social": 190000,
        "endereco": {"logradouro": "PAULISTA", "numero": "1000", "complemento": "ANDAR 5",
                     "bairro": "BELA VISTA", "cidade": "SAO PAULO", "uf": "SP", "cep": "01310100"},
        "email": None,
        "socios": [
            {"nome": "MARIA DA SILVA", "qualificacao": "Sócio-Administrador",
             "data_entrada": "2010-01-01", "cpf_representante": "***000000**",
             "nome_representante": "", "qualificacao_representante": "Não informada"},
            {"nome": "JOAO SOUZA", "qualificacao": "Sócio", "data_entrada": "",
             "cpf_representante": "", "nome_representante": "", "qualificacao_representante": ""},
        ],
    }
    assert list(rec) == ["fonte", "cnpj", "razao_social", "nome_fantasia", "situacao",
                         "data_situacao", "data_abertura", "natureza_juridica", "porte",
                         "capital_social", "endereco", "email", "socios"]
    assert list(rec["endereco"]) == ["logradouro", "numero", "complemento", "bairro", "cidade", "uf", "cep"]
    assert type(rec["capital_social"]) is int
    assert [(r.method, r.path) for r in services.requests] == [("GET", BRASIL_PATH)]
    assert "Accept" not in services.requests[0].headers or services.requests[0].headers["Accept"] == "*/*"
    assert records(caplog) == []


def test_receita_ws_record_after_brasil_404(services, caplog):
    services.route("GET", BRASIL_PATH, status=404, body={"message": "CNPJ não encontrado"})
    services.route("GET", RECEITA_PATH, body=RECEITA_BODY)
    rec = mod.consultar_cnpj(CNPJ)
    assert rec == {
        "fonte": "ReceitaWS",
        "cnpj": "11.222.333/0001-81",
        "razao_social": "EMPRESA TESTE COMERCIO LTDA",
        "nome_fantasia": "",
        "situacao": "ATIVA",
        "data_situacao": "03/11/2005",
        "data_abertura": "28/02/1998",
        "natureza_juridica": "206-2 - Sociedade Empresária Limitada",
        "porte": "DEMAIS",
        "capital_social": 190000.0,
        "endereco": {"logradouro": "AV PAULISTA", "numero": "1000", "complemento": "ANDAR 5",
                     "bairro": "BELA VISTA", "cidade": "SAO PAULO", "uf": "SP", "cep": "01.310-100"},
        "email": "contato@teste.com.br",
        "socios": [{"nome": "MARIA DA SILVA", "qualificacao": "49-Sócio-Administrador",
                    "data_entrada": "", "cpf_representante": "", "nome_representante": "",
                    "qualificacao_representante": ""}],
    }
    assert list(rec)[0] == "fonte" and list(rec)[-1] == "socios" and len(rec) == 13
    assert [(r.method, r.path) for r in services.requests] == [("GET", BRASIL_PATH), ("GET", RECEITA_PATH)]
    assert services.requests[1].headers["Accept"] == "application/json"
    assert records(caplog) == []


def test_minimal_answers_take_defaults(services):
    services.route("GET", BRASIL_PATH, body={})
    rec = mod._consultar_brasil_api(CNPJ)
    assert rec["capital_social"] == 0 and type(rec["capital_social"]) is int
    assert rec["socios"] == [] and rec["razao_social"] == "" and rec["email"] == ""
    assert set(rec["endereco"].values()) == {""}
    services.route("GET", RECEITA_PATH, body={"qsa": [{}]})
    rec = mod._consultar_receita_ws(CNPJ)
    assert rec["capital_social"] == 0.0 and type(rec["capital_social"]) is float  # "0" converted
    assert rec["socios"] == [dict.fromkeys(["nome", "qualificacao", "data_entrada", "cpf_representante",
                                            "nome_representante", "qualificacao_representante"], "")]


def test_nulls_pass_through(services):
    body = {k: None for k in RECEITA_BODY if k not in ("status", "qsa")}
    body["qsa"] = [{"nome": None, "qual": None}]
    services.route("GET", RECEITA_PATH, body=body)
    rec = mod._consultar_receita_ws(CNPJ)
    assert rec["razao_social"] is None and rec["capital_social"] is None
    assert rec["endereco"]["cidade"] is None and rec["socios"][0]["nome"] is None
    assert rec["cnpj"] == "11.222.333/0001-81"  # from the input, never from the answer


@pytest.mark.parametrize("capital, esperado", [
    ("190000.00", 190000.0),          # ReceitaWS's plain decimal text
    ("1.00", 1.0),
    ("0.50", 0.5),
    ("1.000,50", 1000.5),             # Brazilian thousands and decimal comma
    ("1.000", 1000.0),
    ("1.000.000,00", 1000000.0),
    ("12.5", 125.0),                  # not the plain two-place form: dots are thousands
    ("190000.00 ", 19000000.0),
    ("0", 0.0),
    ("", 0),
    (1234.5, 1234.5),
    (1000, 1000),
    (None, None),
])
def test_receita_capital(services, capital, esperado):
    services.route("GET", RECEITA_PATH, body=dict(RECEITA_BODY, capital_social=capital))
    rec = mod._consultar_receita_ws(CNPJ)
    assert rec["capital_social"] == esperado
    assert type(rec["capital_social"]) is type(esperado)


@pytest.mark.parametrize("capital", ["R$ 1.000,00", "mil", "１.00x"])
def test_receita_capital_not_a_number(services, caplog, capital):
    services.route("GET", RECEITA_PATH, body=dict(RECEITA_BODY, capital_social=capital))
    with caplog.at_level(logging.WARNING, LOGGER):
        assert mod._consultar_receita_ws("11.222.333/0001-81") is None
    [(name, level, msg, args)] = records(caplog)
    assert (level, msg, args[0]) == ("WARNING", "ReceitaWS request failed for %s: %s", CNPJ)
    assert isinstance(args[1], ValueError) and "could not convert string to float" in str(args[1])


def test_receita_error_status_and_non_200(services, caplog):
    services.route("GET", BRASIL_PATH, status=429, body={"message": "Too many requests"})
    services.route("GET", RECEITA_PATH, body={"status": "ERROR", "message": "CNPJ inválido"})
    assert mod.consultar_cnpj(CNPJ) is None
    services.route("GET", RECEITA_PATH, status=429, body=RECEITA_BODY)
    assert mod.consultar_cnpj(CNPJ) is None
    services.route("GET", RECEITA_PATH, status=201, body=RECEITA_BODY)
    assert mod._consultar_receita_ws(CNPJ) is None
    assert records(caplog) == []
    assert len(services.requests) == 5


def test_invalid_cnpj_makes_no_request(services, caplog):
    assert mod.consultar_cnpj("12.345.678/0001-99") is None
    assert mod.consultar_cnpj("") is None
    assert services.requests == [] and records(caplog) == []
    # the service functions clean but do not validate
    assert mod._consultar_brasil_api("12.345.678/0001-99") is None
    assert services.requests[0].path == "/api/cnpj/v1/12345678000199"


def test_timeout_warns_then_falls_back(services, monkeypatch, caplog):
    monkeypatch.setattr(mod, "REQUEST_TIMEOUT", 0.2)
    services.route("GET", BRASIL_PATH, body=BRASIL_BODY, delay=1.0)
    services.route("GET", RECEITA_PATH, body=RECEITA_BODY)
    with caplog.at_level(logging.WARNING, LOGGER):
        rec = mod.consultar_cnpj("11.222.333/0001-81")
    assert rec["fonte"] == "ReceitaWS"
    [(name, level, msg, args)] = records(caplog)
    assert (level, msg, args[0]) == ("WARNING", "BrasilAPI request failed for %s: %s", CNPJ)
    assert isinstance(args[1], requests.Timeout)
    assert caplog.records[-1].exc_info is None


def _closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def test_connection_refused_and_non_json(services, monkeypatch, caplog):
    monkeypatch.setattr(mod, "BRASIL_API_URL", _closed_port_url() + "/api/cnpj/v1/{cnpj}")
    services.route("GET", RECEITA_PATH, body="<html>Too many requests</html>")
    with caplog.at_level(logging.WARNING, LOGGER):
        assert mod.consultar_cnpj(CNPJ) is None
    got = records(caplog)
    assert [(lvl, msg, args[0]) for _, lvl, msg, args in got] == [
        ("WARNING", "BrasilAPI request failed for %s: %s", CNPJ),
        ("WARNING", "ReceitaWS request failed for %s: %s", CNPJ)]
    assert isinstance(got[0][3][1], requests.ConnectionError)
    assert isinstance(got[1][3][1], ValueError)


@pytest.mark.parametrize("fn, path, body", [
    ("_consultar_brasil_api", BRASIL_PATH, dict(BRASIL_BODY, qsa=None)),
    ("_consultar_brasil_api", BRASIL_PATH, [BRASIL_BODY]),
    ("_consultar_brasil_api", BRASIL_PATH, dict(BRASIL_BODY, qsa=["MARIA"])),
    ("_consultar_receita_ws", RECEITA_PATH, dict(RECEITA_BODY, qsa=None)),
    ("_consultar_receita_ws", RECEITA_PATH, ["ERROR"]),
    ("_consultar_receita_ws", RECEITA_PATH, dict(RECEITA_BODY, qsa=[1])),
])
def test_unexpected_answers_log_error(services, caplog, fn, path, body):
    services.route("GET", path, body=body)
    with caplog.at_level(logging.WARNING, LOGGER):
        assert getattr(mod, fn)("11.222.333/0001-81") is None
    [(name, level, msg, args)] = records(caplog)
    assert (level, msg, args) == ("ERROR", f"Unexpected error in {fn} for %s", (CNPJ,))
    exc_type, exc, _ = caplog.records[-1].exc_info
    assert isinstance(exc, (TypeError, AttributeError)) and exc_type is type(exc)


def test_record_is_built_through_module_globals(services, monkeypatch):
    services.route("GET", BRASIL_PATH, body=BRASIL_BODY)
    monkeypatch.setattr(mod, "formatar_cnpj", lambda c: f"<{c}>")
    assert mod._consultar_brasil_api("11.222.333/0001-81")["cnpj"] == f"<{CNPJ}>"
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "00000000000000")
    assert mod._consultar_brasil_api(CNPJ) is None  # 404 for the other number
    assert services.requests[-1].path == "/api/cnpj/v1/00000000000000"


def test_consultar_uses_module_globals(monkeypatch):
    calls = []
    monkeypatch.setattr(mod, "_consultar_brasil_api", lambda c: calls.append(("b", c)))
    monkeypatch.setattr(mod, "_consultar_receita_ws", lambda c: calls.append(("r", c)) or {"fonte": "x"})
    assert mod.consultar_cnpj("11.222.333/0001-81") == {"fonte": "x"}
    assert calls == [("b", "11.222.333/0001-81"), ("r", "11.222.333/0001-81")]
    assert mod.consultar_cnpj_online("11.222.333/0001-81") == {"fonte": "x"}
    monkeypatch.setattr(mod, "validar_cnpj", lambda c: False)
    assert mod.consultar_cnpj("11.222.333/0001-81") is None and len(calls) == 4
    monkeypatch.setattr(mod, "validar_cnpj", lambda c: True)
    monkeypatch.setattr(mod, "_consultar_brasil_api", lambda c: ["not", "a", "dict"])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        mod.consultar_cnpj("x")


class FakeResponse:
    def __init__(self, status, payload):
        self.status_code = status
        self._payload = payload

    def json(self):
        if isinstance(self._payload, Exception):
            raise self._payload
        return self._payload


def test_requests_looked_up_at_call(monkeypatch, caplog):
    seen = []

    class FakeRequests:
        RequestException = requests.RequestException

        @staticmethod
        def get(url, **kw):
            seen.append((url, kw))
            if "receita" in url:
                raise KeyboardInterrupt  # not an Exception: must not be swallowed
            return FakeResponse(200, copy.deepcopy(BRASIL_BODY))

    monkeypatch.setattr(mod, "requests", FakeRequests)
    monkeypatch.setattr(mod, "REQUEST_TIMEOUT", 3)
    monkeypatch.setattr(mod, "BRASIL_API_URL", "brasil:{cnpj}")
    monkeypatch.setattr(mod, "RECEITA_WS_URL", "receita:{cnpj}")
    assert mod.consultar_cnpj("11.222.333/0001-81")["fonte"] == "BrasilAPI"
    # answers are streamed: the body is read within the bounds of the shared reader
    assert seen == [(f"brasil:{CNPJ}", {"timeout": 3, "stream": True})]
    with pytest.raises(KeyboardInterrupt):
        mod._consultar_receita_ws(CNPJ)
    assert seen[-1] == (f"receita:{CNPJ}", {"headers": {"Accept": "application/json"}, "timeout": 3,
                                            "stream": True})


@pytest.mark.parametrize("call, msg", [
    (lambda: mod.consultar_cnpj(None), "Argument 'cnpj' has incorrect type (expected str, got NoneType)"),
    (lambda: mod._consultar_brasil_api(11222333000181), "Argument 'cnpj' has incorrect type (expected str, got int)"),
    (lambda: mod._consultar_receita_ws(), "_consultar_receita_ws() takes exactly 1 positional argument (0 given)"),
    (lambda: mod.consultar_cnpj_online("1", "2"), "consultar_cnpj() takes exactly 1 positional argument (2 given)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_documentation():
    assert mod.consultar_cnpj.__doc__.splitlines()[0] == \
        "Consulta CNPJ online usando BrasilAPI com fallback para ReceitaWS."
    for fn in (mod.consultar_cnpj, mod._consultar_brasil_api, mod._consultar_receita_ws):
        assert str(inspect.signature(fn)) == "(cnpj)"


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
    routes = [("GET", BRASIL_PATH, 404, {}), ("GET", RECEITA_PATH, 200, RECEITA_BODY),
              ("GET", "/api/cnpj/v1/33000167000101", 200, BRASIL_BODY),
              ("GET", "/v1/cnpj/60746948000112", 200, dict(RECEITA_BODY, qsa=None)),
              ("GET", "/v1/cnpj/33000167000101", 200, dict(RECEITA_BODY, capital_social="R$ 1"))]
    # records are made (the logging calls are checked too) but kept nowhere
    monkeypatch.setattr(mod.logger, "propagate", False)
    monkeypatch.setattr(mod.logger, "handlers", [logging.NullHandler()])
    with http_process(routes) as url:
        monkeypatch.setattr(mod, "BRASIL_API_URL", url + "/api/cnpj/v1/{cnpj}")
        monkeypatch.setattr(mod, "RECEITA_WS_URL", url + "/v1/cnpj/{cnpj}")
        kw = dict(calls=120, warmup=20, slack=60)  # network stack noise; a leak per call still shows
        assert_no_leak(lambda: mod.consultar_cnpj(CNPJ), **kw)
        assert_no_leak(lambda: mod._consultar_brasil_api("33000167000101"), **kw)
        assert_no_leak(lambda: mod._consultar_receita_ws("60746948000112"), **kw)  # ERROR path
        assert_no_leak(lambda: mod._consultar_receita_ws("33000167000101"), **kw)  # WARNING path
    assert_no_leak(lambda: mod.consultar_cnpj("12.345.678/0001-99"))
    assert_no_leak(lambda: mod.consultar_cnpj(None))
