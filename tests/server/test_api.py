"""The /v1 API against the app (httpx), with real worker processes verifying the sample
contract against the sample registry."""
from __future__ import annotations

import json
import sqlite3
from concurrent.futures import ThreadPoolExecutor

import pytest
from jsonschema import Draft202012Validator

from sorvane.contract.cli import RESULT_SCHEMA


@pytest.fixture(scope="module")
def team(app_client, srv):
    return srv.make_token(app_client.store, equipe="compras", nome="ana")


def test_submitted_pdf_is_verified_and_its_result_follows_the_published_schema(app_client, srv, sample, team):
    client = app_client.client
    sent = srv.submit(client, team, sample.pdf["aprovado"])
    assert sent.status_code == 202
    body = sent.json()
    assert body["estado"] in ("na_fila", "executando") and body["duplicado"] is False
    assert sent.headers["location"] == f"/v1/verificacoes/{body['id']}"

    job = srv.wait_done(client, team, body["id"])
    assert job["veredito"] == job["veredito_final"] == "APROVADO" and job["revisao"] is None
    schema = json.loads(RESULT_SCHEMA.read_text(encoding="utf-8"))
    Draft202012Validator(schema).validate(job["resultado"])

    report = client.get(f"/v1/verificacoes/{body['id']}/relatorio", headers=srv.auth(team))
    assert report.status_code == 200 and report.headers["content-type"].startswith("text/html")
    assert "APROVADO" in report.text and "script-src" not in report.headers["content-security-policy"]

    trail = client.get(f"/v1/verificacoes/{body['id']}/auditoria", headers=srv.auth(team)).json()["auditoria"]
    assert [a["acao"] for a in trail] == ["enviado", "concluido"]
    assert trail[0]["quem"].startswith("ana ") and trail[1]["detalhe"]["veredito"] == "APROVADO"


def test_the_same_pdf_submitted_again_or_at_once_is_one_job(app_client, srv, sample, team):
    client = app_client.client
    data = sample.pdf["reprovado"].read_bytes()
    with ThreadPoolExecutor(6) as pool:
        answers = list(pool.map(lambda n: srv.submit(client, team, sample.pdf["reprovado"], name=f"c{n}.pdf",
                                                     data=data), range(6)))
    assert {a.status_code for a in answers} == {202}
    assert len({a.json()["id"] for a in answers}) == 1
    assert sum(not a.json()["duplicado"] for a in answers) == 1
    job_id = answers[0].json()["id"]
    listed = client.get("/v1/verificacoes", headers=srv.auth(team)).json()["verificacoes"]
    assert [j["id"] for j in listed].count(job_id) == 1
    assert srv.wait_done(client, team, job_id)["veredito"] == "REPROVADO"
    # The same file from another team is that team's own job.
    other = srv.make_token(app_client.store, equipe="juridico", nome="rui")
    assert srv.submit(client, other, sample.pdf["reprovado"]).json()["id"] != job_id


def test_pendente_is_reviewed_with_a_mandatory_note_once(app_client, srv, sample, team):
    client = app_client.client
    job_id = srv.submit(client, team, sample.pdf["pendente"]).json()["id"]
    job = srv.wait_done(client, team, job_id)
    assert (job["veredito"], job["revisao"]) == ("PENDENTE", "aguardando")
    url = f"/v1/verificacoes/{job_id}/revisao"

    for bad in ({"decisao": "aprovar"}, {"decisao": "aprovar", "nota": "   "}, {"decisao": "talvez", "nota": "x"}):
        assert client.post(url, headers=srv.auth(team), json=bad).status_code == 422
    kept = client.post(url, headers=srv.auth(team), json={"decisao": "manter_pendente", "nota": "aguardando CNPJ"})
    assert kept.status_code == 200 and kept.json()["revisao"] == "mantido_pendente"
    done = client.post(url, headers=srv.auth(team),
                       json={"decisao": "aprovar", "nota": "Endereço novo confirmado no contrato social"})
    assert done.status_code == 200
    assert (done.json()["revisao"], done.json()["veredito_final"], done.json()["veredito"]) == \
        ("aprovado", "APROVADO", "PENDENTE")
    again = client.post(url, headers=srv.auth(team), json={"decisao": "reprovar", "nota": "mudei de ideia"})
    assert again.status_code == 409

    trail = client.get(f"/v1/verificacoes/{job_id}/auditoria", headers=srv.auth(team)).json()["auditoria"]
    reviews = [a["detalhe"] for a in trail if a["acao"] == "revisado"]
    assert [(r["decisao"], r["nota"]) for r in reviews] == [
        ("manter_pendente", "aguardando CNPJ"), ("aprovar", "Endereço novo confirmado no contrato social")]


def test_only_a_pendente_can_be_reviewed(app_client, srv, sample, team):
    client = app_client.client
    job_id = srv.submit(client, team, sample.pdf["aprovado"]).json()["id"]
    srv.wait_done(client, team, job_id)
    answer = client.post(f"/v1/verificacoes/{job_id}/revisao", headers=srv.auth(team),
                         json={"decisao": "reprovar", "nota": "não"})
    assert answer.status_code == 409
    assert srv.wait_done(client, team, job_id)["veredito_final"] == "APROVADO"


def test_list_filters(app_client, srv, sample):
    client = app_client.client
    token = srv.make_token(app_client.store, equipe="filtros")
    ids = {v: srv.submit(client, token, sample.pdf[v]).json()["id"] for v in ("aprovado", "pendente")}
    for job_id in ids.values():
        srv.wait_done(client, token, job_id)

    def listed(**params):
        answer = client.get("/v1/verificacoes", headers=srv.auth(token), params=params)
        assert answer.status_code == 200, answer.text
        return {j["id"] for j in answer.json()["verificacoes"]}

    assert listed() == set(ids.values())
    assert listed(veredito="PENDENTE") == {ids["pendente"]}
    assert listed(revisao="aguardando") == {ids["pendente"]}
    assert listed(empresa="alfa tecnologia") == set(ids.values())
    assert listed(empresa="12.345.678/0001-95") == set(ids.values())
    assert listed(empresa="100%_") == set()
    assert listed(desde="2000-01-01", ate="2999-12-31") == set(ids.values())
    assert listed(ate="2000-01-01") == set()
    assert client.get("/v1/verificacoes", headers=srv.auth(token), params={"veredito": "TALVEZ"}).status_code == 422


def test_openapi_is_published(app_client):
    openapi = app_client.client.get("/openapi.json").json()
    assert {"/v1/verificacoes", "/v1/verificacoes/{job_id}", "/v1/verificacoes/{job_id}/revisao",
            "/v1/verificacoes/{job_id}/relatorio", "/v1/verificacoes/{job_id}/auditoria"} <= set(openapi["paths"])


def test_health_and_prometheus_metrics(app_client, srv, sample):
    client = app_client.client
    token = srv.make_token(app_client.store, equipe="metricas")
    srv.wait_done(client, token, srv.submit(client, token, sample.pdf["aprovado"]).json()["id"])
    health = client.get("/saude")
    assert health.status_code == 200 and health.json()["status"] == "ok"
    text = client.get("/metricas")
    assert text.headers["content-type"].startswith("text/plain")
    lines = text.text.splitlines()
    assert any(line.startswith('sorvane_verificacoes_total{veredito="APROVADO"}') for line in lines)
    assert any(line.startswith('sorvane_verificacoes_estado{estado="concluido"}') for line in lines)
    assert any(line.startswith("sorvane_verificacao_segundos_count") for line in lines)


def test_audit_trail_refuses_changes_in_the_database(app_client):
    with sqlite3.connect(app_client.store.path) as db:
        assert db.execute("SELECT COUNT(*) FROM auditoria").fetchone()[0] > 0
        for sql in ("UPDATE auditoria SET detalhe = '{}'", "DELETE FROM auditoria"):
            with pytest.raises(sqlite3.IntegrityError, match="só aceita inserções"):
                db.execute(sql)
