"""The server's settings: the verification settings of ``sorvane-verificar`` (country,
provider, model, registry snapshot or PostgreSQL URL, lookup cache, workers, Dask cluster),
checked by the same functions, plus what only a service has (its own database, limits)."""
from __future__ import annotations

import argparse
import os
from dataclasses import dataclass
from typing import Optional

from sorvane import settings
from sorvane.contract import cli, runner
from sorvane.contract.auth import ENV_AZURE_API_KEY, ENV_AZURE_ENDPOINT, ENV_OPENAI_API_KEY

ENV_DADOS = settings.env_var("servidor_dados")
DEFAULT_DADOS = "sorvane-servidor.db"
MiB = 1 << 20


@dataclass(frozen=True)
class ServerSettings:
    #: The server's own data (tokens, jobs, audit trail): a SQLite file or a PostgreSQL URL.
    dados: str
    #: What each document is verified with, exactly as a batch of the command line.
    verificacao: runner.Settings
    workers: int = 2
    cluster: Optional[str] = None
    #: Defaults of a new token: bytes of one upload request, and submissions allowed.
    max_bytes: int = 20 * MiB
    limite: str = "60/minute"
    #: Any request body, whatever the token (checked as it arrives).
    max_corpo: int = 64 * MiB
    max_paginas: int = 500
    #: Seconds one document may take in a worker before it is PENDENTE.
    tempo_limite: float = 600.0
    #: Runs a job gets when the server stopped during it, before it is PENDENTE.
    max_tentativas: int = 2
    #: Seconds a stopping server waits for the documents being verified.
    parada: float = 30.0
    #: Session cookies only over HTTPS (set it behind a TLS proxy).
    cookie_seguro: bool = False


def _default_provider(given: Optional[str]) -> Optional[str]:
    """The provider named, else SORVANE_PROVIDER, else the one of the credentials in the
    environment; with none of them, the local extractor (a server starts with no key)."""
    if given or settings.value("provider"):
        return given
    if any(os.environ.get(k, "").strip() for k in (ENV_OPENAI_API_KEY, ENV_AZURE_API_KEY, ENV_AZURE_ENDPOINT)):
        return None
    return "local"


def from_args(args: argparse.Namespace) -> ServerSettings:
    """Settings from the server's command line; ``runner.RunError`` for unusable ones."""
    cli.check_workers(args.workers, args.cluster)
    args.provider = _default_provider(args.provider)
    registry = cli.check_registry(args)
    cli.check_credentials(args)
    return ServerSettings(
        dados=args.dados or settings.value("servidor_dados") or DEFAULT_DADOS,
        verificacao=cli.run_settings(args, registry, args.tempo_limite),
        workers=args.workers or 2,
        cluster=args.cluster,
        max_paginas=args.max_paginas,
        tempo_limite=args.tempo_limite,
        cookie_seguro=args.cookie_seguro,
    )
