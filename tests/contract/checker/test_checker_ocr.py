"""The checker on scanned contracts: real Tesseract through the local provider, the sample
registry snapshot, the sample contract made image-only by tools/scan_pdf.py.

Needs Debian's tesseract-ocr and tesseract-ocr-por and the tesserocr package (tools/test.sh
installs them); without them these tests fail."""
from __future__ import annotations

import runpy

import pytest

from sorvane.contract import ContractChecker
from sorvane.contract import ocr as contract_ocr
from sorvane.engine import ocr

from support.cli import ROOT, make_sample
from support.leak import assert_no_leak

scan_pdf = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["scan_pdf"]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """The sample registry snapshot, the typed sample contract and its degraded 300 dpi scan."""
    work = tmp_path_factory.mktemp("checker-ocr")
    s = make_sample(work)
    s.typed = s.pdf["aprovado"]
    s.scanned = scan_pdf(s.typed, work / "escaneado.pdf", dpi=300, seed=0)
    return s


@pytest.fixture
def local(sample, monkeypatch):
    monkeypatch.setenv("SORVANE_PROVIDER", "local")
    monkeypatch.setenv("SORVANE_REGISTRY", str(sample.db))
    monkeypatch.delenv(ocr.MIN_CONFIDENCE_ENV, raising=False)
    return lambda pdf, verbose=False: ContractChecker("BR", provider="local", verbose=verbose).verificar(str(pdf))


def test_scan_at_the_default_threshold_verifies_like_the_typed_contract(sample, local, capsys):
    typed = local(sample.typed, verbose=True)
    assert "OCR:" not in capsys.readouterr().out
    scanned = local(sample.scanned, verbose=True)
    report = capsys.readouterr().out

    assert typed["resultado_final"] == "APROVADO" and "ocr" not in typed["metricas"]
    assert scanned["resultado_final"] == typed["resultado_final"], scanned["campos_pendentes"]
    assert scanned["campos_aprovados"] == typed["campos_aprovados"]
    info = scanned["metricas"]["ocr"]
    assert [p["pagina"] for p in info["paginas"]] == [1, 2]
    assert info["limiar_confianca"] == ocr.DEFAULT_MIN_CONFIDENCE
    assert not any(p["baixa_confianca"] for p in info["paginas"])
    ocr_lines = [l for l in report.splitlines() if l.startswith("   OCR:")]
    assert ocr_lines == [f"   OCR: páginas 1, 2 — confiança média {info['confianca_media']:.0f}% (limiar 80%)"]
    assert report.index("   Tempo:") < report.index("   OCR:")


def test_a_page_below_the_threshold_approves_no_field(sample, local, monkeypatch):
    # Every page of the scan reads below 99.9: each field from it goes to manual review.
    monkeypatch.setenv(ocr.MIN_CONFIDENCE_ENV, "99.9")
    r = local(sample.scanned)

    assert r["resultado_final"] == "PENDENTE"
    assert r["campos_aprovados"] == [] and r["total_aprovados"] == 0
    assert r["campos_reprovados"] == []
    assert r["total_pendentes"] > 0
    assert all(p["baixa_confianca"] for p in r["metricas"]["ocr"]["paginas"])
    assert r["metricas"]["ocr"]["limiar_confianca"] == 99.9
    messages = [c["mensagem"] for e in [*r["empresas"], *r["assinaturas"]] for c in e["campos"]]
    assert any("OCR com baixa confiança" in m for m in messages)


@pytest.mark.parametrize("answer", ["1", 1.0, True, None])
def test_downgrade_answer_must_be_an_int(sample, local, monkeypatch, answer):
    monkeypatch.setattr(contract_ocr, "downgrade_low_confidence", lambda *a: answer)
    with pytest.raises(TypeError, match=rf"Expected int, got {type(answer).__name__}"):
        local(sample.typed)


def test_downgrade_is_called_with_the_extraction_and_the_verified_records(sample, local, monkeypatch):
    seen = []
    real = contract_ocr.downgrade_low_confidence

    def spy(extracao, empresas, assinaturas):
        seen.append((extracao, list(empresas), list(assinaturas)))
        return real(extracao, empresas, assinaturas)

    monkeypatch.setattr(contract_ocr, "downgrade_low_confidence", spy)
    r = local(sample.typed)
    (extracao, empresas, assinaturas), = seen
    assert extracao.get_result("empresas") is not None
    assert [e.cnpj for e in empresas] == [e["cnpj"] for e in r["empresas"]]
    assert [a.nome_signatario for a in assinaturas] == [a["nome_signatario"] for a in r["assinaturas"]]


def test_no_leak_on_the_downgrade_path(sample, local, monkeypatch):
    # The OCR path itself runs in other processes; what the checker adds is the call of
    # the downgrade and the metrics' copy, checked here on a typed contract with a fake
    # OCR summary and on the error path.
    checker = ContractChecker("BR", provider="local", verbose=False)
    assert checker._init_sorvane()
    extraction = checker._client.process(str(sample.typed))
    extraction.total_metrics.add_ocr([ocr.OcrPage(page=1, confidence=90.0, text="", cpu_seconds=0.0)], 80.0)
    monkeypatch.setattr(checker._client, "process", lambda path: extraction)
    assert checker.verificar(str(sample.typed))["metricas"]["ocr"]["confianca_media"] == 90.0
    assert_no_leak(lambda: checker.verificar(str(sample.typed)), calls=200, warmup=20)
    monkeypatch.setattr(contract_ocr, "downgrade_low_confidence", lambda *a: "x")
    assert_no_leak(lambda: checker.verificar(str(sample.typed)), calls=200, warmup=20)
