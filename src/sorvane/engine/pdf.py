"""PDF reading with pypdfium2: the text of each page, the document bytes, and page images for OCR."""

from __future__ import annotations

import atexit
import re
import threading
import weakref
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Sequence, Union

import pypdfium2 as pdfium
import pypdfium2.raw as pdfium_c

__all__ = ["PdfError", "Page", "PdfContent", "read_pdf", "render_for_ocr", "MIN_TEXT_CHARS"]

# A page whose text layer has fewer letters and digits than this has no usable text:
# a scan (perhaps with a scanner's footer or a stamp's text), read by OCR instead.
MIN_TEXT_CHARS = 16
_WORD_CHAR = re.compile(r"[^\W_]")
# Pixels of the images a page holds, summed, beyond which it is not rendered for OCR:
# PDFium decodes an image whole before scaling it, so a small file declaring a huge
# image (an image bomb: 30 000 x 30 000 pixels of compressed white in under 1 MB) would
# cost gigabytes. A 600 dpi A4 scan is about 35 million pixels.
MAX_IMAGE_PIXELS = 150_000_000


# PDFium is not thread-safe: two threads inside it at once corrupt its state and crash
# the process. Every use of it goes through this lock (documents read in parallel, as a
# batch does, are read one at a time; the rest of their work still overlaps).
_PDFIUM_LOCK = threading.Lock()

# At interpreter exit the documents still open are closed (their weakref finalizers run)
# and PDFium is freed (pypdfium2's exit handler). A thread still inside PDFium then (a
# daemon thread, or a worker whose join an interrupt cut short) would have its document
# freed under it and crash the process. So, first of the exit handlers (they run last
# registered first, and a finalizer made here registers the finalizers' handler before
# ours), the exit waits for that thread to leave PDFium and keeps the lock, which no
# thread takes again. A thread that does not leave in time keeps PDFium: it is left to
# the operating system.
_EXIT_WAIT_SECONDS = 10.0


def _hold_pdfium_at_exit() -> None:
    if not _PDFIUM_LOCK.acquire(timeout=_EXIT_WAIT_SECONDS):
        from pypdfium2 import _library_scope

        atexit.unregister(_library_scope.destroy_lib)
        atexit.unregister(weakref.finalize._exitfunc)


class _ExitOrder:
    pass


_EXIT_ORDER = _ExitOrder()
weakref.finalize(_EXIT_ORDER, int)
atexit.register(_hold_pdfium_at_exit)


class PdfError(ValueError):
    """The document cannot be read: not a valid PDF, or no text where text is needed."""


@dataclass
class Page:
    """Uma página: o texto extraído e ``metadata["page"]``, o número a partir de 1."""

    text: str
    metadata: Dict[str, Any] = field(default_factory=dict)

    @property
    def number(self) -> int:
        return self.metadata["page"]

    @property
    def has_usable_text(self) -> bool:
        """Verdadeiro quando a camada de texto tem ao menos ``MIN_TEXT_CHARS`` letras ou dígitos."""
        return len(_WORD_CHAR.findall(self.text)) >= MIN_TEXT_CHARS

    @property
    def ocr_confidence(self) -> Any:
        """Confiança média do OCR (0-100) quando a página foi lida por OCR, senão ``None``."""
        return self.metadata.get("ocr_confidence")


@dataclass
class PdfContent:
    data: bytes
    pages: List[Page]

    @property
    def has_text_layer(self) -> bool:
        """Verdadeiro quando alguma página tem texto além de espaços."""
        return any(p.text.strip() for p in self.pages)


def read_pdf(path: Union[str, Path]) -> PdfContent:
    """Lê o PDF: bytes do arquivo e texto de cada página (quebras de linha em ``\\n``)."""
    data = Path(path).read_bytes()
    with _PDFIUM_LOCK:
        pages = _read_pages(data, Path(path).name)
    return PdfContent(data=data, pages=pages)


def _read_pages(data: bytes, name: str) -> List[Page]:
    try:
        doc = pdfium.PdfDocument(data)
    except pdfium.PdfiumError as exc:
        raise PdfError(f"PDF inválido ou ilegível: {name} ({exc})") from exc
    pages: List[Page] = []
    try:
        for index in range(len(doc)):
            page = doc[index]
            try:
                textpage = page.get_textpage()
                try:
                    text = textpage.get_text_bounded()
                finally:
                    textpage.close()
            finally:
                page.close()
            text = text.replace("\r\n", "\n").replace("\r", "\n")
            pages.append(Page(text=text, metadata={"page": index + 1}))
    finally:
        doc.close()
    return pages


class _TooLarge(Exception):
    """A page whose images are too large to decode."""


def render_for_ocr(data: bytes, numbers: Sequence[int]) -> Iterator[Union["ocr.Bitmap", "ocr.OcrPage"]]:
    """Renders the pages ``numbers`` (from 1) as grey bitmaps at the OCR resolution,
    one at a time and lazily, each under the PDFium lock. A page PDFium cannot render
    comes as an ``ocr.OcrPage`` with no text and the reason: the other pages are still read."""
    from . import ocr

    for number in numbers:
        image: Union[ocr.Bitmap, ocr.OcrPage]
        with _PDFIUM_LOCK:
            try:
                doc = pdfium.PdfDocument(data)
            except pdfium.PdfiumError as exc:
                raise PdfError(f"PDF inválido ou ilegível ({exc})") from exc
            try:
                page = doc[number - 1]
                try:
                    pixels = sum(w * h for w, h in (obj.get_px_size() for obj in page.get_objects(
                        filter=[pdfium_c.FPDF_PAGEOBJ_IMAGE], max_depth=4)))
                    if pixels > MAX_IMAGE_PIXELS:
                        raise _TooLarge(f"imagens de {pixels / 1e6:.0f} milhões de pixels, acima do limite de"
                                        f" {MAX_IMAGE_PIXELS / 1e6:.0f} milhões")
                    width, height = page.get_size()
                    scale = ocr.ocr_scale(width, height)
                    bitmap = page.render(scale=scale, grayscale=True)
                    try:
                        image = ocr.Bitmap(
                            page=number, width=bitmap.width, height=bitmap.height, stride=bitmap.stride,
                            dpi=max(1, round(scale * 72)), data=bytes(bitmap.buffer),
                        )
                    finally:
                        bitmap.close()
                finally:
                    page.close()
            except (pdfium.PdfiumError, MemoryError, _TooLarge) as exc:
                image = ocr.page_without_text(number, f"página {number} não pôde ser desenhada para o OCR ({exc})")
            finally:
                doc.close()
        yield image
