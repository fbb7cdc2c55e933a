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
        # the command's own choices, not the library's argument names
        ("no credentials", "sorvane-verificar: erro: nenhuma chave de API no ambiente: defina OPENAI_API_KEY"),
        ("no azure credentials", "sorvane-verificar: erro: credenciais Azure incompletas no ambiente: "
                                 "defina AZURE_API_KEY, AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME"),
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
        "no azure credentials": ["--provider", "azure", sample.pdf["aprovado"]],
        "no arguments": [],
    }[case]
    proc = run_cli(*args, env={"AZURE_API_KEY": "az-key"} if case == "no azure credentials" else None)
    assert proc.returncode == 3 and proc.stdout == ""
    assert "Traceback" not in proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[-1].startswith(message)
    assert len(lines) == 1 or case == "no arguments"  # argparse shows the usage first
    if "credentials" in case:
        assert lines[0].endswith("ou verifique sem chave com --provider local --registry ARQUIVO")
        assert "openai_api_key" not in proc.stderr and "az-key" not in proc.stderr


def test_registry_option_checked_and_not_left_behind(sample, clean_env, capsys):
    args = ["--quiet", "--provider", "local", str(sample.pdf["aprovado"])]
    assert cli.main(["--registry", str(sample.db), *args]) == 0
    assert "SORVANE_REGISTRY" not in os.environ
    assert cli.main(["--registry", str(sample.db) + ".x", *args]) == 3
    err = capsys.readouterr().err
    assert err.endswith(f"erro: snapshot do cadastro não encontrado: {sample.db}.x\n")


@pytest.mark.parametrize("content", [b"", b"SQLite format 3\x00" + b"\x00" * 84 + b"garbage", b"not a database\n"],
                         ids=["empty", "damaged header", "text"])
@pytest.mark.parametrize("via", ["--registry", "SORVANE_REGISTRY"])
def test_registry_that_is_not_a_snapshot_exits_3_before_any_work(sample, tmp_path, content, via):
    db = tmp_path / "registro.db"
    db.write_bytes(content)
    args = ["--quiet", "--provider", "local", sample.pdf["aprovado"]]
    if via == "--registry":
        proc = run_cli("--registry", db, *args)
    else:
        proc = run_cli(*args, env={"SORVANE_REGISTRY": str(db)})
    assert (proc.returncode, proc.stdout) == (3, "")
    origin = "" if via == "--registry" else " (SORVANE_REGISTRY)"
    assert proc.stderr.startswith(f"sorvane-verificar: erro: não é um snapshot do cadastro utilizável{origin}: {db} (")
    assert len(proc.stderr.splitlines()) == 1


def test_json_is_the_same_with_and_without_output_file(sample, clean_env, tmp_path, capsys):
    base = ["--json", "--provider", "local", "--registry", str(sample.db), str(sample.pdf["reprovado"])]
    printed = []
    for extra in ([], ["--output", str(tmp_path / "saida.jsonl")]):
        assert cli.main([*base, *extra]) == 1
        result = json.loads(capsys.readouterr().out)
        result["metricas"].pop("tempo_segundos")
        printed.append(result)
    assert printed[0] == printed[1] and printed[0]["resultado_final"] == "REPROVADO"
    line, = (tmp_path / "saida.jsonl").read_text(encoding="utf-8").splitlines()
    assert json.loads(line)["resultado_final"] == "REPROVADO"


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


@pytest.mark.parametrize("stdout_on_terminal", [False, True], ids=["json to a pipe", "report to the terminal"])
def test_one_document_shows_its_progress_on_a_terminal(sample, stdout_on_terminal):
    """Pages read and questions answered, on standard error when it is a terminal (a pty here)."""
    import pty
    import subprocess
    import sys

    from support.cli import SETTINGS

    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    args = [] if stdout_on_terminal else ["--json"]
    proc = subprocess.Popen([sys.executable, "-m", "sorvane.contract", *args, "--provider", "local",
                             "--registry", str(sample.db), str(sample.pdf["aprovado"])],
                            stdout=slave if stdout_on_terminal else subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    seen = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            seen += chunk
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        proc.wait()
        os.close(master)
    text = seen.decode("utf-8").replace("\r\n", "\n")
    final = "aprovado.pdf: 2 página(s) lida(s), 3/3 pergunta(s) respondida(s)"
    if stdout_on_terminal:  # under the report: a line per step
        steps = [l for l in text.splitlines() if l.startswith("   ⏳ ")]
        assert steps[0] == "   ⏳ aprovado.pdf: 2 página(s) lida(s)"
        assert steps[-1] == "   ⏳ " + final and len(steps) == 5
        assert "RESULTADO FINAL: APROVADO" in text
    else:  # one line rewritten in place, cleared at the end
        assert "\r\x1b[K" + final in text and text.endswith("\r\x1b[K")
        assert "\n" not in text
