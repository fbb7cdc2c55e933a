"""Renders the sample contract text to a PDF with fpdf2.

    python examples/make_sample_pdf.py [OUT.pdf] [TEXT_FILE]

Defaults: contrato_exemplo.pdf in the current directory, from contrato_exemplo.txt next
to this script. The first line becomes the centred bold title, "CLÁUSULA" headings are
bold, every other line is a justified paragraph; signature lines stay as they are.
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
    for linha in corpo:
        linha = linha.rstrip()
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
