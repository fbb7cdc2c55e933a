"""Command line: ``sorvane-verificar`` (also ``python -m sorvane.contract``).

Verifies one contract PDF (printing the report, the result as JSON, or only the
verdict) or many (files and folders, verified by worker processes, threads or a Dask
cluster as ``sorvane.contract.batch`` says, sharing one circuit breaker, a progress bar on a terminal, a summary table and an optional JSON
Lines file, and HTML reports with ``--html``). Documents are verified and reported in
sorted path order.

Exit status: 0 every document APROVADO; 1 any REPROVADO; 2 any PENDENTE and none
REPROVADO; 3 usage, input or output errors (missing file, not a PDF, bad credentials,
no usable snapshot, output file not writable); 130 interrupted.
Keys come only from the environment, never from the command line. Settings reach the
verification as objects (the registry snapshot as the adapter's argument), never through
the process environment.

The result printed by ``--json`` follows the JSON Schema shipped in
``sorvane/contract/schemas/resultado-v1.schema.json``.
"""
from __future__ import annotations

import argparse
import io
import json
import os
import signal
import sqlite3
import stat
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Optional

from sorvane.contract.auth import DEFAULT_MODEL, ENV_AZURE_DEPLOYMENT, PROVIDERS

EXIT_OK, EXIT_REPROVADO, EXIT_PENDENTE, EXIT_USAGE = 0, 1, 2, 3
EXIT_INTERRUPTED = 130

BREAKER_OPEN_REASON = "Provider indisponível (circuit breaker aberto): documento não processado"
CREDENTIALS_REFUSED = "credenciais recusadas pelo provider"
# A scan met where Tesseract or its Portuguese model is missing (the reason names the packages).
OCR_UNAVAILABLE = "Documento escaneado não verificado"
INTERRUPTING = "interrompendo… (Ctrl-C de novo para sair já)"
NO_KEY = (
    "nenhuma chave de API no ambiente: defina OPENAI_API_KEY (OpenAI) ou AZURE_API_KEY, "
    "AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME (Azure OpenAI), ou verifique sem chave com "
    "--provider local --registry ARQUIVO"
)
NO_AZURE_KEY = (
    "credenciais Azure incompletas no ambiente: defina AZURE_API_KEY, AZURE_API_ENDPOINT e "
    "AZURE_DEPLOYMENT_NAME, ou verifique sem chave com --provider local --registry ARQUIVO"
)

#: Versioned JSON Schema of the ``--json`` output (package data).
RESULT_SCHEMA = Path(__file__).resolve().parent / "schemas" / "resultado-v1.schema.json"

_PROG = "sorvane-verificar"
# Where a PDF header may start: readers accept a few bytes of junk before it.
_PDF_HEADER_WINDOW = 1024
_MAX_MESSAGE = 300
# How far back from its end an output file is read to find its last whole line.
_REPAIR_WINDOW = 1 << 20


class UsageError(Exception):
    """A problem with the command line, its inputs or its output file (exit status 3)."""


class _Parser(argparse.ArgumentParser):
    """argparse with the command's own exit status for usage errors (3, not 2)."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: erro: {message}\n")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=_PROG,
        description="Verifica a legitimidade de contratos (PDF) contra a Receita Federal.",
        epilog="Chaves de API vêm só do ambiente: OPENAI_API_KEY, ou AZURE_API_KEY, "
        "AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME. Sem chave, use --provider local --registry ARQUIVO. "
        "Saída: 0 APROVADO, 1 REPROVADO, 2 PENDENTE, 3 erro de uso, de entrada ou de gravação, "
        "130 interrompido.",
    )
    p.add_argument("paths", nargs="+", metavar="PDF_OU_PASTA", help="contratos em PDF ou pastas com PDFs")
    p.add_argument("-r", "--recursive", action="store_true", help="inclui os PDFs das subpastas")
    p.add_argument("--country", default="BR", help="código do país (padrão: BR)")
    p.add_argument("--model", default=DEFAULT_MODEL, help=f"modelo do provider (padrão: {DEFAULT_MODEL})")
    p.add_argument("--provider", choices=PROVIDERS, default=None,
                   help="provider de extração; local = extrator por regras, offline e sem chave "
                   "(padrão: SORVANE_PROVIDER ou o das credenciais do ambiente)")
    p.add_argument("--registry", metavar="SQLITE|URL", default=None,
                   help="snapshot local do cadastro CNPJ (arquivo SQLite ou URL postgresql://) em vez dos"
                        " serviços web (padrão: SORVANE_REGISTRY)")
    cache = p.add_mutually_exclusive_group()
    cache.add_argument("--cache", metavar="ARQUIVO_OU_URL", default=None,
                       help="cache das consultas online: arquivo SQLite ou URL postgresql:// "
                       "(padrão: SORVANE_CACHE, senão ~/.cache/sorvane/consultas.db)")
    cache.add_argument("--no-cache", action="store_true", help="consulta os serviços web sem cache")
    p.add_argument("--cache-ttl", metavar="SEGUNDOS", type=_seconds, default=None,
                   help="validade das consultas no cache (padrão: SORVANE_CACHE_TTL, senão 86400)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="imprime o resultado em JSON")
    out.add_argument("--quiet", action="store_true", help="imprime só o veredito")
    p.add_argument("--workers", type=int, default=None,
                   help="documentos verificados em paralelo (padrão: até 4); com o provider local, "
                   "cada um num processo")
    p.add_argument("--cluster", metavar="tcp://HOST:8786", default=None,
                   help="verifica os documentos num cluster Dask distributed (o snapshot no mesmo "
                   "caminho nos workers)")
    p.add_argument("--output", metavar="ARQUIVO", default=None,
                   help="acrescenta uma linha JSON por documento verificado, na ordem dos documentos")
    p.add_argument("--html", metavar="PASTA", default=None,
                   help="grava um relatório HTML por documento na pasta (e index.html num lote)")
    return p


def _seconds(text: str) -> float:
    from sorvane.contract.countries.br.registry_cache import check_ttl

    try:
        return check_ttl(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"número de segundos > 0 esperado: {text!r}") from None


def _one_line(text: object) -> str:
    """Exception texts can span lines; messages here are one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= _MAX_MESSAGE else text[: _MAX_MESSAGE - 1] + "…"


def _say_now(message: str) -> None:
    """A line on standard error written straight to the descriptor, ahead of any buffer
    (on a terminal, below the progress bar that may be on the current line)."""
    try:
        lead = "\n" if os.isatty(2) else ""
        os.write(2, f"{lead}{_PROG}: {message}\n".encode("utf-8", "backslashreplace"))
    except (OSError, ValueError):
        pass


# --- documents ------------------------------------------------------------------------


@dataclass(frozen=True)
class Document:
    """A document named on the command line or found in a folder.

    ``problem`` says why it cannot be verified at all (missing, not a PDF).
    """

    path: Path
    problem: Optional[str] = None


def _pdf_problem(path: Path, shown: str) -> Optional[str]:
    try:
        with path.open("rb") as fh:
            head = fh.read(_PDF_HEADER_WINDOW)
    except OSError as exc:
        return f"não foi possível ler {shown}: {exc.strerror or exc}"
    return None if b"%PDF-" in head else f"não é um PDF: {shown}"


def _pdfs_in(folder: Path, recursive: bool) -> list[Path]:
    if not recursive:
        return [p for p in folder.iterdir() if p.suffix.lower() == ".pdf" and p.is_file()]
    found = []
    # Links to folders are not followed: a link back up the tree would never end.
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        found.extend(Path(top, f) for f in files if f.lower().endswith(".pdf") and Path(top, f).is_file())
    return found


def _order(path: Path) -> tuple:
    return path.parts


def collect_documents(paths: Iterable[str], recursive: bool = False) -> list[Document]:
    """The documents to verify, in sorted path order, each once.

    Folders give the PDFs inside them (and in their subfolders with ``recursive``). A
    named file that is missing or not a PDF is kept with its problem, so that a batch
    reports it and goes on; when it is the only document, it is a usage error.
    """
    found: dict[str, Document] = {}
    empty: list[str] = []
    for raw in paths:
        path = Path(raw)
        if path.is_dir():
            pdfs = _pdfs_in(path, recursive)
            if not pdfs:
                empty.append(raw)
            for pdf in pdfs:
                found.setdefault(os.path.realpath(pdf), Document(pdf))
        elif path.is_file():
            found.setdefault(os.path.realpath(path), Document(path, _pdf_problem(path, raw)))
        else:
            found.setdefault(os.path.realpath(path), Document(path, f"arquivo não encontrado: {raw}"))
    if not found:
        raise UsageError(f"nenhum PDF na pasta: {empty[0]}")
    docs = sorted(found.values(), key=lambda d: _order(d.path))
    if len(docs) == 1 and docs[0].problem:
        raise UsageError(docs[0].problem)
    for folder in empty:
        print(f"{_PROG}: aviso: nenhum PDF na pasta: {folder}", file=sys.stderr)
    return docs


def exit_status(verdicts: Iterable[str]) -> int:
    verdicts = list(verdicts)
    if "REPROVADO" in verdicts:
        return EXIT_REPROVADO
    if any(v != "APROVADO" for v in verdicts):
        return EXIT_PENDENTE
    return EXIT_OK


def _summary_line(path: Path, result: dict) -> dict:
    keys = ("total_aprovados", "total_reprovados", "total_pendentes", "total_campos")
    return {
        "path": str(path),
        "resultado_final": result.get("resultado_final"),
        "justificativa": result.get("justificativa"),
        "totais": {k: result[k] for k in keys if k in result},
        "metricas": result.get("metricas"),
    }


def _pending(reason: str, exc: Optional[BaseException] = None) -> dict:
    from sorvane.contract.checker import resultado_pendente

    result = resultado_pendente(reason)
    # Every result says what it spent: a run that failed after asking the provider still
    # cost what it cost; a document never sent cost nothing.
    metrics = getattr(exc, "metrics", None)
    if metrics is not None and callable(getattr(metrics, "resultado", None)):
        result["metricas"] = metrics.resultado()
    else:
        result["metricas"] = {"tokens": 0, "custo_usd": 0.0, "tempo_segundos": 0.0, "requisicoes": 0}
    return result


# --- settings -------------------------------------------------------------------------


def _check_credentials(args: argparse.Namespace) -> None:
    """Fails before any work when the chosen provider has no key, naming this command's choices."""
    from sorvane.contract.auth import SorvaneAuth

    try:
        auth = SorvaneAuth(provider=args.provider)
    except ValueError as exc:  # SORVANE_PROVIDER names no provider
        raise UsageError(_one_line(exc)) from None
    if not auth.has_api_key:
        raise UsageError(NO_AZURE_KEY if auth.is_azure else NO_KEY)


def _check_registry(args: argparse.Namespace) -> Optional[str]:
    """The snapshot to use (``--registry``, else SORVANE_REGISTRY, read once here), opened
    and checked before any work; ``None`` for the web services."""
    from sorvane.contract.countries.br.adapter import registry_path
    from sorvane.exceptions import RegistryUnavailableError

    given = args.registry
    path = given if given is not None else registry_path()
    if path is None:
        return None
    origin = "" if given is not None else " (SORVANE_REGISTRY)"
    if args.country.strip().upper() != "BR":
        if given is not None:
            raise UsageError("--registry vale só para o país BR")
        return None
    from sorvane.contract.countries.br import registry_pg

    if registry_pg.e_url(path):
        try:
            registry_pg.RegistroPg(path).close()
        except (ValueError, RegistryUnavailableError) as exc:
            raise UsageError(f"cadastro PostgreSQL inutilizável{origin}: {_one_line(exc)}") from None
        return path.strip()
    if not Path(path).is_file():
        raise UsageError(f"snapshot do cadastro não encontrado{origin}: {path}")
    from sorvane.contract.countries.br.registry_db import RegistroLocal

    try:
        RegistroLocal(path).close()
    except (OSError, ValueError, sqlite3.Error, RegistryUnavailableError) as exc:
        raise UsageError(f"não é um snapshot do cadastro utilizável{origin}: {path} ({_one_line(exc)})") from None
    return os.path.abspath(path)


def _make_checker(args: argparse.Namespace, registry: Optional[str], verbose: bool):
    from sorvane.contract.checker import ContractChecker

    try:
        checker = ContractChecker(country=args.country, provider=args.provider, model=args.model, verbose=verbose)
    except ValueError as exc:  # bad country or unknown provider
        raise UsageError(_one_line(exc)) from None
    settings = _lookup_settings(args)
    if registry is not None:
        settings["registry"] = registry
    if settings:
        from sorvane.contract.registry import get_adapter

        # The checker reads its adapter at each lookup: the country's registered adapter,
        # made with the snapshot and the lookup cache as its settings.
        checker.adapter = get_adapter(args.country, **settings)
    return checker


def _lookup_settings(args: argparse.Namespace) -> dict:
    """The lookup cache options given (Brazil's adapter settings)."""
    settings: dict = {}
    if args.country.strip().upper() != "BR":
        return settings
    if getattr(args, "no_cache", False):
        settings["cache"] = False
    elif getattr(args, "cache", None):
        settings["cache"] = args.cache
    if getattr(args, "cache_ttl", None) is not None:
        settings["cache_ttl"] = args.cache_ttl
    from sorvane.contract.countries.br.registry_cache import resolve

    try:  # SORVANE_CACHE_TTL too, before any work
        resolve(settings.get("cache"), settings.get("cache_ttl"))
    except ValueError as exc:
        raise UsageError(_one_line(exc)) from None
    return settings


def _credentials_refused(exc: BaseException) -> bool:
    """The provider refused the key (HTTP 401/403): the same for every document."""
    try:
        import openai
    except ImportError:
        return False
    return isinstance(exc, (openai.AuthenticationError, openai.PermissionDeniedError))


def _provider_timed_out(exc: BaseException) -> bool:
    """The provider let the document's whole time budget pass without an answer."""
    from sorvane.exceptions import ProviderTimeoutError

    return isinstance(exc, ProviderTimeoutError)


def _input_error(exc: BaseException) -> bool:
    """The document itself cannot be read (invalid PDF, or no text for the local provider)."""
    try:
        from sorvane.engine.pdf import PdfError
    except ImportError:
        return False
    return isinstance(exc, PdfError)


def _ocr_unavailable(exc: BaseException) -> bool:
    """Tesseract or its Portuguese model is missing: this machine's fault, the same for every scan."""
    try:
        from sorvane.engine.ocr import OcrUnavailableError
    except ImportError:
        return False
    return isinstance(exc, OcrUnavailableError)


def _failure_reason(exc: BaseException) -> str:
    if _credentials_refused(exc):
        # The provider's answer may quote part of the key: only the status is shown.
        status = getattr(exc, "status_code", None)
        return f"{CREDENTIALS_REFUSED}" + (f" (HTTP {status})" if status else "")
    return _one_line(f"{type(exc).__name__}: {exc}")


# --- output ---------------------------------------------------------------------------


class _Stream:
    """Standard output or error that outlives its reader.

    When the reader goes away (``| head``), what is left to print is dropped: no
    traceback, no verdict changed by it, and the exit status is the usual one.
    """

    def __init__(self, stream: Any) -> None:
        self._stream = stream
        self.gone = False

    def write(self, text: str) -> int:
        if not self.gone:
            try:
                return self._stream.write(text)
            except BrokenPipeError:
                self._lost()
        return len(text)

    def flush(self) -> None:
        if not self.gone:
            try:
                self._stream.flush()
            except BrokenPipeError:
                self._lost()

    def _lost(self) -> None:
        self.gone = True
        # What is still buffered can never be delivered; pointing the descriptor at
        # /dev/null keeps the interpreter's own flush at exit from failing on it.
        try:
            fd = self._stream.fileno()
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(null, fd)
            finally:
                os.close(null)
        except (OSError, ValueError, io.UnsupportedOperation):
            pass

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


class JsonLinesOutput:
    """The ``--output`` file: one JSON line per document, appended whole or not at all.

    Opening it repairs a last line cut by an earlier run (removed, with a warning), so
    that what follows starts on a line of its own. A write that fails (disk full, file
    size limit) is undone back to the last whole line and raises ``UsageError``.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.busy = False
        self.exit_pending = False
        flags = os.O_APPEND | os.O_CREAT | getattr(os, "O_CLOEXEC", 0)
        try:
            try:
                self._fd = os.open(path, os.O_RDWR | flags, 0o666)
                readable = True
            except PermissionError:
                self._fd = os.open(path, os.O_WRONLY | flags, 0o666)
                readable = False
            self._regular = stat.S_ISREG(os.fstat(self._fd).st_mode)
        except OSError as exc:
            raise UsageError(f"não foi possível abrir {path}: {exc.strerror or exc}") from None
        try:
            if self._regular and readable:
                self._repair()
        except BaseException:
            os.close(self._fd)
            raise

    def _repair(self) -> None:
        size = os.fstat(self._fd).st_size
        if size == 0:
            return
        window = min(size, _REPAIR_WINDOW)
        try:
            block = os.pread(self._fd, window, size - window)
        except OSError as exc:
            raise UsageError(f"não foi possível ler {self.path}: {exc.strerror or exc}") from None
        if block.endswith(b"\n"):
            return
        cut = block.rfind(b"\n")
        if cut < 0 and size > window:
            raise UsageError(f"{self.path} não é um arquivo JSON Lines (sem quebra de linha no fim)")
        tail = block[cut + 1:]
        try:
            whole = isinstance(json.loads(tail), dict)
        except ValueError:
            whole = False
        if whole:  # a whole line without its newline: only the newline is missing
            self._append(b"\n")
        elif tail.lstrip().startswith(b"{"):
            try:
                os.ftruncate(self._fd, size - len(tail))
            except OSError as exc:
                raise UsageError(f"não foi possível reparar {self.path}: {exc.strerror or exc}") from None
            print(f"{_PROG}: aviso: a última linha de {self.path} estava cortada ({len(tail)} bytes) "
                  "e foi removida", file=sys.stderr)
        else:
            raise UsageError(f"{self.path} não termina numa linha JSON completa; não é uma saída de {_PROG}")

    def _append(self, data: bytes) -> None:
        start = os.fstat(self._fd).st_size if self._regular else None
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(self._fd, view):]
        except OSError as exc:
            if start is not None:
                try:
                    os.ftruncate(self._fd, start)
                except OSError:
                    pass
            raise UsageError(f"não foi possível gravar em {self.path}: {exc.strerror or exc}") from None

    def write(self, record: dict) -> None:
        # Lone surrogates (file names in no encoding) become JSON's own \\udcXX escapes.
        data = (json.dumps(record, ensure_ascii=False, default=str) + "\n").encode("utf-8", "backslashreplace")
        self.busy = True
        try:
            self._append(data)
        finally:
            self.busy = False
            if self.exit_pending:
                _exit_now()

    def close(self) -> None:
        os.close(self._fd)


# --- interrupts -----------------------------------------------------------------------


#: Called before the process ends at once (the second Ctrl-C): a batch's worker
#: processes are killed there, not left verifying for nobody.
AT_EXIT_NOW: list = []


def _exit_now() -> None:
    """Ends the process at once, without the interpreter's exit clean-up: worker threads
    may be inside native code, whose state that clean-up would free under them."""
    for kill in list(AT_EXIT_NOW):
        try:
            kill()
        except BaseException:
            pass
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BaseException:
            pass
    _say_now("interrompido")
    os._exit(EXIT_INTERRUPTED)


class _Interrupts:
    """Ctrl-C during a run. The first says at once that the run is stopping: a batch
    starts no new document and waits for the running ones; a single verification
    stops (KeyboardInterrupt). The second ends the process at once, after the output
    line being written, if any, is whole."""

    def __init__(self) -> None:
        self.batch = False
        self.stop = threading.Event()
        self.output: Optional[JsonLinesOutput] = None
        self._previous: Any = None

    def __enter__(self) -> "_Interrupts":
        if threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)

    def _handle(self, signum: int, frame: Any) -> None:
        if not self.stop.is_set():
            self.stop.set()
            _say_now(INTERRUPTING)
            if not self.batch:
                raise KeyboardInterrupt
            return
        if self.output is not None and self.output.busy:
            self.output.exit_pending = True
            return
        _exit_now()


# --- progress -------------------------------------------------------------------------


class _Progress:
    """A one-line progress bar on a terminal's standard error; silent elsewhere."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done, self.enabled = total, 0, enabled and sys.stderr.isatty()
        self._lock = threading.Lock()

    def step(self, label: str) -> None:
        with self._lock:
            self.done += 1
            if not self.enabled:
                return
            width = 30
            filled = width * self.done // self.total
            bar = "#" * filled + "." * (width - filled)
            sys.stderr.write(f"\r[{bar}] {self.done}/{self.total} {label[:40]:<40}")
            if self.done == self.total:
                sys.stderr.write("\n")
            sys.stderr.flush()


class _DocumentProgress:
    """Pages read and questions answered of one document, on a terminal's standard error.

    Under the report (which goes to the same terminal) each step is a line of its own;
    otherwise one line is rewritten in place and cleared at the end.
    """

    def __init__(self, name: str, in_place: bool) -> None:
        self.name, self.in_place = name, in_place
        self.pages: Optional[int] = None
        self.answered, self.questions = 0, 0
        self.ocr: list = []  # (page, confidence) of the pages read by OCR so far
        self.shown = False

    def ocr_page(self, page: Any) -> None:
        """The engine's hook for each page read by OCR (an ``OcrPage``)."""
        self.ocr.append((page.page, page.confidence))
        self._show()

    def __call__(self, stage: str, done: int, total: int) -> None:
        if stage == "paginas":
            self.pages = done
        elif stage == "perguntas":
            self.answered, self.questions = done, total
        else:
            return
        self._show()

    def _show(self) -> None:
        text = f"{self.name}: {self.pages or 0} página(s) lida(s)"
        if self.ocr:
            page, confidence = self.ocr[-1]
            text += f", OCR de {len(self.ocr)} página(s) (página {page}: confiança {confidence:.0f}%)"
        if self.questions:
            text += f", {self.answered}/{self.questions} pergunta(s) respondida(s)"
        sys.stderr.write(f"\r\x1b[K{text}" if self.in_place else f"   ⏳ {text}\n")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.in_place and self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def _html_reports(args: argparse.Namespace, docs: list, registry: Optional[str]):
    """The HTML reports of ``--html`` (None without it); the folder is made before any work."""
    if not args.html:
        return None
    from sorvane.contract.auth import choose_provider
    from sorvane.contract.report_html import HtmlReports

    try:
        provider = choose_provider(args.provider, os.environ)
    except ValueError:
        provider = args.provider
    model = args.model
    deployment = os.environ.get(ENV_AZURE_DEPLOYMENT, "").strip()
    if provider == "azure" and deployment:
        model = f"{model} (implantação Azure {deployment})"
    try:
        return HtmlReports(args.html, [d.path for d in docs], provider=provider, model=model,
                           registry=registry)
    except OSError as exc:
        raise UsageError(f"não foi possível criar a pasta {args.html}: {exc.strerror or exc}") from None


def _follow(checker: Any, progress: "_DocumentProgress") -> None:
    """Hands the progress callbacks to the checker's engine (started here, once): the
    stages, and each page read by OCR."""
    try:
        if checker._init_sorvane():
            checker._client.progress = progress
            checker._client.ocr_progress = progress.ocr_page
    except AttributeError:
        pass


# --- runs -----------------------------------------------------------------------------


def _verify_document(doc: Document, args: argparse.Namespace, registry: Optional[str], breaker: Any) -> dict:
    """One document of a batch: its result, or PENDENTE with the reason it has none."""
    if doc.problem:
        return _pending(f"Documento ilegível: {doc.problem}")
    if not doc.path.is_file():
        return _pending(f"Documento ilegível: arquivo não encontrado: {doc.path}")
    if not breaker.can_execute():
        return _pending(BREAKER_OPEN_REASON)
    try:
        result = _make_checker(args, registry, verbose=False).verificar(str(doc.path))
    except Exception as exc:
        if _input_error(exc) or _ocr_unavailable(exc):
            # The document's or this machine's fault, not the provider's: the breaker
            # hears nothing of it (the admission is handed back as a success, which keeps
            # a probe from hanging).
            breaker.record_success()
            if _ocr_unavailable(exc):
                return _pending(f"{OCR_UNAVAILABLE}: {_one_line(exc)}")
            return _pending(f"Documento ilegível: {_one_line(exc)}")
        if _provider_timed_out(exc) and hasattr(breaker, "record_timeout"):
            # The provider let the whole time budget pass: the next documents would wait as long.
            breaker.record_timeout()
        else:
            breaker.record_failure()
        return _pending(f"Erro na verificação: {_failure_reason(exc)}", exc)
    breaker.record_success()
    return result


def _report_document(doc: Document, result: dict, output: Optional[JsonLinesOutput], html: Any = None) -> None:
    """Everything done with one document's result once it is in (in document order)."""
    if output is not None:
        output.write(_summary_line(doc.path, result))
    if html is not None:
        html.add(doc.path, result)


def _verify_one(doc: Document, args: argparse.Namespace, registry: Optional[str]) -> dict:
    verbose = not (args.json or args.quiet)
    checker = _make_checker(args, registry, verbose=verbose)
    progress = None
    if sys.stderr.isatty():
        in_place = not (verbose and sys.stdout.isatty())
        progress = _DocumentProgress(doc.path.name, in_place)
        _follow(checker, progress)
    try:
        return checker.verificar(str(doc.path))
    except Exception as exc:
        sys.stdout.flush()
        if _input_error(exc) or _ocr_unavailable(exc):
            raise UsageError(_one_line(exc)) from None
        if _credentials_refused(exc):
            raise UsageError(f"{_failure_reason(exc)}; verifique as chaves no ambiente") from None
        # provider or engine failure: no verdict reached
        reason = _failure_reason(exc)
        print(f"{_PROG}: erro na verificação: {reason}", file=sys.stderr)
        return _pending(f"Erro na verificação: {reason}", exc)
    finally:
        if progress is not None:
            progress.close()


def _refused_in(rows: list) -> bool:
    marker = f"Erro na verificação: {CREDENTIALS_REFUSED}"
    return any(str(r.get("justificativa", "")).startswith(marker) for _, r in rows)


def _ocr_missing_in(rows: list) -> Optional[str]:
    """The reason of the first document left unverified because OCR is not installed."""
    for _, r in rows:
        reason = str(r.get("justificativa", ""))
        if reason.startswith(OCR_UNAVAILABLE):
            return reason
    return None


def _print_summary(rows: list) -> None:
    width = max((len(str(d.path)) for d, _ in rows), default=9)
    width = min(max(width, 9), 60)
    print(f"{'documento':<{width}}  {'resultado':<10}  justificativa")
    print("-" * (width + 40))
    for doc, result in rows:
        name = str(doc.path)
        if len(name) > width:
            name = "…" + name[-(width - 1):]
        print(f"{name:<{width}}  {result.get('resultado_final', ''):<10}  {result.get('justificativa', '')}")
    counts: dict[str, int] = {}
    for _, r in rows:
        counts[r.get("resultado_final", "")] = counts.get(r.get("resultado_final", ""), 0) + 1
    print("-" * (width + 40))
    print("  ".join(f"{k}: {v}" for k, v in sorted(counts.items())))


def _print_rows(rows: list, args: argparse.Namespace, single: bool) -> None:
    """The results on standard output: one document's result, or the batch's."""
    if single:
        (doc, result), = rows
        if args.json:
            print(json.dumps(result, ensure_ascii=False, indent=2, default=str))
        elif args.quiet:
            print(result.get("resultado_final"))
        return
    if args.json:
        print(json.dumps([{"path": str(d.path), **r} for d, r in rows], ensure_ascii=False, indent=2, default=str))
    elif args.quiet:
        for d, r in rows:
            print(f"{r.get('resultado_final')}\t{d.path}")
    else:
        _print_summary(rows)


def _run(args: argparse.Namespace, interrupts: _Interrupts) -> int:
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers deve ser >= 1")
    if args.cluster and args.workers is not None:
        raise UsageError("--workers e --cluster não se combinam: o cluster tem os seus workers")
    registry = _check_registry(args)
    docs = collect_documents(args.paths, recursive=args.recursive)
    _check_credentials(args)
    output = JsonLinesOutput(args.output) if args.output else None
    html = _html_reports(args, docs, registry)
    single = len(docs) == 1 and not args.cluster
    interrupts.batch, interrupts.output = not single, output
    try:
        if single:
            result = _verify_one(docs[0], args, registry)
            rows = [(docs[0], result)]
            _print_rows(rows, args, single=True)
            _report_document(docs[0], result, output, html)
        else:
            started = time.monotonic()
            from sorvane.contract.batch import run_batch

            batch = run_batch(docs, args, registry, interrupts, output, html, cluster=args.cluster)
            rows = batch.rows
            if html is not None:
                html.finish()
            _print_rows(rows, args, single=False)
            if not (args.json or args.quiet):
                print(f"{len(rows)} documento(s) em {time.monotonic() - started:.1f}s")
            if not batch.complete:
                sys.stdout.flush()
                print(f"{_PROG}: interrompido: {len(rows)} de {len(docs)} documento(s) verificado(s)",
                      file=sys.stderr)
                return EXIT_INTERRUPTED
            if _refused_in(rows):
                raise UsageError(f"{CREDENTIALS_REFUSED}; verifique as chaves no ambiente")
            missing = _ocr_missing_in(rows)
            if missing is not None:
                raise UsageError(missing)
    finally:
        interrupts.output = None
        if output is not None:
            output.close()
    if html is not None and html.erros:  # told on stderr already: evidence is missing
        return EXIT_USAGE
    return exit_status(r.get("resultado_final", "PENDENTE") for _, r in rows)


def main(argv: Optional[list[str]] = None) -> int:
    streams = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = _Stream(sys.stdout), _Stream(sys.stderr)
    # Past a file size limit a write fails (EFBIG) instead of the process being killed
    # mid-line by SIGXFSZ: the output file is then cut back to its last whole line.
    on_fsize = None
    if hasattr(signal, "SIGXFSZ") and threading.current_thread() is threading.main_thread():
        on_fsize = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        args = _parser().parse_args(argv)
        try:
            with _Interrupts() as interrupts:
                return _run(args, interrupts)
        except UsageError as exc:
            sys.stdout.flush()
            print(f"{_PROG}: erro: {exc}", file=sys.stderr)
            return EXIT_USAGE
        except KeyboardInterrupt:
            sys.stdout.flush()
            print(f"{_PROG}: interrompido", file=sys.stderr)
            return EXIT_INTERRUPTED
    finally:
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        sys.stdout, sys.stderr = streams
        if on_fsize is not None:
            signal.signal(signal.SIGXFSZ, on_fsize)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
