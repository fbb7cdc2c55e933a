"""Helpers of the command-line tests: the sample contract and registry, and running
``python -m sorvane.contract`` in a new interpreter."""
from __future__ import annotations

import os
import runpy
import subprocess
import sys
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
