"""OCR of scanned pages: Tesseract's Portuguese model through tesserocr, in worker processes.

Used by the local provider for pages without a usable text layer. The parent process
renders each page (PDFium, under the engine's lock) to an 8-bit grey bitmap; a bounded,
shared pool of worker processes reads it with Tesseract and returns the text with the
mean word confidence. The page text is then cleaned of the OCR noise that would cost a
verification: CNPJ and CPF numbers with letters for digits ("O" for 0, "l" for 1) or
stray spaces are repaired only when the repaired number passes its check digits, so a
number is never invented; lines made of stamp and signature marks alone are dropped.

Settings (argument of the engine, else environment variable, else default):
``SORVANE_OCR_MIN_CONFIDENCE`` (pages below it make their fields pending) and
``SORVANE_OCR_WORKERS`` (worker processes). Tesseract's own ``TESSDATA_PREFIX`` names
the folder of the language models.
"""
from __future__ import annotations

import atexit
import multiprocessing
import os
import re
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

__all__ = [
    "DEFAULT_MIN_CONFIDENCE",
    "MIN_CONFIDENCE_ENV",
    "WORKERS_ENV",
    "OCR_DPI",
    "OcrError",
    "OcrUnavailableError",
    "OcrPage",
    "Bitmap",
    "min_confidence",
    "worker_count",
    "find_tessdata",
    "read_bitmaps",
    "clean_ocr_text",
    "downgrade_low_confidence",
]

# Pages whose mean word confidence is below this make their fields pending. Chosen from
# the measurements in the README: degraded 300 dpi scans read at 85-93, 200 dpi ones at
# 80-90, while pages too damaged to trust fall well below 70.
DEFAULT_MIN_CONFIDENCE = 70.0
MIN_CONFIDENCE_ENV = "SORVANE_OCR_MIN_CONFIDENCE"
WORKERS_ENV = "SORVANE_OCR_WORKERS"
MAX_WORKERS = 8
LANGUAGE = "por"
# Resolution pages are rendered at for OCR; a page larger than MAX_PIXELS at that
# resolution (a poster, a corrupt page size) is rendered smaller instead.
OCR_DPI = 300
MAX_PIXELS = 40_000_000
# Longest wait for one page, queueing included; past it the pool is replaced.
PAGE_TIMEOUT = 300.0
# A worker process is replaced after this many pages (bounds Tesseract's memory growth).
TASKS_PER_WORKER = 200

# Where Debian and most distributions install the models, newest first.
_TESSDATA_DIRS = (
    "/usr/share/tesseract-ocr/5/tessdata",
    "/usr/share/tesseract-ocr/4.00/tessdata",
    "/usr/share/tessdata",
    "/usr/local/share/tessdata",
)

_INSTALL_HINT = "instale com: apt-get install tesseract-ocr tesseract-ocr-por e pip install 'sorvane[ocr]'"


class OcrError(RuntimeError):
    """OCR of a page failed (worker crashed, timed out or Tesseract refused the image)."""


class OcrUnavailableError(OcrError):
    """Tesseract, its Python binding or its Portuguese model is not installed."""


@dataclass(frozen=True)
class OcrPage:
    """Uma página lida por OCR: número (a partir de 1), confiança média (0-100), texto e segundos de CPU."""

    page: int
    confidence: float
    text: str
    cpu_seconds: float


@dataclass(frozen=True)
class Bitmap:
    """An 8-bit grey page image: ``stride`` bytes per row (rows may be padded)."""

    page: int
    width: int
    height: int
    stride: int
    dpi: int
    data: bytes


# --- settings ------------------------------------------------------------------------


def _setting(value: Any, env: str) -> Any:
    if value is not None:
        return value
    raw = os.environ.get(env, "").strip()
    return raw or None


def min_confidence(value: Optional[float] = None) -> float:
    """O limiar de confiança: o argumento, senão ``SORVANE_OCR_MIN_CONFIDENCE``, senão o padrão."""
    raw = _setting(value, MIN_CONFIDENCE_ENV)
    if raw is None:
        return DEFAULT_MIN_CONFIDENCE
    try:
        number = float(raw)
    except (TypeError, ValueError):
        raise ValueError(f"{MIN_CONFIDENCE_ENV} deve ser um número de 0 a 100, não {raw!r}") from None
    if not 0.0 <= number <= 100.0:
        raise ValueError(f"{MIN_CONFIDENCE_ENV} deve ser um número de 0 a 100, não {raw!r}")
    return number


def worker_count(value: Optional[int] = None) -> int:
    """Processos de OCR: o argumento, senão ``SORVANE_OCR_WORKERS``, senão os núcleos (até 4)."""
    raw = _setting(value, WORKERS_ENV)
    if raw is None:
        return max(1, min(4, os.cpu_count() or 1))
    try:
        number = int(raw)
    except (TypeError, ValueError):
        raise ValueError(f"{WORKERS_ENV} deve ser um inteiro de 1 a {MAX_WORKERS}, não {raw!r}") from None
    if not 1 <= number <= MAX_WORKERS:
        raise ValueError(f"{WORKERS_ENV} deve ser um inteiro de 1 a {MAX_WORKERS}, não {raw!r}")
    return number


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


# --- worker side ---------------------------------------------------------------------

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


def _worker_start() -> None:
    # One thread per worker: the pool is the parallelism.
    os.environ["OMP_THREAD_LIMIT"] = "1"


def _read(bitmap: Bitmap, tessdata: str, language: str) -> Tuple[str, float, float]:
    """Runs in a worker: (text, mean word confidence, CPU seconds)."""
    started = time.process_time()
    api = _api(tessdata, language)
    api.SetImageBytes(bitmap.data, bitmap.width, bitmap.height, 1, bitmap.stride)
    api.SetSourceResolution(bitmap.dpi)
    text = api.GetUTF8Text()
    confidence = float(api.MeanTextConf())
    api.Clear()
    return text, confidence, time.process_time() - started


# --- pool ------------------------------------------------------------------------------

_POOL_LOCK = threading.Lock()
_POOL: Any = None
_POOL_SIZE = 0


def _pool(workers: int) -> Any:
    """The shared pool, made on first use. Processes are started with "spawn": forking
    a process whose other threads may hold locks (PDFium's, logging's) can hang the child."""
    global _POOL, _POOL_SIZE
    with _POOL_LOCK:
        if _POOL is None or _POOL_SIZE != workers:
            if _POOL is not None:
                _POOL.close()  # finishes what it was given, then its workers leave
            ctx = multiprocessing.get_context("spawn")
            _POOL = ctx.Pool(workers, initializer=_worker_start, maxtasksperchild=TASKS_PER_WORKER)
            _POOL_SIZE = workers
        return _POOL


def _discard_pool(pool: Any) -> None:
    """Kills a pool that stopped answering; the next page gets a new one."""
    global _POOL
    with _POOL_LOCK:
        if _POOL is pool:
            _POOL = None
    pool.terminate()


@atexit.register
def _shutdown() -> None:
    global _POOL
    with _POOL_LOCK:
        pool, _POOL = _POOL, None
    if pool is not None:
        pool.terminate()


def read_bitmaps(
    bitmaps: Iterable[Bitmap],
    *,
    workers: int,
    on_page: Optional[Callable[[OcrPage], None]] = None,
) -> List[OcrPage]:
    """Reads the pages with Tesseract in the worker pool, in page order.

    ``bitmaps`` is consumed lazily: at most two pages per worker are rendered and
    waiting at a time. ``on_page`` is called in this thread as each page is read.
    """
    tessdata = find_tessdata()
    pool = _pool(workers)
    pending: List[Tuple[int, Any]] = []
    out: List[OcrPage] = []

    def collect() -> None:
        page, handle = pending.pop(0)
        try:
            text, confidence, cpu = handle.get(timeout=PAGE_TIMEOUT)
        except multiprocessing.TimeoutError:
            _discard_pool(pool)
            raise OcrError(f"OCR da página {page} não terminou em {PAGE_TIMEOUT:.0f} s") from None
        except OcrError:
            raise
        except Exception as exc:  # Tesseract refused the image, or the worker failed
            raise OcrError(f"OCR da página {page} falhou: {type(exc).__name__}: {exc}") from None
        result = OcrPage(page=page, confidence=confidence, text=clean_ocr_text(text), cpu_seconds=cpu)
        out.append(result)
        if on_page is not None:
            on_page(result)

    for bitmap in bitmaps:
        pending.append((bitmap.page, pool.apply_async(_read, (bitmap, tessdata, LANGUAGE))))
        if len(pending) >= 2 * workers:
            collect()
    while pending:
        collect()
    return out


def ocr_scale(width_pt: float, height_pt: float, dpi: int = OCR_DPI) -> float:
    """Render scale for a page of that size in points: ``dpi``, unless that exceeds MAX_PIXELS."""
    scale = dpi / 72.0
    pixels = width_pt * scale * height_pt * scale
    if pixels > MAX_PIXELS:
        scale *= (MAX_PIXELS / pixels) ** 0.5
    return scale


# --- cleaning --------------------------------------------------------------------------

# Letters Tesseract reads in place of digits inside numbers.
_AS_DIGIT = str.maketrans({
    "O": "0", "o": "0", "Q": "0", "D": "0",
    "I": "1", "l": "1", "i": "1", "|": "1", "!": "1",
    "S": "5", "s": "5", "B": "8", "Z": "2", "z": "2", "G": "6",
})
_AMBIGUOUS = "OoQDIli|!SsBZzG"
_C = rf"[0-9A-Z{re.escape(_AMBIGUOUS)}]"   # a CNPJ character as OCR may give it
_D = rf"[0-9{re.escape(_AMBIGUOUS)}]"      # a digit as OCR may give it
_SP = r"[ \t]{0,2}\n?[ \t]{0,2}"            # stray spaces, or a line broken inside the number
_CNPJ_SHAPED = re.compile(
    rf"(?<![0-9A-Za-z/])"
    rf"(?:{_C}{{2}}{_SP}[.,]?{_SP}{_C}{{3}}{_SP}[.,]?{_SP}{_C}{{3}}{_SP}/{_SP}{_C}{{4}}{_SP}[-–—~]{_SP}{_D}{{2}}"
    rf"|[0-9]{_D}{{12}}[0-9])"
    rf"(?![0-9A-Za-z])"
)
_CPF_SHAPED = re.compile(
    rf"(?<![0-9A-Za-z/.])"
    rf"(?:{_D}{{3}}{_SP}\.{_SP}{_D}{{3}}{_SP}\.{_SP}{_D}{{3}}{_SP}[-–—~]{_SP}{_D}{{2}})"
    rf"(?![0-9A-Za-z])"
)
# At least this many real digits before a shape is taken for a number.
_MIN_DIGITS_CNPJ = 8
_MIN_DIGITS_CPF = 7
_MARKS_ONLY = re.compile(r"^[^0-9A-Za-zÀ-ÿ_]*$")


def _cnpj_functions() -> Tuple[Callable[[str], bool], Callable[[str], str], Callable[[str], str]]:
    from sorvane.contract.countries.br.cnpj import formatar_cnpj, limpar_cnpj, validar_cnpj

    return validar_cnpj, limpar_cnpj, formatar_cnpj


def _cpf_valid(digits: str) -> bool:
    """CPF check digits (mod 11 over weights 10..2, then 11..2); repeated digits are invalid."""
    if len(digits) != 11 or not digits.isdigit() or digits == digits[0] * 11:
        return False
    for size in (9, 10):
        total = sum(int(d) * w for d, w in zip(digits[:size], range(size + 1, 1, -1)))
        check = (total * 10) % 11 % 10
        if check != int(digits[size]):
            return False
    return True


def _repair_cnpj(match: "re.Match[str]", validar: Callable, limpar: Callable, formatar: Callable) -> str:
    raw = match.group(0)
    if sum(c.isdigit() for c in raw) < _MIN_DIGITS_CNPJ:
        return raw
    if validar(raw):
        # The number as written is valid: only stray spaces and line breaks go.
        return formatar(limpar(raw)) if any(c.isspace() for c in raw) else raw
    repaired = raw.translate(_AS_DIGIT)
    if repaired != raw and validar(repaired):
        return formatar(limpar(repaired))
    return raw  # check digits fail: left as read, and the verification will not use it


def _repair_cpf(match: "re.Match[str]") -> str:
    raw = match.group(0)
    if sum(c.isdigit() for c in raw) < _MIN_DIGITS_CPF:
        return raw
    digits = "".join(c for c in raw.translate(_AS_DIGIT) if c.isdigit())
    if (digits != "".join(c for c in raw if c.isdigit()) or any(c.isspace() for c in raw)) and _cpf_valid(digits):
        return f"{digits[:3]}.{digits[3:6]}.{digits[6:9]}-{digits[9:]}"
    return raw


def clean_ocr_text(text: str) -> str:
    """Repara o texto de uma página lida por OCR para o extrator.

    - CNPJ e CPF com letras no lugar de dígitos ("O" por 0, "l" por 1...), espaços
      soltos ou quebra de linha no meio: o número reparado substitui o lido só quando
      os dígitos verificadores conferem (o CNPJ pela regra nativa ``validar_cnpj``);
      senão o texto lido fica como está. Nenhum número é inventado.
    - Linhas só de marcas (carimbos, rubricas: sem letras, dígitos nem "_") saem.
    """
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\f", "\n")
    validar, limpar, formatar = _cnpj_functions()
    text = _CNPJ_SHAPED.sub(lambda m: _repair_cnpj(m, validar, limpar, formatar), text)
    text = _CPF_SHAPED.sub(_repair_cpf, text)
    lines = [line.rstrip() for line in text.split("\n")]
    kept = [line for line in lines if not line or not _MARKS_ONLY.match(line)]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(kept)).strip("\n")


# --- low confidence ----------------------------------------------------------------------

# Values of an extracted record that come from the text itself (the others are derived).
_TEXT_KEYS = {
    "empresas": ("cnpj", "razao_social", "nome_fantasia", "endereco"),
    "assinaturas": ("nome_signatario", "cpf", "cargo", "empresa_representada", "cnpj_empresa"),
}


def _fold(text: str) -> str:
    return " ".join(text.split()).casefold()


def uncertain_records(tag: str, answer: Dict[str, Any], trusted_text: str) -> Tuple[int, ...]:
    """Positions of the records of ``answer`` that rest on low-confidence text: some
    value of theirs read from the document is nowhere in ``trusted_text`` (the text
    layer and the OCR pages at or above the threshold)."""
    keys = _TEXT_KEYS.get(tag)
    if keys is None:
        return ()
    records = answer.get(tag) or []
    trusted = _fold(trusted_text)
    out = []
    for i, record in enumerate(records):
        values = [record.get(k) for k in keys if isinstance(record, dict)]
        if any(isinstance(v, str) and v.strip() and _fold(v) not in trusted for v in values):
            out.append(i)
    return tuple(out)


def downgrade_low_confidence(extracao: Any, empresas: Sequence[Any], assinaturas: Sequence[Any]) -> int:
    """Torna "pendente" todo campo "aprovado" de empresa ou signatário lido de página de OCR
    com confiança abaixo do limiar; devolve quantos campos mudaram.

    ``extracao`` é o ``ExtractionResult`` do engine; ``empresas`` e ``assinaturas`` são os
    registros verificados, um por registro extraído e na mesma ordem.
    """
    changed = 0
    for tag, verified in (("empresas", empresas), ("assinaturas", assinaturas)):
        answer = extracao.get_result(tag)
        for i in getattr(answer, "low_confidence", ()) or ():
            if i >= len(verified):
                continue
            for campo in verified[i].campos:
                if campo.status == "aprovado":
                    campo.status = "pendente"
                    campo.mensagem = f"{campo.mensagem} (lido por OCR com baixa confiança)".strip()
                    changed += 1
    return changed
