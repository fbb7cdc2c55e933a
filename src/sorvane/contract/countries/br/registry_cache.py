"""Cache of the online registry answers, shared by the threads and processes of a host.

The web services (BrasilAPI, ReceitaWS) are slow and rate-limited, and a batch names
the same companies again and again. ``BrazilAdapter`` keeps each company record it
found online, keyed by the cleaned CNPJ, for a time to live (and, for a company found
by name, the CNPJ that name and UF led to):

- where: a SQLite file, by default ``consultas.db`` under ``$XDG_CACHE_HOME/sorvane``
  (``~/.cache/sorvane``), or a PostgreSQL database given by a ``postgresql://`` URL
  (shared by several hosts); set by the adapter's ``cache`` setting, else by
  ``SORVANE_CACHE``; ``off`` (or ``cache=False``) turns the cache off;
- how long: ``DEFAULT_TTL`` (24 h), or the adapter's ``cache_ttl``, else
  ``SORVANE_CACHE_TTL``, in seconds;
- what: only complete records (with CNPJ and legal name). "Not found" is never kept:
  a company registered today must be found tomorrow, and ReceitaWS also says "not
  found" for numbers it refuses to look up. Failures to reach a service are never
  kept either: they raise, and the next call asks again.

The SQLite file is written in WAL mode with a busy time-out, so every worker process
of a batch reads and writes it at once. A damaged file is set aside and a new one is
started, with a warning; a cache that cannot be used at all (unwritable folder, disk
full) is skipped with a warning: a lookup never fails because of its cache.

Within a process, concurrent lookups of the same key share one request to the web
services (``single_flight``): the first caller asks, the others wait for its answer.
"""
from __future__ import annotations

import contextlib
import copy
import json
import logging
import math
import os
import sqlite3
import threading
import time
import zlib
from typing import Any, Callable, Dict, Iterator, Optional, Tuple

from sorvane import settings

try:
    import fcntl
except ImportError:  # not POSIX: one process per host keeps to the in-process rule
    fcntl = None  # type: ignore[assignment]

__all__ = ["ENV_CACHE", "ENV_CACHE_TTL", "DEFAULT_TTL", "SqliteCache", "default_path",
           "resolve", "open_cache", "consultar", "search", "single_flight", "complete", "stats"]

logger = logging.getLogger(__name__)

ENV_CACHE = settings.env_var("cache")
ENV_CACHE_TTL = settings.env_var("cache_ttl")
DEFAULT_TTL: float = settings.Environment.model_fields["cache_ttl"].default
#: Longest wait for another process's write to the SQLite file, in seconds.
BUSY_TIMEOUT = 5.0
#: Seconds a process waits for another process of the host already asking the web
#: services for the same company (a lookup with its fallback and rate-limit waits).
FLIGHT_WAIT = 180.0
_FLIGHT_SLOTS = 1 << 16
_OFF = ("off", "0", "no", "false", "none")
_PG_SCHEMES = ("postgresql://", "postgres://")


def default_path() -> str:
    """``$XDG_CACHE_HOME/sorvane/consultas.db`` (``~/.cache`` when the variable is unset)."""
    base = os.environ.get("XDG_CACHE_HOME", "").strip()
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "sorvane", "consultas.db")


def check_ttl(value: Any, name: str = "cache_ttl") -> float:
    """A time to live in seconds: a finite number > 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    try:
        ttl = float(value)
    except ValueError:
        ttl = float("nan")
    if not math.isfinite(ttl) or ttl <= 0:
        raise ValueError(f"{name} must be a number of seconds > 0, not {value!r}")
    return ttl


def resolve(cache: Any = None, ttl: Any = None) -> Optional[Tuple[str, float]]:
    """``(location, ttl)`` of the cache to use, or ``None`` when it is off.

    ``cache``: ``None`` (``SORVANE_CACHE``, else the default file), ``False`` (off), or a
    path or ``postgresql://`` URL. ``ttl``: ``None`` (``SORVANE_CACHE_TTL``, else 24 h)
    or seconds.
    """
    if cache is None:
        text = settings.value("cache") or ""
        if text.lower() in _OFF:
            return None
        location = text or default_path()
    elif cache is False:
        return None
    else:
        location = os.fspath(cache)
        if not location.strip():
            raise ValueError("cache: empty path")
    if ttl is None:
        ttl = settings.value("cache_ttl")
    else:
        ttl = check_ttl(ttl)
    if not location.startswith(_PG_SCHEMES):
        location = os.path.abspath(os.path.expanduser(location))
    return location, ttl


def complete(record: Any) -> bool:
    """Whether a lookup's answer may be kept: a record with its CNPJ and legal name."""
    return isinstance(record, dict) and bool(record.get("cnpj")) and bool(record.get("razao_social"))


class SqliteCache:
    """Company records by cleaned CNPJ in a SQLite file, each valid for ``ttl_seconds``
    after it was written (by any process). Thread-safe; never raises for the file's
    sake (see the module's documentation)."""

    def __init__(self, path: "str | os.PathLike[str]", ttl_seconds: float) -> None:
        self.path = os.fspath(path)
        self.ttl = check_ttl(ttl_seconds, "ttl_seconds")
        self._lock = threading.Lock()
        self._conn: Optional[sqlite3.Connection] = None
        self._gave_up = False
        self._warned: set = set()  # causes already logged: one warning each, not one per call

    # -- the file --------------------------------------------------------------------

    def _open(self) -> sqlite3.Connection:
        folder = os.path.dirname(self.path)
        if folder:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        os.close(os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600))  # company data: owner only
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, isolation_level=None,
                               check_same_thread=False)
        try:
            conn.execute(f"PRAGMA busy_timeout = {int(BUSY_TIMEOUT * 1000)}")
            conn.execute("PRAGMA journal_mode = WAL")
            conn.execute("PRAGMA synchronous = NORMAL")
            conn.execute("CREATE TABLE IF NOT EXISTS consultas ("
                         "cnpj TEXT PRIMARY KEY, registro TEXT NOT NULL, gravado REAL NOT NULL)")
            conn.execute("CREATE TABLE IF NOT EXISTS nomes ("
                         "chave TEXT PRIMARY KEY, cnpj TEXT NOT NULL, gravado REAL NOT NULL)")
            conn.execute("DELETE FROM consultas WHERE gravado < ?", (time.time() - self.ttl,))
            conn.execute("DELETE FROM nomes WHERE gravado < ?", (time.time() - self.ttl,))
        except BaseException:
            conn.close()
            raise
        return conn

    def _warn(self, message: str, exc: BaseException) -> None:
        """Logs ``message`` (with the path and the cause) the first time this cause is met;
        after that at debug level, so a full disk does not log once per lookup."""
        cause = (message, str(exc))
        level = logging.DEBUG if cause in self._warned else logging.WARNING
        self._warned.add(cause)
        logger.log(level, message, self.path, exc)

    def _start_over(self, exc: BaseException) -> None:
        logger.warning("lookup cache %s is damaged (%s): starting a new one", self.path, exc)
        self._close()
        for suffix in ("", "-wal", "-shm"):
            try:
                os.replace(self.path + suffix, self.path + suffix + ".danificado")
            except FileNotFoundError:
                pass

    def _run(self, work: Callable[[sqlite3.Connection], Any]) -> Any:
        with self._lock:
            if self._gave_up:
                return None
            for attempt in (1, 2):
                try:
                    if self._conn is None:
                        self._conn = self._open()
                    return work(self._conn)
                except sqlite3.OperationalError as exc:  # busy past the time-out, disk full, read-only
                    self._warn("lookup cache %s not used: %s", exc)
                    self._close()
                    return None
                except sqlite3.DatabaseError as exc:  # not a database, malformed
                    if attempt == 2:
                        break
                    try:
                        self._start_over(exc)
                    except OSError:
                        break
                except OSError as exc:
                    self._warn("lookup cache %s cannot be used: %s", exc)
                    self._gave_up = True
                    return None
            logger.warning("lookup cache %s cannot be rebuilt: going without it", self.path)
            self._gave_up = True
            self._close()
            return None

    def _close(self) -> None:
        if self._conn is not None:
            try:
                self._conn.close()
            finally:
                self._conn = None

    # -- the interface the adapter uses -----------------------------------------------

    def _valid(self, row: Any) -> Any:
        """The value of a ``(value, written)`` row still within its time to live, else ``None``."""
        if row is None:
            return None
        value, written = row
        if not isinstance(written, (int, float)) or not 0 <= time.time() - written < self.ttl:
            return None
        return value

    def get(self, cnpj: str) -> Optional[Dict[str, Any]]:
        """The record kept for ``cnpj`` if still valid, else ``None``."""
        text = self._valid(self._run(lambda c: c.execute(
            "SELECT registro, gravado FROM consultas WHERE cnpj = ?", (cnpj,)).fetchone()))
        try:
            record = json.loads(text) if isinstance(text, str) else None
        except ValueError:
            return None
        return record if isinstance(record, dict) else None

    def put(self, cnpj: str, record: Dict[str, Any]) -> None:
        """Keeps ``record`` under ``cnpj`` from now on (it must be JSON data)."""
        try:
            text = json.dumps(record, ensure_ascii=False, allow_nan=False)
        except (TypeError, ValueError) as exc:
            logger.debug("record for %s not kept: %s", cnpj, exc)
            return
        self._run(lambda c: c.execute(
            "INSERT OR REPLACE INTO consultas (cnpj, registro, gravado) VALUES (?, ?, ?)",
            (cnpj, text, time.time())))

    def get_name(self, key: str) -> Optional[str]:
        """The cleaned CNPJ a name search (``key``: name and UF) found, if still valid."""
        found = self._valid(self._run(lambda c: c.execute(
            "SELECT cnpj, gravado FROM nomes WHERE chave = ?", (key,)).fetchone()))
        return found if isinstance(found, str) and found else None

    def put_name(self, key: str, cnpj: str) -> None:
        """Keeps the cleaned CNPJ a name search found, for the same time as a record."""
        self._run(lambda c: c.execute(
            "INSERT OR REPLACE INTO nomes (chave, cnpj, gravado) VALUES (?, ?, ?)",
            (key, cnpj, time.time())))

    @contextlib.contextmanager
    def flight(self, cnpj: str) -> Iterator[None]:
        """Held by the one process of this host asking the web services for ``cnpj``: the
        others wait for its answer in the cache instead of asking again. A lock on one
        byte (chosen by the CNPJ) of a file beside the cache; given up after
        ``FLIGHT_WAIT`` seconds, or when the file can't be had, asking anyway."""
        fd = -1
        if fcntl is not None:
            try:
                fd = os.open(self.path + ".voo", os.O_RDWR | os.O_CREAT, 0o600)
            except OSError:
                fd = -1
        offset = zlib.crc32(cnpj.encode()) % _FLIGHT_SLOTS
        held = False
        try:
            if fd >= 0:
                deadline = time.monotonic() + FLIGHT_WAIT
                while True:
                    try:
                        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, offset)
                        held = True
                        break
                    except OSError:
                        if time.monotonic() >= deadline:
                            break
                        time.sleep(0.02)
            yield
        finally:
            if fd >= 0:
                if held:
                    with contextlib.suppress(OSError):
                        fcntl.lockf(fd, fcntl.LOCK_UN, 1, offset)
                os.close(fd)

    def close(self) -> None:
        with self._lock:
            self._close()


# --- the caches of this process --------------------------------------------------------

_backends: Dict[Tuple[int, str, float], Any] = {}
_backends_lock = threading.Lock()


def open_cache(location: str, ttl: float) -> Any:
    """The cache at ``location`` (path or ``postgresql://`` URL) for this process, opened
    once and shared by its threads; ``None`` when a database cache cannot be set up."""
    key = (os.getpid(), location, ttl)  # a forked child opens its own connections
    with _backends_lock:
        backend = _backends.get(key)
        if backend is None:
            if location.startswith(_PG_SCHEMES):
                try:
                    from sorvane.contract.countries.br.registry_pg import PgCache

                    backend = PgCache(location, ttl)
                except Exception as exc:  # the URL is not shown: it may hold a password
                    logger.warning("PostgreSQL lookup cache not used: %s", type(exc).__name__)
                    return None
            else:
                backend = SqliteCache(location, ttl)
            _backends[key] = backend
        return backend


_guard_warned: set = set()


def _guarded(call: Callable[..., Any], *args: Any) -> Any:
    """A cache backend's call, whose failure only costs the cache (another backend's
    errors are not ours to raise). Each kind of failure is logged as a warning once."""
    try:
        return call(*args)
    except Exception as exc:
        cause = type(exc).__name__
        level = logging.DEBUG if cause in _guard_warned else logging.WARNING
        _guard_warned.add(cause)
        logger.log(level, "lookup cache not used: %s", cause)
        return None


# --- statistics (for the benchmark and the batch summary) ------------------------------

class _Stats:
    __slots__ = ("hits", "misses", "shared", "_lock")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        self.hits = self.misses = self.shared = 0

    def add(self, name: str) -> None:
        with self._lock:
            setattr(self, name, getattr(self, name) + 1)

    def as_dict(self) -> Dict[str, int]:
        return {"acertos": self.hits, "faltas": self.misses, "compartilhadas": self.shared}


#: Lookups of this process: ``hits`` answered by the cache, ``misses`` sent to the web
#: services, ``shared`` answered by a concurrent call's request.
stats = _Stats()


# --- one request per key at a time -----------------------------------------------------

class _Flight:
    __slots__ = ("done", "result", "error")

    def __init__(self) -> None:
        self.done = threading.Event()
        self.result: Any = None
        self.error: Optional[BaseException] = None


_flights: Dict[str, _Flight] = {}
_flights_lock = threading.Lock()


def single_flight(key: str, fetch: Callable[[], Any]) -> Any:
    """``fetch()``, called once for all the threads asking for ``key`` at the same time:
    the others get a copy of its answer, or its exception raised again."""
    with _flights_lock:
        flight = _flights.get(key)
        leader = flight is None
        if leader:
            flight = _flights[key] = _Flight()
    if not leader:
        flight.done.wait()
        if isinstance(flight.error, Exception):
            stats.add("shared")
            raise copy.copy(flight.error)
        if flight.error is None:
            stats.add("shared")
            return copy.deepcopy(flight.result)
        return fetch()  # the first caller was interrupted: ask on our own
    try:
        result = fetch()
        flight.result = copy.deepcopy(result)  # the caller may change its own record
        return result
    except BaseException as exc:
        flight.error = exc
        raise
    finally:
        with _flights_lock:
            _flights.pop(key, None)
        flight.done.set()


def _after_fork() -> None:
    # A child forked while another thread held a lock or had a request in flight starts
    # with none of them (it would wait for ever otherwise).
    global _flights_lock, _backends_lock
    _flights.clear()
    _flights_lock = threading.Lock()
    _backends_lock = threading.Lock()
    stats._lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


def consultar(cnpj_limpo: str, fetch: Callable[[], Any], backend: Any) -> Any:
    """The record for ``cnpj_limpo``: from ``backend`` (``None``: no cache) while valid,
    else ``fetch()`` (once for concurrent callers), kept when complete."""
    if backend is not None:
        record = _guarded(backend.get, cnpj_limpo)
        if record is not None:
            stats.add("hits")
            return record

    def ask() -> Any:
        flight = getattr(backend, "flight", None)
        with flight(cnpj_limpo) if flight is not None else contextlib.nullcontext():
            if backend is not None:
                # written meanwhile by a call that just ended, here or in another process
                kept = _guarded(backend.get, cnpj_limpo)
                if kept is not None:
                    stats.add("hits")
                    return kept
            stats.add("misses")
            found = fetch()
            if backend is not None and complete(found):
                _guarded(backend.put, cnpj_limpo, found)
            return found

    return single_flight("cnpj:" + cnpj_limpo, ask)


_SEARCH_MARKS = ("busca_por_nome", "termo_busca")


def search(name: str, uf: Optional[str], fetch: Callable[[], Any], clean: Callable[[str], Any],
           backend: Any) -> Any:
    """The company a name search finds: while valid, the record of the CNPJ the same
    search (name and UF) found before, from ``backend``; else ``fetch()`` (once for
    concurrent callers), whose record is kept under its CNPJ (``clean`` cleans it) and
    the search under its name. A search that found nothing is not kept."""
    key = json.dumps([name, uf or ""], ensure_ascii=False)  # no NUL: PostgreSQL text refuses it
    if backend is not None:
        found = _guarded(backend.get_name, key)
        record = _guarded(backend.get, found) if isinstance(found, str) and found else None
        if record is not None:
            stats.add("hits")
            record.update(busca_por_nome=True, termo_busca=name)
            return record

    def ask() -> Any:
        stats.add("misses")
        return fetch()

    record = single_flight("nome:" + key, ask)
    found = record.get("cnpj") if isinstance(record, dict) else None
    if backend is not None and isinstance(found, str) and found:
        limpo = clean(found)
        kept = {k: v for k, v in record.items() if k not in _SEARCH_MARKS}
        if isinstance(limpo, str) and limpo and complete(kept):
            _guarded(backend.put, limpo, kept)
            _guarded(backend.put_name, key, limpo)
    return record
