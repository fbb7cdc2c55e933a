"""Ctrl-C during a batch, as real SIGINTs sent to a child process verifying documents with
worker threads: the first says at once that it is stopping and starts no new document, the
second ends the process at once; never a crash, never a cut line, never a web lookup."""
import json
import os
import runpy
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from support.cli import ROOT, SAMPLE_TEXT, SETTINGS

DOCS = 16
WORKERS = 2

# The child: the web services pointed at a local server that counts requests, then the
# command line itself.
CHILD = """
import sys
from sorvane.contract.countries.br import cnpj
url = sys.argv[1]
cnpj.BRASIL_API_URL = cnpj.RECEITA_WS_URL = url + "/{cnpj}"
cnpj.CASADOSDADOS_API = url + "/search"
from sorvane.contract import cli
sys.exit(cli.main(sys.argv[2:]))
"""


@pytest.fixture(scope="module")
def long_docs(sample, tmp_path_factory):
    """Contracts of some 20 pages, so that workers spend their time inside PDFium and the extractor."""
    folder = tmp_path_factory.mktemp("longos")
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    filler = "\n".join(f"Cláusula acessória {i}: as partes observarão as normas aplicáveis a este instrumento."
                       for i in range(500))
    first = render(SAMPLE_TEXT + "\n" + filler, folder / "contrato00.pdf")
    for i in range(1, DOCS):
        shutil.copy(first, folder / f"contrato{i:02}.pdf")
    return folder


class Child:
    def __init__(self, args, http_url, env=None):
        env = {**{k: v for k, v in os.environ.items() if k not in SETTINGS}, **(env or {})}
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, http_url, *map(str, args)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.err = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := os.read(self.proc.stderr.fileno(), 4096):
            self.err += chunk

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate():
            assert time.monotonic() < deadline and self.proc.poll() is None, self.err.decode()
            time.sleep(0.01)
        return time.monotonic()

    def finish(self, timeout=60):
        try:
            status = self.proc.wait(timeout=timeout)
        finally:
            self.proc.kill()
            self.proc.wait()
            self._reader.join(5)
        return status, self.err.decode("utf-8")


def lines_of(path):
    data = path.read_bytes() if path.exists() else b""
    assert data == b"" or data.endswith(b"\n")  # whole lines only
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


# (pause before the second Ctrl-C, or None for a single one). Repeated: the faults were
# races, seen in most runs but not all.
ROUNDS = [None, 0.0, 0.02, 0.1, 0.3, 0.0, 0.05, None]


@pytest.mark.parametrize("second", ROUNDS, ids=[f"{i}-{'once' if s is None else f'twice+{s}s'}"
                                                  for i, s in enumerate(ROUNDS)])
def test_ctrl_c_stops_the_batch_cleanly(sample, long_docs, tmp_path, http_server, second):
    out = tmp_path / "saida.jsonl"
    child = Child(["--quiet", "--provider", "local", "--registry", sample.db, "--workers", WORKERS,
                   "--output", out, long_docs], http_server.url)
    child.wait_for(lambda: out.exists() and out.stat().st_size > 0, timeout=120)
    seen = len(lines_of(out))
    child.proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    said = child.wait_for(lambda: "interrompendo…".encode() in child.err, timeout=5)
    assert said - sent < 1.0  # at once, not when the running documents finish
    if second is not None:
        time.sleep(second)
        if child.proc.poll() is None:
            child.proc.send_signal(signal.SIGINT)
    status, err = child.finish()

    # 130, never a crash (-11, -6) nor a verdict. A second Ctrl-C that lands once the run
    # is over and the process is leaving meets Python's own handler: death by SIGINT,
    # which a shell reports as 130 too.
    assert status == 130 or (status == -signal.SIGINT and second is not None), err
    assert "Traceback" not in err and "Fatal Python error" not in err
    assert err.splitlines()[0] == "sorvane-verificar: interrompendo… (Ctrl-C de novo para sair já)"
    written = lines_of(out)
    paths = [line["path"] for line in written]
    assert len(set(paths)) == len(paths) and paths == sorted(paths)
    # no new document after the first Ctrl-C: at most those running or waiting to be written
    assert seen <= len(written) <= seen + 2 * WORKERS < DOCS
    assert {line["resultado_final"] for line in written} == {"APROVADO"}
    if second is None:
        assert err.splitlines()[-1] == f"sorvane-verificar: interrompido: {len(written)} de {DOCS} documento(s) " \
                                       "verificado(s)"
    assert http_server.requests == []  # the snapshot, and only it, to the end


def test_ctrl_c_stops_a_single_verification_at_once(sample, http_server):
    """One document, its provider slow to answer: the first Ctrl-C stops it there."""
    http_server.route("POST", "/chat/completions", status=500, body={}, delay=30)
    child = Child(["--json", "--registry", sample.db, sample.pdf["aprovado"]], http_server.url,
                  env={"OPENAI_API_KEY": "sk-test", "OPENAI_BASE_URL": http_server.url})
    child.wait_for(lambda: http_server.requests, timeout=60)  # waiting for the provider
    child.proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    status, err = child.finish(timeout=20)
    assert time.monotonic() - sent < 10  # not the 30 s the provider takes
    assert status == 130 and err.splitlines() == [
        "sorvane-verificar: interrompendo… (Ctrl-C de novo para sair já)", "sorvane-verificar: interrompido"], err
