"""The real ``sorvane-servidor`` process on 127.0.0.1: tokens from its command line, many
clients at once, a graceful stop, and a kill in the middle of a job."""
from __future__ import annotations

import json
import runpy
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import httpx

from support.cli import ROOT, SAMPLE_TEXT


def _contracts(folder, count):
    """Distinct PDFs of the approved sample (the annex named differently in each)."""
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    return [render(SAMPLE_TEXT.replace("Anexo I", f"Anexo {n + 2}"), folder / f"c{n}.pdf") for n in range(count)]


def _wait_all(client, secret, ids, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        jobs = client.get("/v1/verificacoes", params={"limite": 1000},
                          headers={"Authorization": f"Bearer {secret}"}).json()["verificacoes"]
        if {j["id"] for j in jobs if j["estado"] == "concluido"} >= set(ids):
            return jobs
        time.sleep(0.2)
    raise AssertionError("jobs not done in time")


def test_token_commands_never_show_a_secret_twice(tmp_path, srv, live_server, sample):
    dados = tmp_path / "dados.db"
    secret = srv.cli_token(dados, "compras", "enviar")
    assert secret.startswith("svt_")
    listing = srv.run_server_cli("token", "--dados", dados, "listar")
    assert listing.returncode == 0 and "compras" in listing.stdout and secret not in listing.stdout
    bad = srv.run_server_cli("token", "--dados", dados, "criar", "--nome", "x", "--equipe", "y", "--escopo", "tudo")
    assert bad.returncode == 3 and "tudo" in bad.stderr

    server = live_server(dados=dados)
    with server.client() as client:
        headers = {"Authorization": f"Bearer {secret}"}
        assert client.get("/v1/verificacoes", headers=headers).status_code == 200
        revoked = srv.run_server_cli("token", "--dados", dados, "revogar", "1")
        assert revoked.returncode == 0
        assert client.get("/v1/verificacoes", headers=headers).status_code == 401
        # A second server on the same data does not start.
        second = srv.run_server_cli("--dados", dados, "--registry", sample.db, "--port", "0")
        assert second.returncode == 3 and "outro sorvane-servidor já usa estes dados" in second.stderr
    assert srv.run_server_cli("token", "--dados", dados, "revogar", "99").returncode == 3


def test_concurrent_clients_get_one_job_per_pdf_and_a_stop_loses_nothing(tmp_path, srv, live_server):
    dados = tmp_path / "dados.db"
    secret = srv.cli_token(dados)
    pdfs = _contracts(tmp_path, 12)
    server = live_server("--workers", "2", dados=dados)

    def send(path):
        with server.client() as client:
            answer = client.post("/v1/verificacoes", headers={"Authorization": f"Bearer {secret}"},
                                 files={"arquivo": (path.name, path.read_bytes(), "application/pdf")})
            assert answer.status_code == 202, answer.text
            return answer.json()

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(send, pdfs + pdfs))  # each PDF twice, at once
    ids = {a["id"] for a in answers}
    assert len(ids) == 12 and sum(not a["duplicado"] for a in answers) == 12

    with server.client() as client:
        jobs = _wait_all(client, secret, ids)
        assert len(jobs) == 12 and {j["veredito"] for j in jobs} == {"APROVADO"}
        metrics = client.get("/metricas").text
    assert 'sorvane_envios_total{desfecho="novo"} 12.0' in metrics
    assert 'sorvane_envios_total{desfecho="duplicado"} 12.0' in metrics

    # uvicorn ends by the signal it stopped on, once the shutdown is complete
    assert server.stop(signal.SIGTERM) in (0, -signal.SIGTERM)
    logs = [json.loads(line) for line in server.log.read_text().splitlines() if line.startswith("{")]
    assert any(r.get("job_id") in ids and r["mensagem"].startswith("verificação concluída") for r in logs)
    assert any(r["mensagem"] == "Application shutdown complete." for r in logs)

    again = live_server(dados=dados)
    with again.client() as client:
        assert {j["id"] for j in _wait_all(client, secret, ids)} == ids


def test_a_job_accepted_before_the_server_is_killed_is_verified_after_the_restart(tmp_path, srv, live_server, sample):
    dados = tmp_path / "dados.db"
    secret = srv.cli_token(dados)
    server = live_server(dados=dados)
    with server.client() as client:
        answer = client.post("/v1/verificacoes", headers={"Authorization": f"Bearer {secret}"},
                             files={"arquivo": ("p.pdf", sample.pdf["pendente"].read_bytes(), "application/pdf")})
    assert answer.status_code == 202
    server.stop(signal.SIGKILL)

    again = live_server(dados=dados)
    with again.client() as client:
        _wait_all(client, secret, [answer.json()["id"]])
        job = client.get(f"/v1/verificacoes/{answer.json()['id']}", headers={"Authorization": f"Bearer {secret}"}).json()
        assert job["veredito"] == "PENDENTE" and job["revisao"] == "aguardando"
        assert job["resultado"]["campos_pendentes"] == ["Endereço - ALFA TECNOLOGIA E SISTEMAS LTDA"]
    try:
        httpx.get(server.url + "/saude", timeout=1)
        raise AssertionError("the killed server still answers")
    except httpx.HTTPError:
        pass


def test_unusable_settings_stop_the_server_before_it_listens(tmp_path, capsys, monkeypatch):
    from sorvane.server.cli import main

    monkeypatch.delenv("SORVANE_REGISTRY", raising=False)
    assert main(["--dados", str(tmp_path / "d.db"), "--registry", str(tmp_path / "nao-existe.db")]) == 3
    assert "snapshot do cadastro não encontrado" in capsys.readouterr().err
    assert main(["--dados", str(tmp_path / "d.db"), "--workers", "2", "--cluster", "tcp://127.0.0.1:1"]) == 3
    assert "--cluster" in capsys.readouterr().err
    assert not (tmp_path / "d.db").exists()
