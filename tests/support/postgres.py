"""A throw-away PostgreSQL server for the tests: a new cluster in a temporary folder, on a
free port of 127.0.0.1, run by an unprivileged user, stopped and removed at the end.

The server binaries come from Debian's ``postgresql`` package (/usr/lib/postgresql/N/bin)
or the PATH. PostgreSQL refuses to run as root: when the tests run as root, the cluster
belongs to the ``postgres`` system user (else ``nobody``) and its commands run through
``runuser``. Clients connect over TCP with a password (scram-sha-256), never trust.

A test that needs the server and cannot start it fails; it does not skip.
"""
from __future__ import annotations

import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

_START_TIMEOUT = 60


def _bindir() -> Path:
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                        key=lambda p: int(Path(p).parts[-3]) if Path(p).parts[-3].isdigit() else 0)
    if candidates:
        return Path(candidates[-1]).parent
    found = shutil.which("initdb")
    if found:
        return Path(found).parent
    raise RuntimeError("PostgreSQL server binaries (initdb, pg_ctl) not found: install Debian's "
                       "'postgresql' package (tools/system-packages.txt)")


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class PostgresServer:
    """A running cluster: ``url(dbname)`` gives a client URL with the password."""

    root: Path
    port: int
    user: str
    password: str
    _bin: Path
    _owner: Optional[pwd.struct_passwd]
    _opts: str = ""

    def url(self, dbname: str = "postgres") -> str:
        return f"postgresql://{self.user}:{self.password}@127.0.0.1:{self.port}/{dbname}"

    def _run(self, args: List[str], **kw) -> subprocess.CompletedProcess:
        cmd = [str(self._bin / args[0]), *args[1:]]
        if self._owner is not None:
            cmd = ["runuser", "-u", self._owner.pw_name, "--", *cmd]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=_START_TIMEOUT, **kw)

    @classmethod
    def start(cls, durable: bool = False) -> "PostgresServer":
        """A new cluster, running. ``durable``: with the server's default fsync settings (the
        benchmark); without, writes are not flushed (a throw-away test server)."""
        bindir = _bindir()
        owner = None
        if os.geteuid() == 0:
            for name in ("postgres", "nobody"):
                try:
                    owner = pwd.getpwnam(name)
                    break
                except KeyError:
                    continue
            if owner is None:
                raise RuntimeError("no unprivileged user ('postgres' or 'nobody') to run PostgreSQL as")
        root = Path(tempfile.mkdtemp(prefix="sorvane-pg-"))
        os.chmod(root, 0o700)
        if owner is not None:
            os.chown(root, owner.pw_uid, owner.pw_gid)
        password = secrets.token_hex(12)
        pwfile = root / "pw"
        pwfile.write_text(password + "\n")
        if owner is not None:
            os.chown(pwfile, owner.pw_uid, owner.pw_gid)
        srv = cls(root, _free_port(), "sorvane", password, bindir, owner)
        try:
            r = srv._run(["initdb", "-D", str(root / "data"), "-U", srv.user, f"--pwfile={pwfile}",
                          "-A", "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"])
            if r.returncode:
                raise RuntimeError(f"initdb failed: {r.stderr.strip() or r.stdout.strip()}")
            pwfile.unlink()
            opts = (f"-c listen_addresses=127.0.0.1 -p {srv.port} -c unix_socket_directories={root}"
                    " -c max_connections=60")
            if not durable:
                opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
            srv._opts = opts
            srv.resume()
        except BaseException:
            shutil.rmtree(root, ignore_errors=True)
            raise
        return srv

    def resume(self) -> None:
        """Starts the server (again, after ``pause``), on the same port with the same data."""
        r = self._run(["pg_ctl", "-D", str(self.root / "data"), "-o", self._opts, "-l", str(self.root / "log"),
                       "-w", "-t", str(_START_TIMEOUT), "start"])
        if r.returncode:
            log = (self.root / "log").read_text(errors="replace") if (self.root / "log").exists() else ""
            raise RuntimeError(f"pg_ctl start failed: {r.stderr.strip()} {log[-2000:]}")

    def pause(self) -> None:
        """Stops the server, ending every client connection; the data stays for ``resume``
        (a fast shutdown: the throw-away server does not flush its commits, a crash could lose
        the last ones)."""
        r = self._run(["pg_ctl", "-D", str(self.root / "data"), "-m", "fast", "-w", "stop"])
        if r.returncode:
            raise RuntimeError(f"pg_ctl stop failed: {r.stderr.strip()}")

    def create_database(self, name: str) -> str:
        """A new empty database; returns its URL."""
        import psycopg
        from psycopg import sql

        with psycopg.connect(self.url(), autocommit=True, connect_timeout=10) as conn:
            conn.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
        return self.url(name)

    def stop(self) -> None:
        try:
            self._run(["pg_ctl", "-D", str(self.root / "data"), "-m", "immediate", "-w", "stop"])
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
