"""``sorvane-verificar`` on scanned contracts: OCR pages in the terminal progress, and a
machine without Tesseract or its Portuguese model (a usage error, never a provider failure).

Needs Debian's tesseract-ocr and tesseract-ocr-por and the tesserocr package (tools/test.sh
installs them); without them these tests fail."""
import io
import json
import runpy
import shutil
import sys

import pytest

from sorvane.contract import cli
from support.cli import ROOT

scan_pdf = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["scan_pdf"]


@pytest.fixture(scope="module")
def scanned(sample, tmp_path_factory):
    """The approved sample contract as a degraded 300 dpi scan (image only)."""
    return scan_pdf(sample.pdf["aprovado"], tmp_path_factory.mktemp("scan") / "escaneado.pdf", dpi=300, seed=0)


class Terminal(io.StringIO):
    def isatty(self):
        return True


def _no_model(monkeypatch, tmp_path):
    monkeypatch.setenv("TESSDATA_PREFIX", str(tmp_path))  # an empty folder: no model there


def _no_binding(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "tesserocr", None)  # import fails as when it is not installed


@pytest.mark.parametrize("missing, package", [(_no_model, "tesseract-ocr-por"), (_no_binding, "tesseract-ocr")],
                         ids=["portuguese model", "tesseract"])
def test_missing_ocr_stops_a_scan_with_one_line_naming_the_package(
        sample, scanned, clean_env, tmp_path, monkeypatch, capsys, missing, package):
    missing(monkeypatch, tmp_path)
    status = cli.main(["--provider", "local", "--registry", str(sample.db), "--json", str(scanned)])
    assert status == cli.EXIT_USAGE
    captured = capsys.readouterr()
    assert captured.out == ""
    (line,) = captured.err.splitlines()
    assert line.startswith("sorvane-verificar: erro: OCR indisponível") and package in line
    # A typed contract needs no OCR, and still verifies.
    assert cli.main(["--provider", "local", "--registry", str(sample.db), "--quiet", str(sample.pdf["aprovado"])]) == 0


def test_missing_ocr_in_a_batch_leaves_the_breaker_closed(sample, scanned, clean_env, tmp_path, monkeypatch, capsys):
    _no_model(monkeypatch, tmp_path / "vazio")
    # More scans than the breaker's five failures: were they counted as provider
    # failures, the typed contracts after them would not be verified.
    docs = [tmp_path / f"{i:02d}-escaneado.pdf" for i in range(7)]
    for doc in docs:
        shutil.copy(scanned, doc)
    docs.append(tmp_path / "99-digitado.pdf")
    shutil.copy(sample.pdf["aprovado"], docs[-1])

    status = cli.main(["--provider", "local", "--registry", str(sample.db), "--workers", "2", "--json",
                       *map(str, docs)])
    assert status == cli.EXIT_USAGE
    captured = capsys.readouterr()
    rows = {r["path"]: r for r in json.loads(captured.out)}
    assert rows[str(docs[-1])]["resultado_final"] == "APROVADO"
    for doc in docs[:-1]:
        assert rows[str(doc)]["resultado_final"] == "PENDENTE"
        assert rows[str(doc)]["justificativa"].startswith(f"{cli.OCR_UNAVAILABLE}: OCR indisponível")
    (line,) = captured.err.splitlines()
    assert line.startswith(f"sorvane-verificar: erro: {cli.OCR_UNAVAILABLE}") and "tesseract-ocr-por" in line


def test_terminal_progress_shows_the_ocr_pages_as_they_go(sample, scanned, clean_env, monkeypatch, capsys):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    status = cli.main(["--provider", "local", "--registry", str(sample.db), "--quiet", str(scanned)])
    assert status == 0 and capsys.readouterr().out == "APROVADO\n"
    steps = [s for s in terminal.getvalue().split("\r\x1b[K") if s]
    ocr_steps = [s for s in steps if "OCR de" in s]
    # One step per page as it is read, then the count stays on the line.
    assert [s.split("OCR de ")[1].split(" ")[0] for s in ocr_steps[:2]] == ["1", "2"]
    assert "(página 1: confiança" in ocr_steps[0] and "(página 2: confiança" in ocr_steps[1]
    assert steps[-1].endswith("pergunta(s) respondida(s)") and "OCR de 2 página(s)" in steps[-1]
