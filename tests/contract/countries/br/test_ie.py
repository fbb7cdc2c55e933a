import inspect
import logging
import socket
import time

import pytest
import requests

from sorvane.contract.countries.br import ie
from support.leak import assert_no_leak

CNPJ = "11.222.333/0001-81"
DIGITS = "11222333000181"
PATH = "/office/" + DIGITS
KEY = "k-3f9a77-chave-secreta"
LOGGER = "sorvane.contract.countries.br.ie"

REG_SP = {"state": "SP", "number": "123", "type": {"id": 1, "text": "IE Normal"}, "enabled": True,
          "status": {"id": 1, "text": "Sem restrição"}, "statusDate": "2020-01-01"}
REC_SP = {"uf": "SP", "numero": "123", "tipo": "IE Normal", "ativa": True,
          "situacao": "Sem restrição", "data_situacao": "2020-01-01"}


@pytest.fixture
def cnpja(http_server, monkeypatch):
    monkeypatch.setattr(ie, "CNPJA_API_URL", http_server.url + "/office/{cnpj}")
    monkeypatch.setenv("CNPJA_API_KEY", KEY)
    return http_server


def logged(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]


def test_lookup_sends_key_scope_and_cleaned_cnpj(cnpja, caplog):
    cnpja.route("GET", PATH, 200, {"taxId": DIGITS, "registrations": [REG_SP, {"state": "RJ"}]})
    for cnpj in (CNPJ, DIGITS, "CNPJ " + CNPJ):
        r = ie.buscar_ie_por_cnpj(cnpj)
        assert r == {"cnpj": CNPJ, "fonte": "CNPJá", "inscricoes_estaduais": [
            REC_SP,
            {"uf": "RJ", "numero": "", "tipo": "IE", "ativa": False, "situacao": "", "data_situacao": ""},
        ]}
        assert list(r) == ["cnpj", "fonte", "inscricoes_estaduais"]
        assert list(r["inscricoes_estaduais"][0]) == list(REC_SP)
    assert [(q.method, q.path, q.query) for q in cnpja.requests] == [
        ("GET", PATH, {"registrations": ["BR"]})] * 3
    assert all(q.headers["Authorization"] == KEY for q in cnpja.requests)
    assert logged(caplog) == []


def test_no_registrations_gives_empty_list(cnpja):
    for body in (None, {}, [], {"registrations": None}, {"registrations": []}, {"name": "ACME"}):
        cnpja.route("GET", PATH, 200, body)
        assert ie.buscar_ie_por_cnpj(DIGITS) == {"cnpj": CNPJ, "fonte": "CNPJá", "inscricoes_estaduais": []}


@pytest.mark.parametrize("status, body, log", [
    (404, {"message": "not found"}, []),
    (500, {"message": "boom"}, [("WARNING", "CNPJá returned HTTP %s for %s", (500, DIGITS))]),
    (401, {"message": "unauthorized"}, [("WARNING", "CNPJá returned HTTP %s for %s", (401, DIGITS))]),
    (429, "", [("WARNING", "CNPJá returned HTTP %s for %s", (429, DIGITS))]),
    (200, "<html>oops</html>", [("WARNING", "CNPJá returned non-JSON for %s: %s",
                                 (DIGITS, "Expecting value: line 1 column 1 (char 0)"))]),
])
def test_service_failures(cnpja, caplog, status, body, log):
    cnpja.route("GET", PATH, status, body)
    assert ie.buscar_ie_por_cnpj(CNPJ) is None
    assert logged(caplog) == log
    assert len(cnpja.requests) == 1


def test_invalid_cnpj_makes_no_request_and_no_log(cnpja, caplog):
    for cnpj in ("12.345.678/0001-99", "123456", "", "00.000.000/0000-00"):
        assert ie.buscar_ie_por_cnpj(cnpj) is None
    assert cnpja.requests == [] and logged(caplog) == []


@pytest.mark.parametrize("value", [None, ""])
def test_missing_key(cnpja, caplog, monkeypatch, value):
    if value is None:
        monkeypatch.delenv("CNPJA_API_KEY")
    else:
        monkeypatch.setenv("CNPJA_API_KEY", value)
    assert ie.buscar_ie_por_cnpj(CNPJ) is None
    assert logged(caplog) == [("WARNING", "%s not set; skipping CNPJá IE lookup", ("CNPJA_API_KEY",))]
    assert cnpja.requests == []


def test_constants_read_at_each_call(cnpja, monkeypatch):
    cnpja.route("GET", "/v2/office/" + DIGITS, 200, {"registrations": [REG_SP]})
    monkeypatch.setattr(ie, "CNPJA_API_URL", cnpja.url + "/v2/office/{cnpj}")
    monkeypatch.setattr(ie, "ENV_API_KEY", "OUTRA_CHAVE")
    monkeypatch.setenv("OUTRA_CHAVE", "k2")
    monkeypatch.setattr(ie, "DEFAULT_REGISTRATIONS_SCOPE", "SP")
    monkeypatch.setattr(ie, "_normalize_registration", lambda reg: reg["state"])
    monkeypatch.setattr(ie, "formatar_cnpj", lambda c: "<" + c + ">")
    assert ie.buscar_ie_por_cnpj(CNPJ) == {"cnpj": "<" + DIGITS + ">", "fonte": "CNPJá",
                                           "inscricoes_estaduais": ["SP"]}
    q = cnpja.requests[0]
    assert q.headers["Authorization"] == "k2" and q.query == {"registrations": ["SP"]}
    monkeypatch.setattr(ie, "validar_cnpj", lambda c: False)
    assert ie.buscar_ie_por_cnpj(CNPJ) is None and len(cnpja.requests) == 1


def test_timeout_and_connection_failure_are_warnings(cnpja, caplog, monkeypatch):
    cnpja.route("GET", PATH, 200, {"registrations": []}, delay=0.8)
    monkeypatch.setattr(ie, "REQUEST_TIMEOUT", 0.2)
    t0 = time.monotonic()
    assert ie.buscar_ie_por_cnpj(CNPJ) is None
    [(level, fmt, (cnpj, text))] = logged(caplog)
    assert (level, fmt, cnpj) == ("WARNING", "CNPJá request failed for %s: %s", DIGITS)
    assert "timed out" in text
    time.sleep(max(0.0, t0 + 1.0 - time.monotonic()))  # let the slow reply finish

    caplog.clear()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(ie, "CNPJA_API_URL", f"http://127.0.0.1:{port}/office/{{cnpj}}")
    assert ie.buscar_ie_por_cnpj(CNPJ) is None
    [(level, fmt, (cnpj, text))] = logged(caplog)
    assert fmt == "CNPJá request failed for %s: %s" and "Connection refused" in text


@pytest.mark.parametrize("key", [KEY + "\n", " " + KEY, KEY + "\r\n"])
def test_key_never_reaches_the_log(cnpja, caplog, monkeypatch, key):
    # The web client refuses such a header value and quotes it in its error text.
    monkeypatch.setenv("CNPJA_API_KEY", key)
    assert ie.buscar_ie_por_cnpj(CNPJ) is None
    [(level, fmt, (cnpj, text))] = logged(caplog)
    assert fmt == "CNPJá request failed for %s: %s" and "header value" in text
    assert "***" in text and "chave-secreta" not in caplog.text
    assert cnpja.requests == []


@pytest.mark.parametrize("body, error, msg", [
    ([{"registrations": []}], AttributeError, "'list' object has no attribute 'get'"),
    ({"registrations": ["SP"]}, TypeError, "Argument 'reg' has incorrect type (expected dict, got str)"),
    ({"registrations": 5}, TypeError, "'int' object is not iterable"),
    ({"registrations": [{"status": "ok"}]}, AttributeError, "'str' object has no attribute 'get'"),
    ({"registrations": [{"type": [1]}]}, AttributeError, "'list' object has no attribute 'get'"),
])
def test_malformed_answers_propagate(cnpja, body, error, msg):
    cnpja.route("GET", PATH, 200, body)
    with pytest.raises(error) as e:
        ie.buscar_ie_por_cnpj(CNPJ)
    assert str(e.value) == msg


@pytest.mark.parametrize("reg, esperado", [
    (REG_SP, REC_SP),
    ({}, {"uf": "", "numero": "", "tipo": "IE", "ativa": False, "situacao": "", "data_situacao": ""}),
    ({"state": None, "number": None, "type": {"text": None}, "enabled": 1,
      "status": {"text": None}, "statusDate": None},
     {"uf": None, "numero": None, "tipo": "IE", "ativa": True, "situacao": None, "data_situacao": None}),
    ({"type": {"text": ""}, "status": {}, "enabled": "no"},
     {"uf": "", "numero": "", "tipo": "IE", "ativa": True, "situacao": "", "data_situacao": ""}),
    ({"type": None, "status": None, "enabled": []},
     {"uf": "", "numero": "", "tipo": "IE", "ativa": False, "situacao": "", "data_situacao": ""}),
])
def test_normalize_registration(reg, esperado):
    r = ie._normalize_registration(reg)
    assert r == esperado and list(r) == list(esperado) and type(r["ativa"]) is bool


@pytest.mark.parametrize("call, msg", [
    (lambda: ie.buscar_ie_por_cnpj(None), "Argument 'cnpj' has incorrect type (expected str, got NoneType)"),
    (lambda: ie.buscar_ie_por_cnpj(11222333000181), "Argument 'cnpj' has incorrect type (expected str, got int)"),
    (lambda: ie.buscar_ie_por_cnpj(type("S", (str,), {})(CNPJ)),
     "Argument 'cnpj' has incorrect type (expected str, got S)"),
    (lambda: ie.buscar_ie_por_cnpj(), "buscar_ie_por_cnpj() takes exactly 1 positional argument (0 given)"),
    (lambda: ie._normalize_registration([]), "Argument 'reg' has incorrect type (expected dict, got list)"),
    (lambda: ie._normalize_registration(reg=None), "Argument 'reg' has incorrect type (expected dict, got NoneType)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_module_surface():
    from sorvane.contract.countries.br import cnpj
    names = [n for n in vars(ie) if not n.startswith("__")]
    assert names == ["logging", "os", "Any", "Dict", "Optional", "requests", "formatar_cnpj",
                     "limpar_cnpj", "validar_cnpj", "logger", "CNPJA_API_URL", "REQUEST_TIMEOUT",
                     "ENV_API_KEY", "DEFAULT_REGISTRATIONS_SCOPE", "buscar_ie_por_cnpj",
                     "_normalize_registration"]
    assert ie.limpar_cnpj is cnpj.limpar_cnpj and ie.requests is requests
    assert ie.logger is logging.getLogger(LOGGER)
    assert ie.CNPJA_API_URL == "https://api.cnpja.com/office/{cnpj}"
    assert (ie.REQUEST_TIMEOUT, ie.ENV_API_KEY, ie.DEFAULT_REGISTRATIONS_SCOPE) == (10, "CNPJA_API_KEY", "BR")
    # the key read here is one the error masking knows
    from sorvane import _secrets
    assert ie.ENV_API_KEY in _secrets.KEY_VARIABLES
    assert str(inspect.signature(ie.buscar_ie_por_cnpj)) == "(cnpj)"
    assert ie.buscar_ie_por_cnpj.__doc__ == DOC


DOC = """
    Buscar Inscrições Estaduais de um CNPJ via API CNPJá.

    Requer env var ``CNPJA_API_KEY`` configurada.

    Args:
        cnpj: CNPJ com ou sem formatação.

    Returns:
        Dict com ``cnpj`` formatado, ``fonte`` e lista
        ``inscricoes_estaduais``; ``None`` se CNPJ inválido,
        credencial ausente, request falhou ou empresa não encontrada.

    Exemplo:
        >>> os.environ["CNPJA_API_KEY"] = "..."
        >>> dados = buscar_ie_por_cnpj("12.345.678/0001-99")
        >>> if dados:
        ...     for ie in dados["inscricoes_estaduais"]:
        ...         print(ie["uf"], ie["numero"], ie["ativa"])
    """


class FakeResponse:
    def __init__(self, status_code, body):
        self.status_code = status_code
        self.body = body

    def json(self):
        if isinstance(self.body, Exception):
            raise type(self.body)(*self.body.args)
        return self.body


class FakeRequests:
    RequestException = requests.RequestException

    def __init__(self, reply):
        self.reply = reply

    def get(self, url, headers=None, params=None, timeout=None, stream=False):
        if isinstance(self.reply, Exception):
            raise type(self.reply)(*self.reply.args)
        return self.reply


def test_web_client_looked_up_at_each_call(monkeypatch):
    monkeypatch.setenv("CNPJA_API_KEY", KEY)
    monkeypatch.setattr(ie, "requests", FakeRequests(FakeResponse(200, {"registrations": [REG_SP]})))
    assert ie.buscar_ie_por_cnpj(CNPJ)["inscricoes_estaduais"] == [REC_SP]
    # Only the client's request exception is a service failure.
    monkeypatch.setattr(ie, "requests", FakeRequests(RuntimeError("bug")))
    with pytest.raises(RuntimeError):
        ie.buscar_ie_por_cnpj(CNPJ)
    monkeypatch.setattr(ie, "requests", FakeRequests(FakeResponse(200, KeyError("x"))))
    with pytest.raises(KeyError):
        ie.buscar_ie_por_cnpj(CNPJ)


@pytest.mark.parametrize("reply", [
    FakeResponse(200, {"registrations": [REG_SP, {"state": "RJ", "status": None}] * 3}),
    FakeResponse(500, None),
    FakeResponse(404, None),
    FakeResponse(200, ValueError("not json")),
    FakeResponse(200, {"registrations": ["x"]}),
    requests.ConnectionError("refused " + KEY),
])
def test_no_leaks(monkeypatch, reply):
    monkeypatch.setenv("CNPJA_API_KEY", KEY)
    monkeypatch.setattr(ie.logger, "disabled", True)
    monkeypatch.setattr(ie, "requests", FakeRequests(reply))
    assert_no_leak(lambda: ie.buscar_ie_por_cnpj(CNPJ))


def test_no_leaks_registration_and_checks(monkeypatch):
    monkeypatch.setattr(ie.logger, "disabled", True)
    assert_no_leak(lambda: ie._normalize_registration(REG_SP))
    assert_no_leak(lambda: ie._normalize_registration({"status": "x"}))
    assert_no_leak(lambda: ie.buscar_ie_por_cnpj(None))
    assert_no_leak(lambda: ie.buscar_ie_por_cnpj("12.345.678/0001-99"))
    monkeypatch.delenv("CNPJA_API_KEY", raising=False)
    assert_no_leak(lambda: ie.buscar_ie_por_cnpj(CNPJ))
