"""OCR of scanned pages: Tesseract's Portuguese model through tesserocr, in worker processes.

Used by the local provider for pages without a usable text layer. The parent process
renders each page (PDFium, under the engine's lock) to an 8-bit grey bitmap; a bounded,
shared pool of worker processes reads it with Tesseract and returns the text with the
mean word confidence. The page text is then cleaned of the OCR noise by the clean-up the
layer that asks the questions hands in (it knows which numbers and marks its documents
hold); without one the text stays as read.

Settings (argument of the engine, else environment variable, else default):
``SORVANE_OCR_MIN_CONFIDENCE`` (pages below it make their fields pending) and
``SORVANE_OCR_WORKERS`` (worker processes). Tesseract's own ``TESSDATA_PREFIX`` names
the folder of the language models.
"""
from __future__ import annotations

import atexit
import collections
import json
import os
import re
import selectors
import subprocess
import sys
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from sorvane import ocr_worker, settings
from sorvane.ocr_worker import Bitmap, OcrError, OcrUnavailableError

__all__ = [
    "DEFAULT_MIN_CONFIDENCE",
    "MIN_CONFIDENCE_ENV",
    "WORKERS_ENV",
    "OCR_DPI",
    "OcrError",
    "OcrUnavailableError",
    "OcrPage",
    "BLANK_PAGE",
    "NO_TEXT_FOUND",
    "page_without_text",
    "is_blank",
    "Bitmap",
    "TextCleanup",
    "min_confidence",
    "worker_count",
    "find_tessdata",
    "read_bitmaps",
    "uncertain_records",
]

DEFAULT_MIN_CONFIDENCE: float = settings.Environment.model_fields["ocr_min_confidence"].default
MIN_CONFIDENCE_ENV = settings.env_var("ocr_min_confidence")
WORKERS_ENV = settings.env_var("ocr_workers")
MAX_WORKERS = settings.MAX_OCR_WORKERS
LANGUAGE = "por"
# Resolution pages are rendered at for OCR. Measured on degraded 200 and 300 dpi scans
# (README): 200 reads as well as 300 (same confidence and error rate, and one misread
# digit fewer) for three quarters of the CPU time. A page larger than MAX_PIXELS at that
# resolution (a poster, a corrupt page size) is rendered smaller instead.
OCR_DPI = 200
MAX_PIXELS = 40_000_000
# Longest wait for a free OCR process, and for one page's answer; a process that
# does not answer in time is killed.
PAGE_TIMEOUT = 300.0
# Longest answer (one page's text) accepted from an OCR process.
MAX_ANSWER = 4 * 1024 * 1024

# Where Debian and most distributions install the models, newest first.
_TESSDATA_DIRS = (
    "/usr/share/tesseract-ocr/5/tessdata",
    "/usr/share/tesseract-ocr/4.00/tessdata",
    "/usr/share/tessdata",
    "/usr/local/share/tessdata",
)

_INSTALL_HINT = "instale com: apt-get install tesseract-ocr tesseract-ocr-por e pip install 'sorvane[ocr]'"


@dataclass(frozen=True)
class OcrPage:
    """Uma página lida por OCR: número (a partir de 1), confiança média (0-100), texto e segundos de CPU.

    ``motivo``, quando dado, diz por que a página não deu texto nenhum ("página em branco",
    o OCR que falhou nela...): o texto é vazio, e o documento segue com as outras páginas.
    """

    page: int
    confidence: float
    text: str
    cpu_seconds: float
    motivo: Optional[str] = None


#: Why a page gave no text.
BLANK_PAGE = "página em branco"
NO_TEXT_FOUND = "nenhum texto reconhecido"


def page_without_text(page: int, motivo: str) -> OcrPage:
    """The page ``page`` as read: no text, for the reason ``motivo``."""
    return OcrPage(page=page, confidence=0.0, text="", cpu_seconds=0.0, motivo=motivo)


#: The clean-up of a page's text as read, given by the layer that knows its documents:
#: ``cleanup(text)`` is the text the extractor gets.
TextCleanup = Callable[[str], str]


# --- settings ------------------------------------------------------------------------


def min_confidence(value: Optional[float] = None) -> float:
    """O limiar de confiança: o argumento, senão ``SORVANE_OCR_MIN_CONFIDENCE``, senão o padrão."""
    if value is None:
        return float(settings.value("ocr_min_confidence"))
    return settings.ocr_min_confidence(value)


def worker_count(value: Optional[int] = None) -> int:
    """Processos de OCR: o argumento, senão ``SORVANE_OCR_WORKERS``, senão os núcleos (até 4)."""
    if value is None:
        value = settings.value("ocr_workers")
        if value is None:
            return max(1, min(4, os.cpu_count() or 1))
        return int(value)
    return settings.ocr_workers(value)


# --- availability --------------------------------------------------------------------


def find_tessdata() -> str:
    """The folder holding Tesseract's Portuguese model; ``OcrUnavailableError`` naming the
    package to install when the binding or the model is missing."""
    try:
        import tesserocr  # noqa: F401  (the binding loads libtesseract)
    except ImportError as exc:
        raise OcrUnavailableError(
            f"OCR indisponível: o Tesseract não pôde ser carregado ({exc}); {_INSTALL_HINT}"
        ) from None
    prefix = os.environ.get("TESSDATA_PREFIX", "").strip()
    # A prefix set by the user is the only place looked at: a model found elsewhere
    # would not be the one asked for.
    candidates = [prefix, os.path.join(prefix, "tessdata")] if prefix else list(_TESSDATA_DIRS)
    for folder in candidates:
        if os.path.isfile(os.path.join(folder, f"{LANGUAGE}.traineddata")):
            return folder
    where = ", ".join(dict.fromkeys(candidates))
    raise OcrUnavailableError(
        f"OCR indisponível: modelo de português do Tesseract ({LANGUAGE}.traineddata) não encontrado em {where}; "
        "instale o pacote tesseract-ocr-por (apt-get install tesseract-ocr-por)"
    )


# --- workers ---------------------------------------------------------------------------


class _Worker:
    """One OCR process (``python -m sorvane.ocr_worker``), asked one page at a time.

    A plain child process, not multiprocessing: it never re-imports the caller's main
    module, and one that hangs or crashes is killed or noticed alone."""

    def __init__(self) -> None:
        env = dict(os.environ)
        env["OMP_THREAD_LIMIT"] = "1"
        # The model folder comes with each page (the one find_tessdata chose then): a
        # process kept for later documents must not hold on to the folder of its start.
        env.pop("TESSDATA_PREFIX", None)
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(ocr_worker.__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "sorvane.ocr_worker"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
        )

    def ask(self, bitmap: Bitmap, tessdata: str, timeout: float) -> Dict[str, Any]:
        header = {
            "page": bitmap.page, "width": bitmap.width, "height": bitmap.height, "stride": bitmap.stride,
            "dpi": bitmap.dpi, "tessdata": tessdata, "language": LANGUAGE, "size": len(bitmap.data),
        }
        try:
            self.proc.stdin.write(json.dumps(header).encode() + b"\n")
            self.proc.stdin.write(bitmap.data)
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise OcrError(self._ended(bitmap.page)) from None
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout):
                raise OcrError(f"OCR da página {bitmap.page} não terminou em {timeout:.0f} s")
        line = self.proc.stdout.readline(MAX_ANSWER)
        if not line.endswith(b"\n"):
            if len(line) >= MAX_ANSWER:
                raise OcrError(f"OCR da página {bitmap.page}: texto maior que {MAX_ANSWER} bytes")
            raise OcrError(self._ended(bitmap.page))
        try:
            answer = json.loads(line)
        except ValueError:
            raise OcrError(f"OCR da página {bitmap.page}: resposta ilegível do processo de OCR") from None
        if not isinstance(answer, dict):
            raise OcrError(f"OCR da página {bitmap.page}: resposta ilegível do processo de OCR")
        return answer

    def _ended(self, page: int) -> str:
        try:
            code = self.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            code = None
        return f"OCR da página {page}: o processo de OCR terminou inesperadamente (código {code})"

    def close(self) -> None:
        """Ends the process: end of input, then a kill if it does not leave at once."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class _Workers:
    """The shared, bounded set of OCR processes: started on demand, kept while the
    interpreter lives, at most ``limit`` of them busy or idle at once."""

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._idle: List[_Worker] = []
        self._count = 0

    def acquire(self, limit: int, timeout: float) -> _Worker:
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                if self._idle:
                    return self._idle.pop()
                if self._count < limit:
                    self._count += 1
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    raise OcrError(f"nenhum processo de OCR livre em {timeout:.0f} s")
                self._lock.wait(left)
        try:
            return _Worker()
        except BaseException:
            with self._lock:
                self._count -= 1
                self._lock.notify()
            raise

    def release(self, worker: _Worker, healthy: bool, limit: int) -> None:
        with self._lock:
            if healthy and worker.proc.poll() is None and self._count <= limit:
                self._idle.append(worker)
                self._lock.notify()
                return
            self._count -= 1
            self._lock.notify()
        if healthy:
            worker.close()
        else:
            worker.proc.kill()
            worker.close()

    def shutdown(self) -> None:
        with self._lock:
            idle, self._idle = self._idle, []
            self._count -= len(idle)
        for worker in idle:
            worker.close()


_WORKERS = _Workers()
atexit.register(_WORKERS.shutdown)


# A pixel darker than this is ink; a page with fewer ink pixels than one in this many
# (or than 50, on a small page) is blank: a scanner's specks, no text. One short word
# at the OCR resolution is already several hundred ink pixels.
_INK_LEVEL = 128
_BLANK_RATIO = 20_000
_INK_TABLE = bytes(1 if v < _INK_LEVEL else 0 for v in range(256))


def is_blank(bitmap: Bitmap) -> bool:
    """Whether the grey bitmap has (next to) no ink: no page for Tesseract to read."""
    width, stride, data = bitmap.width, bitmap.stride, bitmap.data
    if width <= 0 or bitmap.height <= 0:
        return True
    if stride != width:  # the padding at the end of each row is not part of the page
        data = b"".join(data[row:row + width] for row in range(0, len(data), stride))
    ink = data.translate(_INK_TABLE).count(1)
    return ink < max(50, (width * bitmap.height) // _BLANK_RATIO)


def _ocr_one(bitmap: Bitmap, tessdata: str, workers: int, cleanup: Optional[TextCleanup]) -> OcrPage:
    """One page read; a page that gives no text (one the OCR finds nothing on or fails on)
    comes back with the reason, so the rest of the document is still read. Only a missing Tesseract
    or model (``OcrUnavailableError``), the same for every page, is raised."""
    healthy = False
    try:
        worker = _WORKERS.acquire(workers, PAGE_TIMEOUT)
        try:
            answer = worker.ask(bitmap, tessdata, PAGE_TIMEOUT)
            healthy = True
        finally:
            _WORKERS.release(worker, healthy, workers)
        if "error" in answer:
            message = str(answer["error"])
            if answer.get("unavailable"):
                raise OcrUnavailableError(message)
            raise OcrError(f"OCR da página {bitmap.page} falhou: {message}")
        text, confidence, cpu = answer.get("text"), answer.get("confidence"), answer.get("cpu")
        if not isinstance(text, str) or not isinstance(confidence, (int, float)) or not isinstance(cpu, (int, float)):
            raise OcrError(f"OCR da página {bitmap.page}: resposta incompleta do processo de OCR")
    except OcrUnavailableError:
        raise
    except OcrError as exc:
        return page_without_text(bitmap.page, str(exc))
    if cleanup is not None:
        text = cleanup(text)
        if not isinstance(text, str):
            raise TypeError(f"a limpeza do texto de OCR deve devolver str, não {type(text).__name__}")
    if not _WORD.search(text):
        return page_without_text(bitmap.page, NO_TEXT_FOUND)
    return OcrPage(page=bitmap.page, confidence=float(confidence), text=text, cpu_seconds=float(cpu))


def read_bitmaps(
    bitmaps: Iterable[Bitmap],
    *,
    workers: int,
    on_page: Optional[Callable[[OcrPage], None]] = None,
    cleanup: Optional[TextCleanup] = None,
) -> List[OcrPage]:
    """Reads the pages with Tesseract in the OCR processes, in page order.

    ``bitmaps`` is consumed lazily: at most two pages per process are rendered and
    waiting at a time. An ``OcrPage`` among them is a page already known to have no text
    (one that could not be rendered) and is passed through. ``on_page`` is called in this
    thread as each page is read. Each page's text is passed through ``cleanup`` when
    given; a page that gives no text has its reason in ``motivo``.
    """
    tessdata: Optional[str] = None  # looked for at the first page with ink: blank pages need no Tesseract
    out: List[OcrPage] = []
    pending: "collections.deque[Future[OcrPage]]" = collections.deque()
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="sorvane-ocr") as pool:
        try:
            for bitmap in bitmaps:
                if isinstance(bitmap, OcrPage) or is_blank(bitmap):
                    known: "Future[OcrPage]" = Future()
                    known.set_result(bitmap if isinstance(bitmap, OcrPage) else page_without_text(bitmap.page, BLANK_PAGE))
                    pending.append(known)
                else:
                    if tessdata is None:
                        tessdata = find_tessdata()
                    pending.append(pool.submit(_ocr_one, bitmap, tessdata, workers, cleanup))
                while len(pending) >= 2 * workers or (pending and pending[0].done()):
                    out.append(pending.popleft().result())
                    if on_page is not None:
                        on_page(out[-1])
            while pending:
                out.append(pending.popleft().result())
                if on_page is not None:
                    on_page(out[-1])
        except BaseException:
            for fut in pending:
                fut.cancel()
            raise
    return out


def ocr_scale(width_pt: float, height_pt: float, dpi: Optional[int] = None) -> float:
    """Render scale for a page of that size in points: ``dpi`` (default OCR_DPI), unless
    that exceeds MAX_PIXELS."""
    scale = (dpi or OCR_DPI) / 72.0
    pixels = width_pt * scale * height_pt * scale
    if pixels > MAX_PIXELS:
        scale *= (MAX_PIXELS / pixels) ** 0.5
    return scale


# A page's text counts only when it holds a letter or a digit.
_WORD = re.compile(r"[^\W_]")


# --- low confidence ----------------------------------------------------------------------


def _fold(text: str) -> str:
    return " ".join(text.split()).casefold()


def uncertain_records(answer: Dict[str, Any], tag: str, keys: Sequence[str], trusted_text: str) -> Tuple[int, ...]:
    """Positions of the records of ``answer[tag]`` that rest on low-confidence text: some
    value of theirs under ``keys`` (those read from the document) is nowhere in
    ``trusted_text`` (the text layer and the OCR pages at or above the threshold)."""
    if not keys:
        return ()
    records = answer.get(tag) or []
    trusted = _fold(trusted_text)
    out = []
    for i, record in enumerate(records):
        values = [record.get(k) for k in keys if isinstance(record, dict)]
        if any(isinstance(v, str) and v.strip() and _fold(v) not in trusted for v in values):
            out.append(i)
    return tuple(out)
