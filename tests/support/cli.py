"""Helpers of the command-line tests: the sample contract and registry, and running
``python -m sorvane.contract`` in a new interpreter."""
from __future__ import annotations

import os
import runpy
import signal
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import sorvane

ROOT = Path(__file__).resolve().parents[2]
SAMPLE_TEXT = (ROOT / "examples" / "contrato_exemplo.txt").read_text(encoding="utf-8")
# The signatory for ALFA is not among its partners; ALFA's address is not the registered one.
VARIANTS = {
    "aprovado": SAMPLE_TEXT,
    "reprovado": SAMPLE_TEXT.replace("MARIANA COSTA RIBEIRO", "PAULO ROBERTO NUNES"),
    "pendente": SAMPLE_TEXT.replace("Rua das Flores, nº 123, Sala 4", "Rua Augusta, nº 900, Conjunto 7"),
}
# Variables that would change which provider or registry a run uses.
SETTINGS = ("OPENAI_API_KEY", "OPENAI_BASE_URL", "AZURE_API_KEY", "AZURE_API_ENDPOINT",
            "AZURE_DEPLOYMENT_NAME", "SORVANE_PROVIDER", "SORVANE_REGISTRY")


def make_sample(work: Path) -> SimpleNamespace:
    """The sample registry imported into ``work/registro.db`` and the contract variants as PDFs."""
    from sorvane.contract.countries.br.registry_import import importar

    db = work / "registro.db"
    assert importar(ROOT / "examples" / "registro", db, silencioso=True).ok
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    pdfs = {name: render(text, work / f"{name}.pdf") for name, text in VARIANTS.items()}
    return SimpleNamespace(db=db, pdf=pdfs)


def run_cli(*args, env=None, timeout=60) -> subprocess.CompletedProcess:
    """``python -m sorvane.contract ARGS`` in a new interpreter, with no provider setting
    from the environment besides ``env``."""
    base = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    base["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(Path(sorvane.__file__).resolve().parents[1]), base.get("PYTHONPATH")) if p
    )
    base.update(env or {})
    return subprocess.run([sys.executable, "-m", "sorvane.contract", *map(str, args)],
                          capture_output=True, text=True, env=base, timeout=timeout)


def render_long(path: Path, clauses: int = 500) -> Path:
    """The approved contract followed by ``clauses`` filler clauses (500: some 20 pages, a few
    seconds of a worker's time)."""
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    filler = "\n".join(f"Cláusula acessória {i}: as partes observarão as normas aplicáveis a este instrumento."
                       for i in range(clauses))
    return render(SAMPLE_TEXT + "\n" + filler, path)


# --- worker processes seen from outside (Linux /proc) ----------------------------------


def children(pid: int) -> list[int]:
    """The processes whose parent is ``pid``."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and f"\nPPid:\t{pid}\n" in Path(f"/proc/{entry}/status").read_text():
                found.append(int(entry))
        except OSError:
            pass
    return found


def state(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "X"


def computing(pid: int) -> bool:
    """A stopped process was stopped in its own code, not waiting in a system call: a worker
    like that holds a document (an idle one waits for work in a read or a lock)."""
    try:
        return Path(f"/proc/{pid}/syscall").read_text().split()[0] == "-1"
    except (OSError, IndexError):
        return False


def stop_mid_document(pids, timeout: float = 120) -> int:
    """Stops (SIGSTOP) one of ``pids`` while it is verifying a document and returns it; a
    worker caught waiting for work is let go on and tried again."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in pids() if callable(pids) else pids:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                continue
            while state(pid) not in ("T", "t", "X", "Z"):
                time.sleep(0.001)
            if computing(pid):
                return pid
            os.kill(pid, signal.SIGCONT)
        time.sleep(0.02)
    raise AssertionError("no worker was seen verifying a document")


def idle(pid: int, quiet: float = 1.0, timeout: float = 120) -> None:
    """Waits until ``pid`` has spent ``quiet`` seconds without CPU time: its document done,
    it waits for the next."""
    def ticks():
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    deadline = time.monotonic() + timeout
    last, since = ticks(), time.monotonic()
    while time.monotonic() - since < quiet:
        assert time.monotonic() < deadline, f"process {pid} never went idle"
        time.sleep(0.1)
        now = ticks()
        if now != last:
            last, since = now, time.monotonic()
