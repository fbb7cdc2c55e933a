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


def image_bomb_pdf(path: Path, side: int = 30_000) -> Path:
    """One A4 page drawn by a single ``side`` x ``side`` grey image of white pixels: well
    under a megabyte on disk (Flate with the PNG "up" predictor), gigabytes once decoded."""
    import zlib

    packer = zlib.compressobj(9)
    row = b"\x02" + b"\x00" * side  # predictor "up": every row the same as the one above
    first = b"\x00" + b"\xff" * side
    data = packer.compress(first) + b"".join(packer.compress(row) for _ in range(side - 1)) + packer.flush()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 5 0 R >> >>"
        b" /Contents 4 0 R >>",
        b"<< /Length 30 >>\nstream\nq 595 0 0 842 0 0 cm /Im1 Do Q\nendstream",
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8"
        b" /Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns %d >> /Length %d >>\nstream\n"
        % (side, side, side, len(data)) + data + b"\nendstream",
    ]
    out, offsets = bytearray(b"%PDF-1.7\n"), []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    Path(path).write_bytes(bytes(out))
    return Path(path)
