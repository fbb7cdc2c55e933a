"""Who may see and do what, and what is refused before anything is stored."""
from __future__ import annotations

import json
import re
import runpy
import sqlite3

import pytest

from support.cli import ROOT, SAMPLE_TEXT
from support.pdfs import text_pdf


@pytest.fixture(scope="module")
def teams(app_client, srv, sample):
    """Two teams; a finished PENDENTE job of the first."""
    store = app_client.store
    mine = srv.make_token(store, equipe="compras", nome="ana")
    other = srv.make_token(store, equipe="juridico", nome="rui", escopos=("administrar",))
    job_id = srv.submit(app_client.client, mine, sample.pdf["pendente"]).json()["id"]
    srv.wait_done(app_client.client, mine, job_id)
    return mine, other, job_id


def _count(store) -> int:
    with sqlite3.connect(store.path) as db:
        return db.execute("SELECT COUNT(*) FROM verificacoes").fetchone()[0]


ENDPOINTS = [
    ("get", "/v1/verificacoes/{id}", None),
    ("get", "/v1/verificacoes/{id}/relatorio", None),
    ("get", "/v1/verificacoes/{id}/auditoria", None),
    ("post", "/v1/verificacoes/{id}/revisao", {"decisao": "aprovar", "nota": "ok"}),
]


@pytest.mark.parametrize("header", [None, "Bearer ", "Bearer svt_nao_existe", "Basic YWRtaW46YWRtaW4="])
def test_no_valid_token_is_401(app_client, teams, header):
    client = app_client.client
    headers = {"Authorization": header} if header else {}
    calls = [("get", "/v1/verificacoes", None), ("post", "/v1/verificacoes", None)] + ENDPOINTS
    for method, path, body in calls:
        answer = client.request(method, path.format(id=teams[2]), headers=headers, json=body)
        assert answer.status_code == 401, (path, answer.text)
        assert answer.headers["www-authenticate"] == "Bearer"


def test_revoked_token_is_401_at_once(app_client, srv, sample):
    store = app_client.store
    secret = srv.make_token(store, equipe="revogada")
    assert app_client.client.get("/v1/verificacoes", headers=srv.auth(secret)).status_code == 200
    token = store.token_by_secret(secret)
    store.revoke_token(token.id, "teste")
    assert app_client.client.get("/v1/verificacoes", headers=srv.auth(secret)).status_code == 401


def test_another_teams_job_is_404_and_never_listed(app_client, srv, teams):
    mine, other, job_id = teams
    client = app_client.client
    for method, path, body in ENDPOINTS:
        answer = client.request(method, path.format(id=job_id), headers=srv.auth(other), json=body)
        assert answer.status_code == 404, path
    assert job_id not in client.get("/v1/verificacoes", headers=srv.auth(other)).text
    # unchanged by the other team's attempt to review it
    assert srv.wait_done(client, mine, job_id)["revisao"] == "aguardando"


def test_scopes(app_client, srv, sample, teams):
    client = app_client.client
    reviewer = srv.make_token(app_client.store, equipe="compras", escopos=("revisar",))
    sender = srv.make_token(app_client.store, equipe="compras", escopos=("enviar",))
    assert srv.submit(client, reviewer, sample.pdf["aprovado"]).status_code == 403
    answer = client.post(f"/v1/verificacoes/{teams[2]}/revisao", headers=srv.auth(sender),
                         json={"decisao": "aprovar", "nota": "ok"})
    assert answer.status_code == 403
    # both still read their team's job
    assert client.get(f"/v1/verificacoes/{teams[2]}", headers=srv.auth(reviewer)).status_code == 200


def _garbage_pdf(path):
    return b"%PDF-1.7\n" + b"\x00garbage" * 100


@pytest.mark.parametrize("content, token_max, status", [
    pytest.param(lambda tmp: b"x" * 4096, 1024, 413, id="over-the-token-size"),
    pytest.param(lambda tmp: b"Contrato de presta\xe7\xe3o de servi\xe7os", 1 << 20, 415, id="text-named-pdf"),
    pytest.param(lambda tmp: b"\x89PNG\r\n\x1a\n" + b"\x00" * 64, 1 << 20, 415, id="png"),
    pytest.param(_garbage_pdf, 1 << 20, 415, id="pdf-header-no-document"),
    pytest.param(lambda tmp: text_pdf(tmp / "p.pdf", ["um", "dois", "tres", "quatro"]).read_bytes(), 1 << 20, 413,
                 id="more-pages-than-allowed"),
])
def test_refused_uploads_store_nothing(app_client, srv, tmp_path, content, token_max, status):
    token = srv.make_token(app_client.store, equipe="recusas", max_bytes=token_max)
    before = _count(app_client.store)
    answer = srv.submit(app_client.client, token, tmp_path / "x.pdf", name="contrato.pdf", data=content(tmp_path))
    assert answer.status_code == status, answer.text
    assert _count(app_client.store) == before


def test_body_over_the_server_cap_is_413_without_a_declared_length(sample, tmp_path, srv):
    from fastapi.testclient import TestClient

    from sorvane.server.app import create_app

    app = create_app(srv.settings_for(tmp_path / "d.db", sample.db, max_corpo=64 << 10))
    token = srv.make_token(app.state.store)
    with TestClient(app, base_url="http://127.0.0.1") as client:
        chunks = iter([b"--x\r\n"] + [b"y" * 8192] * 20)
        answer = client.post("/v1/verificacoes", headers={**srv.auth(token),
                                                           "content-type": "multipart/form-data; boundary=x"},
                             content=chunks)
        assert answer.status_code == 413
        assert _count(app.state.store) == 0


def test_rate_limit_per_token(app_client, srv, tmp_path):
    limited = srv.make_token(app_client.store, equipe="taxa", limite="2/minute")
    free = srv.make_token(app_client.store, equipe="taxa")
    pdfs = [text_pdf(tmp_path / f"{n}.pdf", [f"Contrato numero {n}"]) for n in range(4)]
    codes = [srv.submit(app_client.client, limited, p).status_code for p in pdfs[:3]]
    assert codes == [202, 202, 429]
    refused = srv.submit(app_client.client, limited, pdfs[3])
    assert refused.status_code == 429 and int(refused.headers["retry-after"]) >= 1
    assert srv.submit(app_client.client, free, pdfs[3]).status_code == 202  # the limit is the token's own


def test_tokens_are_stored_hashed(app_client, srv):
    secret = srv.make_token(app_client.store, equipe="hash")
    raw = b"".join(p.read_bytes() for p in app_client.folder.iterdir() if p.name.startswith("dados.db"))
    assert secret.encode() not in raw
    assert secret[10:].encode() not in raw


# --- browser sessions -------------------------------------------------------------------


def _login(client, secret: str):
    page = client.get("/entrar")
    csrf = re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)
    return client.post("/entrar", data={"csrf": csrf, "token": secret}, follow_redirects=False)


def _csrf(page_text: str) -> str:
    return re.search(r'name="csrf" value="([^"]+)"', page_text).group(1)


@pytest.fixture
def browser_client(app_client):
    """A client of its own (its own cookies) on the module's app."""
    from fastapi.testclient import TestClient

    # Not entered: the app's life (its queue) belongs to the module's client.
    return TestClient(app_client.client.app, base_url="http://127.0.0.1")


def test_login_sets_a_strict_httponly_session_and_needs_its_csrf(browser_client, srv, teams):
    client = browser_client
    client.get("/entrar")
    assert client.post("/entrar", data={"token": teams[0]}, follow_redirects=False).status_code == 403
    assert client.post("/entrar", data={"token": teams[0], "csrf": "forjado"}, follow_redirects=False).status_code == 403
    answer = _login(client, teams[0])
    assert answer.status_code == 303 and answer.headers["location"] == "/fila"
    cookie = next(h for h in answer.headers.get_list("set-cookie") if h.startswith("sorvane_sessao="))
    assert "HttpOnly" in cookie and "SameSite=strict" in cookie
    assert teams[0] not in cookie


@pytest.mark.parametrize("csrf", [None, "forjado"])
def test_form_posts_without_their_csrf_token_are_403(browser_client, srv, sample, teams, csrf):
    client = browser_client
    _login(client, teams[0])
    before = _count(client.app.state.store)
    data = {} if csrf is None else {"csrf": csrf}
    upload = client.post("/enviar", data=data, files=[("arquivos", ("a.pdf", sample.pdf["aprovado"].read_bytes()))],
                         follow_redirects=False)
    assert upload.status_code == 403
    assert _count(client.app.state.store) == before
    review = client.post(f"/verificacoes/{teams[2]}/revisao", data={**data, "decisao": "aprovar", "nota": "x"},
                         follow_redirects=False)
    assert review.status_code == 403
    assert client.post("/sair", data=data, follow_redirects=False).status_code == 403
    # the page's own token works
    page = client.get(f"/verificacoes/{teams[2]}")
    review = client.post(f"/verificacoes/{teams[2]}/revisao", follow_redirects=False,
                         data={"csrf": _csrf(page.text), "decisao": "manter_pendente", "nota": "ver com o jurídico"})
    assert review.status_code == 303


def test_pages_need_a_session(browser_client, teams):
    for path in ("/fila", "/enviar", f"/verificacoes/{teams[2]}"):
        answer = browser_client.get(path, follow_redirects=False)
        assert answer.status_code == 303 and answer.headers["location"] == "/entrar"


HOSTILE = "<script>alert(1)</script>"


def test_hostile_file_name_and_contract_text_render_escaped(browser_client, srv, sample, tmp_path):
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    text = SAMPLE_TEXT.replace("serviços de limpeza e conservação predial", f"serviços {HOSTILE} predial", 1)
    assert text != SAMPLE_TEXT
    pdf = render(text, tmp_path / "hostil.pdf")
    client = browser_client
    secret = srv.make_token(client.app.state.store, equipe="hostil")
    name = '../../<img src=x onerror=alert(2)>.pdf'
    job_id = srv.submit(client, secret, pdf, name=name).json()["id"]
    job = srv.wait_done(client, secret, job_id)
    assert job["nome_arquivo"] == "<img src=x onerror=alert(2)>.pdf"  # text, its last component only
    assert HOSTILE in json.dumps(job["resultado"], ensure_ascii=False)  # the extractor read it

    _login(client, secret)
    for path in ("/fila", f"/verificacoes/{job_id}", f"/verificacoes/{job_id}/relatorio"):
        page = client.get(path)
        assert page.status_code == 200
        assert "<script>alert" not in page.text and "<img src=x" not in page.text, path
        assert "&lt;img src=x onerror=alert(2)&gt;" in page.text, path
        if path != "/fila":  # the queue shows no contract text
            assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page.text, path
        assert "script-src 'unsafe-inline'" not in page.headers["content-security-policy"]





def test_log_in_attempts_are_limited_per_address(app_client, srv, teams):
    from fastapi.testclient import TestClient

    from sorvane.server.security import LOGIN_RATE

    client = TestClient(app_client.client.app, base_url="http://127.0.0.1", client=("198.51.100.7", 5000))
    allowed = int(LOGIN_RATE.split("/")[0])
    codes = [_login(client, "svt_chute").status_code for _ in range(allowed + 1)]
    assert codes[:allowed] == [303] * allowed and codes[-1] == 429
    # another address is not held back
    other = TestClient(app_client.client.app, base_url="http://127.0.0.1", client=("198.51.100.8", 5000))
    assert _login(other, teams[0]).headers["location"] == "/fila"
