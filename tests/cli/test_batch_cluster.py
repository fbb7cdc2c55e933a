"""Batches on a real Dask cluster on 127.0.0.1: ``dask scheduler`` and ``dask worker``
processes started as a user would, and the command run in a fresh process (no client of
the test's for it to lean on). Offline: the local provider and the sample snapshot, whose
path the workers see."""
import concurrent.futures
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import distributed
import pytest
from distributed.comm.core import CommClosedError

import sorvane
from sorvane.contract import batch, cli
from sorvane.contract.batch import CLUSTER_LOST
from support.cli import SETTINGS, render_long, run_cli

PYTHONPATH = str(Path(sorvane.__file__).resolve().parents[1])


def _env():
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PYTHONPATH, env.get("PYTHONPATH")) if p)
    return env


class Cluster:
    """A scheduler and ``workers`` workers (each under its nanny, which restarts it), as
    subprocesses, and a client of the test's own to watch them."""

    def __init__(self, folder: Path, workers: int) -> None:
        self.file = folder / "scheduler.json"
        self.log = open(folder / "cluster.log", "wb")
        self.scheduler = self._start("scheduler", "--host", "127.0.0.1", "--port", "0")
        self.workers = [self._start("worker", "--scheduler-file", str(self.file), "--host", "127.0.0.1",
                                    "--nthreads", "1", "--nworkers", "1") for _ in range(workers)]
        deadline = time.monotonic() + 60
        while not self.file.exists():
            assert time.monotonic() < deadline and self.scheduler.poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        self.address = json.loads(self.file.read_text())["address"]
        self.client = distributed.Client(self.address, timeout=30, set_as_default=False)
        self.client.wait_for_workers(workers, timeout=120)

    def _start(self, kind: str, *args: str) -> subprocess.Popen:
        extra = ["--scheduler-file", str(self.file)] if kind == "scheduler" else []
        return subprocess.Popen([sys.executable, "-m", "dask", kind, "--no-dashboard", *extra, *args],
                                stdout=self.log, stderr=self.log, env=_env(), start_new_session=True)

    def close(self) -> None:
        try:
            self.client.close(timeout=5)
        except Exception:
            pass
        for proc in [*self.workers, self.scheduler]:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        self.log.close()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    running = Cluster(tmp_path_factory.mktemp("cluster"), workers=2)
    try:
        yield running
    finally:
        running.close()


@pytest.fixture(scope="module")
def long_pdf(tmp_path_factory):
    return render_long(tmp_path_factory.mktemp("longo") / "longo.pdf")


def read_lines(path):
    data = path.read_bytes()
    assert data == b"" or data.endswith(b"\n")
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


def copies(pdf, folder, count):
    folder.mkdir()
    for i in range(count):
        shutil.copy(pdf, folder / f"contrato{i:02}.pdf")
    return folder


def test_batch_through_a_real_cluster_matches_one_local_worker(sample, cluster, tmp_path):
    folder = tmp_path / "contratos"
    folder.mkdir()
    for pdf in sample.pdf.values():
        shutil.copy(pdf, folder / pdf.name)
    (folder / "quebrado.pdf").write_bytes(b"%PDF-1.7\n% truncated")
    base = ["--provider", "local", "--registry", sample.db, "--json", folder]
    out = tmp_path / "saida.jsonl"

    on_cluster = run_cli(*base, "--cluster", cluster.address, "--output", out, timeout=300)
    here = run_cli(*base, "--workers", "1", timeout=300)
    assert on_cluster.returncode == here.returncode == cli.EXIT_REPROVADO, on_cluster.stderr
    assert "Traceback" not in on_cluster.stderr

    def comparable(text):
        rows = json.loads(text)
        for row in rows:
            row.get("metricas", {}).pop("tempo_segundos", None)
        return rows

    rows = comparable(on_cluster.stdout)
    assert rows == comparable(here.stdout)
    assert [line["path"] for line in read_lines(out)] == [row["path"] for row in rows]
    assert {Path(row["path"]).name: row["resultado_final"] for row in rows} == {
        "aprovado.pdf": "APROVADO", "pendente.pdf": "PENDENTE", "quebrado.pdf": "PENDENTE",
        "reprovado.pdf": "REPROVADO"}


def _stop_a_worker_mid_document(client, timeout=120):
    """SIGSTOPs a worker the scheduler has a document of ours running on, and returns
    (address, pid) once that is settled: half a second after the stop, the scheduler still
    has the document on it (an answer sent before the stop would have arrived)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        busy = [addr for addr, keys in client.processing().items()
                if any(str(k).startswith("sorvane-") for k in keys)]
        if busy:
            addr = busy[0]
            pid = client.run(os.getpid, workers=[addr])[addr]
            os.kill(pid, signal.SIGSTOP)
            time.sleep(0.5)
            if client.processing().get(addr):
                return addr, pid
            os.kill(pid, signal.SIGCONT)
        time.sleep(0.05)
    raise AssertionError("no worker was seen with a document")


def test_a_worker_killed_mid_document_costs_nothing_but_a_retry(sample, long_pdf, cluster, tmp_path):
    folder = copies(long_pdf, tmp_path / "lote", 6)
    proc = subprocess.Popen([sys.executable, "-m", "sorvane.contract", "--provider", "local", "--registry",
                             str(sample.db), "--quiet", "--cluster", cluster.address, str(folder)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env())
    try:
        addr, pid = _stop_a_worker_mid_document(cluster.client)
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 60  # the death is seen by the scheduler before anything else
        while addr in cluster.client.scheduler_info()["workers"]:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        out, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == cli.EXIT_OK, err
    assert out.splitlines() == [f"APROVADO\t{folder / f'contrato{i:02}.pdf'}" for i in range(6)]
    cluster.client.wait_for_workers(2, timeout=120)  # the nanny brings the killed worker back


def test_a_scheduler_that_goes_away_mid_batch_is_one_line_and_keeps_what_finished(sample, long_pdf, tmp_path):
    lone = Cluster(tmp_path, workers=1)
    folder = copies(long_pdf, tmp_path / "lote", 6)
    out = tmp_path / "saida.jsonl"
    try:
        proc = subprocess.Popen([sys.executable, "-m", "sorvane.contract", "--provider", "local", "--registry",
                                 str(sample.db), "--quiet", "--output", str(out), "--cluster", lone.address,
                                 str(folder)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env())
        try:
            deadline = time.monotonic() + 120
            while not (out.exists() and out.stat().st_size):
                assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read()
                time.sleep(0.05)
            os.killpg(lone.scheduler.pid, signal.SIGKILL)
            stdout, err = proc.communicate(timeout=120)
        finally:
            proc.kill()
            proc.wait()
    finally:
        lone.close()
    assert proc.returncode == cli.EXIT_USAGE
    assert "Traceback" not in err, err
    lines = read_lines(out)
    assert err.splitlines()[-1] == (f"sorvane-verificar: erro: {CLUSTER_LOST}: {lone.address}; "
                                    f"{len(lines)} de 6 documento(s) verificado(s)"), err
    # those finished before the scheduler went are APROVADO; those in flight PENDENTE, naming the cause
    assert lines[0]["resultado_final"] == "APROVADO" and len(lines) < 6
    assert {line["justificativa"] for line in lines if line["resultado_final"] != "APROVADO"} <= {
        f"Erro na verificação: {CLUSTER_LOST}: {lone.address}"}


def test_unreachable_scheduler_is_a_usage_error(sample, clean_env, capsys):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        unused_port = sock.getsockname()[1]
    status = cli.main(["--provider", "local", "--registry", str(sample.db), "--cluster",
                       f"tcp://127.0.0.1:{unused_port}", str(sample.pdf["aprovado"])])
    assert status == cli.EXIT_USAGE
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith(f"sorvane-verificar: erro: não foi possível conectar ao cluster tcp://127.0.0.1:{unused_port}")


@pytest.mark.parametrize("exc, lost", [
    (concurrent.futures.CancelledError(), True),
    (ConnectionResetError(104, "Connection reset by peer"), True),
    (CommClosedError("in <TCP (closed) ConnectionPool.gather>: ConnectionResetError"), True),
    (RuntimeError("KilledWorker: the document's worker died twice"), False),
])
def test_a_connection_closed_while_fetching_a_result_is_the_cluster_lost(exc, lost):
    """While the scheduler goes away the client may still say "running": a result whose
    fetch met a closed or reset connection is the cluster's loss, not the document's."""
    cluster = SimpleNamespace(client=SimpleNamespace(status="running"))
    assert batch._Cluster._lost(cluster, exc) is lost
