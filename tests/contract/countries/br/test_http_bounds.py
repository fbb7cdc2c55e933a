"""Every registry lookup and the AI search stay bounded in time and memory against a
server that trickles its headers or its body, sends an endless body, a gzip bomb, or closes mid-body: the
request fails as a failed request does (WARNING, no record)."""
import logging
import time
import tracemalloc

import pytest
import requests

from sorvane import _http
from sorvane.contract.countries.br import ai_search, ie
from sorvane.contract.countries.br import cnpj as mod
from support.hostile_http import HostileServer

CNPJ = "11222333000181"
TIMEOUT = 2.0
KEY = "sk-hostile-0123456789"


def _lookup(srv, monkeypatch):
    monkeypatch.setattr(mod, "REQUEST_TIMEOUT", TIMEOUT)
    monkeypatch.setattr(mod, "BRASIL_API_URL", srv.url + "/api/cnpj/v1/{cnpj}")
    return lambda: mod._consultar_brasil_api(CNPJ), mod.logger.name, "BrasilAPI request failed for %s: %s"


def _search(srv, monkeypatch):
    # the search's own time-out is a literal 15 s: its deadline is cut to the test's
    real = _http.deadline
    monkeypatch.setattr(_http, "deadline", lambda t: real(min(t, TIMEOUT)))
    monkeypatch.setattr(mod, "CASADOSDADOS_API", srv.url + "/v2/public/cnpj/search")
    return (lambda: mod.buscar_cnpj_por_nome("Petrobras"), mod.logger.name,
            "Casa dos Dados search failed for %r: %s")


def _ie(srv, monkeypatch):
    monkeypatch.setenv("CNPJA_API_KEY", KEY)
    monkeypatch.setattr(ie, "REQUEST_TIMEOUT", TIMEOUT)
    monkeypatch.setattr(ie, "CNPJA_API_URL", srv.url + "/office/{cnpj}")
    return lambda: ie.buscar_ie_por_cnpj(CNPJ), ie.logger.name, None


def _ai(srv, monkeypatch):
    import openai

    with openai.OpenAI(api_key=KEY, base_url=srv.url) as c:
        c.responses  # the client's lazy imports, before the clock starts
    monkeypatch.setattr(ai_search, "AI_SEARCH_TIMEOUT", TIMEOUT)
    monkeypatch.setattr(ai_search, "AI_SEARCH_MAX_RETRIES", 0)
    return (lambda: ai_search.buscar_cnpj_via_ai("Petrobras", KEY, base_url=srv.url + "/v1"),
            ai_search.logger.name, "AI web search failed for %r: %s (status %s)")


CLIENTS = {"lookup": _lookup, "search": _search, "ie": _ie, "ai_search": _ai}


@pytest.mark.parametrize("kind", ["trickle_head", "trickle", "huge", "gzip_bomb", "cut"])
@pytest.mark.parametrize("client", list(CLIENTS))
def test_hostile_server_is_a_failed_request(monkeypatch, caplog, client, kind):
    with HostileServer(kind) as srv:
        call, logger_name, msg = CLIENTS[client](srv, monkeypatch)
        tracemalloc.start()
        started = time.monotonic()
        try:
            with caplog.at_level(logging.WARNING, logger_name):
                assert call() is None
            elapsed = time.monotonic() - started
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert srv.requests == 1
    # a total deadline equal to the time-out (slack for a loaded machine; the AI search
    # also builds its client, TLS context included, about a second here)
    assert elapsed < TIMEOUT + (3.0 if client == "ai_search" else 1.5), elapsed
    # the body cap bounds memory (1 GiB inflated or 2 GiB sent otherwise)
    assert peak < 4 * _http.MAX_BODY, peak
    [rec] = [r for r in caplog.records if r.name == logger_name]
    assert rec.levelname == "WARNING" and rec.exc_info is None
    if msg is not None:
        assert rec.msg == msg
    else:
        assert rec.msg in ("CNPJá request failed for %s: %s", "CNPJá returned non-JSON for %s: %s")
    if client in ("lookup", "search"):
        assert isinstance(rec.args[1], requests.RequestException)
        if kind == "trickle":
            assert isinstance(rec.args[1], requests.Timeout)


def test_a_request_that_fails_past_the_cap_is_a_warning_not_a_record(monkeypatch, caplog):
    """A body just under the cap is read; just over it, the request fails."""
    from support.http import ScriptedServer

    with ScriptedServer() as srv:
        monkeypatch.setattr(mod, "BRASIL_API_URL", srv.url + "/api/cnpj/v1/{cnpj}")
        monkeypatch.setattr(_http, "MAX_BODY", 4096)
        filler = "x" * 3000
        srv.route("GET", f"/api/cnpj/v1/{CNPJ}", body={"razao_social": "ACME", "nota": filler})
        assert mod._consultar_brasil_api(CNPJ)["razao_social"] == "ACME"
        srv.route("GET", f"/api/cnpj/v1/{CNPJ}", body={"razao_social": "ACME", "nota": filler * 2})
        with caplog.at_level(logging.WARNING, mod.logger.name):
            assert mod._consultar_brasil_api(CNPJ) is None
    [rec] = caplog.records
    assert isinstance(rec.args[1], _http.ResponseTooLarge)


@pytest.mark.parametrize("kind", ["trickle_head", "trickle"])
def test_lookup_with_fallback_takes_at_most_both_time_outs(monkeypatch, caplog, kind):
    with HostileServer(kind) as srv:
        monkeypatch.setattr(mod, "REQUEST_TIMEOUT", TIMEOUT)
        monkeypatch.setattr(mod, "BRASIL_API_URL", srv.url + "/api/cnpj/v1/{cnpj}")
        monkeypatch.setattr(mod, "RECEITA_WS_URL", srv.url + "/v1/cnpj/{cnpj}")
        started = time.monotonic()
        with caplog.at_level(logging.WARNING, mod.logger.name):
            assert mod.consultar_cnpj(CNPJ) is None
        elapsed = time.monotonic() - started
    assert srv.requests == 2
    assert 2 * TIMEOUT - 0.1 < elapsed < 2 * TIMEOUT + 1.5, elapsed
    assert [r.msg for r in caplog.records] == ["BrasilAPI request failed for %s: %s",
                                               "ReceitaWS request failed for %s: %s"]


def _gz(data):
    import gzip
    return gzip.compress(data)


def _deflate(data, raw=False):
    import zlib
    c = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS if raw else zlib.MAX_WBITS)
    return c.compress(data) + c.flush()


@pytest.mark.parametrize("encoding, body, expected", [
    (None, b'{"a": 1}', b'{"a": 1}'),
    ("identity", b"x", b"x"),
    ("gzip", _gz(b"abc") + _gz(b"def"), b"abcdef"),           # several members
    ("gzip", _gz(b"abc") + b"\0\0garbage", b"abc"),             # trailing bytes ignored
    ("GZIP", _gz(b"abc"), b"abc"),
    ("deflate", _deflate(b"abc" * 50), b"abc" * 50),
    ("deflate", _deflate(b"abc" * 50, raw=True), b"abc" * 50),  # without the zlib header
    ("gzip", _gz(b"abc" * 1000)[:-12], _http.BadEncoding),      # cut before its end
    ("gzip", b"not gzip at all", _http.BadEncoding),
    ("br", b"...", _http.BadEncoding),                           # not asked for, refused
    ("gzip, gzip", b"...", _http.BadEncoding),
    (None, b"x" * 101, _http.BodyTooLarge),
    ("gzip", _gz(b"\0" * 10_000), _http.BodyTooLarge),
])
def test_bounded_body_decodes_within_the_cap(encoding, body, expected):
    def read():
        b = _http.BoundedBody(time.monotonic() + 10, encoding, cap=100 if expected is _http.BodyTooLarge else None)
        for i in range(0, len(body), 7):  # in small raw chunks, as from a socket
            b.feed(body[i:i + 7])
        return b.finish()

    if isinstance(expected, bytes):
        assert read() == expected
    else:
        with pytest.raises(expected):
            read()


def test_watches_over_headers_leave_no_thread_behind(monkeypatch, caplog):
    """Many lookups, answered, refused by status or not connected at all: one watchdog
    thread serves them all, and each watch ends with its request."""
    import socket
    import threading

    from support.http import ScriptedServer

    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    try:
        with ScriptedServer() as srv:
            srv.route("GET", f"/ok/{CNPJ}", body={"razao_social": "ACME"})
            srv.route("GET", f"/gone/{CNPJ}", status=404, body={})
            monkeypatch.setattr(mod, "BRASIL_API_URL", srv.url + "/ok/{cnpj}")
            mod._consultar_brasil_api(CNPJ)  # the watchdog is started once
            before = threading.active_count()
            for base in [srv.url + "/ok", srv.url + "/gone", "http://127.0.0.1:%d" % closed.getsockname()[1]] * 20:
                monkeypatch.setattr(mod, "BRASIL_API_URL", base + "/{cnpj}")
                with caplog.at_level(logging.ERROR, mod.logger.name):
                    mod._consultar_brasil_api(CNPJ)
            # The test server's thread for the last connection may still be closing.
            ends = time.monotonic() + 5
            while threading.active_count() > before and time.monotonic() < ends:
                time.sleep(0.01)
            assert threading.active_count() <= before
    finally:
        closed.close()


def test_a_failed_lookup_never_cuts_a_later_connection_of_its_thread(monkeypatch, caplog):
    """A refused lookup leaves its watch armed (nobody reads an answer); a connection the
    same thread opens next through another client, and that outlives the old deadline, is
    not shut down by it."""
    import socket

    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
    listener = socket.create_server(("127.0.0.1", 0))
    try:
        monkeypatch.setattr(mod, "REQUEST_TIMEOUT", 0.5)
        monkeypatch.setattr(mod, "BRASIL_API_URL", "http://127.0.0.1:%d/{cnpj}" % closed.getsockname()[1])
        with caplog.at_level(logging.ERROR, mod.logger.name):
            assert mod._consultar_brasil_api(CNPJ) is None
        other = socket.create_connection(listener.getsockname(), timeout=5)
        peer, _ = listener.accept()
        try:
            time.sleep(0.5 + _http.GRACE + 0.5)  # past the refused lookup's deadline
            peer.sendall(b"still here")
            assert other.recv(64) == b"still here"
        finally:
            other.close()
            peer.close()
    finally:
        closed.close()
        listener.close()
