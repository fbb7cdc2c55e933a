"""Scripted HTTP server in a child process, for leak checks of HTTP clients.

A server thread in the test process allocates and keeps blocks of its own, which
``sys.getallocatedblocks()`` counts; served from another process, the count shows
only the client's allocations.

    with http_process([("GET", "/api/x", 200, {"a": 1})]) as url:
        ...  # url is "http://127.0.0.1:PORT"
"""
from __future__ import annotations

import json
import pathlib
import subprocess
import sys
from contextlib import contextmanager
from typing import Any, Iterator

_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
from support.http import ScriptedServer
srv = ScriptedServer().start()
for method, path, status, body in json.loads(sys.argv[2]):
    srv.route(method, path, status=status, body=body)
print(srv.url, flush=True)
sys.stdin.read()
srv.stop()
"""


@contextmanager
def http_process(routes: list[tuple[str, str, int, Any]]) -> Iterator[str]:
    """Serves ``routes`` (method, path, status, JSON body) until the block ends."""
    tests_dir = str(pathlib.Path(__file__).resolve().parent.parent)
    proc = subprocess.Popen([sys.executable, "-c", _CHILD, tests_dir, json.dumps(routes)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = proc.stdout.readline().strip()
        if not url:
            raise RuntimeError("HTTP server process did not start")
        yield url
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
