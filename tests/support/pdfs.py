"""Small PDF fixtures generated with fpdf2: pages of text, and a PDF with no text layer."""
from __future__ import annotations

from pathlib import Path
from typing import Sequence

from fpdf import FPDF


def text_pdf(path: Path, pages: Sequence[str]) -> Path:
    """One page per text (Latin-1 characters, Helvetica)."""
    pdf = FPDF()
    pdf.set_font("Helvetica", size=11)
    for text in pages:
        pdf.add_page()
        pdf.multi_cell(0, 6, text)
    pdf.output(str(path))
    return path


def image_only_pdf(path: Path, pages: int = 1) -> Path:
    """Pages with drawings only, like a scan: no text layer."""
    pdf = FPDF()
    for i in range(pages):
        pdf.add_page()
        pdf.rect(20, 20 + 10 * i, 120, 60, style="F")
        pdf.line(20, 100, 180, 120)
    pdf.output(str(path))
    return path
