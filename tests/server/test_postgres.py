"""The server on PostgreSQL: its own data in a database of a real throw-away server, and the
registry read from one."""
from __future__ import annotations

import itertools
from concurrent.futures import ThreadPoolExecutor

import psycopg
import pytest
from fastapi.testclient import TestClient

from sorvane.server.app import create_app
from sorvane.server.store import AUDIT_READ_ONLY, Store
from support.cli import ROOT
from support.postgres import PostgresServer

_NAMES = itertools.count()


@pytest.fixture(scope="module")
def pg():
    try:
        server = PostgresServer.start()
    except Exception as exc:  # a real part of these tests: missing means failing
        pytest.fail(f"cannot start a PostgreSQL server: {exc}")
    yield server
    server.stop()


@pytest.fixture
def pg_url(pg):
    return pg.create_database(f"servidor{next(_NAMES)}")


def test_jobs_tokens_reviews_and_audit_in_postgresql(pg_url, sample, tmp_path, srv):
    app = create_app(srv.settings_for(pg_url, sample.db))
    secret = srv.make_token(app.state.store)
    with TestClient(app, base_url="http://127.0.0.1") as client:
        with ThreadPoolExecutor(6) as pool:
            answers = list(pool.map(lambda _: srv.submit(client, secret, sample.pdf["pendente"]), range(6)))
        assert {a.status_code for a in answers} == {202}
        assert len({a.json()["id"] for a in answers}) == 1 and sum(not a.json()["duplicado"] for a in answers) == 1
        job_id = answers[0].json()["id"]
        assert srv.wait_done(client, secret, job_id)["revisao"] == "aguardando"
        reviewed = client.post(f"/v1/verificacoes/{job_id}/revisao", headers=srv.auth(secret),
                               json={"decisao": "reprovar", "nota": "endereço não confere com o cartão CNPJ"})
        assert reviewed.status_code == 200 and reviewed.json()["veredito_final"] == "REPROVADO"
        assert client.get("/v1/verificacoes", headers=srv.auth(secret),
                          params={"empresa": "alfa", "veredito": "REPROVADO"}).json()["verificacoes"][0]["id"] == job_id
        trail = client.get(f"/v1/verificacoes/{job_id}/auditoria", headers=srv.auth(secret)).json()["auditoria"]
    assert [a["acao"] for a in trail].count("reenviado") == 5
    assert trail[-1]["detalhe"]["nota"] == "endereço não confere com o cartão CNPJ"

    with psycopg.connect(pg_url, autocommit=True) as db:
        assert secret not in str(db.execute("SELECT * FROM tokens").fetchall())
        for sql in ("UPDATE auditoria SET detalhe = '{}'", "DELETE FROM auditoria", "TRUNCATE auditoria"):
            with pytest.raises(psycopg.errors.RaiseException, match=AUDIT_READ_ONLY):
                db.execute(sql)


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_one_server_at_a_time_on_a_database(backend, tmp_path, request):
    location = str(tmp_path / "dados.db") if backend == "sqlite" else request.getfixturevalue("pg_url")
    first, second = Store(location), Store(location)
    try:
        release = first.hold()
        with pytest.raises(RuntimeError, match="outro sorvane-servidor"):
            second.hold()
        release()
        second.hold()()
    finally:
        first.close()
        second.close()


def test_jobs_read_the_registry_from_postgresql_when_its_url_is_given(pg_url, sample, tmp_path, srv):
    from sorvane.contract.countries.br import registry_pg

    assert registry_pg.importar(ROOT / "examples" / "registro", pg_url, montagem=tmp_path / "m.db",
                                silencioso=True).ok
    app = create_app(srv.settings_for(tmp_path / "dados.db", pg_url))
    secret = srv.make_token(app.state.store)
    with TestClient(app, base_url="http://127.0.0.1") as client:
        job = srv.wait_done(client, secret, srv.submit(client, secret, sample.pdf["aprovado"]).json()["id"])
    assert job["veredito"] == "APROVADO"
