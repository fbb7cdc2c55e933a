"""The job queue across server stops, and jobs whose worker fails them."""
from __future__ import annotations

import os
import signal
import sqlite3
import threading
import time

import pytest
from fastapi.testclient import TestClient

from sorvane.contract.runner import TIMED_OUT, WORKER_DIED
from sorvane.resilience import CircuitBreaker
from sorvane.server.app import create_app
from sorvane.server.jobs import INTERRUPTED
from sorvane.server.store import Store


def test_jobs_left_running_by_a_stopped_server_resume_or_end_pendente(sample, tmp_path, srv):
    dados = tmp_path / "dados.db"
    store = Store(str(dados))
    secret = srv.make_token(store)
    token = store.token_by_secret(secret)
    ids = {}
    for name in ("aprovado", "reprovado", "pendente"):
        data = sample.pdf[name].read_bytes()
        ids[name] = store.submit(token, name, f"{name}.pdf", data, 2)[0]["id"]
    # A server stopped while it verified the first two; the third had used its last attempt.
    store.claim(3)
    with sqlite3.connect(dados) as db:
        db.execute("UPDATE verificacoes SET tentativas = 2 WHERE id = ?", (ids["pendente"],))

    app = create_app(srv.settings_for(dados, sample.db))
    with TestClient(app, base_url="http://127.0.0.1") as client:
        done = {name: srv.wait_done(client, secret, job_id) for name, job_id in ids.items()}
    assert done["aprovado"]["veredito"] == "APROVADO" and done["aprovado"]["tentativas"] == 2
    assert done["reprovado"]["veredito"] == "REPROVADO"
    assert done["pendente"]["veredito"] == "PENDENTE"
    assert done["pendente"]["resultado"]["justificativa"] == INTERRUPTED
    actions = [a["acao"] for a in store.audit_trail(ids["aprovado"])]
    assert actions == ["enviado", "retomado", "concluido"]


def test_a_job_past_the_time_limit_is_pendente_and_the_pool_goes_on(sample, tmp_path, srv, openai_server,
                                                                   monkeypatch):
    # The provider never answers: each document runs into the time limit, and its worker
    # is replaced for the next one.
    release = threading.Event()
    openai_server.responder = lambda request: release.wait(60) and {}
    monkeypatch.setenv("OPENAI_API_KEY", "sk-teste")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    app = create_app(srv.settings_for(tmp_path / "dados.db", sample.db, provider="openai", tempo_limite=2.0))
    secret = srv.make_token(app.state.store)
    try:
        with TestClient(app, base_url="http://127.0.0.1") as client:
            first = srv.wait_done(client, secret, srv.submit(client, secret, sample.pdf["aprovado"]).json()["id"])
            second = srv.wait_done(client, secret, srv.submit(client, secret, sample.pdf["pendente"]).json()["id"])
            assert client.get("/saude").json()["workers"] == "ok"
    finally:
        release.set()
    reason = f"Erro na verificação: {TIMED_OUT} (2 s)"
    assert [first["resultado"]["justificativa"], second["resultado"]["justificativa"]] == [reason, reason]
    assert first["revisao"] == "aguardando"  # a reviewer sees it


def test_jobs_wait_in_the_queue_while_the_provider_fails_and_go_out_once_it_may_be_tried(sample, tmp_path, srv):
    app = create_app(srv.settings_for(tmp_path / "dados.db", sample.db))
    secret = srv.make_token(app.state.store)
    breaker = CircuitBreaker(failure_threshold=1, recovery_timeout=2)
    with TestClient(app, base_url="http://127.0.0.1") as client:
        app.state.dispatcher.breaker = breaker
        # Open, and past its recovery time while nothing is queued: the idle dispatcher
        # must not take the one trial admission with no job to send.
        breaker.record_failure()
        time.sleep(3.0)
        first = srv.wait_done(client, secret, srv.submit(client, secret, sample.pdf["aprovado"]).json()["id"])
        assert first["veredito"] == "APROVADO" and breaker.state.name == "CLOSED"

        breaker.record_failure()
        job_id = srv.submit(client, secret, sample.pdf["reprovado"]).json()["id"]
        time.sleep(0.5)
        waiting = client.get(f"/v1/verificacoes/{job_id}", headers=srv.auth(secret)).json()
        assert (waiting["estado"], waiting["tentativas"]) == ("na_fila", 0)
        done = srv.wait_done(client, secret, job_id)
    assert (done["veredito"], done["tentativas"]) == ("REPROVADO", 1)
    actions = [a["acao"] for a in app.state.store.audit_trail(job_id)]
    assert actions == ["enviado", "concluido"]


def _spawned_workers() -> list[int]:
    """This process's worker processes (started by multiprocessing's spawn)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            status = open(f"/proc/{entry}/status").read()
            cmdline = open(f"/proc/{entry}/cmdline", "rb").read()
        except (OSError, ValueError):
            continue
        if f"\nPPid:\t{os.getpid()}\n" in status and b"spawn_main" in cmdline:
            found.append(int(entry))
    return found


def test_a_worker_that_dies_costs_only_its_document(sample, tmp_path, srv, openai_server, monkeypatch):
    hold = threading.Event()
    openai_server.responder = lambda request: hold.wait(60) and {}
    monkeypatch.setenv("OPENAI_API_KEY", "sk-teste")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    app = create_app(srv.settings_for(tmp_path / "dados.db", sample.db, provider="openai", tempo_limite=60.0))
    secret = srv.make_token(app.state.store)
    try:
        with TestClient(app, base_url="http://127.0.0.1") as client:
            job_id = srv.submit(client, secret, sample.pdf["aprovado"]).json()["id"]
            deadline = time.monotonic() + 30
            while not openai_server.requests and time.monotonic() < deadline:
                time.sleep(0.05)
            worker, = _spawned_workers()
            os.kill(worker, signal.SIGKILL)
            job = srv.wait_done(client, secret, job_id)
            assert client.get("/saude").json()["workers"] == "ok"
    finally:
        hold.set()
    assert job["resultado"]["justificativa"] == f"Erro na verificação: {WORKER_DIED} (sinal 9)"
    assert job["revisao"] == "aguardando"


def test_a_graceful_stop_queues_unfinished_jobs_again_without_spending_an_attempt(sample, tmp_path, srv):
    dados = tmp_path / "dados.db"
    app = create_app(srv.settings_for(dados, sample.db, parada=0.0))
    secret = srv.make_token(app.state.store)
    with TestClient(app, base_url="http://127.0.0.1") as client:
        ids = [srv.submit(client, secret, sample.pdf[name]).json()["id"] for name in ("aprovado", "reprovado", "pendente")]
    with sqlite3.connect(dados) as db:
        states = dict(db.execute("SELECT estado || ':' || tentativas, COUNT(*) FROM verificacoes GROUP BY 1"))
    assert set(states) <= {"concluido:1", "na_fila:0"} and states.get("na_fila:0")

    again = create_app(srv.settings_for(dados, sample.db))
    with TestClient(again, base_url="http://127.0.0.1") as client:
        verdicts = [srv.wait_done(client, secret, job_id)["veredito"] for job_id in ids]
    assert verdicts == ["APROVADO", "REPROVADO", "PENDENTE"]


@pytest.mark.filterwarnings("ignore:Port .* is already in use")
def test_jobs_run_on_a_dask_cluster_when_one_is_configured(sample, tmp_path, srv):
    distributed = __import__("distributed")
    with distributed.LocalCluster(n_workers=1, processes=True, threads_per_worker=1, dashboard_address=None,
                                  scheduler_port=0) as cluster:
        app = create_app(srv.settings_for(tmp_path / "dados.db", sample.db, cluster=cluster.scheduler_address))
        secret = srv.make_token(app.state.store)
        with TestClient(app, base_url="http://127.0.0.1") as client:
            ids = [srv.submit(client, secret, sample.pdf[n]).json()["id"] for n in ("aprovado", "reprovado")]
            verdicts = [srv.wait_done(client, secret, job_id)["veredito"] for job_id in ids]
            assert client.get("/saude").json()["workers"] == "ok"
    assert verdicts == ["APROVADO", "REPROVADO"]

