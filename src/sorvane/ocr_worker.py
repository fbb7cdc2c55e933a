"""What runs in the OCR worker processes: Tesseract through tesserocr on grey page bitmaps.

Kept apart from the engine package so that a worker starts without loading the engine
(pydantic, the native extraction module): it imports only the standard library, and
tesserocr once the first page arrives.
"""
from __future__ import annotations

import collections
import math
import os
import re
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
# by its line, so they are put back in the text as "____", one per rule side by side
# (signature blocks in columns). Runs are sought in bands a few rows high, so a line
# tilted by a skewed scan is still one run.
_RULE_MIN_WIDTH = 0.15
_BAND_INCHES = 0.08
_DARK = bytes(1 if v < 140 else 0 for v in range(256))
SIGNATURE_LINE = "_" * 30


def _rules(bitmap: Bitmap) -> List[Tuple[int, int]]:
    """The horizontal rules of the page, top to bottom: (vertical centre in pixels,
    how many rules side by side)."""
    width = bitmap.width
    run = re.compile(b"\x01{%d,}" % max(8, int(width * _RULE_MIN_WIDTH)))
    band = max(1, int(bitmap.dpi * _BAND_INCHES))
    rows = [
        int.from_bytes(bitmap.data[y * bitmap.stride:y * bitmap.stride + width].translate(_DARK), "big")
        for y in range(bitmap.height)
    ]
    hits: List[Tuple[int, int]] = []
    for y in range(max(0, bitmap.height - band + 1)):
        merged = 0
        for row in rows[y:y + band]:
            merged |= row
        if merged:
            count = len(run.findall(merged.to_bytes(width, "big")))
            if count:
                hits.append((y, count))
    centres: List[Tuple[int, int]] = []
    group: List[Tuple[int, int]] = []
    for hit in hits:
        if group and hit[0] - group[-1][0] > 1:
            centres.append(((group[0][0] + group[-1][0] + band) // 2, max(c for _, c in group)))
            group = []
        group.append(hit)
    if group:
        centres.append(((group[0][0] + group[-1][0] + band) // 2, max(c for _, c in group)))
    return centres


def _text_with_rules(api: Any, rules: List[Tuple[int, int]]) -> str:
    """The page text one line of print a line, as a PDF text layer gives it (no blank
    lines between paragraphs), with signature lines wherever rules lie between two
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
        if text.count("|") == 1:
            # One bar in a line is the edge of a stamp or a fold read as a letter, not a
            # table (whose rows have a bar between every two cells): "BETA SERVIÇOS | DE
            # LIMPEZA S.A." would cut the name in two.
            text = " ".join(t for t in text.split() if t != "|")
        if box is not None and text:
            # A rule above the middle of a line comes before it: accents and ascenders
            # of the line under a signature rule may reach above the rule itself.
            while pending and pending[0][0] < (box[1] + box[3]) // 2:
                out.append(" ".join([SIGNATURE_LINE] * pending.pop(0)[1]))
            out.append(text)
        if not it.Next(level):
            break
    out.extend(" ".join([SIGNATURE_LINE] * count) for _, count in pending)
    return "\n".join(out)


# Grey levels are counted on every SAMPLE_STEP-th byte: plenty for a histogram, and cheap.
_SAMPLE_STEP = 7
# Ink and paper must differ by this many grey levels before the page is cleaned.
_MIN_CONTRAST = 64


def _ink_threshold(data: bytes) -> Optional[int]:
    """Otsu's threshold between ink and paper on a sample of the pixels, or ``None`` when
    the page shows no clear ink (blank, or all one grey)."""
    counts = collections.Counter(data[::_SAMPLE_STEP])
    hist = [counts.get(v, 0) for v in range(256)]
    total = sum(hist)
    grand = sum(v * n for v, n in enumerate(hist))
    below = below_sum = 0
    best, threshold, means = -1.0, None, (0.0, 0.0)
    for v in range(255):
        below += hist[v]
        below_sum += v * hist[v]
        above = total - below
        if not below or not above:
            continue
        dark, light = below_sum / below, (grand - below_sum) / above
        spread = below * above * (light - dark) ** 2
        if spread > best:
            best, threshold, means = spread, v, (dark, light)
    if threshold is None or means[1] - means[0] < _MIN_CONTRAST:
        return None
    return threshold


def whiten_background(data: bytes) -> bytes:
    """The page with every pixel lighter than the ink made white.

    A scan's paper is grey and speckled, and a receipt stamp pressed over the text prints
    a lighter grey than the type: Tesseract's own local thresholding keeps the stamp's
    strokes where they cross a word, and reads them into it. Above Otsu's global
    threshold between ink and paper everything goes white; the ink keeps its grey
    levels, which Tesseract's recognition uses."""
    threshold = _ink_threshold(data)
    if threshold is None:
        return data
    return data.translate(bytes(v if v <= threshold else 255 for v in range(256)))


# --- straightening ----------------------------------------------------------------------
#
# A page fed into the scanner at an angle loses whole lines to Tesseract's line finder (a
# 3° tilt drops paragraphs with the page confidence still above 90), and a page fed sideways
# or upside down is read as noise. Before recognition the skew is measured by Tesseract's
# layout analysis on a copy reduced to about 75 dpi (a small part of the cost of reading the
# page, and as exact: the angle of text lines does not need the letters), and the page is
# turned back by it. The orientation is checked only on a page read with a low confidence:
# Tesseract's orientation detection costs half a reading, and an upright page does not
# need it; when it says the page is turned, the turned-back page is read again and the
# better reading kept.

_SKEW_DPI = 75             # the reduced copy's resolution: text lines still lines, letters gone
_MIN_SKEW_DEGREES = 0.5     # below this, Tesseract copes, and resampling the page costs letters
_MAX_SKEW_DEGREES = 15.0    # beyond this, the estimate is of something else (a stamp, a photo)
_RESAMPLE_BELOW_DPI = 250
_CHECK_ORIENTATION_BELOW = 70.0
_OSD: Any = None
_OSD_KEY: Optional[str] = None


def _image(bitmap: Bitmap) -> Any:
    from PIL import Image

    return Image.frombuffer("L", (bitmap.width, bitmap.height), bitmap.data, "raw", "L", bitmap.stride, 1)


def _bitmap(bitmap: Bitmap, image: Any) -> Bitmap:
    return Bitmap(bitmap.page, image.width, image.height, image.width, bitmap.dpi, image.tobytes())


def _skew_degrees(api: Any, bitmap: Bitmap) -> float:
    """The angle (degrees, counter-clockwise) that straightens the page's text lines, or 0."""
    from PIL import Image

    scale = max(1, bitmap.dpi // _SKEW_DPI)
    small = _image(bitmap).resize((max(1, bitmap.width // scale), max(1, bitmap.height // scale)), Image.BILINEAR)
    api.SetImage(small)
    api.SetSourceResolution(max(1, bitmap.dpi // scale))
    layout = api.AnalyseLayout()
    angle = 0.0
    if layout is not None:
        try:
            angle = math.degrees(layout.Orientation()[3])
        except RuntimeError:   # no text block to measure
            angle = 0.0
    api.Clear()
    return angle if _MIN_SKEW_DEGREES <= abs(angle) <= _MAX_SKEW_DEGREES else 0.0


def straighten(api: Any, bitmap: Bitmap) -> Bitmap:
    """The page with its text lines level."""
    from PIL import Image

    angle = _skew_degrees(api, bitmap)
    if not angle:
        return bitmap
    image = _image(bitmap)
    if bitmap.dpi < _RESAMPLE_BELOW_DPI:
        # Turning a coarse page blurs its letters into each other: it is turned at twice
        # the resolution, and read at that resolution.
        image = image.resize((image.width * 2, image.height * 2), Image.BICUBIC)
        bitmap = Bitmap(bitmap.page, image.width, image.height, image.width, bitmap.dpi * 2, b"")
    return _bitmap(bitmap, image.rotate(angle, resample=Image.BICUBIC, fillcolor=255))


def _turn_degrees(tessdata: str, bitmap: Bitmap) -> int:
    """How far (0, 90, 180 or 270 degrees counter-clockwise) the page must be turned to
    stand upright, by Tesseract's orientation detection; 0 without its model."""
    global _OSD, _OSD_KEY
    import tesserocr

    if _OSD_KEY != tessdata:
        if _OSD is not None:
            _OSD.End()
        _OSD, _OSD_KEY = None, tessdata
        if os.path.isfile(os.path.join(tessdata, "osd.traineddata")):
            try:
                _OSD = tesserocr.PyTessBaseAPI(path=tessdata, lang="osd", psm=tesserocr.PSM.OSD_ONLY)
            except RuntimeError:
                _OSD = None
    if _OSD is None:
        return 0
    _OSD.SetImage(_image(bitmap))
    _OSD.SetSourceResolution(bitmap.dpi)
    try:
        found = _OSD.DetectOrientationScript()
    except RuntimeError:
        found = None
    _OSD.Clear()
    if not found or found.get("orient_conf", 0) < 1.0:
        return 0
    return int(found.get("orient_deg", 0)) % 360


def _recognize(api: Any, bitmap: Bitmap) -> Tuple[str, float]:
    api.SetImageBytes(bitmap.data, bitmap.width, bitmap.height, 1, bitmap.stride)
    api.SetSourceResolution(bitmap.dpi)
    api.Recognize()
    text = _text_with_rules(api, _rules(bitmap))
    confidence = float(api.MeanTextConf())
    api.Clear()
    return text, confidence


def read(bitmap: Bitmap, tessdata: str, language: str) -> Tuple[str, float, float]:
    """Runs in a worker: (text, mean word confidence, CPU seconds)."""
    from PIL import Image

    started = time.process_time()
    api = _api(tessdata, language)
    page = Bitmap(bitmap.page, bitmap.width, bitmap.height, bitmap.stride, bitmap.dpi, whiten_background(bitmap.data))
    page = straighten(api, page)
    text, confidence = _recognize(api, page)
    if confidence < _CHECK_ORIENTATION_BELOW:
        turn = _turn_degrees(tessdata, page)
        if turn:
            image = _image(page).rotate(turn, expand=True)
            if page.dpi < _RESAMPLE_BELOW_DPI:
                # read a second time anyway: at twice the resolution, a coarse page loses fewer letters
                image = image.resize((image.width * 2, image.height * 2), Image.BICUBIC)
                page = Bitmap(page.page, image.width, image.height, image.width, page.dpi * 2, b"")
            turned = straighten(api, _bitmap(page, image))
            again, again_confidence = _recognize(api, turned)
            if again_confidence > confidence:
                text, confidence = again, again_confidence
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
