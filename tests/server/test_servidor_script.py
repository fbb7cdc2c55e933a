"""The README's line for the service: ``bash tools/servidor.sh`` sets itself up, imports
the sample registry on its first run and serves on 127.0.0.1 with the local extractor."""
from __future__ import annotations

import os
import signal
import subprocess
import time

import httpx

from support.cli import ROOT, SETTINGS

from .conftest import free_port


def test_the_readme_service_script_serves_on_the_embedded_defaults(tmp_path):
    port = free_port()
    work = tmp_path / "servidor"
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS and k != "VIRTUAL_ENV"}
    env["SORVANE_SERVIDOR_DIR"] = str(work)
    log = tmp_path / "servidor.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(["bash", str(ROOT / "tools" / "servidor.sh"), "--port", str(port), "--no-cache"],
                                cwd=ROOT, env=env, stdout=out, stderr=out, start_new_session=True)
    try:
        deadline = time.monotonic() + 600  # sources edited since the last install are built first
        while True:
            assert proc.poll() is None, log.read_text(errors="replace")[-3000:]
            assert time.monotonic() < deadline, log.read_text(errors="replace")[-3000:]
            try:
                if httpx.get(f"http://127.0.0.1:{port}/saude", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                time.sleep(0.3)
        assert (work / "registro.db").is_file() and (work / "dados.db").is_file()
        assert httpx.get(f"http://127.0.0.1:{port}/v1/verificacoes", timeout=5).status_code == 401
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
