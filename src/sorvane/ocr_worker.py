"""What runs in the OCR worker processes: Tesseract through tesserocr on grey page bitmaps.

Kept apart from the engine package so that a worker starts without loading the engine
(pydantic, the native extraction module): it imports only the standard library, and
tesserocr once the first page arrives.
"""
from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

__all__ = ["OcrError", "OcrUnavailableError", "Bitmap", "start_worker", "read"]


class OcrError(RuntimeError):
    """OCR of a page failed (worker crashed, timed out or Tesseract refused the image)."""


class OcrUnavailableError(OcrError):
    """Tesseract, its Python binding or its Portuguese model is not installed."""


@dataclass(frozen=True)
class Bitmap:
    """An 8-bit grey page image: ``stride`` bytes per row (rows may be padded)."""

    page: int
    width: int
    height: int
    stride: int
    dpi: int
    data: bytes


_API: Any = None
_API_KEY: Optional[Tuple[str, str]] = None


def _api(tessdata: str, language: str) -> Any:
    """The worker's Tesseract instance, created once: the model loads in about 0.3 s."""
    global _API, _API_KEY
    if _API is None or _API_KEY != (tessdata, language):
        import tesserocr

        if _API is not None:
            _API.End()
        try:
            # tessedit_do_invert=0: no second pass looking for white-on-black text, which
            # contracts do not have; it saves a tenth of the time.
            _API = tesserocr.PyTessBaseAPI(
                path=tessdata, lang=language, psm=tesserocr.PSM.AUTO, variables={"tessedit_do_invert": "0"}
            )
        except RuntimeError as exc:
            _API = None
            raise OcrUnavailableError(
                f"OCR indisponível: o Tesseract não carregou o modelo {language!r} de {tessdata} ({exc}); "
                "instale o pacote tesseract-ocr-por"
            ) from None
        _API_KEY = (tessdata, language)
    return _API


def start_worker() -> None:
    # One thread per worker: the pool is the parallelism.
    os.environ["OMP_THREAD_LIMIT"] = "1"


# A rule is a dark run at least this share of the page width: signature lines and
# form fields. Tesseract drops them as drawings, yet a signature block is recognised
# by its line, so they are put back in the text as "____". Runs are sought in bands a
# few rows high, so a line tilted by a skewed scan is still one run.
_RULE_MIN_WIDTH = 0.25
_BAND_INCHES = 0.08
_DARK = bytes(1 if v < 140 else 0 for v in range(256))
SIGNATURE_LINE = "_" * 30


def _rules(bitmap: Bitmap) -> List[int]:
    """Vertical centres (pixels) of the horizontal rules of the page, top to bottom."""
    width = bitmap.width
    run = b"\x01" * max(8, int(width * _RULE_MIN_WIDTH))
    band = max(1, int(bitmap.dpi * _BAND_INCHES))
    rows = [
        int.from_bytes(bitmap.data[y * bitmap.stride:y * bitmap.stride + width].translate(_DARK), "big")
        for y in range(bitmap.height)
    ]
    hits = []
    for y in range(max(0, bitmap.height - band + 1)):
        merged = 0
        for row in rows[y:y + band]:
            merged |= row
        if merged and run in merged.to_bytes(width, "big"):
            hits.append(y)
    centres: List[int] = []
    group: List[int] = []
    for y in hits:
        if group and y - group[-1] > 1:
            centres.append((group[0] + group[-1] + band) // 2)
            group = []
        group.append(y)
    if group:
        centres.append((group[0] + group[-1] + band) // 2)
    return centres


def _text_with_rules(api: Any, rules: List[int]) -> str:
    """The page text one line of print a line, as a PDF text layer gives it (no blank
    lines between paragraphs), with a signature line wherever a rule lies between two
    lines of text."""
    import tesserocr

    level = tesserocr.RIL.TEXTLINE
    out: List[str] = []
    pending = list(rules)
    it = api.GetIterator()
    if it is None:
        return ""
    while True:
        box = it.BoundingBox(level)
        text = " ".join((it.GetUTF8Text(level) or "").split())
        if box is not None and text:
            while pending and pending[0] < box[1]:
                out.append(SIGNATURE_LINE)
                pending.pop(0)
            out.append(text)
        if not it.Next(level):
            break
    out.extend(SIGNATURE_LINE for _ in pending)
    return "\n".join(out)


def read(bitmap: Bitmap, tessdata: str, language: str) -> Tuple[str, float, float]:
    """Runs in a worker: (text, mean word confidence, CPU seconds)."""
    started = time.process_time()
    api = _api(tessdata, language)
    api.SetImageBytes(bitmap.data, bitmap.width, bitmap.height, 1, bitmap.stride)
    api.SetSourceResolution(bitmap.dpi)
    api.Recognize()
    text = _text_with_rules(api, _rules(bitmap))
    confidence = float(api.MeanTextConf())
    api.Clear()
    return text, confidence, time.process_time() - started


# --- the worker process ---------------------------------------------------------------
#
# The engine talks to a worker over its standard input and output. A request is one
# JSON line {"page", "width", "height", "stride", "dpi", "tessdata", "language", "size"}
# followed by ``size`` bytes of grey pixels; the answer is one JSON line, either
# {"text", "confidence", "cpu"} or {"error", "unavailable"}. End of input ends the worker.

MAX_HEADER = 4096
MAX_PIXELS_BYTES = 64 * 1024 * 1024


def _read_exact(stream: Any, size: int) -> Optional[bytes]:
    chunks, left = [], size
    while left:
        chunk = stream.read(left)
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def serve() -> int:
    import json
    import sys

    requests = sys.stdin.buffer
    # Answers go to a private copy of the output; anything a library prints goes to
    # standard error instead of corrupting the protocol.
    answers = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    start_worker()
    while True:
        line = requests.readline(MAX_HEADER)
        if not line:
            return 0
        try:
            req = json.loads(line)
            size = int(req["size"])
            if not 0 < size <= MAX_PIXELS_BYTES:
                raise ValueError(f"tamanho de imagem inválido: {size}")
        except (ValueError, KeyError, TypeError) as exc:
            answers.write(json.dumps({"error": f"pedido inválido: {exc}", "unavailable": False}).encode() + b"\n")
            answers.flush()
            return 2
        data = _read_exact(requests, size)
        if data is None:
            return 0
        try:
            bitmap = Bitmap(int(req["page"]), int(req["width"]), int(req["height"]), int(req["stride"]),
                            int(req["dpi"]), data)
            text, confidence, cpu = read(bitmap, str(req["tessdata"]), str(req["language"]))
            answer: dict = {"text": text, "confidence": confidence, "cpu": cpu}
        except OcrUnavailableError as exc:
            answer = {"error": str(exc), "unavailable": True}
        except Exception as exc:  # reported to the engine, which fails the page
            answer = {"error": f"{type(exc).__name__}: {exc}", "unavailable": False}
        answers.write(json.dumps(answer, ensure_ascii=False).encode() + b"\n")
        answers.flush()


if __name__ == "__main__":
    raise SystemExit(serve())
