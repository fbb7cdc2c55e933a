"""Batches on a Dask distributed cluster of two worker processes on this machine, offline:
the local provider and the sample snapshot, whose path the workers see."""
import json
import os
import shutil
import signal
import socket
import threading
import time

import dask
import distributed
import pytest

from sorvane.contract import cli


@pytest.fixture(scope="module")
def cluster():
    # A document whose worker dies is tried once more on another worker, then given up.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                      scheduler_port=0) as local:
            with distributed.Client(local) as client:
                client.wait_for_workers(2, timeout=120)
                yield local, client


def read_lines(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def test_batch_through_the_cluster_matches_the_local_run(sample, clean_env, cluster, tmp_path, capsys):
    local, _ = cluster
    folder = tmp_path / "contratos"
    folder.mkdir()
    for pdf in sample.pdf.values():
        shutil.copy(pdf, folder / pdf.name)
    (folder / "quebrado.pdf").write_bytes(b"%PDF-1.7\n% truncated")
    base = ["--provider", "local", "--registry", str(sample.db), "--json", str(folder)]

    out = tmp_path / "saida.jsonl"
    status = cli.main([*base, "--cluster", local.scheduler_address, "--output", str(out)])
    on_cluster = json.loads(capsys.readouterr().out)
    assert cli.main([*base, "--workers", "2"]) == status == cli.EXIT_REPROVADO
    here = json.loads(capsys.readouterr().out)

    def comparable(rows):
        for row in rows:
            row.get("metricas", {}).pop("tempo_segundos", None)
        return rows

    assert comparable(on_cluster) == comparable(here)
    assert [line["path"] for line in read_lines(out)] == [row["path"] for row in on_cluster]
    assert {row["path"].rsplit("/", 1)[1]: row["resultado_final"] for row in on_cluster} == {
        "aprovado.pdf": "APROVADO", "pendente.pdf": "PENDENTE", "quebrado.pdf": "PENDENTE",
        "reprovado.pdf": "REPROVADO"}


def test_a_worker_dying_mid_document_costs_nothing_but_a_retry(sample, clean_env, cluster, tmp_path, capsys):
    local, client = cluster
    folder = tmp_path / "lote"
    folder.mkdir()
    for i in range(6):
        shutil.copy(sample.pdf["aprovado"], folder / f"contrato{i}.pdf")
    killed = []

    def kill_a_busy_worker():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not killed:
            busy = [addr for addr, keys in client.processing().items() if keys]
            if busy:
                pids = client.run(os.getpid, workers=busy[:1])
                os.kill(pids[busy[0]], signal.SIGKILL)
                killed.append(busy[0])
            time.sleep(0.02)

    killer = threading.Thread(target=kill_a_busy_worker)
    killer.start()
    try:
        status = cli.main(["--provider", "local", "--registry", str(sample.db), "--quiet", "--cluster",
                           local.scheduler_address, str(folder)])
    finally:
        killer.join()
    assert killed
    lines = capsys.readouterr().out.splitlines()
    assert status == cli.EXIT_OK
    assert lines == [f"APROVADO\t{folder / f'contrato{i}.pdf'}" for i in range(6)]
    client.wait_for_workers(2, timeout=120)  # the nanny brings the killed worker back


def test_unreachable_scheduler_is_a_usage_error(sample, clean_env, tmp_path, capsys):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        unused_port = sock.getsockname()[1]
    status = cli.main(["--provider", "local", "--registry", str(sample.db), "--cluster",
                       f"tcp://127.0.0.1:{unused_port}", str(sample.pdf["aprovado"])])
    assert status == cli.EXIT_USAGE
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith(f"sorvane-verificar: erro: não foi possível conectar ao cluster tcp://127.0.0.1:{unused_port}")
