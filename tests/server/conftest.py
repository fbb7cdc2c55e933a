"""Fixtures of the server tests: the sample contract and registry, the app under httpx (its
worker processes real), and the real ``sorvane-servidor`` process on 127.0.0.1."""
from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import httpx
import pytest

from support.cli import SETTINGS, make_sample

DONE_TIMEOUT = 60.0


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """``db``: the sample registry snapshot; ``pdf[verdict]``: the contract variants."""
    return make_sample(tmp_path_factory.mktemp("amostra"))


def settings_for(dados: Path, db: Path, **extra):
    from sorvane.contract.auth import DEFAULT_MODEL
    from sorvane.contract.runner import Settings
    from sorvane.server.settings import ServerSettings

    verificacao = Settings(country="BR", provider=extra.pop("provider", "local"), model=DEFAULT_MODEL,
                           registry=str(db), no_cache=True)
    return ServerSettings(dados=str(dados), verificacao=verificacao, workers=extra.pop("workers", 1), **extra)


def make_token(store, equipe="compras", escopos=("enviar", "revisar"), nome="ana", limite="1000/minute",
               max_bytes=5 << 20) -> str:
    from sorvane.server.security import new_secret

    secret = new_secret()
    store.create_token(secret, nome, equipe, list(escopos), max_bytes, limite, "teste")
    return secret


def auth(secret: str) -> dict:
    return {"Authorization": f"Bearer {secret}"}


def submit(client, secret: str, pdf: Path, name: str | None = None, data: bytes | None = None):
    content = pdf.read_bytes() if data is None else data
    return client.post("/v1/verificacoes", headers=auth(secret),
                       files={"arquivo": (name or pdf.name, content, "application/pdf")})


def wait_done(client, secret: str, job_id: str, timeout: float = DONE_TIMEOUT) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        job = client.get(f"/v1/verificacoes/{job_id}", headers=auth(secret)).json()
        if job["estado"] == "concluido":
            return job
        if time.monotonic() > deadline:
            raise AssertionError(f"job {job_id} not done in {timeout}s: {job}")
        time.sleep(0.1)


@pytest.fixture(scope="module")
def app_client(sample, tmp_path_factory):
    """The app with one worker process, its database in a folder of the module's own."""
    from fastapi.testclient import TestClient

    from sorvane.server.app import create_app

    folder = tmp_path_factory.mktemp("servidor")
    app = create_app(settings_for(folder / "dados.db", sample.db, max_paginas=3))
    with TestClient(app, base_url="http://127.0.0.1") as client:
        yield SimpleNamespace(client=client, store=app.state.store, folder=folder)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _env() -> dict:
    import sorvane

    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(Path(sorvane.__file__).resolve().parents[1]), env.get("PYTHONPATH")) if p)
    env["SORVANE_CACHE"] = "off"
    return env


def run_server_cli(*args, timeout=60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "sorvane.server", *map(str, args)], capture_output=True, text=True,
                          env=_env(), timeout=timeout)


class LiveServer:
    """``python -m sorvane.server`` on 127.0.0.1 (a free port), until stopped."""

    def __init__(self, dados: Path, db: Path, *args: str) -> None:
        self.dados, self.db, self.args = dados, db, args
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = dados.with_suffix(".log")
        self.proc: subprocess.Popen | None = None

    def start(self) -> "LiveServer":
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "sorvane.server", "--port", str(self.port), "--dados", str(self.dados),
                 "--registry", str(self.db), "--no-cache", *self.args],
                stdout=log, stderr=log, env=_env(), start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}:\n{self.log.read_text()[-3000:]}")
            try:
                if httpx.get(self.url + "/saude", timeout=2).status_code == 200:
                    return self
            except httpx.HTTPError:
                pass
            time.sleep(0.2)
        self.kill()
        raise AssertionError(f"server not healthy in 60s:\n{self.log.read_text()[-3000:]}")

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 60) -> int:
        assert self.proc is not None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            self.kill()

    def kill(self) -> None:
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self.proc.wait()

    def client(self) -> httpx.Client:
        return httpx.Client(base_url=self.url, timeout=30)


@pytest.fixture
def live_server(sample, tmp_path):
    servers = []

    def start(*args: str, dados: Path | None = None) -> LiveServer:
        server = LiveServer(dados or tmp_path / "dados.db", sample.db, *args).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.kill()


def cli_token(dados: Path, equipe="compras", *escopos: str) -> str:
    args = ["token", "--dados", dados, "criar", "--nome", "teste", "--equipe", equipe]
    for escopo in escopos or ("enviar", "revisar"):
        args += ["--escopo", escopo]
    proc = run_server_cli(*args)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.fixture(scope="session")
def srv():
    """The helpers above, for the test modules."""
    return SimpleNamespace(settings_for=settings_for, make_token=make_token, auth=auth, submit=submit,
                           wait_done=wait_done, run_server_cli=run_server_cli, cli_token=cli_token)
