"""Scanned pages fed at an angle, sideways or upside down: the OCR worker levels and turns
them back before reading, and the contract verifies as the typed one does. Real Tesseract
(Portuguese and orientation models), real scans made by tools/scan_pdf.py."""
from __future__ import annotations

import runpy

import pypdfium2 as pdfium
import pytest

from sorvane import ocr_worker
from sorvane.contract.countries.br.keywords import normalizar_texto
from sorvane.engine.ocr import find_tessdata

from support.cli import ROOT

scan_pdf = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["scan_pdf"]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    from sorvane.contract.countries.br.registry_import import importar

    work = tmp_path_factory.mktemp("straighten")
    db = work / "registro.db"
    assert importar(ROOT / "examples" / "registro", db, silencioso=True).ok
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    typed = render((ROOT / "examples" / "contrato_exemplo.txt").read_text(encoding="utf-8"), work / "typed.pdf")
    return work, db, typed


def _verify(pdf, db, monkeypatch):
    monkeypatch.setenv("SORVANE_REGISTRY", str(db))
    from sorvane.contract import ContractChecker

    r = ContractChecker("BR", provider="local", verbose=False).verificar(str(pdf))
    # a name read in another case (from the signature block rather than the qualification) is the same name
    return (r["resultado_final"], sorted((normalizar_texto(e["razao_social_contrato"]), e["cnpj"]) for e in r["empresas"]),
            sorted(normalizar_texto(a["nome_signatario"]) for a in r["assinaturas"]))


def _page(pdf, dpi):
    doc = pdfium.PdfDocument(str(pdf))
    try:
        img = doc[0].render(scale=dpi / 72.0, grayscale=True).to_pil().convert("L")
    finally:
        doc.close()
    return ocr_worker.Bitmap(1, img.width, img.height, img.width, dpi, img.tobytes())


@pytest.mark.parametrize("tilt", [-3.0, 2.0])
def test_skew_measured_and_levelled(sample, tilt, tmp_path):
    import tesserocr

    _, _, typed = sample
    page = _page(scan_pdf(typed, tmp_path / "s.pdf", dpi=200, clean=True, tilt=tilt), 200)
    with tesserocr.PyTessBaseAPI(path=find_tessdata(), lang="por") as api:
        assert ocr_worker._skew_degrees(api, page) == pytest.approx(-tilt, abs=0.4)
        assert abs(ocr_worker._skew_degrees(api, ocr_worker.straighten(api, page))) < 0.4


def test_a_level_page_is_left_as_it_is(sample, tmp_path):
    import tesserocr

    _, _, typed = sample
    page = _page(scan_pdf(typed, tmp_path / "s.pdf", dpi=200, clean=True), 200)
    with tesserocr.PyTessBaseAPI(path=find_tessdata(), lang="por") as api:
        assert ocr_worker.straighten(api, page) is page


@pytest.mark.parametrize("dpi, tilt, turn", [
    (300, -3.0, 0),
    (150, 3.0, 0),      # before straightening: one company lost and a REPROVADO
    (150, 0.0, 90),     # before turning at twice the resolution: a misread signer and a REPROVADO
    (300, 1.5, 180),
], ids=["300dpi-tilt-3", "150dpi-tilt+3", "150dpi-sideways", "300dpi-upside-down"])
def test_scans_verify_like_the_typed_contract(sample, dpi, tilt, turn, monkeypatch, tmp_path):
    """Every company with its CNPJ as typed, no signer the typed contract does not have, and
    the typed verdict; a letter the scan's noise turns (a CEP digit under the JPEG) may only
    leave a field pending, never decide it."""
    _, db, typed = sample
    scan = scan_pdf(typed, tmp_path / "s.pdf", dpi=dpi, tilt=tilt, turn=turn)
    veredito, empresas, pessoas = _verify(scan, db, monkeypatch)
    esperado = _verify(typed, db, monkeypatch)
    assert empresas == esperado[1]
    assert set(pessoas) <= set(esperado[2]) and len(pessoas) == len(esperado[2])
    assert veredito in (esperado[0], "PENDENTE")


def test_turned_scan_keeps_the_page_shape(sample, tmp_path):
    _, _, typed = sample
    doc = pdfium.PdfDocument(str(scan_pdf(typed, tmp_path / "s.pdf", dpi=72, clean=True, turn=90)))
    try:
        width, height = doc[0].get_size()
    finally:
        doc.close()
    assert width > height   # an A4 page turned sideways
