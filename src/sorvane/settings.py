"""The package's environment variables: each ``SORVANE_*`` variable declared once, with its
type, default and meaning, and checked in one place.

``value(name)`` reads one variable now (its default when unset or blank); ``read()`` reads
them all at once. A bad value is a ``ValueError`` with the variable's own message. The
configuration table of the documentation is generated from these declarations
(``markdown_table``; ``tools/gen_settings_doc.py`` writes it).

Precedence is the caller's: a command-line option or an argument wins over the variable,
which wins over the default.
"""
from __future__ import annotations

import math
import os
from typing import Any, Dict, List, Optional

from pydantic import Field, ValidationError, field_validator
from pydantic.fields import FieldInfo
from pydantic_settings import BaseSettings, EnvSettingsSource, PydanticBaseSettingsSource, SettingsConfigDict

__all__ = [
    "PREFIX",
    "Environment",
    "env_var",
    "value",
    "read",
    "ocr_min_confidence",
    "ocr_workers",
    "provider_deadline",
    "markdown_table",
    "MAX_OCR_WORKERS",
]

PREFIX = "SORVANE_"
#: OCR worker processes at most.
MAX_OCR_WORKERS = 8


def _doc(read_by: str, default: str) -> Dict[str, str]:
    """What the documentation says of a variable besides its meaning: who reads it and its
    default in words."""
    return {"read_by": read_by, "default_doc": default}


def env_var(name: str) -> str:
    """The variable of the field ``name`` (``ocr_workers`` -> ``SORVANE_OCR_WORKERS``)."""
    return PREFIX + name.upper()


# --- the checks of the values (shared with the arguments that take the same setting) ----


def ocr_min_confidence(raw: Any) -> float:
    """A page confidence threshold, 0-100."""
    try:
        number = float(raw)
    except (TypeError, ValueError):
        number = float("nan")
    if not 0.0 <= number <= 100.0:
        raise ValueError(f"{env_var('ocr_min_confidence')} deve ser um número de 0 a 100, não {raw!r}")
    return number


def ocr_workers(raw: Any) -> int:
    """A number of OCR worker processes, 1 to MAX_OCR_WORKERS."""
    try:
        number = int(raw)
    except (TypeError, ValueError):
        number = 0
    if not 1 <= number <= MAX_OCR_WORKERS:
        raise ValueError(f"{env_var('ocr_workers')} deve ser um inteiro de 1 a {MAX_OCR_WORKERS}, não {raw!r}")
    return number


def provider_deadline(raw: Any) -> float:
    """A provider's time budget for one document: positive, finite seconds."""
    if isinstance(raw, str):
        try:
            raw = float(raw)
        except ValueError:
            raise ValueError(f"{env_var('provider_deadline')} deve ser um número de segundos, não {raw!r}") from None
    number = float(raw)
    if not number > 0 or number != number or number == float("inf"):
        raise ValueError(f"prazo do provider deve ser positivo e finito, não {number!r}")
    return number


def _seconds(name: str, raw: Any, minimum_ok: bool) -> float:
    try:
        number = float(raw)
    except (TypeError, ValueError):
        number = float("nan")
    if not math.isfinite(number) or number < 0 or (number == 0 and not minimum_ok):
        bound = ">= 0" if minimum_ok else "> 0"
        raise ValueError(f"{env_var(name)} must be a number of seconds {bound}, not {raw!r}")
    return number


def _rate(raw: str) -> str:
    from sorvane._ratelimit import parse_rate

    parse_rate(raw)  # refused when read rather than at the first request
    return raw


# --- the declarations ---------------------------------------------------------------------

# Default rates, fit for the free public services:
# - BrasilAPI publishes no quota but blocks abusive clients: 3 requests a second;
# - ReceitaWS's free plan allows 3 requests a minute: one every 20 s;
# - Casa dos Dados publishes no quota for its public search: 1 a second;
# - CNPJá's free plan allows 5 requests a minute;
# - the model provider's quota depends on the account: 500 a minute, the first paid
#   tier of OpenAI for its main models (its own 429s are handled by the retry policy).
_RATE = ("request rate to {}: `N/s`, `N/min` or `N/h`, optionally `:B` for a burst, or `off`")


class _Environ(EnvSettingsSource):
    """The process environment, where a blank variable counts as unset."""

    def get_field_value(self, field: FieldInfo, field_name: str) -> Any:
        found, key, is_complex = super().get_field_value(field, field_name)
        if isinstance(found, str) and not found.strip():
            found = None
        return found, key, is_complex


class Environment(BaseSettings):
    """Os valores das variáveis ``SORVANE_*`` lidas do ambiente (``None``: não definida,
    quando o padrão depende de outra coisa)."""

    model_config = SettingsConfigDict(env_prefix=PREFIX, case_sensitive=False, extra="ignore",
                                      env_ignore_empty=True, validate_assignment=True,
                                      validate_default=False)

    provider: Optional[str] = Field(None, description=(
        "extraction provider: `openai`, `azure` or `local` (the offline rule-based extractor, no "
        "key); `--provider` overrides it"), json_schema_extra=_doc(
        "checker, `sorvane-verificar`, `sorvane-servidor`", "the provider whose credentials are in the environment"))
    registry: Optional[str] = Field(None, description=(
        "the registry: a snapshot file (SQLite), a `file:` URL or a `postgresql://` URL; `--registry` / "
        "`--db` override it. Without it verification asks the web services"), json_schema_extra=_doc(
        "country adapter, `sorvane-verificar`, `sorvane-registro`",
        "unset (web services); `sorvane-registro` uses `~/.local/share/sorvane/registro.db`"))
    cache: Optional[str] = Field(None, description=(
        "the lookup cache: a SQLite file, a `postgresql://` URL, or `off`; `--cache` / `--no-cache` "
        "override it"), json_schema_extra=_doc("online lookups", "`~/.cache/sorvane/consultas.db` (`$XDG_CACHE_HOME`)"))
    cache_ttl: float = Field(24 * 3600.0, description=(
        "how long a cached record is used, in seconds; `--cache-ttl` overrides it"),
        json_schema_extra=_doc("online lookups", "`86400` (24 h)"))
    rate_brasilapi: str = Field("3/s", description=_RATE.format("BrasilAPI"),
                                json_schema_extra=_doc("online lookups", "`3/s`"))
    rate_receitaws: str = Field("3/min", description="request rate to ReceitaWS",
                                json_schema_extra=_doc("online lookups", "`3/min`"))
    rate_casadosdados: str = Field("1/s", description="request rate to the Casa dos Dados name search",
                                   json_schema_extra=_doc("online lookups", "`1/s`"))
    rate_cnpja: str = Field("5/min", description="request rate to CNPJá",
                            json_schema_extra=_doc("state registrations", "`5/min`"))
    provider_deadline: float = Field(90.0, description=(
        "the language-model provider's time budget for one document, in seconds: every attempt and "
        "pause of its requests; past it the document is PENDENTE and a batch's circuit breaker opens"),
        json_schema_extra=_doc("engine", "`90`"))
    rate_llm: str = Field("500/min", description="request rate to the language-model provider",
                          json_schema_extra=_doc("engine", "`500/min`"))
    rate_dir: Optional[str] = Field(None, description=(
        "folder of the files that share each rate among the processes of a host; `off` keeps one "
        "limit per process"), json_schema_extra=_doc("rate limits", "`~/.cache/sorvane/limites`"))
    rate_max_wait: float = Field(120.0, description=(
        "longest wait for a turn or a `Retry-After`, in seconds; a longer one fails that service "
        "(never \"not found\")"), json_schema_extra=_doc("rate limits", "`120`"))
    # Chosen from the measurements in the README: degraded 200 and 300 dpi scans read at 90-95
    # with 1-2 % of characters wrong; the error rate passes 2 % near 86 and 12 % near 65, where
    # names and numbers can no longer be trusted.
    ocr_min_confidence: float = Field(80.0, description=(
        "page confidence (0-100) under which the fields read from the page become pending"),
        json_schema_extra=_doc("OCR", "`80`"))
    ocr_workers: Optional[int] = Field(None, description=(
        "OCR worker processes shared by the documents of a process"),
        json_schema_extra=_doc("OCR", "the cores, up to 4"))
    servidor_dados: Optional[str] = Field(None, description=(
        "the server's own data (tokens, jobs, PDFs, audit trail): a SQLite file or a `postgresql://` "
        "URL; `--dados` overrides it"), json_schema_extra=_doc("`sorvane-servidor`", "`./sorvane-servidor.db`"))

    @classmethod
    def settings_customise_sources(cls, settings_cls: Any, init_settings: PydanticBaseSettingsSource,
                                   env_settings: PydanticBaseSettingsSource, dotenv_settings: PydanticBaseSettingsSource,
                                   file_secret_settings: PydanticBaseSettingsSource) -> tuple:
        # The process environment only: no .env file nor secrets folder is read.
        return (init_settings, _Environ(settings_cls))

    @field_validator("cache_ttl", mode="before")
    @classmethod
    def _cache_ttl(cls, raw: Any) -> float:
        return _seconds("cache_ttl", raw, minimum_ok=False)

    @field_validator("rate_max_wait", mode="before")
    @classmethod
    def _rate_max_wait(cls, raw: Any) -> float:
        return _seconds("rate_max_wait", raw, minimum_ok=True)

    @field_validator("rate_brasilapi", "rate_receitaws", "rate_casadosdados", "rate_cnpja", "rate_llm", mode="before")
    @classmethod
    def _rates(cls, raw: Any) -> str:
        return _rate(raw)

    @field_validator("provider_deadline", mode="before")
    @classmethod
    def _provider_deadline(cls, raw: Any) -> float:
        return provider_deadline(raw)

    @field_validator("ocr_min_confidence", mode="before")
    @classmethod
    def _ocr_min_confidence(cls, raw: Any) -> float:
        return ocr_min_confidence(raw)

    @field_validator("ocr_workers", mode="before")
    @classmethod
    def _ocr_workers(cls, raw: Any) -> int:
        return ocr_workers(raw)

    # Declared last, so it runs before the checks above: a value is read without the spaces
    # around it.
    @field_validator("*", mode="before")
    @classmethod
    def _strip(cls, raw: Any) -> Any:
        return raw.strip() if isinstance(raw, str) else raw


def _plain(exc: ValidationError) -> ValueError:
    """The check's own message, without pydantic's wording around it."""
    error = exc.errors()[0]
    cause = (error.get("ctx") or {}).get("error")
    return ValueError(str(cause) if cause is not None else error["msg"])


def value(name: str) -> Any:
    """The variable of the field ``name``, read now and checked; its default when it is
    unset or blank. ``ValueError`` for a bad value."""
    field = Environment.model_fields[name]
    raw = os.environ.get(env_var(name), "").strip()
    if not raw:
        return field.default
    holder = Environment.model_construct()
    try:
        setattr(holder, name, raw)
    except ValidationError as exc:
        raise _plain(exc) from None
    return getattr(holder, name)


def read() -> Environment:
    """Every variable, read once; ``ValueError`` for the first bad value."""
    try:
        return Environment()
    except ValidationError as exc:
        raise _plain(exc) from None


def markdown_table() -> str:
    """The documentation's table of the variables: one row per declaration."""
    rows: List[str] = ["| variable | read by | meaning | default |", "|---|---|---|---|"]
    for name, field in Environment.model_fields.items():
        extra = field.json_schema_extra or {}
        assert isinstance(extra, dict)
        rows.append(f"| `{env_var(name)}` | {extra['read_by']} | {field.description} | {extra['default_doc']} |")
    return "\n".join(rows) + "\n"
