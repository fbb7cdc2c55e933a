"""Command line: ``sorvane-verificar`` (also ``python -m sorvane.contract``).

Verifies one contract PDF (printing the report, the result as JSON, or only the
verdict) or many (files and folders, verified by worker processes, threads or a Dask
cluster as ``sorvane.contract.batch`` says, each within ``--timeout-documento``, sharing
one circuit breaker, a progress bar on a terminal, a summary table and an optional JSON
Lines file, and HTML reports with ``--html``). Documents are verified and reported in
sorted path order. The arguments become one ``runner.Settings``, made here once: nothing
below this module sees them.

Exit status: 0 every document APROVADO; 1 any REPROVADO; 2 any PENDENTE and none
REPROVADO; 3 usage, input or output errors (missing file, not a PDF, bad credentials,
no usable snapshot, output file not writable); 130 interrupted.
Keys come only from the environment, never from the command line. Settings reach the
verification as objects (the registry snapshot as the adapter's argument), never through
the process environment.

The result printed by ``--json`` follows the JSON Schema shipped in
``sorvane/contract/schemas/resultado-v2.schema.json``.
"""
from __future__ import annotations

import argparse
import io
import json
import logging
import os
import signal
import sqlite3
import stat
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterable, Optional

from sorvane.contract import runner
from sorvane.contract.auth import DEFAULT_MODEL, ENV_AZURE_DEPLOYMENT, PROVIDERS
from sorvane.contract.runner import (  # noqa: F401  (the messages are this command's too)
    BREAKER_OPEN_REASON, CREDENTIALS_REFUSED, OCR_UNAVAILABLE, Document, Settings)

EXIT_OK, EXIT_REPROVADO, EXIT_PENDENTE, EXIT_USAGE = 0, 1, 2, 3
EXIT_INTERRUPTED = 130

INTERRUPTING = "interrompendo… (Ctrl-C de novo para sair já)"
LEAVING = "saindo já: os documentos terminados são gravados (Ctrl-C de novo para sair sem gravar)"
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
RESULT_SCHEMA = Path(__file__).resolve().parent / "schemas" / "resultado-v2.schema.json"

_PROG = "sorvane-verificar"
# Where a PDF header may start: readers accept a few bytes of junk before it.
_PDF_HEADER_WINDOW = 1024
# How far back from its end an output file is read to find its last whole line.
_REPAIR_WINDOW = 1 << 20


#: A problem with the command line, its settings, its inputs or its output file (exit status 3).
UsageError = runner.RunError


class Parser(argparse.ArgumentParser):
    """argparse with the command's own exit status for usage errors (3, not 2); the
    commands built on this one (``sorvane-servidor``) use it too."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: erro: {message}\n")


def _parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=_PROG,
        description="Verifica a legitimidade de contratos (PDF) contra a Receita Federal.",
        epilog="Chaves de API vêm só do ambiente: OPENAI_API_KEY, ou AZURE_API_KEY, "
        "AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME. Sem chave, use --provider local --registry ARQUIVO. "
        "Saída: 0 APROVADO, 1 REPROVADO, 2 PENDENTE, 3 erro de uso, de entrada ou de gravação (ou um "
        "cluster que deixou de responder), 130 interrompido.",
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
    p.add_argument("--cache-ttl", metavar="SEGUNDOS", type=ttl_seconds, default=None,
                   help="validade das consultas no cache (padrão: SORVANE_CACHE_TTL, senão 86400)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="imprime o resultado em JSON")
    out.add_argument("--quiet", action="store_true", help="imprime só o veredito")
    p.add_argument("--workers", type=int, default=None,
                   help="documentos verificados em paralelo (padrão: até 4); com o provider local, "
                   "cada um num processo")
    p.add_argument("--timeout-documento", metavar="SEGUNDOS", type=_positive_seconds,
                   default=runner.DEFAULT_DOCUMENT_TIMEOUT,
                   help="num lote, tempo máximo de um documento; passado dele, o documento fica PENDENTE "
                   "(tempo esgotado), o seu worker é substituído e o lote segue "
                   f"(padrão: {runner.DEFAULT_DOCUMENT_TIMEOUT:g})")
    p.add_argument("--cluster", metavar="tcp://HOST:8786", default=None,
                   help="verifica os documentos num cluster Dask distributed (o snapshot no mesmo "
                   "caminho nos workers)")
    p.add_argument("--output", metavar="ARQUIVO", default=None,
                   help="acrescenta uma linha JSON por documento verificado, na ordem dos documentos")
    p.add_argument("--html", metavar="PASTA", default=None,
                   help="grava um relatório HTML por documento na pasta (e index.html num lote)")
    return p


def ttl_seconds(text: str) -> float:
    """``--cache-ttl``: a number of seconds > 0 (argparse type)."""
    from sorvane.contract.countries.br.registry_cache import check_ttl

    try:
        return check_ttl(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"número de segundos > 0 esperado: {text!r}") from None


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (0 < value < float("inf")):
        raise argparse.ArgumentTypeError(f"número de segundos > 0 esperado: {text!r}")
    return value


_one_line = runner.one_line


def _say_now(message: str) -> None:
    """A line on standard error written straight to the descriptor, ahead of any buffer
    (on a terminal, below the progress bar that may be on the current line)."""
    try:
        lead = "\n" if os.isatty(2) else ""
        os.write(2, f"{lead}{_PROG}: {message}\n".encode("utf-8", "backslashreplace"))
    except (OSError, ValueError):
        pass


# --- documents ------------------------------------------------------------------------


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


# --- settings -------------------------------------------------------------------------


def check_credentials(args: argparse.Namespace) -> None:
    """Fails before any work when the chosen provider has no key, naming this command's choices."""
    from sorvane.contract.auth import SorvaneAuth

    try:
        auth = SorvaneAuth(provider=args.provider)
    except ValueError as exc:  # SORVANE_PROVIDER names no provider
        raise UsageError(_one_line(exc)) from None
    if not auth.has_api_key:
        raise UsageError(NO_AZURE_KEY if auth.is_azure else NO_KEY)


def check_registry(args: argparse.Namespace) -> Optional[str]:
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


def _registry_facts(registry: Optional[str]) -> dict:
    """The registry a run consults, as each result's ``cadastro`` states it: where the data
    came from and the release date, confirmed only when the snapshot says the date came
    from the Receita's own names (an older snapshot does not say: not confirmed)."""
    if registry is None:
        return {"fonte": "Serviços web (BrasilAPI, ReceitaWS)", "data_referencia": None, "data_confirmada": False}
    from sorvane.contract.countries.br import registry_pg

    meta: dict = {}
    fonte = "Cadastro"
    try:
        if registry_pg.e_url(registry):
            fonte = "PostgreSQL: " + registry_pg.mascarar_url(registry)
            reg: Any = registry_pg.RegistroPg(registry)
        else:
            from sorvane.contract.countries.br.registry_db import RegistroLocal

            fonte = "Snapshot local: " + registry
            reg = RegistroLocal(registry)
        try:
            meta = dict(getattr(reg, "meta", None) or {})
        finally:
            reg.close()
    except Exception as exc:  # opened a moment ago: a failure now is told, the run goes on
        print(f"{_PROG}: aviso: data da publicação do cadastro não lida: {_one_line(exc)}", file=sys.stderr)
    data = meta.get("data_referencia") or None
    facts = {"fonte": fonte, "data_referencia": data,
             "data_confirmada": bool(data) and meta.get("data_referencia_confirmada") == "1"}
    if meta.get("data_referencia_origem"):
        facts["data_origem"] = meta["data_referencia_origem"]
    return facts


def check_workers(workers: Optional[int], cluster: Optional[str]) -> None:
    """``--workers`` and ``--cluster``: a count of at least one, and not both."""
    if workers is not None and workers < 1:
        raise UsageError("--workers deve ser >= 1")
    if cluster and workers is not None:
        raise UsageError("--workers e --cluster não se combinam: o cluster tem os seus workers")


def run_settings(args: argparse.Namespace, registry: Optional[str], document_timeout: Optional[float]) -> Settings:
    """The run's settings, made once from the verification arguments (country, provider,
    model, lookup cache) and the registry :func:`check_registry` gave: the provider is
    chosen here, so that every worker uses the same one; checked before any work."""
    from sorvane.contract.auth import choose_provider

    try:
        provider = choose_provider(args.provider, os.environ)
    except ValueError:
        provider = args.provider
    settings = Settings(country=args.country, provider=provider, model=args.model, registry=registry,
                        cache=args.cache, no_cache=args.no_cache, cache_ttl=args.cache_ttl,
                        document_timeout=document_timeout)
    runner.lookup_settings(settings)  # SORVANE_CACHE_TTL too, before any work
    return settings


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


#: Called before the process ends at once (the last Ctrl-C): a batch's worker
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
    starts no new document and waits for the running ones (each up to its deadline); a
    single verification stops (KeyboardInterrupt). The second stops a batch without
    waiting: its workers are killed, every finished document is still written and the
    summary names those not done. The next one (the second for a single verification)
    ends the process at once, after the output line being written, if any, is whole."""

    def __init__(self) -> None:
        self.batch = False
        self.stop = threading.Event()
        self.now = threading.Event()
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
        if self.batch and not self.now.is_set():
            self.now.set()
            _say_now(LEAVING)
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


def _html_reports(args: argparse.Namespace, docs: list, registry: Optional[str], cadastro: Optional[dict] = None):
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
                           registry=registry, cadastro=cadastro)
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


def _report_document(doc: Document, result: dict, output: Optional[JsonLinesOutput], html: Any = None) -> None:
    """Everything done with one document's result once it is in (in document order)."""
    if output is not None:
        output.write(_summary_line(doc.path, result))
    if html is not None:
        html.add(doc.path, result)


def _verify_one(doc: Document, args: argparse.Namespace, settings: Settings) -> dict:
    verbose = not (args.json or args.quiet)
    checker = runner.make_checker(settings, verbose=verbose)
    progress = None
    if sys.stderr.isatty():
        in_place = not (verbose and sys.stdout.isatty())
        progress = _DocumentProgress(doc.path.name, in_place)
        _follow(checker, progress)
    try:
        return checker.verificar(str(doc.path))
    except Exception as exc:
        sys.stdout.flush()
        if runner.input_error(exc) or runner.ocr_unavailable(exc):
            raise UsageError(_one_line(exc)) from None
        if runner.credentials_refused(exc):
            raise UsageError(f"{runner.failure_reason(exc)}; verifique as chaves no ambiente") from None
        # provider or engine failure: no verdict reached
        reason = runner.failure_reason(exc)
        print(f"{_PROG}: erro na verificação: {reason}", file=sys.stderr)
        return runner.pending(f"Erro na verificação: {reason}", exc)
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


def _justification(result: dict) -> str:
    """The justification, naming the first field that kept the document from APROVADO."""
    from sorvane.contract.report_html import first_failing_field

    text = str(result.get("justificativa", ""))
    first = first_failing_field(result)
    return f"{text} — {first}" if first else text


def _print_summary(rows: list) -> None:
    width = max((len(str(d.path)) for d, _ in rows), default=9)
    width = min(max(width, 9), 60)
    print(f"{'documento':<{width}}  {'resultado':<10}  justificativa")
    print("-" * (width + 40))
    for doc, result in rows:
        name = str(doc.path)
        if len(name) > width:
            name = "…" + name[-(width - 1):]
        print(f"{name:<{width}}  {result.get('resultado_final', ''):<10}  {_justification(result)}")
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


def _run_batch(docs: list, args: argparse.Namespace, settings: Settings, interrupts: _Interrupts,
               output: Optional[JsonLinesOutput], html: Any) -> Any:
    global _LEFT_RUNNING
    from sorvane.contract import batch

    progress = _Progress(len(docs), enabled=not (args.json or args.quiet))
    if args.cluster:
        _quiet_cluster_logs()
    kills: list = []
    try:
        done = batch.run_batch(docs, settings, workers=args.workers, cluster=args.cluster,
                               report=lambda doc, result: _report_document(doc, result, output, html),
                               progress=lambda doc: progress.step(doc.path.name),
                               stop=interrupts.stop, now=interrupts.now,
                               on_pool=lambda kill: (kills.append(kill), AT_EXIT_NOW.append(kill)))
    finally:
        for kill in kills:
            AT_EXIT_NOW.remove(kill)
    _LEFT_RUNNING = _LEFT_RUNNING or done.left_running
    return done


def _quiet_cluster_logs() -> None:
    """The Dask client logs each attempt to get its scheduler back, tracebacks included, on
    standard error; this command says what became of the batch in one line of its own."""
    try:
        import distributed  # noqa: F401  (it sets up its loggers when imported)
    except ImportError:
        return  # said as a usage error by the batch
    names = [n for n in list(logging.root.manager.loggerDict) if n == "distributed" or n.startswith("distributed.")]
    for name in ["distributed", *names]:
        log = logging.getLogger(name)
        for handler in list(log.handlers):
            log.removeHandler(handler)
        log.propagate = True
    quiet = logging.getLogger("distributed")
    quiet.addHandler(logging.NullHandler())
    quiet.propagate = False


def _batch_failure(done: Any, total: int) -> str:
    """The one line that says why a batch ended early and how much of it is kept."""
    from sorvane.contract.batch import ClusterLost

    if isinstance(done.failure, ClusterLost):
        return f"{done.failure}; {len(done.rows)} de {total} documento(s) verificado(s)"
    return f"{done.failure}; lote interrompido com {done.reported} de {total} documento(s) gravado(s)"


#: A batch gave up a document whose thread is still inside a call: the process, once it
#: has said everything, does not wait for that call to return.
_LEFT_RUNNING = False


def _run(args: argparse.Namespace, interrupts: _Interrupts) -> int:
    check_workers(args.workers, args.cluster)
    registry = check_registry(args)
    docs = collect_documents(args.paths, recursive=args.recursive)
    check_credentials(args)
    settings = run_settings(args, registry, args.timeout_documento)
    output = JsonLinesOutput(args.output) if args.output else None
    cadastro = _registry_facts(registry)
    html = _html_reports(args, docs, registry, cadastro)
    single = len(docs) == 1 and not args.cluster
    interrupts.batch, interrupts.output = not single, output
    try:
        if single:
            result = _verify_one(docs[0], args, settings)
            result.setdefault("cadastro", cadastro)
            rows = [(docs[0], result)]
            _print_rows(rows, args, single=True)
            _report_document(docs[0], result, output, html)
        else:
            started = time.monotonic()
            batch = _run_batch(docs, args, settings, interrupts, output, html)
            rows = batch.rows
            for _, r in rows:
                r.setdefault("cadastro", cadastro)
            if batch.failure is not None:
                _print_rows(rows, args, single=False)
                raise UsageError(_batch_failure(batch, len(docs)))
            if html is not None:
                html.finish()
            _print_rows(rows, args, single=False)
            if not (args.json or args.quiet):
                print(f"{len(rows)} documento(s) em {time.monotonic() - started:.1f}s")
            if not batch.complete:
                sys.stdout.flush()
                for doc in batch.not_done:
                    print(f"{_PROG}: não verificado: {doc.path}", file=sys.stderr)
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
    status = EXIT_USAGE
    try:
        args = _parser().parse_args(argv)
        try:
            with _Interrupts() as interrupts:
                status = _run(args, interrupts)
        except UsageError as exc:
            sys.stdout.flush()
            print(f"{_PROG}: erro: {exc}", file=sys.stderr)
            status = EXIT_USAGE
        except KeyboardInterrupt:
            sys.stdout.flush()
            print(f"{_PROG}: interrompido", file=sys.stderr)
            status = EXIT_INTERRUPTED
        return status
    finally:
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        sys.stdout, sys.stderr = streams
        if on_fsize is not None:
            signal.signal(signal.SIGXFSZ, on_fsize)
        if _LEFT_RUNNING and argv is None:
            # This process is the command's own (argv from its command line): a thread
            # still waiting on a provider past its document's deadline would hold its exit.
            os._exit(status)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
