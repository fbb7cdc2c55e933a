"""Command line: ``sorvane-verificar`` (also ``python -m sorvane.contract``).

Verifies one contract PDF (printing the report, the result as JSON, or only the
verdict) or many (folders and files, with a bounded pool of worker threads sharing one
circuit breaker, a progress bar on a terminal, a summary table and an optional JSON
Lines file written as each document finishes, and HTML reports with ``--html``).

Exit status: 0 every document APROVADO; 1 any REPROVADO; 2 any PENDENTE and none
REPROVADO; 3 usage or input errors (missing file, not a PDF, bad credentials).
Keys come only from the environment, never from the command line.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from contextlib import contextmanager
from pathlib import Path
from typing import Iterable, Iterator, Optional

from sorvane.contract.auth import PROVIDERS

EXIT_OK, EXIT_REPROVADO, EXIT_PENDENTE, EXIT_USAGE = 0, 1, 2, 3

BREAKER_OPEN_REASON = "Provider indisponível (circuit breaker aberto): documento não processado"
CREDENTIALS_REFUSED = "credenciais recusadas pelo provider"

# Where a PDF header may start: readers accept a few bytes of junk before it.
_PDF_HEADER_WINDOW = 1024
_MAX_MESSAGE = 300


class UsageError(Exception):
    """A problem with the command line or its inputs (exit status 3)."""


class _Parser(argparse.ArgumentParser):
    """argparse with the command's own exit status for usage errors (3, not 2)."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: erro: {message}\n")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="sorvane-verificar",
        description="Verifica a legitimidade de contratos (PDF) contra a Receita Federal.",
        epilog="Chaves de API vêm só do ambiente: OPENAI_API_KEY, ou AZURE_API_KEY, "
        "AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME. Sem chave, use --provider local. "
        "Saída: 0 APROVADO, 1 REPROVADO, 2 PENDENTE, 3 erro de uso ou de entrada.",
    )
    p.add_argument("paths", nargs="+", metavar="PDF_OU_PASTA", help="contratos em PDF ou pastas com PDFs")
    p.add_argument("--country", default="BR", help="código do país (padrão: BR)")
    p.add_argument("--model", default="gpt-4o", help="modelo do provider (padrão: gpt-4o)")
    p.add_argument("--provider", choices=PROVIDERS, default=None,
                   help="provider de extração; local = extrator por regras, offline e sem chave "
                   "(padrão: SORVANE_PROVIDER ou o das credenciais do ambiente)")
    p.add_argument("--registry", metavar="SQLITE", default=None,
                   help="snapshot local do cadastro CNPJ em vez dos serviços web (padrão: SORVANE_REGISTRY)")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="imprime o resultado em JSON")
    out.add_argument("--quiet", action="store_true", help="imprime só o veredito")
    p.add_argument("--workers", type=int, default=None, help="documentos verificados em paralelo (padrão: até 4)")
    p.add_argument("--output", metavar="ARQUIVO", default=None,
                   help="acrescenta uma linha JSON por documento, à medida que cada um termina")
    p.add_argument("--html", metavar="PASTA", default=None,
                   help="grava um relatório HTML por documento na pasta (e index.html num lote)")
    return p


def _one_line(text: str) -> str:
    """Exception texts can span lines; messages here are one line."""
    text = " ".join(str(text).split())
    return text if len(text) <= _MAX_MESSAGE else text[: _MAX_MESSAGE - 1] + "…"


def _is_pdf(path: Path) -> bool:
    try:
        with path.open("rb") as fh:
            return b"%PDF-" in fh.read(_PDF_HEADER_WINDOW)
    except OSError:
        return False


def collect_documents(paths: Iterable[str]) -> list[Path]:
    """Expands folders to the PDFs inside them (sorted); checks every named file.

    A file named twice is verified once.
    """
    docs: list[Path] = []
    seen: set[str] = set()

    def add(path: Path) -> None:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            docs.append(path)

    for raw in paths:
        path = Path(raw)
        if path.is_dir():
            found = sorted(p for p in path.iterdir() if p.is_file() and p.suffix.lower() == ".pdf")
            if not found:
                raise UsageError(f"nenhum PDF na pasta: {raw}")
            for p in found:
                add(p)
        elif path.is_file():
            if not _is_pdf(path):
                raise UsageError(f"não é um PDF: {raw}")
            add(path)
        else:
            raise UsageError(f"arquivo não encontrado: {raw}")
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


def _make_checker(args: argparse.Namespace, verbose: bool):
    from sorvane.contract.checker import ContractChecker

    try:
        return ContractChecker(country=args.country, provider=args.provider, model=args.model, verbose=verbose)
    except ValueError as exc:  # bad country, unknown provider or missing credentials
        raise UsageError(_one_line(exc)) from None


def _credentials_refused(exc: BaseException) -> bool:
    """The provider refused the key (HTTP 401/403): the same for every document."""
    try:
        import openai
    except ImportError:
        return False
    return isinstance(exc, (openai.AuthenticationError, openai.PermissionDeniedError))


def _input_error(exc: BaseException) -> bool:
    """The document itself cannot be read (invalid PDF, or no text for the local provider)."""
    try:
        from sorvane.engine.pdf import PdfError
    except ImportError:
        return False
    return isinstance(exc, PdfError)


def _failure_reason(exc: BaseException) -> str:
    if _credentials_refused(exc):
        # The provider's answer may quote part of the key: only the status is shown.
        status = getattr(exc, "status_code", None)
        return f"{CREDENTIALS_REFUSED}" + (f" (HTTP {status})" if status else "")
    return _one_line(f"{type(exc).__name__}: {exc}")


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


def _pending(reason: str) -> dict:
    return {
        "resultado_final": "PENDENTE",
        "justificativa": reason,
        "campos_aprovados": [],
        "campos_reprovados": [],
        "campos_pendentes": [],
        "empresas": [],
        "assinaturas": [],
    }


def _html_reports(args: argparse.Namespace, docs: list[Path], registry: Optional[str]):
    """The HTML reports of ``--html`` (None without it); the folder is made before any work."""
    if not args.html:
        return None
    from sorvane.contract.auth import choose_provider
    from sorvane.contract.countries.br.adapter import registry_path
    from sorvane.contract.report_html import HtmlReports

    try:
        provider = choose_provider(args.provider, os.environ)
    except ValueError:
        provider = args.provider
    model = args.model
    if provider == "azure" and os.environ.get("AZURE_DEPLOYMENT_NAME", "").strip():
        model = f"{model} (implantação Azure {os.environ['AZURE_DEPLOYMENT_NAME'].strip()})"
    try:
        return HtmlReports(args.html, docs, provider=provider, model=model,
                           registry=registry or registry_path())
    except OSError as exc:
        raise UsageError(f"não foi possível criar a pasta {args.html}: {exc.strerror or exc}") from None


def run_batch(docs: list[Path], args: argparse.Namespace, html=None) -> list[tuple[Path, dict]]:
    """Verifies every document; a shared circuit breaker stops calls to a failing provider.

    Each document is reported once it finishes (progress bar, ``--output`` line); a
    document not tried because the breaker is open is PENDENTE with that reason.
    """
    from sorvane.resilience import CircuitBreaker

    _make_checker(args, verbose=False)  # credentials checked once, before any work
    try:
        out_fh = open(args.output, "a", encoding="utf-8") if args.output else None
    except OSError as exc:
        raise UsageError(f"não foi possível abrir {args.output}: {exc.strerror or exc}") from None
    breaker = CircuitBreaker()
    progress = _Progress(len(docs), enabled=not (args.json or args.quiet))

    def verify(path: Path) -> dict:
        if not breaker.can_execute():
            return _pending(BREAKER_OPEN_REASON)
        try:
            result = _make_checker(args, verbose=False).verificar(str(path))
        except Exception as exc:
            if _input_error(exc):
                # The document's fault, not the provider's: the breaker hears nothing of it
                # (the admission is handed back as a success, which keeps a probe from hanging).
                breaker.record_success()
                return _pending(f"Documento ilegível: {_one_line(exc)}")
            breaker.record_failure()
            return _pending(f"Erro na verificação: {_failure_reason(exc)}")
        breaker.record_success()
        return result

    results: dict[Path, dict] = {}
    workers = max(1, min(args.workers or min(4, len(docs)), len(docs)))
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="sorvane-verificar")
    try:
        futures = {pool.submit(verify, d): d for d in docs}
        for fut in as_completed(futures):
            path = futures[fut]
            result = fut.result()
            results[path] = result
            if out_fh is not None:
                out_fh.write(json.dumps(_summary_line(path, result), ensure_ascii=False, default=str) + "\n")
                out_fh.flush()
            if html is not None:
                html.add(path, result)
            progress.step(path.name)
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    finally:
        pool.shutdown(wait=True)
        if out_fh is not None:
            out_fh.close()
    return [(d, results[d]) for d in docs]


def _refused_in(rows: list[tuple[Path, dict]]) -> bool:
    marker = f"Erro na verificação: {CREDENTIALS_REFUSED}"
    return any(str(r.get("justificativa", "")).startswith(marker) for _, r in rows)


def _print_summary(rows: list[tuple[Path, dict]]) -> None:
    width = max(len(str(p)) for p, _ in rows)
    width = min(max(width, 9), 60)
    print(f"{'documento':<{width}}  {'resultado':<10}  justificativa")
    print("-" * (width + 40))
    for path, result in rows:
        name = str(path)
        if len(name) > width:
            name = "…" + name[-(width - 1):]
        print(f"{name:<{width}}  {result.get('resultado_final', ''):<10}  {result.get('justificativa', '')}")
    counts: dict[str, int] = {}
    for _, r in rows:
        counts[r.get("resultado_final", "")] = counts.get(r.get("resultado_final", ""), 0) + 1
    print("-" * (width + 40))
    print("  ".join(f"{k}: {v}" for k, v in sorted(counts.items())))


@contextmanager
def _environment(**values: Optional[str]) -> Iterator[None]:
    """Sets environment variables for the run and puts the old values back afterwards."""
    old = {k: os.environ.get(k) for k in values}
    try:
        for k, v in values.items():
            if v is not None:
                os.environ[k] = v
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def _check_registry(args: argparse.Namespace) -> Optional[str]:
    """The snapshot to use (``--registry``, else SORVANE_REGISTRY), checked before any work."""
    from sorvane.contract.countries.br.adapter import registry_path

    if args.registry is not None:
        if not Path(args.registry).is_file():
            raise UsageError(f"snapshot do cadastro não encontrado: {args.registry}")
        return os.path.abspath(args.registry)
    configured = registry_path()
    if configured is not None and not Path(configured).is_file():
        raise UsageError(f"snapshot do cadastro não encontrado (SORVANE_REGISTRY): {configured}")
    return None


def _verify_one(path: Path, args: argparse.Namespace) -> dict:
    checker = _make_checker(args, verbose=not (args.json or args.quiet))
    try:
        return checker.verificar(str(path))
    except Exception as exc:
        sys.stdout.flush()
        if _input_error(exc):
            raise UsageError(_one_line(exc)) from None
        if _credentials_refused(exc):
            raise UsageError(f"{_failure_reason(exc)}; verifique as chaves no ambiente") from None
        # provider or engine failure: no verdict reached
        reason = _failure_reason(exc)
        print(f"sorvane-verificar: erro na verificação: {reason}", file=sys.stderr)
        return _pending(f"Erro na verificação: {reason}")


def main(argv: Optional[list[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.workers is not None and args.workers < 1:
            raise UsageError("--workers deve ser >= 1")
        registry = _check_registry(args)
        docs = collect_documents(args.paths)
        html = _html_reports(args, docs, registry)
        with _environment(SORVANE_REGISTRY=registry):
            if len(docs) == 1 and not args.output:
                result = _verify_one(docs[0], args)
                rows = [(docs[0], result)]
                if html is not None:
                    html.add(docs[0], result)
                if args.json:
                    print(json.dumps(result, ensure_ascii=False, indent=2, default=str))
                elif args.quiet:
                    print(result.get("resultado_final"))
            else:
                started = time.monotonic()
                rows = run_batch(docs, args, html)
                if html is not None:
                    html.finish()
                if args.json:
                    print(json.dumps([{"path": str(p), **r} for p, r in rows],
                                     ensure_ascii=False, indent=2, default=str))
                elif args.quiet:
                    for p, r in rows:
                        print(f"{r.get('resultado_final')}\t{p}")
                else:
                    _print_summary(rows)
                    print(f"{len(rows)} documento(s) em {time.monotonic() - started:.1f}s")
                if _refused_in(rows):
                    raise UsageError(f"{CREDENTIALS_REFUSED}; verifique as chaves no ambiente")
            if html is not None and html.erros:  # told on stderr already: evidence is missing
                return EXIT_USAGE
    except UsageError as exc:
        sys.stdout.flush()
        print(f"sorvane-verificar: erro: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("sorvane-verificar: interrompido", file=sys.stderr)
        return 130
    return exit_status(r.get("resultado_final", "PENDENTE") for _, r in rows)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
