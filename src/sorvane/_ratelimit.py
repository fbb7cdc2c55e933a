"""Rate limits of the outside services, one token bucket per source, shared by the
threads of a process.

Sources: "BrasilAPI", "ReceitaWS", "Casa dos Dados" (the name search), "CNPJá" and
"LLM" (the model provider). Each one's rate comes from ``configure`` or, unless
configured, from the environment variable ``SORVANE_RATE_<SOURCE>`` (``BRASILAPI``,
``RECEITAWS``, ``CASADOSDADOS``, ``CNPJA``, ``LLM``), read at each request, else from
``DEFAULTS``. A rate is written ``N/s``, ``N/min`` or ``N/h`` (``N`` a positive number),
optionally followed by ``:B``, the burst (requests that may go at once after a pause;
default 1, which spaces every request evenly); ``off`` lifts the limit.

The registry lookups wait for their turn before each request (``admit``) and ask
``again`` after each answer: a 429 answer with a ``Retry-After`` (seconds or an HTTP
date) pauses the source for that time, and the request is sent again after the pause;
a 429 without one is a failure of that service at once. No call waits more than ``max_wait`` seconds at a time
(``SORVANE_RATE_MAX_WAIT``, default ``MAX_WAIT``): a turn or a Retry-After further away
raises ``WaitTooLong``, a ``requests`` failure, so the lookup reports the service as
unreachable, never a company as "not found". A request is sent again at most
``MAX_ATTEMPTS`` times in all.

The processes of one host share each source's rate: its schedule is kept in a small
file under ``$XDG_CACHE_HOME/sorvane/limites`` (``SORVANE_RATE_DIR``; ``off`` keeps a
schedule per process), locked while a turn is booked, so ``--workers N`` processes
together keep to the rate. Hosts do not share it: give each host its part of the rate.
"""
from __future__ import annotations

import email.utils
import logging
import math
import os
import threading
import time
from typing import Any, Dict, Optional, Tuple

from sorvane import settings
from sorvane._http import WaitTooLong, discard

__all__ = ["DEFAULTS", "MAX_WAIT", "MAX_ATTEMPTS", "WaitTooLong", "Limiter", "parse_rate",
           "configure", "reset", "admit", "again", "retry_after"]

logger = logging.getLogger(__name__)

#: The sources with a rate of their own (each one's variable and default rate are declared
#: in sorvane.settings).
SOURCES = ("BrasilAPI", "ReceitaWS", "Casa dos Dados", "CNPJá", "LLM")
#: Longest single wait (for a turn or a Retry-After), in seconds.
MAX_WAIT: float = settings.Environment.model_fields["rate_max_wait"].default
#: Requests sent for one call at most (the first one and those sent again after a 429).
MAX_ATTEMPTS = 3
ENV_MAX_WAIT = settings.env_var("rate_max_wait")
ENV_RATE_DIR = settings.env_var("rate_dir")

_UNITS = {"s": 1.0, "min": 60.0, "h": 3600.0}


def _field(source: str) -> str:
    """The settings field of the source's rate: ``rate_`` and its name in lower-case letters
    only ("CNPJá" -> rate_cnpja)."""
    import unicodedata

    plain = unicodedata.normalize("NFKD", source).encode("ascii", "ignore").decode()
    return "rate_" + "".join(c for c in plain.lower() if c.isalnum())


def env_name(source: str) -> str:
    """``SORVANE_RATE_`` and the source's name in upper-case letters only ("CNPJá" -> CNPJA)."""
    return settings.env_var(_field(source))


DEFAULTS: Dict[str, str] = {source: settings.Environment.model_fields[_field(source)].default for source in SOURCES}


def parse_rate(text: str) -> Optional[Tuple[float, int]]:
    """``"3/min"`` -> (0.05 requests a second, burst 1); ``"off"`` -> ``None``."""
    if not isinstance(text, str):
        raise TypeError(f"rate must be str, not {type(text).__name__}")
    setting = text.strip().lower()
    if setting in ("off", "0", "none"):
        return None
    burst = 1
    if ":" in setting:
        setting, _, b = setting.partition(":")
        if not b.strip().isdigit() or int(b) < 1:
            raise ValueError(f"invalid rate {text!r}: the burst must be a whole number >= 1")
        burst = int(b)
    count, sep, unit = setting.partition("/")
    try:
        n = float(count)
    except ValueError:
        n = float("nan")
    if not sep or unit.strip() not in _UNITS or not math.isfinite(n) or n <= 0:
        raise ValueError(f"invalid rate {text!r}: expected N/s, N/min or N/h (or off), e.g. 3/min")
    return n / _UNITS[unit.strip()], burst


class Limiter:
    """Token bucket (as a virtual schedule): ``rate`` requests a second, ``burst`` at once.

    ``reserve`` books the next turn and says how long to wait for it; a pause (after a
    429) holds every turn back until it ends. Thread-safe. With ``path`` the schedule is
    kept in that file, under an exclusive lock, so every process of the host that uses
    the file shares one rate; without it the schedule is this process's own.
    """

    def __init__(self, rate: Optional[float], burst: int = 1, path: Optional[str] = None) -> None:
        self.interval = 1.0 / rate if rate else 0.0
        self.burst = burst
        self.path = path if rate else None
        self._next = 0.0  # the schedule of a process-own limiter, on the monotonic clock
        self._paused_until = 0.0
        self._lock = threading.Lock()

    def _book(self, now: float, tat: float, paused: float, max_wait: float) -> Tuple[float, float]:
        """(wait, next schedule) for a turn asked at ``now``; ``WaitTooLong`` past ``max_wait``."""
        tat = max(tat, now)
        slot = max(now, tat - (self.burst - 1) * self.interval, paused)
        wait = slot - now
        if wait > max_wait:
            raise WaitTooLong(f"next turn in {wait:.1f} s, past the wait limit of {max_wait:g} s")
        return wait, max(tat, slot) + self.interval

    def reserve(self, max_wait: float) -> float:
        """Seconds until this caller's turn (booked), or ``WaitTooLong`` (nothing booked)."""
        if not self.interval and not self._paused_until and self.path is None:
            return 0.0
        with self._lock:
            if self.path is not None:
                shared = self._shared(lambda tat, paused, now: self._book(now, tat, paused, max_wait))
                if shared is not None:
                    return shared
            now = time.monotonic()
            wait, self._next = self._book(now, self._next, self._paused_until, max_wait)
            return wait

    def pause(self, seconds: float) -> None:
        with self._lock:
            if self.path is not None:
                def longer(tat: float, paused: float, now: float) -> Tuple[float, float]:
                    return 0.0, tat
                if self._shared(longer, pause_until=time.time() + seconds) is not None:
                    return
            self._paused_until = max(self._paused_until, time.monotonic() + seconds)

    def _shared(self, step: Any, pause_until: float = 0.0) -> Optional[float]:
        """Runs ``step(tat, paused, now) -> (wait, tat)`` on the file's schedule (wall
        clock) under its lock; ``None`` when the file cannot be used (this process's own
        schedule is used then)."""
        try:
            import fcntl
        except ImportError:
            return None
        fd = -1
        try:
            os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.flock(fd, fcntl.LOCK_EX)
            tat = paused = 0.0
            try:
                interval, tat, paused = (float(v) for v in os.read(fd, 128).decode("ascii").split())
                if interval != self.interval or not all(map(math.isfinite, (tat, paused))):
                    tat = paused = 0.0  # another rate's schedule (or garbage): start afresh
            except (ValueError, UnicodeDecodeError):
                pass
            now = time.time()
            paused = min(max(paused, pause_until), now + 24 * 3600.0)
            wait, tat = step(tat, paused, now)
            os.lseek(fd, 0, os.SEEK_SET)
            os.ftruncate(fd, 0)
            os.write(fd, f"{self.interval!r} {tat!r} {paused!r}".encode("ascii"))
            return wait
        except WaitTooLong:  # a requests failure, hence an OSError too: not the file's
            raise
        except OSError as exc:
            logger.warning("rate limit shared through %s not possible (%s): limits per process",
                           self.path, exc)
            self.path = None
            return None
        finally:
            if fd >= 0:
                os.close(fd)


def state_dir() -> Optional[str]:
    """Folder of the schedules shared by the processes of the host (``None``: per process)."""
    text = settings.value("rate_dir") or ""
    if text.lower() == "off":
        return None
    if text:
        return os.path.abspath(text)
    base = os.environ.get("XDG_CACHE_HOME", "").strip()
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "sorvane", "limites")


_lock = threading.Lock()
_configured: Dict[str, str] = {}
_limiters: Dict[str, Tuple[Tuple[str, Optional[str]], Limiter]] = {}


def _after_fork() -> None:
    # locks held by other threads at the fork stay held in the child: start afresh
    global _lock
    _lock = threading.Lock()
    _limiters.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


def configure(source: str, rate: Optional[str]) -> None:
    """Sets the rate of ``source`` for this process (``None``: back to the environment/default)."""
    if rate is not None:
        parse_rate(rate)  # refused now rather than at the first request
    with _lock:
        if rate is None:
            _configured.pop(source, None)
        else:
            _configured[source] = rate


def reset() -> None:
    """Forgets every limiter's schedule and pause (the settings stay)."""
    with _lock:
        _limiters.clear()


def limiter(source: str) -> Limiter:
    """The source's limiter for its current setting (a new one when the setting changed)."""
    with _lock:
        setting = _configured.get(source)
    if setting is None:
        setting = settings.value(_field(source)) if source in DEFAULTS else "off"
    folder = state_dir()
    with _lock:
        held = _limiters.get(source)
        if held is None or held[0] != (setting, folder):
            parsed = parse_rate(setting)
            if parsed is None:
                limit = Limiter(None)
            else:
                path = None if folder is None else os.path.join(folder, _field(source)[len("rate_"):])
                limit = Limiter(*parsed, path=path)
            held = ((setting, folder), limit)
            _limiters[source] = held
        return held[1]


def max_wait() -> float:
    return float(settings.value("rate_max_wait"))


def admit(source: str) -> None:
    """Waits for the source's next turn; ``WaitTooLong`` when it is more than ``max_wait`` away."""
    wait = limiter(source).reserve(max_wait())
    if wait > 0:
        time.sleep(wait)


def retry_after(value: Any, now: Optional[float] = None) -> Optional[float]:
    """Seconds a ``Retry-After`` value asks to wait (delay in seconds or HTTP date), or
    ``None`` when it is neither."""
    if not isinstance(value, str):
        return None
    text = value.strip()
    if text.isdigit():
        return float(int(text[:12]))
    try:
        when = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError, OverflowError):
        return None
    if when is None or when.tzinfo is None:
        return None
    return max(0.0, when.timestamp() - (time.time() if now is None else now))


def again(source: str, response: Any, attempt: int) -> bool:
    """After answer number ``attempt``: ``True`` when it is a 429 to be sent again (the
    answer is then closed and the source paused for its Retry-After), else ``False``
    (the answer is the caller's to read)."""
    if getattr(response, "status_code", None) != 429:
        return False
    headers = getattr(response, "headers", None)
    raw = headers.get("Retry-After") if hasattr(headers, "get") else None
    wait = retry_after(raw)
    if wait is None:  # no say when to come back: the service is busy now
        return False
    if attempt >= MAX_ATTEMPTS or wait > max_wait():
        logger.warning("%s answered 429 (Retry-After %r): not waiting", source, raw)
        return False
    logger.info("%s answered 429: waiting %.1f s before asking again", source, wait)
    limiter(source).pause(wait)
    discard(response)
    return True
