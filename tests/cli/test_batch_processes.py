"""Batches in worker processes: a worker that dies or gets stuck costs only its document and
is replaced, the batch's one breaker stops handing documents to the workers once it opens,
and Ctrl-C leaves every finished document written and no worker behind."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from sorvane.contract import batch, cli, runner
from support.cli import SETTINGS, children, idle, render_long, state, stop_mid_document


def lines_of(path):
    data = path.read_bytes() if path.exists() else b""
    assert data == b"" or data.endswith(b"\n")  # whole lines only
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


@pytest.fixture(scope="module")
def long_pdf(tmp_path_factory):
    return render_long(tmp_path_factory.mktemp("longo") / "longo.pdf")


def copies(pdf, folder, count):
    folder.mkdir(exist_ok=True)
    for i in range(count):
        shutil.copy(pdf, folder / f"contrato{i:02}.pdf")
    return folder


def in_background(action):
    """Runs ``action`` beside the batch; its failure is the test's."""
    errors = []

    def run():
        try:
            action()
        except BaseException as exc:  # handed to the test
            errors.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, errors


def workers_of_this_process():
    """This process's worker processes (not multiprocessing's resource tracker)."""
    found = []
    for pid in children(os.getpid()):
        try:
            if b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes():
                found.append(pid)
        except OSError:
            pass
    return found


def test_a_worker_killed_mid_document_costs_only_that_document(sample, long_pdf, clean_env, tmp_path, capsys):
    folder = copies(long_pdf, tmp_path / "lote", 6)
    out = tmp_path / "saida.jsonl"
    killed = []

    def kill_a_busy_worker():
        deadline = time.monotonic() + 120
        while not (out.exists() and out.stat().st_size):  # both warm, one document done
            assert time.monotonic() < deadline
            time.sleep(0.02)
        pid = stop_mid_document(workers_of_this_process)
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)

    killer, errors = in_background(kill_a_busy_worker)
    try:
        status = cli.main([str(folder), "--provider", "local", "--registry", str(sample.db), "--workers", "2",
                           "--json", "--output", str(out)])
    finally:
        killer.join()
    assert not errors and killed
    rows = json.loads(capsys.readouterr().out)
    assert status == cli.EXIT_PENDENTE
    assert [r["path"] for r in rows] == [str(folder / f"contrato{i:02}.pdf") for i in range(6)]
    lost = [r for r in rows if r["resultado_final"] != "APROVADO"]
    assert len(lost) == 1 and lost[0]["justificativa"] == f"Erro na verificação: {batch.WORKER_DIED} (sinal 9)"
    assert [line["path"] for line in lines_of(out)] == [r["path"] for r in rows]
    assert workers_of_this_process() == []


def test_a_stuck_worker_is_given_up_at_the_deadline_and_the_batch_goes_on(sample, clean_env, tmp_path, capsys):
    """One worker stops (SIGSTOP) in the middle of a document: that document is PENDENTE
    "tempo esgotado" once its deadline passes, a new worker takes the stuck one's place,
    and every other document is verified and written in order."""
    folder = copies(sample.pdf["aprovado"], tmp_path / "lote", 10)
    out = tmp_path / "saida.jsonl"
    stuck = []

    def stop_a_busy_worker():
        deadline = time.monotonic() + 120
        while not (out.exists() and out.stat().st_size):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        stuck.append(stop_mid_document(workers_of_this_process))

    stopper, errors = in_background(stop_a_busy_worker)
    started = time.monotonic()
    try:
        status = cli.main([str(folder), "--provider", "local", "--registry", str(sample.db), "--workers", "2",
                           "--timeout-documento", "10", "--json", "--output", str(out)])
    finally:
        stopper.join()
        for pid in stuck:
            if state(pid) not in ("X", "Z"):
                os.kill(pid, signal.SIGKILL)
    assert not errors and stuck
    assert time.monotonic() - started < 90  # not the default deadline of minutes
    rows = json.loads(capsys.readouterr().out)
    assert status == cli.EXIT_PENDENTE
    assert [r["path"] for r in rows] == [str(folder / f"contrato{i:02}.pdf") for i in range(10)]
    given_up = [r for r in rows if r["resultado_final"] != "APROVADO"]
    assert [r["justificativa"] for r in given_up] == [f"Erro na verificação: {runner.TIMED_OUT} (10 s)"]
    assert [line["path"] for line in lines_of(out)] == [r["path"] for r in rows]
    assert state(stuck[0]) in ("X", "Z") and workers_of_this_process() == []


@pytest.mark.parametrize("value", ["0", "-1", "x", "inf"])
def test_the_deadline_must_be_a_positive_number_of_seconds(sample, clean_env, value, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["--provider", "local", "--registry", str(sample.db), "--timeout-documento", value,
                  str(sample.pdf["aprovado"])])
    assert exit_.value.code == cli.EXIT_USAGE
    assert "--timeout-documento: número de segundos > 0 esperado" in capsys.readouterr().err


def test_a_country_the_workers_refuse_is_a_usage_error_before_any_document(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "saida.jsonl"
    status = cli.main(["--provider", "local", "--country", "ZZ", "--workers", "2", "--output", str(out),
                       str(sample.pdf["aprovado"]), str(sample.pdf["reprovado"])])
    assert status == cli.EXIT_USAGE
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("sorvane-verificar: erro: País não suportado: 'ZZ'")
    assert out.read_bytes() == b""


def test_processes_share_the_batch_breaker(sample, clean_env, tmp_path, monkeypatch, openai_server):
    """The provider refuses every call: five failures open the breaker, and the documents
    after them never reach a worker."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-batch-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    openai_server.fail(401, times=1000)
    docs = [runner.Document(Path(shutil.copy(sample.pdf["aprovado"], tmp_path / f"contrato{i}.pdf")))
            for i in range(9)]
    settings = runner.Settings(provider="openai", registry=str(sample.db))
    stop, now = threading.Event(), threading.Event()
    collector = batch._Collector(docs, None, None, stop)
    pool = batch._Processes(settings, 2)
    try:
        batch._loop(docs, pool, runner.LazyBreaker(), collector, stop, now, None)
    finally:
        pool.close(now=False)
    rows = collector.finish().rows
    reasons = [r["justificativa"] for _, r in rows]
    failed = [r for r in reasons if r.startswith(f"Erro na verificação: {runner.CREDENTIALS_REFUSED}")]
    # five failures open the circuit; a document admitted before the fifth came back may fail too
    assert len(failed) in (5, 6) and reasons.count(runner.BREAKER_OPEN_REASON) == len(docs) - len(failed)
    assert len(openai_server.requests) == len(failed)  # no call once the circuit is open


def test_ctrl_c_twice_with_a_stuck_worker_keeps_every_finished_document(sample, long_pdf, clean_env, tmp_path,
                                                                       monkeypatch, capfd):
    """A worker stuck in a document holds the output at that document while the other goes
    on. Ctrl-C twice: the batch ends at once (no waiting for the stuck one), the output holds
    every finished document (in order up to the stuck one, then those after it), and stderr
    names the documents not verified."""
    folder = copies(long_pdf, tmp_path / "lote", 8)
    out = tmp_path / "saida.jsonl"
    arrived = []
    add = batch._Collector.add
    monkeypatch.setattr(batch._Collector, "add", lambda self, i, r: (arrived.append(i), add(self, i, r))[1])
    stuck = []

    def stop_one_then_ctrl_c_twice():
        deadline = time.monotonic() + 120
        while not arrived:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        stuck.append(stop_mid_document(workers_of_this_process))
        seen = len(arrived)
        # The other worker finishes two more: one at least comes after the stuck document.
        while len(arrived) < seen + 2:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        (other,) = [pid for pid in workers_of_this_process() if pid != stuck[0]]
        os.kill(os.getpid(), signal.SIGINT)
        idle(other)  # its document done; no new one after the first Ctrl-C
        os.kill(os.getpid(), signal.SIGINT)

    helper, errors = in_background(stop_one_then_ctrl_c_twice)
    try:
        status = cli.main(["--quiet", "--provider", "local", "--registry", str(sample.db), "--workers", "2",
                           "--output", str(out), str(folder)])
    finally:
        helper.join()
    assert not errors and stuck
    assert status == cli.EXIT_INTERRUPTED
    err = capfd.readouterr().err
    every = [folder / f"contrato{i:02}.pdf" for i in range(8)]
    written = [Path(line["path"]) for line in lines_of(out)]
    assert written == [every[i] for i in sorted(arrived)]
    not_done = [Path(line.split(": ", 2)[2]) for line in err.splitlines() if ": não verificado: " in line]
    assert not_done == [d for d in every if d not in written]
    assert any(path > not_done[0] for path in written)  # the finished ones after the gap are kept
    assert err.splitlines()[-1] == f"sorvane-verificar: interrompido: {len(written)} de 8 documento(s) verificado(s)"
    assert state(stuck[0]) in ("X", "Z") and workers_of_this_process() == []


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
        workers = children(proc.pid)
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
    while any(state(pid) not in ("X", "Z") for pid in workers):
        assert time.monotonic() < deadline, "a worker outlived the batch"
        time.sleep(0.05)
