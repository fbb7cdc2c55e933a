"""``sorvane-verificar`` on one document: verdicts and exit status, JSON, errors."""
import json
import os

import pytest

from sorvane.contract import cli
from support.cli import run_cli
from support.pdfs import image_only_pdf


@pytest.mark.parametrize("verdict, status", [("aprovado", 0), ("reprovado", 1), ("pendente", 2)])
def test_verdict_line_and_exit_status(sample, verdict, status):
    proc = run_cli("--quiet", "--provider", "local", "--registry", sample.db, sample.pdf[verdict])
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, verdict.upper() + "\n", "")


def test_json_result_offline_with_settings_from_the_environment(sample):
    proc = run_cli("--json", sample.pdf["aprovado"],
                   env={"SORVANE_PROVIDER": "local", "SORVANE_REGISTRY": str(sample.db)})
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert (result["resultado_final"], result["justificativa"]) == (
        "APROVADO", "Todos os 10 campos verificados foram aprovados")
    assert result["metricas"]["tokens"] == 0 and result["metricas"]["custo_usd"] == 0
    assert "Endereço - BETA SERVIÇOS DE LIMPEZA S.A." in result["campos_aprovados"]
    assert [a["tem_poder_assinatura"] for a in result["assinaturas"]] == [True, True]
    assert result["dados_contrato"]["foro"] == "Comarca de São Paulo/SP"


@pytest.mark.parametrize(
    "case, message",
    [
        ("missing", "sorvane-verificar: erro: arquivo não encontrado: "),
        ("not a pdf", "sorvane-verificar: erro: não é um PDF: "),
        ("no credentials", "sorvane-verificar: erro: OpenAI API key não configurada. Defina OPENAI_API_KEY"),
        ("no arguments", "sorvane-verificar: erro: the following arguments are required: PDF_OU_PASTA"),
    ],
)
def test_usage_and_input_errors_exit_3_with_one_line(sample, tmp_path, case, message):
    text = tmp_path / "contrato.pdf"
    text.write_text("isto não é um PDF")
    args = {
        "missing": ["--provider", "local", tmp_path / "nada.pdf"],
        "not a pdf": ["--provider", "local", text],
        "no credentials": [sample.pdf["aprovado"]],
        "no arguments": [],
    }[case]
    proc = run_cli(*args)
    assert proc.returncode == 3 and proc.stdout == ""
    assert "Traceback" not in proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[-1].startswith(message)
    assert len(lines) == 1 or case == "no arguments"  # argparse shows the usage first


def test_registry_option_checked_and_not_left_behind(sample, clean_env, capsys):
    args = ["--quiet", "--provider", "local", str(sample.pdf["aprovado"])]
    assert cli.main(["--registry", str(sample.db), *args]) == 0
    assert "SORVANE_REGISTRY" not in os.environ
    assert cli.main(["--registry", str(sample.db) + ".x", *args]) == 3
    err = capsys.readouterr().err
    assert err.endswith(f"erro: snapshot do cadastro não encontrado: {sample.db}.x\n")


def test_unreadable_pdf_is_an_input_error(sample, clean_env, tmp_path, capsys):
    broken = tmp_path / "quebrado.pdf"
    broken.write_bytes(b"%PDF-1.7\n% truncated")
    scanned = image_only_pdf(tmp_path / "escaneado.pdf")
    base = ["--quiet", "--provider", "local", "--registry", str(sample.db)]
    assert cli.main([*base, str(broken)]) == 3
    assert "erro: PDF inválido ou ilegível: quebrado.pdf" in capsys.readouterr().err
    assert cli.main([*base, str(scanned)]) == 3
    assert "erro: PDF sem camada de texto: escaneado.pdf" in capsys.readouterr().err


def test_refused_key_is_a_usage_error_without_the_key(sample, clean_env, monkeypatch, openai_server, capsys):
    secret = "sk-refused-0123456789"
    monkeypatch.setenv("OPENAI_API_KEY", secret)
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    openai_server.fail(401, times=10, body={"error": {"message": f"Incorrect API key provided: {secret}"}})
    assert cli.main(["--registry", str(sample.db), str(sample.pdf["aprovado"])]) == 3
    out, err = capsys.readouterr()
    assert err.endswith("erro: credenciais recusadas pelo provider (HTTP 401); verifique as chaves no ambiente\n")
    assert secret not in out + err
    assert len(openai_server.requests) == 1  # not retried
