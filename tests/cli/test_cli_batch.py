"""``sorvane-verificar`` on many documents: worker threads, the shared circuit breaker,
the summary and the JSON Lines output, the per-document deadline, and batches run by a
library user."""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from sorvane.contract import batch, cli, runner
from sorvane.contract.auth import SorvaneAuth
from sorvane.resilience import CircuitBreaker

pytest.importorskip("sorvane.resilience")


def read_lines(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def test_folder_in_parallel_with_output_file(sample, clean_env, tmp_path, capsys):
    folder = tmp_path / "contratos"
    folder.mkdir()
    for name, pdf in sample.pdf.items():
        shutil.copy(pdf, folder / pdf.name)
    (folder / "quebrado.pdf").write_bytes(b"%PDF-1.7\n% truncated")
    (folder / "notas.txt").write_text("não é contrato")
    out = tmp_path / "saida.jsonl"

    status = cli.main([str(folder), "--provider", "local", "--registry", str(sample.db),
                       "--workers", "3", "--json", "--output", str(out)])
    assert status == 1  # one REPROVADO outweighs the rest

    rows = json.loads(capsys.readouterr().out)
    verdicts = {r["path"].rsplit("/", 1)[1]: r["resultado_final"] for r in rows}
    assert verdicts == {"aprovado.pdf": "APROVADO", "pendente.pdf": "PENDENTE",
                        "quebrado.pdf": "PENDENTE", "reprovado.pdf": "REPROVADO"}
    assert [r["path"] for r in rows] == sorted(r["path"] for r in rows)  # folder order, not finishing order
    broken = next(r for r in rows if r["path"].endswith("quebrado.pdf"))
    assert broken["justificativa"].startswith("Documento ilegível: PDF inválido ou ilegível: quebrado.pdf")

    lines = read_lines(out)
    assert sorted(l["path"] for l in lines) == sorted(r["path"] for r in rows)
    approved = next(l for l in lines if l["path"].endswith("aprovado.pdf"))
    assert list(approved) == ["path", "resultado_final", "justificativa", "totais", "metricas"]
    assert approved["totais"] == {"total_aprovados": 10, "total_reprovados": 0, "total_pendentes": 0,
                                  "total_campos": 10}
    assert approved["metricas"]["tokens"] == 0 and approved["metricas"]["custo_usd"] == 0


def test_failing_provider_opens_the_shared_breaker(sample, clean_env, tmp_path, monkeypatch, openai_server, capsys):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-batch-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    engine_kwargs = SorvaneAuth.get_sorvane_kwargs
    monkeypatch.setattr(SorvaneAuth, "get_sorvane_kwargs", lambda self: {**engine_kwargs(self), "max_retries": 0})
    openai_server.fail(500, times=1000)
    docs = []
    for i in range(9):
        docs.append(tmp_path / f"contrato{i}.pdf")
        shutil.copy(sample.pdf["aprovado"], docs[-1])
    out = tmp_path / "saida.jsonl"

    status = cli.main([*map(str, docs), "--registry", str(sample.db), "--workers", "2", "--output", str(out)])
    assert status == 2

    lines = read_lines(out)
    assert sorted(l["path"] for l in lines) == sorted(map(str, docs))  # every document, each once
    assert {l["resultado_final"] for l in lines} == {"PENDENTE"}
    failed = [l for l in lines if l["justificativa"].startswith("Erro na verificação: InternalServerError")]
    skipped = [l for l in lines if l["justificativa"] == cli.BREAKER_OPEN_REASON]
    # five failures open the circuit; a document already admitted by then may fail too
    assert len(failed) in (5, 6) and len(failed) + len(skipped) == len(docs)
    assert len(openai_server.requests) == len(failed)  # no call once the circuit is open
    summary = capsys.readouterr().out
    assert "PENDENTE: 9" in summary and "circuit breaker aberto" in summary


def test_missing_and_non_pdf_files_are_pending_and_the_batch_goes_on(sample, clean_env, tmp_path, capsys):
    text = tmp_path / "notas.pdf"
    text.write_text("não é um PDF")
    missing = tmp_path / "sumiu.pdf"
    out = tmp_path / "saida.jsonl"
    status = cli.main(["--json", "--provider", "local", "--registry", str(sample.db), "--output", str(out),
                       str(text), str(sample.pdf["aprovado"]), str(missing)])
    assert status == 2
    rows = {r["path"]: r for r in json.loads(capsys.readouterr().out)}
    assert rows[str(sample.pdf["aprovado"])]["resultado_final"] == "APROVADO"
    assert rows[str(text)]["justificativa"] == f"Documento ilegível: não é um PDF: {text}"
    assert rows[str(missing)]["justificativa"] == f"Documento ilegível: arquivo não encontrado: {missing}"
    assert rows[str(text)]["resultado_final"] == rows[str(missing)]["resultado_final"] == "PENDENTE"
    assert [l["path"] for l in read_lines(out)] == sorted(rows, key=lambda p: Path(p).parts)


def test_recursive_folders_in_sorted_order_whatever_the_argument_order(sample, clean_env, tmp_path, capsys):
    top = tmp_path / "contratos"
    layout = ["b.pdf", "a/z.pdf", "a/b/c.pdf", "A.PDF", "c/d.pdf"]
    for name in layout:
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(sample.pdf["aprovado"], top / name)
    (top / "a" / "leia.txt").write_text("x")
    base = ["--quiet", "--provider", "local", "--registry", str(sample.db), "--workers", "3"]

    assert cli.main([*base, str(top)]) == 0  # no -r: the folder's own PDFs only
    assert [l.split("\t")[1] for l in capsys.readouterr().out.splitlines()] == [str(top / "A.PDF"), str(top / "b.pdf")]

    out = tmp_path / "saida.jsonl"
    # the same document named twice, and the arguments in reverse order
    assert cli.main([*base, "-r", "--output", str(out), str(top / "c"), str(top), str(top / "b.pdf")]) == 0
    expected = [str(top / n) for n in ["A.PDF", "a/b/c.pdf", "a/z.pdf", "b.pdf", "c/d.pdf"]]
    assert [l.split("\t")[1] for l in capsys.readouterr().out.splitlines()] == expected
    assert [l["path"] for l in read_lines(out)] == expected


def test_registry_goes_to_the_adapter_not_the_environment(sample, clean_env, tmp_path, monkeypatch, http_server,
                                                          capsys):
    """Threads verify documents while the settings stay where they were put: the snapshot is
    asked, never the web services, and the process environment is never written."""
    from sorvane.contract.countries.br import cnpj

    for name in ("BRASIL_API_URL", "RECEITA_WS_URL"):
        monkeypatch.setattr(cnpj, name, http_server.url + "/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/search")
    writes = []
    environ = type(os.environ)
    for method in ("__setitem__", "__delitem__"):
        original = getattr(environ, method)
        monkeypatch.setattr(environ, method, lambda self, *a, _m=method, _o=original: (writes.append((_m, a[0])),
                                                                                       _o(self, *a))[1])
    docs = []
    for i in range(6):
        docs.append(tmp_path / f"contrato{i}.pdf")
        shutil.copy(sample.pdf["aprovado"], docs[-1])

    assert cli.main(["--quiet", "--provider", "local", "--registry", str(sample.db), "--workers", "3",
                     *map(str, docs)]) == 0
    assert capsys.readouterr().out.count("APROVADO") == 6
    assert http_server.requests == [] and writes == []


def test_a_provider_that_never_answers_costs_one_document_its_deadline(sample, clean_env, tmp_path, monkeypatch,
                                                                       http_server, capsys):
    """Threads: the provider holds one call for 15 s; with a deadline of 4 s that document
    is PENDENTE "tempo esgotado" and the others go on without waiting for it."""
    from support.http import Reply

    monkeypatch.setenv("OPENAI_API_KEY", "sk-batch-test")
    monkeypatch.setenv("OPENAI_BASE_URL", http_server.url)
    engine_kwargs = SorvaneAuth.get_sorvane_kwargs
    monkeypatch.setattr(SorvaneAuth, "get_sorvane_kwargs", lambda self: {**engine_kwargs(self), "max_retries": 0})
    http_server.sequence("POST", "/chat/completions", [Reply(500, {}, delay=15), Reply(400, {"error": {}})])
    docs = [shutil.copy(sample.pdf["aprovado"], tmp_path / f"contrato{i}.pdf") for i in range(4)]
    started = time.monotonic()
    status = cli.main(["--json", "--registry", str(sample.db), "--workers", "2", "--timeout-documento", "4",
                       *map(str, docs)])
    assert time.monotonic() - started < 13
    assert status == cli.EXIT_PENDENTE
    reasons = [r["justificativa"] for r in json.loads(capsys.readouterr().out)]
    assert reasons.count(f"Erro na verificação: {runner.TIMED_OUT} (4 s)") == 1
    assert sum(r.startswith("Erro na verificação: BadRequestError") for r in reasons) == 3


def test_a_batch_without_the_command_line(sample, clean_env, tmp_path):
    """A library user (or a service) runs a batch or one document from settings alone, and
    the batch never loads the command line."""
    settings = runner.Settings(provider="local", registry=str(sample.db))
    docs = [runner.Document(p) for p in sample.pdf.values()] + [runner.Document(tmp_path / "sumiu.pdf")]
    seen = []
    done = batch.run_batch(docs, settings, workers=2, report=lambda d, r: seen.append((d.path.name, r["resultado_final"])))
    assert done.complete and not done.not_done
    assert seen == [("aprovado.pdf", "APROVADO"), ("reprovado.pdf", "REPROVADO"), ("pendente.pdf", "PENDENTE"),
                    ("sumiu.pdf", "PENDENTE")]
    assert runner.verify_document(docs[1], settings, CircuitBreaker())["resultado_final"] == "REPROVADO"
    loaded = subprocess.run([sys.executable, "-c", "import sys, sorvane.contract.batch; "
                             "print('sorvane.contract.cli' in sys.modules)"], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": str(Path(runner.__file__).parents[2])})
    assert loaded.stdout.strip() == "False", loaded.stderr
