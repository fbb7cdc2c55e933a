"""Command line: ``sorvane-servidor`` (also ``python -m sorvane.server``).

    sorvane-servidor [--host 127.0.0.1] [--port 8000] [verification settings…]
    sorvane-servidor token criar --nome NOME --equipe EQUIPE --escopo enviar [--escopo revisar …]
    sorvane-servidor token listar
    sorvane-servidor token revogar ID

The verification settings are those of ``sorvane-verificar`` (and its environment
variables); with none, documents are verified by the local extractor. The server's own data
(tokens, jobs, audit trail) is one SQLite file (``--dados``, SORVANE_SERVIDOR_DADOS).
A token is shown once, when it is made; only its hash is kept.
Exit status: 0 done; 3 usage errors.
"""
from __future__ import annotations

import argparse
import json
import logging
import os
import sys
from typing import Any, Optional

from sorvane.contract import cli as verifier_cli
from sorvane.contract import runner
from sorvane.contract.auth import DEFAULT_MODEL, PROVIDERS

_PROG = "sorvane-servidor"
_STANDARD = set(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {"message", "asctime"}


class JsonFormatter(logging.Formatter):
    """One JSON object a line: time, level, logger, message, and the record's extra fields
    (``job_id`` above all)."""

    def format(self, record: logging.LogRecord) -> str:
        entry = {"quando": self.formatTime(record, "%Y-%m-%dT%H:%M:%S%z"), "nivel": record.levelname,
                 "logger": record.name, "mensagem": record.getMessage()}
        entry.update({k: v for k, v in vars(record).items() if k not in _STANDARD and k != "color_message" and not k.startswith("_")})
        if record.exc_info:
            entry["erro"] = self.formatException(record.exc_info)
        return json.dumps(entry, ensure_ascii=False, default=str)


def configure_logging(level: str = "INFO") -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(JsonFormatter())
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(level)


def _parser() -> argparse.ArgumentParser:
    p = verifier_cli.Parser(prog=_PROG, description="Serviço de verificação de contratos para uma equipe.")
    p.add_argument("--host", default="127.0.0.1", help="endereço de escuta (padrão: 127.0.0.1)")
    p.add_argument("--port", type=int, default=8000, help="porta (padrão: 8000)")
    p.add_argument("--dados", default=None, metavar="ARQUIVO|URL",
                   help="dados do servidor: arquivo SQLite ou URL postgresql:// (padrão: SORVANE_SERVIDOR_DADOS, senão "
                        "./sorvane-servidor.db)")
    p.add_argument("--country", default="BR", help="código do país (padrão: BR)")
    p.add_argument("--model", default=DEFAULT_MODEL, help=f"modelo do provider (padrão: {DEFAULT_MODEL})")
    p.add_argument("--provider", choices=PROVIDERS, default=None,
                   help="provider de extração (padrão: SORVANE_PROVIDER, o das credenciais, senão local)")
    p.add_argument("--registry", metavar="SQLITE|URL", default=None,
                   help="snapshot do cadastro CNPJ (SQLite ou URL postgresql://; padrão: SORVANE_REGISTRY)")
    cache = p.add_mutually_exclusive_group()
    cache.add_argument("--cache", metavar="ARQUIVO_OU_URL", default=None, help="cache das consultas online")
    cache.add_argument("--no-cache", action="store_true", help="consulta os serviços web sem cache")
    p.add_argument("--cache-ttl", metavar="SEGUNDOS", type=verifier_cli.ttl_seconds, default=None)
    p.add_argument("--workers", type=int, default=None, help="processos de verificação (padrão: 2)")
    p.add_argument("--cluster", metavar="tcp://HOST:8786", default=None, help="verifica num cluster Dask")
    p.add_argument("--max-paginas", type=int, default=500, help="páginas de um PDF aceito, no máximo")
    p.add_argument("--tempo-limite", type=float, default=600.0,
                   help="segundos de uma verificação antes de ficar PENDENTE (padrão: 600)")
    p.add_argument("--cookie-seguro", action="store_true", help="cookies de sessão só por HTTPS")
    p.add_argument("--log", default="INFO", choices=("DEBUG", "INFO", "WARNING", "ERROR"))
    return p


def _token_parser() -> argparse.ArgumentParser:
    from sorvane.server.security import SCOPES

    p = verifier_cli.Parser(prog=f"{_PROG} token", description="Tokens de API do servidor.")
    p.add_argument("--dados", default=None, metavar="ARQUIVO|URL", help="dados do servidor (SQLite ou postgresql://)")
    sub = p.add_subparsers(dest="acao", required=True)
    criar = sub.add_parser("criar", help="cria um token (mostrado uma só vez)")
    criar.add_argument("--nome", required=True, help="quem usa o token (aparece na auditoria)")
    criar.add_argument("--equipe", required=True, help="equipe dona das verificações enviadas com ele")
    criar.add_argument("--escopo", action="append", required=True, choices=SCOPES, dest="escopos")
    criar.add_argument("--limite", default="60/minute", help="envios permitidos (padrão: 60/minute)")
    criar.add_argument("--max-mb", type=float, default=20.0, help="tamanho de um envio, em MiB (padrão: 20)")
    sub.add_parser("listar", help="lista os tokens (sem os segredos)")
    revogar = sub.add_parser("revogar", help="revoga um token e encerra as suas sessões")
    revogar.add_argument("id", type=int)
    return p


def _dados(given: Optional[str]) -> str:
    from sorvane import settings
    from sorvane.server.settings import DEFAULT_DADOS

    return given or settings.value("servidor_dados") or DEFAULT_DADOS


def _tokens(argv: list[str]) -> int:
    from sorvane.server.store import Store

    args = _token_parser().parse_args(argv)
    try:
        store = Store(_dados(args.dados))
    except Exception as exc:
        print(f"{_PROG}: erro: dados do servidor inutilizáveis: {runner.one_line(exc)}", file=sys.stderr)
        return verifier_cli.EXIT_USAGE
    try:
        return _token_action(args, store)
    finally:
        store.close()


def _token_action(args: argparse.Namespace, store: Any) -> int:
    from sorvane.server import security

    quem = f"linha de comando ({os.environ.get('USER') or os.getuid()})"
    if args.acao == "criar":
        try:
            escopos = security.check_scopes(args.escopos)
            limite = security.check_limit(args.limite)
        except ValueError as exc:
            print(f"{_PROG}: erro: {exc}", file=sys.stderr)
            return verifier_cli.EXIT_USAGE
        if not 0 < args.max_mb <= 1024:
            print(f"{_PROG}: erro: --max-mb deve estar entre 0 e 1024", file=sys.stderr)
            return verifier_cli.EXIT_USAGE
        secret = security.new_secret()
        token = store.create_token(secret, args.nome, args.equipe, escopos, int(args.max_mb * (1 << 20)), limite, quem)
        print(f"token {token.id} ({token.nome}, equipe {token.equipe}, escopos {','.join(escopos)}):", file=sys.stderr)
        print(secret)
        print("guarde-o agora: ele não será mostrado de novo", file=sys.stderr)
        return 0
    if args.acao == "revogar":
        token = store.revoke_token(args.id, quem)
        if token is None:
            print(f"{_PROG}: erro: token {args.id} não existe", file=sys.stderr)
            return verifier_cli.EXIT_USAGE
        print(f"token {token.id} revogado em {token.revogado_em}")
        return 0
    print("id\tnome\tequipe\tescopos\tprefixo\tcriado_em\trevogado_em")
    for t in store.tokens():
        print("\t".join(str(v) for v in (t.id, t.nome, t.equipe, ",".join(sorted(t.escopos)), t.prefixo + "…",
                                         t.criado_em, t.revogado_em or "-")))
    return 0


def _serve(argv: list[str]) -> int:
    import uvicorn

    from sorvane.server.app import create_app
    from sorvane.server.settings import from_args

    args = _parser().parse_args(argv)
    try:
        settings = from_args(args)
    except runner.RunError as exc:
        print(f"{_PROG}: erro: {exc}", file=sys.stderr)
        return verifier_cli.EXIT_USAGE
    configure_logging(args.log)
    config = uvicorn.Config(create_app(settings), host=args.host, port=args.port, log_config=None,
                            log_level=args.log.lower(), timeout_graceful_shutdown=int(settings.parada),
                            proxy_headers=False)
    server = uvicorn.Server(config)
    server.run()
    return 0 if server.started else verifier_cli.EXIT_USAGE


def main(argv: Optional[list[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["token"]:
        return _tokens(argv[1:])
    return _serve(argv)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
