"""A whole verification of the sample contract (offline: local extractor, sample registry
snapshot) against the same verification without the checks that account for every party
and signature and compare the address by its parts: what those checks add per contract
must stay within 10 % (target 0.91x)."""
import os
import runpy
import tempfile
from pathlib import Path

from harness import Case
from sorvane.contract import checker as ck
from sorvane.contract.countries.br import cobertura
from sorvane.contract.countries.br.registry_import import importar

ROOT = Path(__file__).resolve().parents[1]
_work = Path(tempfile.mkdtemp(prefix="sorvane-bench-verdict-"))
_db = _work / "registro.db"
assert importar(ROOT / "examples" / "registro", _db, silencioso=True).ok
_pdf = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"](
    (ROOT / "examples" / "contrato_exemplo.txt").read_text(encoding="utf-8"), _work / "contrato.pdf")
os.environ["SORVANE_REGISTRY"] = str(_db)
_checker = ck.ContractChecker("BR", provider="local", verbose=False)
assert _checker._init_sorvane()


def _full():
    return _checker.verificar(str(_pdf))


_avaliar = cobertura.avaliar_cobertura
_partes = ck.comparar_partes_endereco


def _without_new_checks():
    cobertura.avaliar_cobertura = lambda *a: cobertura.Cobertura()
    ck.comparar_partes_endereco = lambda e, d: {"decisao": "indefinido", "motivo": None, "partes": None}
    try:
        return _checker.verificar(str(_pdf))
    finally:
        cobertura.avaliar_cobertura = _avaliar
        ck.comparar_partes_endereco = _partes


assert _full()["resultado_final"] == "APROVADO"

CASES = [
    Case("ContractChecker.verificar, sample contract (with / without coverage and address parts)",
         _full, _without_new_checks, 0.91),
]
