"""Bounded reading of HTTP answers for the registry lookups and the AI search.

A server that trickles its answer, sends an endless body or a compressed bomb must not
hold a call or its memory: each request gets a total deadline (its time-out, counted
from before the request is sent) and its body is read in a stream, decompressed here,
up to ``MAX_BODY`` bytes after decompression. Past either bound the request fails as
any failed request does.

Two clients share the same reader (``BoundedBody``): ``requests`` (the registry
lookups, through ``deadline``/``read_json``/``discard``) and the ``httpx2`` transport
the AI search hands to the OpenAI client (``bounded_transport``).

The wait for the status line and headers has the same deadline (a server may trickle
them too, each byte within the client's per-read time-out): a watch armed with the
deadline notes the sockets the thread connects until the headers are in; if the deadline
passes first, a single watchdog thread shuts those sockets down, so the blocked read
ends at once and the request fails. Sockets are noted through the ``socket.connect``
audit event (the one place both clients pass through, whatever their connection
classes), only on a thread with an armed watch.
"""
from __future__ import annotations

import heapq
import os
import socket
import sys
import threading
import time
import weakref
import zlib
from typing import Any, Iterator, Optional

import requests

__all__ = ["MAX_BODY", "BodyError", "BodyTooLarge", "DeadlinePassed", "BoundedBody",
           "ResponseTooLarge", "WaitTooLong", "deadline", "read_json", "discard", "bounded_transport",
           "status_cause", "failure_cause"]

#: Largest body accepted, after decompression. Real answers are a few kB.
MAX_BODY = 4 * 1024 * 1024
#: Largest read from the socket at a time.
CHUNK = 64 * 1024


class BodyError(Exception):
    """The answer's body could not be read within the bounds."""


class BodyTooLarge(BodyError):
    pass


class DeadlinePassed(BodyError):
    pass


class BadEncoding(BodyError):
    pass


class ResponseTooLarge(requests.RequestException):
    """A ``requests`` answer whose body passed ``MAX_BODY``."""


class WaitTooLong(requests.RequestException):
    """The service's rate limit (or its Retry-After) puts the next request further away
    than a call may wait (see ``sorvane._ratelimit``)."""


def deadline(timeout: Any) -> Optional[float]:
    """The monotonic instant a request started now with this time-out must end by.

    ``timeout`` is what the client is given: a number, a ``(connect, read)`` pair (their
    sum) or ``None`` (no deadline).

    Called right before ``requests.get/post``: it also arms this thread's watch over the
    wait for the headers (see ``_Watch``), ended by ``read_json``/``discard`` or by the
    deadline itself.
    """
    end = _deadline_at(timeout)
    _arm(end, owner="urllib3")
    return end


def _deadline_at(timeout: Any) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, tuple):
        parts = [float(t) for t in timeout if t is not None]
        if len(parts) != len(timeout):
            return None
        return time.monotonic() + sum(parts)
    return time.monotonic() + float(timeout)


class _Ended:
    """Stands for a decompressor whose stream is complete."""

    eof = True


class BoundedBody:
    """Collects a body from its raw chunks: decompressed (gzip, deflate), capped in size
    (raw and decoded) and in time.

    ``feed`` and ``finish`` raise ``BodyTooLarge``, ``DeadlinePassed`` or ``BadEncoding``.
    """

    def __init__(self, end: Optional[float], encoding: Optional[str] = None,
                 cap: Optional[int] = None) -> None:
        self.end = end
        self.cap = MAX_BODY if cap is None else int(cap)
        self.raw = 0
        self.size = 0  # decoded bytes so far (``out`` holds those not taken yet)
        self.out = bytearray()
        codings = [c.strip().lower() for c in (encoding or "").split(",") if c.strip()]
        codings = [c for c in codings if c != "identity"]
        if len(codings) > 1 or (codings and codings[0] not in ("gzip", "x-gzip", "deflate")):
            raise BadEncoding(f"unsupported content encoding: {encoding[:40]!r}")
        self.coding = codings[0] if codings else None
        self._d = None
        self._member = 0
        self._trailing = False
        self._raw_deflate_tried = False
        if self.coding in ("gzip", "x-gzip"):
            self._d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif self.coding == "deflate":
            self._d = zlib.decompressobj(zlib.MAX_WBITS)

    def remaining(self) -> Optional[float]:
        """Seconds left before the deadline (``None`` without one); DeadlinePassed when none are."""
        if self.end is None:
            return None
        left = self.end - time.monotonic()
        if left <= 0:
            raise DeadlinePassed("the answer did not arrive within the request's time-out")
        return left

    def _grow(self, data: bytes) -> None:
        self.size += len(data)
        if self.size > self.cap:
            raise BodyTooLarge(f"answer larger than {self.cap} bytes")
        self.out += data

    def take(self) -> bytes:
        """The decoded bytes not taken yet (for handing a body on as it comes)."""
        data = bytes(self.out)
        del self.out[:]
        return data

    def feed(self, data: bytes) -> None:
        self.remaining()
        if not data:
            return
        self.raw += len(data)
        if self.raw > self.cap:
            raise BodyTooLarge(f"answer larger than {self.cap} bytes")
        if self._d is None:
            self._grow(data)
            return
        while data:
            if self._d.eof:
                if self.coding == "deflate" or self._trailing:
                    return  # bytes after the stream are ignored
                self._d = zlib.decompressobj(16 + zlib.MAX_WBITS)  # next gzip member
                self._member += 1
            try:
                # never more output than the room left, plus one byte to see the overflow
                chunk = self._d.decompress(data, self.cap + 1 - self.size)
            except zlib.error as exc:
                if self.coding == "deflate" and not self._raw_deflate_tried and not self.size:
                    # some servers send raw deflate without the zlib header
                    self._raw_deflate_tried = True
                    self._d = zlib.decompressobj(-zlib.MAX_WBITS)
                    continue
                if self._member:
                    # what follows a complete gzip member is not one: ignored
                    self._trailing = True
                    self._d = _Ended()
                    return
                raise BadEncoding(f"invalid {self.coding} body: {exc}") from None
            self._grow(chunk)
            data = self._d.unconsumed_tail or (self._d.unused_data if self._d.eof else b"")
            self.remaining()

    def finish(self) -> bytes:
        if self._d is not None and not self._d.eof:
            raise BadEncoding(f"{self.coding} body ends before its end")
        return bytes(self.out)


# --- the watch over the headers ----------------------------------------------------


class _Watch:
    """The sockets one thread connects between arming and the headers being in; shut
    down by the watchdog if the deadline ``end`` passes first."""

    __slots__ = ("end", "socks", "done", "fired", "owner", "__weakref__")

    def __init__(self, end: float, owner: Optional[str]) -> None:
        self.end = end
        self.socks: list = []  # weak references: a watch never keeps a socket alive
        self.done = False
        self.fired = False
        # The package whose code must be connecting for a socket to be noted (None: any).
        # A watch armed before ``requests.get`` stays armed when that call raises (its
        # caller then never reads the answer), so it notes only urllib3's connections:
        # a later connection of the same thread by another client is never cut.
        self.owner = owner


#: The watchdog acts this long after the deadline: a server that merely stalls is ended
#: first by the client's own read time-out (a time-out, as callers expect), one that
#: trickles by the watchdog (a closed connection).
GRACE = 0.25

_local = threading.local()
_lock = threading.Lock()
_wake = threading.Condition(_lock)
_queue: list = []  # heap of (end, seq, watch)
_seq = 0
_watchdog: Optional[threading.Thread] = None
_hooked = False


def _audit(event: str, args: Any) -> None:
    # runs for every audit event of the process: cheap, and never raises
    if event != "socket.connect":
        return
    try:
        watch = getattr(_local, "watch", None)
        if watch is not None and not watch.done and isinstance(args[0], socket.socket):
            if watch.owner is None or _connecting_from(watch.owner):
                watch.socks.append(weakref.ref(args[0]))
    except Exception:
        pass


def _connecting_from(package: str) -> bool:
    """Whether code of ``package`` is on this thread's stack (the audit hook's callers)."""
    frame = sys._getframe(2)
    prefix = package + "."
    while frame is not None:
        name = frame.f_globals.get("__name__", "")
        if name == package or name.startswith(prefix):
            return True
        frame = frame.f_back
    return False


def _run_watchdog() -> None:
    with _lock:
        while True:
            while _queue and _queue[0][2].done:
                heapq.heappop(_queue)
            if not _queue:
                _wake.wait()
                continue
            left = _queue[0][0] + GRACE - time.monotonic()
            if left > 0:
                _wake.wait(left)
                continue
            _, _, watch = heapq.heappop(_queue)
            watch.done = watch.fired = True
            for ref in watch.socks:
                sock = ref()
                if sock is not None:
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass  # already closed


def _after_fork() -> None:
    global _watchdog, _lock, _wake, _queue
    _watchdog = None
    _lock = threading.Lock()
    _wake = threading.Condition(_lock)
    _queue = []


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


def _arm(end: Optional[float], owner: Optional[str] = None) -> Optional[_Watch]:
    """Arms this thread's watch until ``end`` (ending the one before); none without a deadline.

    ``owner``: only sockets connected from that package's code are noted (see ``_Watch``).
    """
    global _seq, _watchdog, _hooked
    _disarm()
    if end is None:
        return None
    watch = _Watch(end, owner)
    with _lock:
        if not _hooked:
            sys.addaudithook(_audit)
            _hooked = True
        if _watchdog is None:
            _watchdog = threading.Thread(target=_run_watchdog, name="sorvane-http-watchdog",
                                         daemon=True)
            _watchdog.start()
        _seq += 1
        heapq.heappush(_queue, (end, _seq, watch))
        _wake.notify()
    _local.watch = watch
    return watch


def _disarm() -> Optional[_Watch]:
    """Ends this thread's watch (the headers are in, or the request is over); returns it."""
    watch = getattr(_local, "watch", None)
    if watch is None:
        return None
    _local.watch = None
    with _lock:
        watch.done = True
        watch.socks.clear()
        _queue[:] = [e for e in _queue if not e[2].done]  # live watches: one per waiting thread
        heapq.heapify(_queue)
    return watch


# --- requests ----------------------------------------------------------------------


def discard(response: Any) -> None:
    """Closes an answer whose body is not wanted (a streamed answer holds its connection)."""
    _disarm()
    close = getattr(response, "close", None)
    if callable(close):
        close()


def _socket_of(response: Any) -> Any:
    conn = getattr(getattr(response, "raw", None), "connection", None)
    return getattr(conn, "sock", None)


def _read_requests(response: Any, end: Optional[float]) -> bytes:
    from urllib3.exceptions import HTTPError, ProtocolError, ReadTimeoutError

    raw = response.raw
    try:
        body = BoundedBody(end, response.headers.get("Content-Encoding"))
        while True:
            left = body.remaining()
            sock = _socket_of(response)
            if sock is not None and left is not None:
                # each wait for the socket ends by the deadline, not a full time-out later
                sock.settimeout(max(left, 0.001))
            chunk = raw.read1(CHUNK, decode_content=False)
            if not chunk:
                return body.finish()
            body.feed(chunk)
    except DeadlinePassed as exc:
        raise requests.exceptions.ReadTimeout(str(exc), response=response) from None
    except BodyTooLarge as exc:
        raise ResponseTooLarge(str(exc), response=response) from None
    except BadEncoding as exc:
        raise requests.exceptions.ContentDecodingError(str(exc), response=response) from None
    except ReadTimeoutError as exc:
        raise requests.exceptions.ReadTimeout(exc, response=response) from None
    except ProtocolError as exc:
        raise requests.exceptions.ChunkedEncodingError(exc, response=response) from None
    except (HTTPError, OSError) as exc:
        raise requests.exceptions.ConnectionError(exc, response=response) from None


def read_json(response: Any, end: Optional[float]) -> Any:
    """``response.json()`` for an answer of ``requests.get/post(..., stream=True)``, its
    body read within the deadline ``end`` (from ``deadline``) and ``MAX_BODY``.

    Failures to read are ``requests`` exceptions (a ``ReadTimeout`` past the deadline);
    a body that is not JSON raises as ``json()`` does. An object that is not a streamed
    ``requests`` answer (a stand-in of the client) is simply asked for ``json()``.
    """
    _disarm()
    if not isinstance(response, requests.Response) or response.raw is None or response._content_consumed:
        return response.json()
    try:
        content = _read_requests(response, end)
    finally:
        response.close()
    response._content = content
    response._content_consumed = True
    return response.json()


# --- httpx2 (the OpenAI client) ------------------------------------------------------


def bounded_transport(timeout: Any, inner: Any = None) -> Any:
    """An ``httpx2`` transport whose answers have a total deadline of ``timeout`` seconds
    per request and a body of at most ``MAX_BODY`` bytes, decompressed here."""
    import httpx2

    class _Stream(httpx2.SyncByteStream):
        def __init__(self, stream: Any, body: BoundedBody, request: Any) -> None:
            self._stream, self._body, self._request = stream, body, request

        def __iter__(self) -> Iterator[bytes]:
            body = self._body
            try:
                for chunk in self._stream:
                    body.feed(chunk)
                    if body.out:
                        yield body.take()
                body.finish()
            except DeadlinePassed as exc:
                raise httpx2.ReadTimeout(str(exc), request=self._request) from None
            except BodyError as exc:
                raise httpx2.DecodingError(str(exc), request=self._request) from None

        def close(self) -> None:
            self._stream.close()

    class _Transport(httpx2.BaseTransport):
        def __init__(self) -> None:
            self._inner = inner if inner is not None else httpx2.HTTPTransport()

        def handle_request(self, request: Any) -> Any:
            end = _deadline_at(timeout)
            watch = _arm(end)
            try:
                response = self._inner.handle_request(request)
            except httpx2.TransportError as exc:
                if watch is not None and watch.fired:
                    raise httpx2.ReadTimeout("the answer's headers did not arrive within the "
                                             "request's time-out", request=request) from None
                raise
            finally:
                _disarm()
            try:
                body = BoundedBody(end, response.headers.get("Content-Encoding"))
            except BodyError as exc:
                response.close()
                raise httpx2.DecodingError(str(exc), request=request) from None
            headers = [(k, v) for k, v in response.headers.raw
                       if k.lower() not in (b"content-encoding", b"content-length")]
            return httpx2.Response(response.status_code, headers=headers,
                                   stream=_Stream(response.stream, body, request),
                                   extensions=response.extensions)

        def close(self) -> None:
            self._inner.close()

    return _Transport()


# --- causes ----------------------------------------------------------------------------

# Statuses by which a service says it could not answer now (rather than "no such thing").
_UNAVAILABLE_STATUSES = {401, 403, 407, 408, 429}


def status_cause(status: Any) -> Optional[str]:
    """Short cause for an answer status that means the service could not be asked
    (5xx, 429, refused access), or ``None`` for a status that is an answer (e.g. 404)."""
    if type(status) is not int:
        return "resposta inesperada"
    if status >= 500 or status in _UNAVAILABLE_STATUSES or status < 200 or 300 <= status < 400:
        return f"HTTP {status}"
    return None


def failure_cause(exc: BaseException) -> str:
    """Short cause, fit to show a person, of a failed request (no URL, no secret)."""
    if isinstance(exc, requests.Timeout):
        return "tempo esgotado"
    if isinstance(exc, requests.ConnectionError):
        text = str(exc)
        if "NameResolution" in text or "resolve" in text or "Name or service not known" in text:
            return "nome do servidor não resolvido (DNS)"
        if "refused" in text.lower():
            return "conexão recusada"
        return "falha de conexão"
    if isinstance(exc, ResponseTooLarge):
        return "resposta grande demais"
    if isinstance(exc, WaitTooLong):
        return "limite de requisições do serviço"
    if isinstance(exc, ValueError):
        return "resposta ilegível"
    if isinstance(exc, requests.RequestException):
        return "falha na requisição"
    return "resposta inesperada"
