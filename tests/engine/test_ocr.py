"""OCR of scanned contracts with the local provider: real Tesseract (Portuguese model),
real PDFs made image-only by tools/scan_pdf.py, the sample registry snapshot.

These tests need Debian's tesseract-ocr and tesseract-ocr-por and the tesserocr package
(tools/test.sh installs them); without them they fail."""
from __future__ import annotations

import runpy
import sys

import pytest

from sorvane.contract.countries.br.local_extractor import extract
from sorvane.contract.countries.br.campos import CAMPOS_LIDOS
from sorvane.contract.countries.br.ocr_texto import limpar_texto_ocr
from sorvane.contract.ocr import downgrade_low_confidence
from sorvane.contract.models import AssinaturaExtraida, EmpresaExtraida, ExtracaoAssinaturas, ExtracaoEmpresas
from sorvane.engine import Question, QuestionConfig, Sorvane
from sorvane.engine import ocr
from sorvane.engine.pdf import read_pdf

from support.cli import ROOT, make_sample

scan_pdf = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["scan_pdf"]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """The sample registry snapshot, the typed sample contract, its degraded 300 dpi
    scan (image only) and a mixed copy (page 1 typed, page 2 scanned)."""
    work = tmp_path_factory.mktemp("ocr")
    s = make_sample(work)
    typed = s.pdf["aprovado"]
    s.typed = typed
    s.scanned = scan_pdf(typed, work / "escaneado.pdf", dpi=300, seed=0)
    s.mixed = scan_pdf(typed, work / "misto.pdf", dpi=300, seed=0, pages=[2])
    return s


def _engine(**kwargs) -> Sorvane:
    """The local engine with what the contract layer hands it of Brazil."""
    kwargs = {"ocr_text_cleanup": limpar_texto_ocr, "record_fields": CAMPOS_LIDOS, **kwargs}
    engine = Sorvane(provider="local", local_extractor=extract, **kwargs)
    for tag, model in (("empresas", ExtracaoEmpresas), ("assinaturas", ExtracaoAssinaturas)):
        engine.add_question(Question(config=QuestionConfig(id=tag), user_prompt="{texto}", response_model=model))
    return engine


def _verify(pdf, db, monkeypatch):
    monkeypatch.setenv("SORVANE_PROVIDER", "local")
    monkeypatch.setenv("SORVANE_REGISTRY", str(db))
    from sorvane.contract import ContractChecker

    return ContractChecker("BR", provider="local", verbose=False).verificar(str(pdf))


def test_scanned_sample_verifies_like_the_typed_one(sample, monkeypatch):
    assert not read_pdf(sample.scanned).has_text_layer
    typed = _verify(sample.typed, sample.db, monkeypatch)
    scanned = _verify(sample.scanned, sample.db, monkeypatch)

    assert typed["resultado_final"] == "APROVADO"
    assert scanned["resultado_final"] == typed["resultado_final"], scanned["campos_pendentes"]
    assert [e["cnpj"] for e in scanned["empresas"]] == [e["cnpj"] for e in typed["empresas"]]
    assert ([a["nome_signatario"] for a in scanned["assinaturas"]]
            == [a["nome_signatario"] for a in typed["assinaturas"]])


def test_mixed_pdf_reads_only_the_scanned_page_by_ocr(sample):
    seen = []
    engine = _engine(ocr_progress=seen.append)
    mixed = engine.process(sample.mixed)
    typed = _engine().process(sample.typed)

    assert [p.page for p in mixed.ocr_pages] == [2] and seen == mixed.ocr_pages
    assert mixed.ocr_pages[0].confidence >= ocr.DEFAULT_MIN_CONFIDENCE
    info = mixed.total_metrics.ocr
    assert [p["pagina"] for p in info["paginas"]] == [2] and info["limiar_confianca"] == ocr.DEFAULT_MIN_CONFIDENCE
    # Page 1 (the parties) comes from its text layer, page 2 (the signature blocks) from OCR:
    # together they give what the typed contract gives.
    for tag in ("empresas", "assinaturas"):
        lidos, digitados = mixed.get_result(tag).raw_result[tag], typed.get_result(tag).raw_result[tag]
        # the same records, read on the same pages; an origin on page 2 says it was OCR
        assert [{**r, "origem": None} for r in lidos] == [{**r, "origem": None} for r in digitados]
        assert [r["origem"]["pagina"] for r in lidos] == [r["origem"]["pagina"] for r in digitados]
        assert all(r["origem"]["ocr"] == (r["origem"]["pagina"] == 2) for r in lidos)
        assert mixed.get_result(tag).low_confidence == ()
    assert typed.ocr_pages == [] and typed.total_metrics.ocr is None


def test_low_confidence_pages_make_their_fields_pending(sample, monkeypatch):
    # Every page read at any confidence is "low" under a threshold of 99.9 (the setting
    # comes from the environment here).
    monkeypatch.setenv(ocr.MIN_CONFIDENCE_ENV, "99.9")
    monkeypatch.setenv("SORVANE_REGISTRY", str(sample.db))
    extraction = _engine().process(sample.scanned)
    assert all(p["baixa_confianca"] for p in extraction.total_metrics.ocr["paginas"])
    empresas_raw = extraction.get_result("empresas").raw_result["empresas"]
    assinaturas_raw = extraction.get_result("assinaturas").raw_result["assinaturas"]
    assert extraction.get_result("empresas").low_confidence == tuple(range(len(empresas_raw)))
    assert extraction.get_result("assinaturas").low_confidence == tuple(range(len(assinaturas_raw)))

    from sorvane.contract import ContractChecker

    checker = ContractChecker("BR", provider="local", verbose=False)
    empresas, cache = checker._validar_empresas([EmpresaExtraida(**e) for e in empresas_raw])
    assinaturas = checker._validar_assinaturas([AssinaturaExtraida(**a) for a in assinaturas_raw], cache)
    approved_before = sum(c.status == "aprovado" for r in [*empresas, *assinaturas] for c in r.campos)
    assert approved_before > 0

    assert downgrade_low_confidence(extraction, empresas, assinaturas) == approved_before
    statuses = [c.status for r in [*empresas, *assinaturas] for c in r.campos]
    assert "aprovado" not in statuses and statuses.count("pendente") >= approved_before
    assert all("OCR com baixa confiança" in c.mensagem for r in empresas for c in r.campos if c.status == "pendente")

    # A page at or above the threshold marks nothing.
    monkeypatch.setenv(ocr.MIN_CONFIDENCE_ENV, "0")
    assert _engine().process(sample.mixed).get_result("assinaturas").low_confidence == ()


def test_signature_blocks_in_columns_read_like_the_typed_ones(tmp_path):
    # Three signature blocks side by side, their rules just above names with accents: the
    # scan must give one rule per column, before the names, as the text layer does.
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    source = ROOT / "examples" / "corpus" / "contratos" / "27_duas_contratantes_tres_colunas.txt"
    typed = render(source.read_text(encoding="utf-8"), tmp_path / "colunas.pdf")
    scanned = scan_pdf(typed, tmp_path / "colunas.scan.pdf", dpi=300, seed=26)

    def names(pdf):
        answer = _engine().process(pdf).get_result("assinaturas").raw_result["assinaturas"]
        return [a["nome_signatario"] for a in answer]

    assert len(names(typed)) == 3
    assert names(scanned) == names(typed)


def test_a_scan_depends_on_its_seed_only():
    # The OCR tests compare what a scan reads: the same seed must give the same pixels
    # whatever was scanned (or drawn at random by Pillow) before in the process.
    from PIL import Image

    degrade = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["degrade"]
    page = Image.new("L", (595, 842), 255)  # A4 at 72 dpi
    first = degrade(page, 7, 72, first=False).tobytes()
    Image.effect_noise((64, 64), 28)
    assert degrade(page, 8, 72, first=False).tobytes() != first
    assert degrade(page, 7, 72, first=False).tobytes() == first


def test_background_lighter_than_the_ink_turns_white():
    from sorvane.ocr_worker import whiten_background

    # Type (dark), a stamp's grey strokes and speckled grey paper.
    page = bytes([40, 55, 70] * 300 + [165, 175] * 300 + [225, 235, 245] * 1000)
    out = whiten_background(page)
    assert out[:900] == page[:900]
    assert set(out[900:]) == {255}
    # A page with no ink to tell from the paper is left as it is.
    blank = bytes([230, 235, 240] * 1000)
    assert whiten_background(blank) == blank


def test_missing_portuguese_model_names_the_package(sample, tmp_path, monkeypatch):
    monkeypatch.setenv("TESSDATA_PREFIX", str(tmp_path))  # no model there
    with pytest.raises(ocr.OcrUnavailableError, match=r"tesseract-ocr-por") as err:
        _engine().process(sample.scanned)
    assert str(tmp_path) in str(err.value)
    # A model file Tesseract cannot load is found, and refused by the OCR process.
    (tmp_path / "por.traineddata").write_bytes(b"\x00not a model" * 100)
    with pytest.raises(ocr.OcrUnavailableError, match=r"não carregou o modelo 'por'.*tesseract-ocr-por"):
        _engine().process(sample.scanned)


def test_missing_tesseract_names_the_packages(sample, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "tesserocr", None)  # import fails as when it is not installed
    with pytest.raises(ocr.OcrUnavailableError, match=r"apt-get install tesseract-ocr tesseract-ocr-por.*sorvane\[ocr\]"):
        _engine().process(sample.scanned)
    # A PDF with a text layer needs no OCR, so it does not need Tesseract either; nor does
    # an empty page in it.
    assert _engine().process(sample.typed).ocr_pages == []
    blank = _engine().process(_with_page(sample.typed, tmp_path / "branca.pdf", at=2))
    assert blank.ocr_pages == [] and blank.total_metrics.paginas_sem_texto == [
        {"pagina": 2, "motivo": ocr.BLANK_PAGE}]


_CNPJ = "12.345.678/0001-95"


@pytest.mark.parametrize(
    "noisy, clean",
    [
        # letters read for digits: repaired, since the check digits pass
        (f"CNPJ 12.345.678/OOO1-95 ok", f"CNPJ {_CNPJ} ok"),
        ("CNPJ l2.345.678/0001-9S", f"CNPJ {_CNPJ}"),
        ("CNPJ 12.345.678/0OO1-95,", f"CNPJ {_CNPJ},"),
        # stray spaces and a line broken inside the number
        ("CNPJ 12.345.678/0001 -95", f"CNPJ {_CNPJ}"),
        ("CNPJ 12.345. 678/\n0001-95;", f"CNPJ {_CNPJ};"),
        # unformatted, with letters
        ("inscrita sob 12345678OOO195.", f"inscrita sob {_CNPJ}."),
        # check digits fail once repaired: left as read, never turned into another number
        ("CNPJ 12.345.678/OOO1-96", "CNPJ 12.345.678/OOO1-96"),
        ("CNPJ 12.345.678/0001-96", "CNPJ 12.345.678/0001-96"),
        ("CNPJ 12.845.678/OOO1-95", "CNPJ 12.845.678/OOO1-95"),
        # CPF: the same rule with its own check digits
        ("CPF 529.982.247-2S", "CPF 529.982.247-25"),
        ("CPF 529.982.247-2B", "CPF 529.982.247-2B"),
        ("CPF 529.982. 247-25", "CPF 529.982.247-25"),
        # not numbers: words, an RG, a date stay as they are
        ("ADMINISTRADORA e SOCIOS", "ADMINISTRADORA e SOCIOS"),
        ("RG nº 12.345.678-9 SSP/SP", "RG nº 12.345.678-9 SSP/SP"),
        ("São Paulo, 15/03/2024", "São Paulo, 15/03/2024"),
        # marks of stamps and rubrics go; signature lines stay
        ("Nome: Ana\n~ ., ‘ —\n_______________\n= |", "Nome: Ana\n_______________"),
        # the check-digit dash read twice; a number spaced out as typed
        ("CNPJ 71.238.456/0001- -32,", "CNPJ 71.238.456/0001-32,"),
        ("nº 52 . 637 . 481 / 0001 - 44", "nº 52.637.481/0001-44"),
        # CEP after its label: letters, a stray space, a lost dash; elsewhere only a space by the dash
        ("CEP O9910 72O.", "CEP 09910-720."),
        ("CEP 601501 62, e CEP: 91 020-000", "CEP 60150-162, e CEP: 91020-000"),
        ("Diadema, 09910- 720", "Diadema, 09910-720"),
        ("CEP 0991O-7Z 1 vez", "CEP 0991O-7Z 1 vez"),  # not eight digits: as read
        ("R$ 45.000 - 100 e 12345 - 678", "R$ 45.000 - 100 e 12345 - 678"),
        # specks and stamp strokes read as marks apart or glued to a word, a lone accented
        # letter, an opening quote never closed, a full stop after a comma
        ("Rua Manoel! da Nóbrega * :um Ê Paulo", "Rua Manoel da Nóbrega um Paulo"),
        ('Avenida "* Tancredo, “inscrita no\nCNPJ', "Avenida Tancredo, inscrita no\nCNPJ"),
        ("Farol Ltda., .\nRua", "Farol Ltda.,\nRua"),
        # what typed text has stays: quotes closed on the next line, "à", "é", a range
        ("denominada “LOCA-\nDORA” e à vista é 1 - 2", "denominada “LOCA-\nDORA” e à vista é 1 - 2"),
    ],
)
def test_ocr_text_cleaning(noisy, clean):
    assert limpar_texto_ocr(noisy) == clean


def test_the_engine_cleans_ocr_pages_with_the_cleanup_it_is_given(sample):
    # The engine holds no clean-up of its own: only the scanned page goes through the one
    # given, and its answer is the page's text; without one the text stays as read.
    seen = []
    cleaned = _engine(ocr_text_cleanup=lambda text: seen.append(text) or "LIMPO").process(sample.mixed)
    assert len(seen) == 1 and "LIMPO" not in seen[0]
    assert [p.text for p in cleaned.ocr_pages] == ["LIMPO"]
    raw = _engine(ocr_text_cleanup=None).process(sample.mixed)
    assert [p.text for p in raw.ocr_pages] == seen
    with pytest.raises(TypeError, match="ocr_text_cleanup deve ser chamável"):
        _engine(ocr_text_cleanup="limpar")
    with pytest.raises(TypeError, match="a limpeza do texto de OCR deve devolver str, não NoneType"):
        _engine(ocr_text_cleanup=lambda text: None).process(sample.mixed)


def test_a_page_that_takes_too_long_is_killed_with_its_process(sample, monkeypatch):
    engine = _engine()
    engine.process(sample.mixed)  # an OCR process is up and idle
    idle = list(ocr._WORKERS._idle)
    assert idle and all(w.proc.poll() is None for w in idle)
    monkeypatch.setattr(ocr, "PAGE_TIMEOUT", 0.05)
    # the page is unreadable, not the document: it goes on with its typed page
    slow = engine.process(sample.mixed)
    assert slow.ocr_pages == [] and slow.total_metrics.paginas_sem_texto == [
        {"pagina": 2, "motivo": "OCR da página 2 não terminou em 0 s"}]
    killed = [w for w in idle if w.proc.poll() is not None]
    assert len(killed) == 1 and killed[0] not in ocr._WORKERS._idle
    monkeypatch.setattr(ocr, "PAGE_TIMEOUT", 300.0)
    assert [p.page for p in engine.process(sample.mixed).ocr_pages] == [2]


def _with_page(src, dst, at: int, page_from=None):
    """``src`` with a page inserted as page ``at``: an empty one, or the first of ``page_from``."""
    import pypdfium2 as pdfium

    source, out = pdfium.PdfDocument(str(src)), pdfium.PdfDocument.new()
    try:
        out.import_pages(source, list(range(at - 1)))
        if page_from is None:
            width, height = source[0].get_size()
            out.new_page(width, height).close()
        else:
            extra = pdfium.PdfDocument(str(page_from))
            out.import_pages(extra, [0])
            extra.close()
        out.import_pages(source, list(range(at - 1, len(source))))
        out.save(str(dst))
    finally:
        out.close()
        source.close()
    return dst


def test_pages_that_give_no_text_leave_the_rest_of_the_document_to_decide(sample, monkeypatch, tmp_path):
    """A typed contract with an empty page, its scan with a blank back side (scanner noise,
    no text), and one with an image-bomb page: the verdict is the contract's own, and the
    evidence names the page."""
    from support.pdfs import image_bomb_pdf

    import json
    from importlib import resources

    from jsonschema import Draft202012Validator

    schema = json.loads(resources.files("sorvane.contract").joinpath("schemas", "resultado-v2.schema.json")
                        .read_text(encoding="utf-8"))
    metrics_schema = Draft202012Validator({"$ref": "#/$defs/metricas", "$defs": schema["$defs"]})
    typed = _with_page(sample.typed, tmp_path / "com-branca.pdf", at=2)
    scanned = scan_pdf(typed, tmp_path / "com-verso.pdf", dpi=300, seed=0, pages=[2])
    bomb = _with_page(sample.typed, tmp_path / "com-bomba.pdf", at=2,
                      page_from=image_bomb_pdf(tmp_path / "bomba.pdf"))
    for pdf in (typed, scanned, bomb):
        result = _verify(pdf, sample.db, monkeypatch)
        assert result["resultado_final"] == "APROVADO", (pdf.name, result["justificativa"])
        sem_texto = result["metricas"]["paginas_sem_texto"]
        assert [p["pagina"] for p in sem_texto] == [2] and sem_texto[0]["motivo"], pdf.name
        assert "ocr" not in result["metricas"]  # no page was read by OCR with text
        assert list(metrics_schema.iter_errors(result["metricas"])) == []
        if pdf is bomb:  # never decoded: gigabytes for one page
            assert "acima do limite" in sem_texto[0]["motivo"]
    assert _verify(sample.typed, sample.db, monkeypatch)["metricas"].keys() == {"tokens", "custo_usd", "tempo_segundos", "requisicoes"}


def test_a_file_of_blank_pages_is_a_document_without_text(tmp_path):
    import pypdfium2 as pdfium

    from sorvane.engine.pdf import PdfError

    doc = pdfium.PdfDocument.new()
    for _ in range(3):
        doc.new_page(595, 842).close()
    doc.save(str(tmp_path / "brancas.pdf"))
    doc.close()
    with pytest.raises(PdfError, match="PDF sem camada de texto: brancas.pdf"):
        _engine().process(tmp_path / "brancas.pdf")


@pytest.mark.parametrize("width, height, stride, ink, blank", [
    (100, 100, 100, 0, True),         # white
    (1000, 1400, 1000, 60, True),     # a scanner's specks
    (1000, 1400, 1000, 2000, False),  # a line of text
    (100, 100, 104, 0, True),         # dark row padding is not ink
    (0, 0, 0, 0, True),
])
def test_a_bitmap_with_next_to_no_ink_is_blank(width, height, stride, ink, blank):
    rows = bytearray(b"\xff" * width + b"\x00" * (stride - width)) * height
    for i in range(ink):
        rows[(i * 7919) % height * stride + (i * 104729) % width] = 0
    assert ocr.is_blank(ocr.Bitmap(page=1, width=width, height=height, stride=stride, dpi=200, data=bytes(rows))) is blank
