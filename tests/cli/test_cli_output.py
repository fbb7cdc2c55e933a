"""Where ``sorvane-verificar`` writes: the ``--output`` file kept to whole lines (full disk,
file size limit, a line cut by an earlier run) and a standard output whose reader left."""
import json
import os
import resource
import signal
import subprocess
import sys

import pytest

from sorvane.contract import cli
from support.cli import SETTINGS

LINE = {"path": "antigo.pdf", "resultado_final": "APROVADO", "justificativa": "ok", "totais": {}, "metricas": None}


def child_env():
    return {k: v for k, v in os.environ.items() if k not in SETTINGS}


def whole_lines(path):
    data = path.read_bytes()
    assert data == b"" or data.endswith(b"\n")
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


def limited(max_bytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (max_bytes, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


@pytest.mark.parametrize("case", ["file size limit", "full device"])
def test_write_failure_is_one_line_exit_3_and_no_partial_line(sample, tmp_path, case):
    if case == "file size limit":
        out = tmp_path / "saida.jsonl"
        line = (json.dumps(LINE) + "\n").encode()
        limit = 1 << 20
        out.write_bytes(line * ((limit - 100) // len(line)))  # room for about 100 bytes more
        before = out.read_bytes()
        docs = [sample.pdf["aprovado"], sample.pdf["reprovado"], sample.pdf["pendente"]]
        preexec = limited(limit)
    else:
        out, before, docs, preexec = "/dev/full", None, [sample.pdf["aprovado"]], None
    proc = subprocess.run(
        [sys.executable, "-m", "sorvane.contract", "--quiet", "--provider", "local", "--registry", str(sample.db),
         "--workers", "1", "--output", str(out), *map(str, docs)],
        capture_output=True, text=True, timeout=120, preexec_fn=preexec,
        env=child_env())
    assert proc.returncode == 3, proc.stderr
    assert "Traceback" not in proc.stderr and len(proc.stderr.splitlines()) == 1
    reason = "File too large" if case == "file size limit" else "No space left on device"
    assert proc.stderr.startswith(f"sorvane-verificar: erro: não foi possível gravar em {out}: {reason}")
    if before is not None:
        assert out.read_bytes() == before  # the cut line was taken back
        assert proc.stderr.rstrip().endswith("; lote interrompido com 0 de 3 documento(s) gravado(s)")


@pytest.mark.parametrize(
    "tail, kept, warning",
    [
        (b'{"path": "cortado.pdf", "resultado_fi', [LINE], "a última linha de {out} estava cortada (37 bytes) e foi removida"),
        (json.dumps(LINE).encode(), [LINE, LINE], None),  # whole, only its newline missing
    ],
    ids=["cut line", "no final newline"],
)
def test_a_line_cut_by_an_earlier_run_is_repaired_before_appending(sample, clean_env, tmp_path, capsys, tail, kept,
                                                                   warning):
    out = tmp_path / "saida.jsonl"
    out.write_bytes((json.dumps(LINE) + "\n").encode() + tail)
    assert cli.main(["--quiet", "--provider", "local", "--registry", str(sample.db), "--output", str(out),
                     str(sample.pdf["aprovado"])]) == 0
    lines = whole_lines(out)
    assert lines[:-1] == kept and lines[-1]["resultado_final"] == "APROVADO"
    err = capsys.readouterr().err
    assert err == (f"sorvane-verificar: aviso: {warning.format(out=out)}\n" if warning else "")


def test_a_file_that_is_not_json_lines_is_left_alone(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "notas.txt"
    out.write_text("minhas anotações\nsem quebra no fim", encoding="utf-8")
    before = out.read_bytes()
    assert cli.main(["--quiet", "--provider", "local", "--registry", str(sample.db), "--output", str(out),
                     str(sample.pdf["aprovado"])]) == 3
    assert out.read_bytes() == before
    assert capsys.readouterr().err == (f"sorvane-verificar: erro: {out} não termina numa linha JSON completa; "
                                       "não é uma saída de sorvane-verificar\n")


@pytest.mark.parametrize(
    "options, docs, status",
    [
        ([], ["aprovado"], 0),  # the full report, printed by the checker
        (["--json"], ["pendente"], 2),
        (["--quiet"], ["aprovado", "reprovado"], 1),
        ([], ["aprovado", "pendente"], 2),  # the summary table
    ],
)
def test_closed_pipe_exits_quietly_with_the_usual_status(sample, options, docs, status):
    proc = subprocess.Popen(
        [sys.executable, "-m", "sorvane.contract", *options, "--provider", "local", "--registry", str(sample.db),
         *(str(sample.pdf[d]) for d in docs)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    proc.stdout.close()  # the reader is gone before anything is printed, as with `| head -0`
    try:
        err = proc.stderr.read()
        assert proc.wait(timeout=120) == status
    finally:
        proc.kill()
        proc.wait()
    assert err == b""
