"""Scripted HTTP server on 127.0.0.1 for tests.

Each route (method, path) answers with a scripted status, body (JSON-encoded when it
is not ``bytes``/``str``), headers and optional delay; every request is recorded
with its method, path, query, headers, JSON body and arrival time.

    with ScriptedServer() as srv:
        srv.route("GET", "/api/cnpj/v1/11222333000181", status=200, body={...})
        url = srv.url            # "http://127.0.0.1:PORT"
        ...
        srv.requests[0].headers["Authorization"]
"""
from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit


@dataclass
class Reply:
    status: int = 200
    body: Any = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    json: Any
    at: float = 0.0  # time.monotonic() when the request arrived


class ScriptedServer:
    def __init__(self) -> None:
        self.routes: dict[tuple[str, str], list[Reply]] = {}
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output quiet
                pass

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    parsed = json.loads(raw) if raw else None
                except ValueError:
                    parsed = None
                parts = urlsplit(self.path)
                req = Request(self.command, parts.path, parse_qs(parts.query),
                              dict(self.headers.items()), raw, parsed, time.monotonic())
                with outer._lock:
                    outer.requests.append(req)
                    replies = outer.routes.get((self.command, parts.path))
                    if replies:
                        reply = replies[0] if len(replies) == 1 else replies.pop(0)
                    else:
                        reply = Reply(404, {"message": "not found"})
                if reply.delay:
                    time.sleep(reply.delay)
                body = reply.body
                if isinstance(body, str):
                    data = body.encode("utf-8")
                    ctype = "text/plain; charset=utf-8"
                elif isinstance(body, bytes):
                    data = body
                    ctype = "application/octet-stream"
                else:
                    data = json.dumps(body).encode("utf-8")
                    ctype = "application/json"
                try:
                    self.send_response(reply.status)
                    self.send_header("Content-Type", reply.headers.get("Content-Type", ctype))
                    for k, v in reply.headers.items():
                        if k != "Content-Type":
                            self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # a client that drops a kept-alive connection (an answer it closed
                # unread) is not a fault of the test
                import sys
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def route(self, method: str, path: str, status: int = 200, body: Any = None,
              headers: dict | None = None, delay: float = 0.0) -> None:
        """Answer every request to (method, path) with this reply."""
        self.routes[(method, path)] = [Reply(status, body, headers or {}, delay)]

    def sequence(self, method: str, path: str, replies: list[Reply]) -> None:
        """Answer successive requests with these replies (the last one repeats)."""
        self.routes[(method, path)] = list(replies)

    def start(self) -> "ScriptedServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "ScriptedServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
