"""The HTML reports in a real headless Chromium: what it shows, prints and sorts.

These tests need the Debian package 'chromium' and fail without it.
"""
from __future__ import annotations

import base64
import hashlib
import re
from pathlib import Path

import pypdfium2 as pdfium
import pytest
from PIL import Image

from sorvane.contract.report_html import INDEX_NAME, _SORT_SCRIPT, render_document, render_index
from support import browser
from support.results import result, signatory

NAMES = ["<script>alert(1)</script> ALFA LTDA", "BETA SERVIÇOS S.A.", "GAMA COMÉRCIO LTDA"]
A4 = (595, 842)  # points


@pytest.fixture(scope="module")
def chromium():
    try:
        return browser.find()
    except browser.BrowserMissing as exc:
        pytest.fail(str(exc))


def _write(path: Path, html: str) -> Path:
    path.write_text(html, encoding="utf-8")
    return path


def _report(tmp_path: Path, names, stem="relatorio") -> Path:
    return _write(tmp_path / f"{stem}.html",
                  render_document(result(names), documento=tmp_path / "contrato.pdf", sha256="ab" * 32,
                                  provider="local", registry="/dados/registro.db"))


def _check_screenshot(png: Path, size: tuple[int, int], colour: tuple[int, int, int]) -> None:
    with Image.open(png) as img:
        assert img.size == size
        rgb = img.convert("RGB")
        colours = rgb.getcolors(maxcolors=1 << 20)
        assert colours is not None and len(colours) > 50, "the page looks blank"
        near = [c for n, c in colours if all(abs(a - b) <= 12 for a, b in zip(c, colour))]
        assert near, f"no pixel of colour {colour}"


def test_report_shows_verdict_fields_and_names_as_text(chromium, tmp_path):
    page = _report(tmp_path, NAMES[:2])
    _check_screenshot(browser.screenshot(page, tmp_path / "r.png", 1200, 1400), (1200, 1400), (0xB3, 0x26, 0x1E))
    dom = browser.dump_dom(page)
    assert re.search(r'<div class="selo" id="resultado">REPROVADO</div>', dom)
    table = re.search(r'<table id="campos">(.*?)</table>', dom, re.S).group(1)
    assert len(re.findall(r'<tr class="st-', table)) == 4 * 2 + 1
    # The company name reached the DOM as text: no element was made of it.
    assert "<h2>Empresa 1 de 2: &lt;script&gt;alert(1)&lt;/script&gt; ALFA LTDA</h2>" in dom
    assert "<script" not in dom


def test_report_prints_on_a4_with_a_page_per_company(chromium, tmp_path):
    counts = {}
    for n in (1, 3):
        pdf = browser.print_pdf(_report(tmp_path, NAMES[:n], stem=f"r{n}"), tmp_path / f"r{n}.pdf")
        doc = pdfium.PdfDocument(str(pdf))
        try:
            counts[n] = len(doc)
            sizes = {tuple(round(v) for v in doc[i].get_size()) for i in range(len(doc))}
            # past the running head: the verdict and document name, the page number
            texts = ["\n".join(doc[i].get_textpage().get_text_range().strip().splitlines()[2:])
                     for i in range(len(doc))]
        finally:
            doc.close()
        assert sizes == {A4}
        assert texts[0].startswith("SORVANE") and "REPROVADO" in texts[0]
        # each company, then the signatures, starts a page of its own
        starts = [next(i for i, t in enumerate(texts) if t.startswith(f"Empresa {k + 1} de {n}:")) for k in range(n)]
        signatures = next(i for i, t in enumerate(texts) if t.startswith("Assinaturas (1)"))
        # one page per company, right after the summary; the signatures on the last page
        assert starts == list(range(starts[0], starts[0] + n)) and starts[0] > 0
        assert signatures == starts[-1] + 1 == counts[n] - 1
    assert counts[3] > counts[1]


def _page_texts(pdf: Path) -> list[str]:
    doc = pdfium.PdfDocument(str(pdf))
    try:
        return [doc[i].get_textpage().get_text_range() for i in range(len(doc))]
    finally:
        doc.close()


# A file name that would end a CSS string or the style sheet if it were pasted into one.
HOSTILE = 'contrato "}; body { display: none } </style><b>x.pdf'


@pytest.mark.parametrize("signatories", [1, 6, 13])  # 6: the footer alone on a last page, before
def test_every_printed_page_names_the_document_and_verdict_and_holds_more_than_a_line(chromium, tmp_path, signatories):
    res = result(NAMES[1:2])
    res["assinaturas"] = [signatory(f"Pessoa {i} de Souza", res["empresas"][0]) for i in range(signatories)]
    page = _write(tmp_path / "r.html", render_document(res, documento=tmp_path / HOSTILE, sha256="ab" * 32))
    texts = _page_texts(browser.print_pdf(page, tmp_path / "r.pdf"))
    assert len(texts) >= 3
    for n, text in enumerate(texts, 1):
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        assert lines[:2] == [f"REPROVADO · {Path(HOSTILE).name}", f"página {n} de {len(texts)}"], lines[:2]
        assert len(lines) - 2 >= 3, f"page {n} of {len(texts)} holds only {lines[2:]}"
    # the body is all there: the style sheet was not cut short by the name
    assert "Pessoa 0 de Souza" in "".join(texts) and "Assinaturas (" in "".join(texts)


def _index(tmp_path: Path) -> Path:
    def doc(name, res, tokens):
        res["metricas"]["tokens"] = tokens
        return {"documento": f"lote/{name}.pdf", "arquivo": f"{name}.html", "resultado": res}

    entries = [
        doc("b", result(NAMES[:2]), 900),
        doc("a", result(["ALFA LTDA"], verdict="APROVADO"), 12000),
        doc("c", result(NAMES[:1], verdict="PENDENTE"), 50),
        doc("d", result(["ALFA LTDA"], verdict="APROVADO"), None),
    ]
    return _write(tmp_path / INDEX_NAME, render_index(entries))


def test_index_shows_chart_table_and_links(chromium, tmp_path):
    page = _index(tmp_path)
    _check_screenshot(browser.screenshot(page, tmp_path / "i.png", 1200, 900), (1200, 900), (0x1E, 0x7B, 0x34))
    dom = browser.dump_dom(page)
    chart = re.search(r'<svg id="grafico".*?</svg>', dom, re.S).group(0)
    bars = re.findall(r'<rect class="barra-(\w+)"[^>]*height="(\d+)"', chart)
    assert {v: int(h) for v, h in bars} == {"aprovado": 140, "pendente": 70, "reprovado": 70}
    rows = re.findall(r'<a href="\./(\w\.html)">', dom)
    assert rows == ["b.html", "a.html", "c.html", "d.html"]


def _with_clicks(page: Path, clicks: list[int]) -> Path:
    """A copy of the index that clicks column headers on load, its script allowed by hash."""
    script = ";".join(f'document.querySelectorAll("#resumo th button")[{c}].click()' for c in clicks)
    digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
    html = page.read_text(encoding="utf-8")
    html = html.replace("script-src '", f"script-src 'sha256-{digest}' '", 1)
    html = html.replace("</body>", f"<script>{script}</script></body>", 1)
    return _write(page.with_name(f"clicks-{'-'.join(map(str, clicks))}.html"), html)


@pytest.mark.parametrize("clicks, order", [
    ([], ["b", "a", "c", "d"]),                      # as verified
    ([0], ["a", "b", "c", "d"]),                     # by document
    ([1], ["a", "d", "c", "b"]),                     # by verdict, ties in batch order
    ([1, 1], ["b", "c", "d", "a"]),                  # descending
    ([6], ["d", "c", "b", "a"]),                     # by tokens, as numbers: none, 50, 900, 12000
])
def test_index_table_sorts_in_the_browser(chromium, tmp_path, clicks, order):
    assert _SORT_SCRIPT in _index(tmp_path).read_text(encoding="utf-8")
    dom = browser.dump_dom(_with_clicks(tmp_path / INDEX_NAME, clicks))
    body = re.search(r'<table id="resumo">.*?<tbody>(.*?)</tbody>', dom, re.S).group(1)
    assert re.findall(r'<a href="\./(\w)\.html">', body) == order
