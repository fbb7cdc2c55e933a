"""Headless Chromium for the report tests and the README screenshots.

Every run has a throw-away profile, no sandbox (the tests run as root), no host name
that resolves (so neither a page nor the browser reaches the network), and a time limit
after which the browser's whole process group is ended.
"""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path
from typing import Sequence

NAMES = ("chromium", "chromium-browser", "google-chrome")
TIMEOUT = 90.0
# Chromium prints its window size in CSS pixels; the screenshots are taken at scale 1.
_FLAGS = (
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-extensions",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--hide-scrollbars",
    "--force-device-scale-factor=1",
    "--mute-audio",
    "--host-resolver-rules=MAP * ~NOTFOUND",  # no name resolves: nothing leaves the machine
)


class BrowserMissing(RuntimeError):
    pass


def find() -> str:
    """Path of the Chromium binary; ``BrowserMissing`` when none is installed."""
    for name in NAMES:
        path = shutil.which(name)
        if path:
            return path
    raise BrowserMissing("headless Chromium not found: install the Debian package 'chromium' "
                         "(tools/system-packages.txt; tools/test.sh installs it as root)")


def run(url: str, args: Sequence[str], timeout: float = TIMEOUT) -> bytes:
    """Runs Chromium on ``url`` with ``args``; returns its standard output."""
    binary = find()
    with tempfile.TemporaryDirectory(prefix="sorvane-chromium-") as profile:
        cmd = [binary, *_FLAGS, f"--user-data-dir={profile}", *args, url]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                env={**os.environ, "HOME": profile})
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise TimeoutError(f"chromium took more than {timeout:.0f}s on {url}") from None
        finally:
            # Helpers left behind by the browser belong to its group: end them too.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
    if proc.returncode != 0:
        tail = err.decode("utf-8", "replace")[-2000:]
        raise RuntimeError(f"chromium exited with {proc.returncode}: {tail}")
    return out


def url_of(path: "str | os.PathLike[str]") -> str:
    return Path(path).resolve().as_uri()


def screenshot(page: "str | os.PathLike[str]", png: "str | os.PathLike[str]", width: int, height: int) -> Path:
    """A PNG of the page's first ``width`` x ``height`` CSS pixels."""
    png = Path(png)
    png.unlink(missing_ok=True)
    run(url_of(page), [f"--window-size={width},{height}", f"--screenshot={png}"])
    if not png.is_file():
        raise RuntimeError(f"chromium wrote no screenshot of {page}")
    return png


def dump_dom(page: "str | os.PathLike[str]") -> str:
    """The page's DOM, serialised after its scripts ran."""
    return run(url_of(page), ["--dump-dom"]).decode("utf-8")


def print_pdf(page: "str | os.PathLike[str]", pdf: "str | os.PathLike[str]") -> Path:
    """The page printed to PDF with its print stylesheet, without header and footer lines."""
    pdf = Path(pdf)
    pdf.unlink(missing_ok=True)
    run(url_of(page), [f"--print-to-pdf={pdf}", "--no-pdf-header-footer"])
    if not pdf.is_file():
        raise RuntimeError(f"chromium wrote no PDF of {page}")
    return pdf

