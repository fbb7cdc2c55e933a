"""Batches in worker processes: a worker that dies costs only its document, the batch's one
breaker stops handing documents to the workers once it opens, and the second Ctrl-C leaves
no worker behind."""
import json
import multiprocessing
import os
import runpy
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from sorvane.contract import batch, cli
from support.cli import ROOT, SAMPLE_TEXT, SETTINGS


def lines_of(path):
    data = path.read_bytes() if path.exists() else b""
    assert data == b"" or data.endswith(b"\n")  # whole lines only
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


@pytest.fixture(scope="module")
def long_pdf(tmp_path_factory):
    """The approved contract with some 20 pages of filler: a few seconds of a worker's time."""
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    filler = "\n".join(f"Cláusula acessória {i}: as partes observarão as normas aplicáveis a este instrumento."
                       for i in range(500))
    return render(SAMPLE_TEXT + "\n" + filler, tmp_path_factory.mktemp("longo") / "longo.pdf")


def copies(pdf, folder, count):
    folder.mkdir(exist_ok=True)
    for i in range(count):
        shutil.copy(pdf, folder / f"contrato{i:02}.pdf")
    return folder


def test_a_worker_killed_mid_document_costs_only_that_document(sample, long_pdf, clean_env, tmp_path, capsys):
    folder = copies(long_pdf, tmp_path / "lote", 6)
    out = tmp_path / "saida.jsonl"
    killed = []

    def kill_one_worker():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not killed:
            workers = [p for p in multiprocessing.active_children() if p.name.startswith(cli._PROG)]
            if len(workers) == 2 and out.exists() and out.stat().st_size:  # both warm, one document done
                os.kill(workers[0].pid, signal.SIGKILL)
                killed.append(workers[0].pid)
            time.sleep(0.05)

    killer = threading.Thread(target=kill_one_worker)
    killer.start()
    try:
        status = cli.main([str(folder), "--provider", "local", "--registry", str(sample.db), "--workers", "2",
                           "--json", "--output", str(out)])
    finally:
        killer.join()
    assert killed
    rows = json.loads(capsys.readouterr().out)
    assert status == cli.EXIT_PENDENTE
    assert [r["path"] for r in rows] == [str(folder / f"contrato{i:02}.pdf") for i in range(6)]
    lost = [r for r in rows if r["resultado_final"] != "APROVADO"]
    assert len(lost) == 1 and lost[0]["justificativa"] == f"Erro na verificação: {batch.WORKER_DIED} (sinal 9)"
    assert [line["path"] for line in lines_of(out)] == [r["path"] for r in rows]
    assert not [p for p in multiprocessing.active_children() if p.name.startswith(cli._PROG)]


def test_a_country_the_workers_refuse_is_a_usage_error_before_any_document(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "saida.jsonl"
    status = cli.main(["--provider", "local", "--country", "ZZ", "--workers", "2", "--output", str(out),
                       str(sample.pdf["aprovado"]), str(sample.pdf["reprovado"])])
    assert status == cli.EXIT_USAGE
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("sorvane-verificar: erro: País não suportado: 'ZZ'")
    assert out.read_bytes() == b""


class _NoCtrlC:
    def __init__(self):
        self.stop = threading.Event()


def test_processes_share_the_batch_breaker(sample, clean_env, tmp_path, monkeypatch, openai_server, capsys):
    """The provider refuses every call: five failures open the breaker, and the documents
    after them never reach a worker."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-batch-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    openai_server.fail(401, times=1000)
    docs = [cli.Document(Path(shutil.copy(sample.pdf["aprovado"], tmp_path / f"contrato{i}.pdf"))) for i in range(9)]
    args = cli._parser().parse_args(["--quiet", "--registry", str(sample.db), "--workers", "2", *map(str, docs)])
    settings = batch.Settings(country="BR", provider="openai", model=args.model, registry=str(sample.db))
    from sorvane.resilience import CircuitBreaker

    breaker = CircuitBreaker()
    collector = batch._Collector(docs, args, _NoCtrlC(), None, None)
    pool = batch.ProcessPool(settings, 2)
    try:
        batch._run_in_flight(docs, args, str(sample.db), _NoCtrlC(), collector, breaker, pool)
    finally:
        pool.close()
    rows = collector.finish().rows
    reasons = [r["justificativa"] for _, r in rows]
    failed = [r for r in reasons if r.startswith(f"Erro na verificação: {cli.CREDENTIALS_REFUSED}")]
    # five failures open the circuit; a document admitted before the fifth came back may fail too
    assert len(failed) in (5, 6) and reasons.count(cli.BREAKER_OPEN_REASON) == len(docs) - len(failed)
    assert len(openai_server.requests) == len(failed)  # no call once the circuit is open


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and f"\nPPid:\t{pid}\n" in Path(f"/proc/{entry}/status").read_text():
                found.append(int(entry))
        except OSError:
            pass
    return found


def _running(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(predicate, proc, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.02)


def test_second_ctrl_c_leaves_no_worker_behind(sample, long_pdf, tmp_path):
    folder = copies(long_pdf, tmp_path / "lote", 8)
    out, err = tmp_path / "saida.jsonl", tmp_path / "err.txt"
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    with open(err, "wb") as stderr:
        proc = subprocess.Popen([sys.executable, "-m", "sorvane.contract", "--quiet", "--provider", "local",
                                 "--registry", str(sample.db), "--workers", "2", "--output", str(out), str(folder)],
                                stdout=subprocess.DEVNULL, stderr=stderr, env=env)
    try:
        wait_for(lambda: out.exists() and out.stat().st_size > 0, proc, timeout=120)
        workers = _children(proc.pid)
        assert len(workers) >= 2
        proc.send_signal(signal.SIGINT)
        wait_for(lambda: "interrompendo…".encode() in err.read_bytes(), proc, timeout=5)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 130
    finally:
        proc.kill()
        proc.wait()
    assert "Traceback" not in err.read_text(encoding="utf-8")
    deadline = time.monotonic() + 10
    while any(_running(pid) for pid in workers):
        assert time.monotonic() < deadline, "a worker outlived the batch"
        time.sleep(0.05)
