import contextlib
import io
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from sorvane.contract.countries.br.registry_db import RegistroLocal
from sorvane.contract.countries.br.registry_import import _boot, importar

EXEMPLOS = Path(__file__).resolve().parents[2] / "examples" / "registro"

# Imports with a tiny page cache (so a batch's pages reach the file before its commit) and
# dies, without any clean-up, inside the second batch of Empresas, after its rows are inserted.
_MORRER = r"""
import os, sys
from sorvane.contract.countries.br import registry_import as ri
abrir = ri._abrir_base
def pequena(caminho):
    conn = abrir(caminho)
    conn.execute("PRAGMA cache_size=10")
    return conn
ri._abrir_base = pequena
gravar, lotes = ri._Avisos.gravar, []
def gravar_e_morrer(self, conn):
    if self.nome == "Empresas.csv":
        lotes.append(1)
        if len(lotes) == 2:
            os._exit(9)
    gravar(self, conn)
ri._Avisos.gravar = gravar_e_morrer
ri.importar(sys.argv[1], sys.argv[2], lote=int(sys.argv[3]), silencioso=True)
"""


def _contagens(db: Path) -> dict:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return {t: conn.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in ("empresas", "socios")}


@pytest.mark.parametrize("queda", [False, True], ids=["processo morto", "queda do sistema"])
def test_a_build_left_by_a_dead_import_resumes_or_starts_over(tmp_path, queda):
    pasta = tmp_path / "dados"
    shutil.copytree(EXEMPLOS, pasta)
    linhas = [f'"{10000000 + i}";"EMPRESA {i} LTDA";"2062";"49";"1000,00";"01";""\n' for i in range(3000)]
    (pasta / "Empresas.csv").write_text((EXEMPLOS / "Empresas.csv").read_text("latin-1") + "".join(linhas),
                                        "latin-1")
    db = tmp_path / "r.db"
    filho = subprocess.run([sys.executable, "-c", _MORRER, str(pasta), str(db), "1200"], capture_output=True,
                           text=True, timeout=120)
    assert filho.returncode == 9, filho.stderr
    lock = Path(str(db) + ".lock")
    assert lock.read_text() == "montando " + _boot()      # the build was open when the process died
    if queda:
        lock.write_text("montando outro-boot")
    saida = io.StringIO()
    r = importar(pasta, db, progresso=saida)
    assert r.ok and r.rejeitadas == 0
    log = saida.getvalue()
    if queda:
        assert "recomeçando" in log and "retomando" not in log
    else:
        assert "Empresas.csv: retomando após 1.200 registros" in log
    assert _contagens(db) == {"empresas": 3005, "socios": 8}  # no row lost, none twice
    assert not lock.exists()  # the lock file goes with the import
    with contextlib.closing(sqlite3.connect(db)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert conn.execute("SELECT count(DISTINCT cnpj_basico) FROM empresas").fetchone() == (3005,)
    with RegistroLocal(db) as reg:
        assert reg.lookup("12345678000195")["razao_social"]
