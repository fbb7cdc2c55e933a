"""Renders the sample contract text to a PDF with fpdf2.

    python examples/make_sample_pdf.py [OUT.pdf] [TEXT_FILE]

Defaults: contrato_exemplo.pdf in the current directory, from contrato_exemplo.txt next
to this script. The first line becomes the centred bold title, "CLÁUSULA" headings are
bold, every other line is a justified paragraph; signature lines stay as they are.

Signature blocks set side by side go between a line "[[colunas]]" and a line
"[[/colunas]]", the blocks separated by a line "||". Each block is a column of its own
lines, all columns starting at the same height, so the text layer of the PDF runs their
lines together the way real side-by-side blocks come out. "[[colunas deslocadas]]" starts
every column a little lower than the one on its left, so that their lines interleave.
Uses the built-in Helvetica font (no font files needed): characters outside Latin-1
are replaced by their closest Latin-1 form.
"""
from __future__ import annotations

import sys
from pathlib import Path

from fpdf import FPDF

HERE = Path(__file__).resolve().parent

_SUBSTITUTOS = str.maketrans({"–": "-", "—": "-", "“": '"', "”": '"', "‘": "'", "’": "'", "…": "...", "\u00a0": " "})


def _latin1(texto: str) -> str:
    return texto.translate(_SUBSTITUTOS).encode("latin-1", "replace").decode("latin-1")


_COLUNAS = "[[colunas"
_FIM_COLUNAS = "[[/colunas]]"
_SEPARADOR_COLUNAS = "||"


def _colunas(pdf: FPDF, blocos: list, deslocadas: bool) -> None:
    """Draws the blocks side by side, each in its own column, row by row across the columns
    (the order in which word processors write them)."""
    largura = (pdf.w - pdf.l_margin - pdf.r_margin) / len(blocos)
    altura_linha = 5.0
    pdf.set_font("Helvetica", "", 9)
    pdf.ln(4)
    celulas = []  # (y, column, text)
    for i, bloco in enumerate(blocos):
        y = i * 2.5 if deslocadas else 0.0
        for linha in bloco:
            if set(linha.strip()) == {"_"}:
                y += 6  # room to sign above the line
                linhas = ["_" * 24]
            else:
                linhas = pdf.multi_cell(largura - 3, altura_linha, linha, dry_run=True, output="LINES")
            for texto in linhas:
                celulas.append((y, i, texto))
                y += altura_linha
    altura = max(y for y, _, _ in celulas) + altura_linha
    topo = pdf.get_y()
    if topo + altura > pdf.h - pdf.b_margin:
        pdf.add_page()
        topo = pdf.get_y()
    for y, i, texto in sorted(celulas):
        pdf.set_xy(pdf.l_margin + i * largura, topo + y)
        pdf.cell(largura - 3, altura_linha, texto)
    pdf.set_xy(pdf.l_margin, topo + altura + 2)


def render(texto: str, destino: Path) -> Path:
    pdf = FPDF(format="A4")
    pdf.set_margins(20, 20, 20)
    pdf.set_auto_page_break(True, margin=20)
    pdf.set_creator("sorvane examples")
    pdf.set_title("Contrato de exemplo")
    pdf.add_page()
    linhas = _latin1(texto).split("\n")
    titulo, corpo = linhas[0].strip(), linhas[1:]
    pdf.set_font("Helvetica", "B", 13)
    pdf.multi_cell(0, 7, titulo, align="C", new_x="LMARGIN", new_y="NEXT")
    pdf.ln(3)
    blocos = None
    for linha in corpo:
        linha = linha.rstrip()
        if linha.startswith(_COLUNAS):
            blocos, deslocadas = [[]], "deslocadas" in linha
            continue
        if blocos is not None:
            if linha == _FIM_COLUNAS:
                _colunas(pdf, [b for b in blocos if b], deslocadas)
                blocos = None
            elif linha == _SEPARADOR_COLUNAS:
                blocos.append([])
            elif linha:
                blocos[-1].append(linha)
            continue
        if not linha:
            pdf.ln(3)
            continue
        if linha.upper().startswith("CLÁUSULA") or linha.upper().startswith("CLAUSULA"):
            pdf.set_font("Helvetica", "B", 11)
            pdf.multi_cell(0, 6, linha, new_x="LMARGIN", new_y="NEXT")
            continue
        pdf.set_font("Helvetica", "", 11)
        if set(linha.lstrip("0123456789. ")) == {"_"}:
            pdf.ln(8)  # room to sign above the line
        alinhamento = "J" if len(linha) > 90 else "L"
        pdf.multi_cell(0, 6, linha, align=alinhamento, new_x="LMARGIN", new_y="NEXT")
    destino.parent.mkdir(parents=True, exist_ok=True)
    pdf.output(str(destino))
    return destino


def main(argv: list) -> int:
    destino = Path(argv[1]) if len(argv) > 1 else Path("contrato_exemplo.pdf")
    origem = Path(argv[2]) if len(argv) > 2 else HERE / "contrato_exemplo.txt"
    render(origem.read_text(encoding="utf-8"), destino)
    print(destino)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
