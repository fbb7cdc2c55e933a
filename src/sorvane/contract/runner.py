"""One document verified from its path and the run's settings: the documents, the settings, the PENDENTE results of a document that has no verdict, and the failures that explain them.

The path of a verification is command line → batch → runner → checker: the command line
builds :class:`Settings` once from its arguments; a batch (``sorvane.contract.batch``)
hands each :class:`Document` to :func:`verify_document`, or to the pieces it is made of
when the document runs in another thread, process or host; a library user or a service
calls :func:`verify_document` directly::

    from pathlib import Path
    from sorvane.contract.runner import Document, Settings, verify_document
    from sorvane.resilience import CircuitBreaker

    settings = Settings(provider="local", registry="/dados/registro.db")
    result = verify_document(Document(Path("contrato.pdf")), settings, CircuitBreaker())

Nothing here reads the command line or the process environment beyond what the checker
itself reads (the provider's keys).
"""
from __future__ import annotations

import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Union

from sorvane.contract.auth import DEFAULT_MODEL

BREAKER_OPEN_REASON = "Provider indisponível (circuit breaker aberto): documento não processado"
CREDENTIALS_REFUSED = "credenciais recusadas pelo provider"
# A scan met where Tesseract or its Portuguese model is missing (the reason names the packages).
OCR_UNAVAILABLE = "Documento escaneado não verificado"
TIMED_OUT = "tempo esgotado"
WORKER_DIED = "o processo que verificava o documento terminou de repente"
#: Seconds one document may take in a batch before it is given up as PENDENTE.
DEFAULT_DOCUMENT_TIMEOUT = 300.0

_MAX_MESSAGE = 300


class RunError(Exception):
    """A run that cannot go on: settings that verify nothing (unknown country or provider,
    an unusable cache setting), or an input or output that cannot be used. The command
    line reports it on one line with exit status 3."""


@dataclass(frozen=True)
class Document:
    """A document to verify. ``problem`` says why it cannot be verified at all (missing,
    not a PDF), found before any work."""

    path: Path
    problem: Optional[str] = None


@dataclass(frozen=True)
class Settings:
    """How documents are verified: made once (by the command line from its arguments, or
    by a library user), handed as it is to every thread, worker process or cluster worker.

    ``provider`` None lets the checker choose from the environment. ``registry`` is a
    snapshot path or a ``postgresql://`` URL (None: the web services). The lookup cache
    options are as given on the command line (None: SORVANE_CACHE / SORVANE_CACHE_TTL, or
    the default). ``document_timeout``: seconds one document may take in a batch (None: no
    limit). Keys are never settings: each process reads its own environment.
    """

    country: str = "BR"
    provider: Optional[str] = None
    model: str = DEFAULT_MODEL
    registry: Optional[str] = None
    cache: Optional[str] = None
    no_cache: bool = False
    cache_ttl: Optional[float] = None
    document_timeout: Optional[float] = DEFAULT_DOCUMENT_TIMEOUT


# --- results without a verdict --------------------------------------------------------


def one_line(text: object) -> str:
    """Exception texts can span lines; messages here are one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= _MAX_MESSAGE else text[: _MAX_MESSAGE - 1] + "…"


def pending(reason: str, exc: Optional[BaseException] = None) -> dict:
    """The PENDENTE result of a document that has no verdict, with the reason. Every result
    says what it spent: a run that failed after asking the provider (``exc`` carries its
    ``metrics``) still cost what it cost; a document never sent cost nothing."""
    from sorvane.contract.checker import resultado_pendente

    result = resultado_pendente(reason)
    metrics = getattr(exc, "metrics", None)
    if metrics is not None and callable(getattr(metrics, "resultado", None)):
        result["metricas"] = metrics.resultado()
    else:
        result["metricas"] = {"tokens": 0, "custo_usd": 0.0, "tempo_segundos": 0.0, "requisicoes": 0}
    return result


def timed_out(seconds: Optional[float]) -> dict:
    limit = f" ({seconds:g} s)" if seconds else ""
    return pending(f"Erro na verificação: {TIMED_OUT}{limit}")


def worker_died(exitcode: Optional[int]) -> dict:
    how = f" (sinal {-exitcode})" if exitcode is not None and exitcode < 0 else f" (saída {exitcode})" if exitcode else ""
    return pending(f"Erro na verificação: {WORKER_DIED}{how}")


def credentials_refused(exc: BaseException) -> bool:
    """The provider refused the key (HTTP 401/403): the same for every document."""
    try:
        import openai
    except ImportError:
        return False
    return isinstance(exc, (openai.AuthenticationError, openai.PermissionDeniedError))


def input_error(exc: BaseException) -> bool:
    """The document itself cannot be read (invalid PDF, or no text for the local provider)."""
    try:
        from sorvane.engine.pdf import PdfError
    except ImportError:
        return False
    return isinstance(exc, PdfError)


def ocr_unavailable(exc: BaseException) -> bool:
    """Tesseract or its Portuguese model is missing: this machine's fault, the same for every scan."""
    try:
        from sorvane.engine.ocr import OcrUnavailableError
    except ImportError:
        return False
    return isinstance(exc, OcrUnavailableError)


def provider_timed_out(exc: BaseException) -> bool:
    """The provider let the document's whole time budget pass without an answer."""
    from sorvane.exceptions import ProviderTimeoutError

    return isinstance(exc, ProviderTimeoutError)


# The outcome of a document whose provider let its whole time budget pass: the breaker
# opens at once, since the next documents would wait as long.
PROVIDER_TIMED_OUT = "prazo"


def failure_reason(exc: BaseException) -> str:
    if credentials_refused(exc):
        # The provider's answer may quote part of the key: only the status is shown.
        status = getattr(exc, "status_code", None)
        return f"{CREDENTIALS_REFUSED}" + (f" (HTTP {status})" if status else "")
    return one_line(f"{type(exc).__name__}: {exc}")


# --- the checker ----------------------------------------------------------------------


def lookup_settings(settings: Settings) -> dict:
    """The country adapter's settings: the snapshot and the lookup cache options given."""
    found: dict = {}
    if settings.country.strip().upper() != "BR":
        return found
    if settings.no_cache:
        found["cache"] = False
    elif settings.cache:
        found["cache"] = settings.cache
    if settings.cache_ttl is not None:
        found["cache_ttl"] = settings.cache_ttl
    from sorvane.contract.countries.br.registry_cache import resolve

    try:  # SORVANE_CACHE_TTL too, before any work
        resolve(found.get("cache"), found.get("cache_ttl"))
    except ValueError as exc:
        raise RunError(one_line(exc)) from None
    if settings.registry is not None:
        found["registry"] = settings.registry
    return found


def make_checker(settings: Settings, verbose: bool = False):
    """A checker for these settings; :class:`RunError` for a country or provider it refuses."""
    from sorvane.contract.checker import ContractChecker

    try:
        checker = ContractChecker(country=settings.country, provider=settings.provider, model=settings.model,
                                  verbose=verbose)
    except ValueError as exc:  # bad country or unknown provider
        raise RunError(one_line(exc)) from None
    adapter_settings = lookup_settings(settings)
    if adapter_settings:
        from sorvane.contract.registry import get_adapter

        # The checker reads its adapter at each lookup: the country's registered adapter,
        # made with the snapshot and the lookup cache as its settings.
        checker.adapter = get_adapter(settings.country, **adapter_settings)
    return checker


# --- one document ---------------------------------------------------------------------


def unreadable(doc: Document) -> Optional[dict]:
    """PENDENTE for a document that cannot be read at all, before any work; else None."""
    if doc.problem:
        return pending(f"Documento ilegível: {doc.problem}")
    if not doc.path.is_file():
        return pending(f"Documento ilegível: arquivo não encontrado: {doc.path}")
    return None


def admit(breaker: Any) -> Optional[dict]:
    """PENDENTE when the circuit breaker refuses the document; None when admitted. An
    admitted document must be settled (:func:`settle`) whatever becomes of it."""
    return None if breaker.can_execute() else pending(BREAKER_OPEN_REASON)


def settle(breaker: Any, failed: Optional[Union[bool, str]]) -> None:
    """Hands an admission back to the breaker. Only a provider failure counts against it
    (its time budget run out: :data:`PROVIDER_TIMED_OUT`, which opens it at once): a
    document that left no outcome (batch deadline, worker lost) or failed by its own fault
    is handed back as a success, since an admission never handed back would keep a
    half-open breaker waiting for its probe forever."""
    if failed == PROVIDER_TIMED_OUT and hasattr(breaker, "record_timeout"):
        breaker.record_timeout()
    elif failed:
        breaker.record_failure()
    else:
        breaker.record_success()


def attempt(doc: Document, settings: Settings) -> tuple[Union[bool, str], dict]:
    """One admitted document verified in this thread: (the provider failed?, result). Never
    raises for the document's sake: a failure is its PENDENTE result with the reason."""
    try:
        return False, make_checker(settings).verificar(str(doc.path))
    except RunError as exc:
        return False, pending(f"Erro na verificação: {exc}")
    except Exception as exc:
        if ocr_unavailable(exc):
            return False, pending(f"{OCR_UNAVAILABLE}: {one_line(exc)}")
        if input_error(exc):
            return False, pending(f"Documento ilegível: {one_line(exc)}")
        failed: Union[bool, str] = PROVIDER_TIMED_OUT if provider_timed_out(exc) else True
        return failed, pending(f"Erro na verificação: {failure_reason(exc)}", exc)


def verify_document(doc: Document, settings: Settings, breaker: Any) -> dict:
    """One document's result, or PENDENTE with the reason it has none. ``breaker`` (a
    ``sorvane.resilience.CircuitBreaker``, shared by every document of a batch) admits it
    and hears whether the provider failed. Never raises for the document's sake."""
    early = unreadable(doc) or admit(breaker)
    if early is not None:
        return early
    failed, result = attempt(doc, settings)
    settle(breaker, failed)
    return result


class LazyBreaker:
    """A circuit breaker made at the first failure it hears of.

    Until then it would be closed with no failure counted: it admits every document and a
    success changes nothing in it. Its module loads every provider's client, which a batch
    of the local provider in worker processes never needs in this process.
    """

    def __init__(self) -> None:
        self._breaker: Any = None
        self._lock = threading.Lock()

    def can_execute(self) -> bool:
        return self._breaker is None or self._breaker.can_execute()

    def record_success(self) -> None:
        if self._breaker is not None:
            self._breaker.record_success()

    def _made(self) -> Any:
        with self._lock:
            if self._breaker is None:
                from sorvane.resilience import CircuitBreaker

                self._breaker = CircuitBreaker()
        return self._breaker

    def record_failure(self) -> None:
        self._made().record_failure()

    def record_timeout(self) -> None:
        self._made().record_timeout()


def verify_path(path: str, settings: Settings) -> tuple[Union[bool, str], dict]:
    """:func:`attempt` for a document named by its path (what a worker process receives)."""
    return attempt(Document(Path(path)), settings)
