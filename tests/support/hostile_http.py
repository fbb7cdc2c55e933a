"""HTTP servers on 127.0.0.1 that misbehave, for tests.

``trickle_head`` sends its status line and headers one byte every ``interval`` seconds
for ``limit`` seconds (far past any time-out of the tests, so a client it holds fails
its test rather than hanging it), then closes. The others answer every request with 200 and a JSON content type, then:

- ``trickle``: a body that never ends, one byte every ``interval`` seconds;
- ``huge``: a body of 2 GiB announced and sent as fast as the client reads;
- ``gzip_bomb``: ~1 MB of gzip that inflates to 1 GiB of zeros;
- ``cut``: a body of 1000 bytes announced, 20 sent, then the connection closed.

    with HostileServer("trickle") as srv:
        requests.get(srv.url + "/anything", ...)
"""
from __future__ import annotations

import itertools
import socket
import threading
import time
import zlib

BOMB_SIZE = 2 << 30

_bomb_cache: list[bytes] = []


def gzip_bomb() -> bytes:
    """~1 MB of gzip that inflates to 1 GiB of zeros: one member of 8 MiB repeated (a
    body of several gzip members is valid, and quick to make)."""
    if not _bomb_cache:
        comp = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        member = comp.compress(bytes(8 << 20)) + comp.flush()
        _bomb_cache.append(member * ((1 << 30) // (8 << 20)))
    return _bomb_cache[0]


class HostileServer:
    def __init__(self, kind: str, interval: float = 0.5, limit: float = 10.0) -> None:
        self.kind = kind
        self.interval = interval
        self.limit = limit
        self.requests = 0
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._body = gzip_bomb() if kind == "gzip_bomb" else None

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self._sock.getsockname()[1]

    def _serve(self) -> None:
        self._sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _read_request(self, conn: socket.socket) -> None:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            rest += chunk

    def _answer(self, conn: socket.socket) -> None:
        self.requests += 1
        try:
            self._read_request(conn)
            kind = self.kind
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            if kind == "trickle_head":
                until = time.monotonic() + self.limit
                for i in itertools.count():
                    if self._stop.is_set() or time.monotonic() > until:
                        break
                    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: "[i:i + 1] or b"x")
                    time.sleep(self.interval)
            elif kind == "trickle":
                conn.sendall((head + "Content-Length: 1000000\r\n\r\n").encode())
                conn.sendall(b'{"data": "')
                while not self._stop.is_set():
                    conn.sendall(b"x")
                    time.sleep(self.interval)
            elif kind == "huge":
                conn.sendall((head + f"Content-Length: {BOMB_SIZE}\r\n\r\n").encode())
                conn.sendall(b'{"data": "')
                block = b"x" * (1 << 20)
                for _ in range(BOMB_SIZE >> 20):
                    if self._stop.is_set():
                        break
                    conn.sendall(block)
            elif kind == "gzip_bomb":
                body = self._body
                conn.sendall((head + f"Content-Encoding: gzip\r\nContent-Length: {len(body)}\r\n\r\n").encode())
                conn.sendall(body)
                time.sleep(1.0)
            elif kind == "cut":
                conn.sendall((head + "Content-Length: 1000\r\n\r\n").encode())
                conn.sendall(b'{"data": "xxxxxxxxx')
            else:
                raise ValueError(kind)
        except OSError:
            pass
        finally:
            conn.close()

    def start(self) -> "HostileServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(2)
        self._sock.close()

    def __enter__(self) -> "HostileServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
