"""``sorvane-verificar`` on many documents: worker threads, the shared circuit breaker,
the summary and the JSON Lines output."""
import json
import shutil

import pytest

from sorvane.contract import cli
from sorvane.contract.auth import SorvaneAuth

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
