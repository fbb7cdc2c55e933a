"""Importing a release into the SQLite snapshot: the exit status says whether the new
release is in place (a closed pipe never turns a failure into success), a symlinked base
is replaced through its target, the lock file goes when the import ends, and the release
date says where it came from."""
import datetime as dt
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from sorvane.contract.countries.br import registry_cli, registry_import
from sorvane.contract.countries.br.registry_db import RegistroLocal
from sorvane.contract.countries.br.registry_import import ImportacaoEmAndamento, importar

EXEMPLOS = Path(__file__).resolve().parents[2] / "examples" / "registro"
# A fixed modification time for the copied files: 2026-03-05 12:00 UTC.
_MTIME = dt.datetime(2026, 3, 5, 12, tzinfo=dt.timezone.utc).timestamp()
_MEMBROS = {"Empresas": "EMPRECSV", "Estabelecimentos": "ESTABELE", "Socios": "SOCIOCSV",
            "Municipios": "MUNICCSV", "Qualificacoes": "QUALSCSV", "Naturezas": "NATJUCSV"}


def _copia(destino: Path, sem: str = "") -> Path:
    destino.mkdir(parents=True)
    for f in EXEMPLOS.iterdir():
        if f.stem != sem:
            shutil.copy(f, destino / f.name)
            os.utime(destino / f.name, (_MTIME, _MTIME))
    return destino


def _zipada(destino: Path, data: str) -> Path:
    """The sample as the Receita publishes it: zips whose members carry the date (``.D60613.``)."""
    pasta = _copia(destino)
    for f in list(pasta.glob("*.csv")):
        with zipfile.ZipFile(pasta / f"{f.stem}0.zip", "w") as zf:
            zf.write(f, f"K3241.K03200Y0.{data}.{_MEMBROS[f.stem]}")
        f.unlink()
    return pasta


def _importar_cli(pasta: Path, db: Path, *extra: str, fechar_stderr: bool) -> "tuple[int, str]":
    """``sorvane-registro importar`` in a new process; with ``fechar_stderr`` its reader goes
    away after the first line (as ``2>&1 | head -1`` does)."""
    proc = subprocess.Popen([sys.executable, "-m", "sorvane.contract.countries.br.registry_cli", "importar",
                             str(pasta), "--db", str(db), *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if fechar_stderr:
        primeira = proc.stderr.readline()
        proc.stderr.close()
        return proc.wait(timeout=120), primeira
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err


@pytest.mark.parametrize("completa", [True, False], ids=["publicação completa", "sem Socios"])
def test_a_closed_reader_never_decides_the_exit_status(tmp_path, completa):
    pasta = _copia(tmp_path / "dados", sem="" if completa else "Socios")
    db = tmp_path / "p.db"
    status, _ = _importar_cli(pasta, db, "--data", "2026-06-13", fechar_stderr=True)
    if completa:
        # the import went on without its progress and the release is in place
        assert status == 0
        with RegistroLocal(db) as reg:
            assert reg.data_referencia == "2026-06-13" and reg.lookup("12345678000195")
    else:
        assert status == 3 and not db.exists()
    deixados = {p.name for p in tmp_path.iterdir() if p.name.startswith("p.db")}
    # no lock left; an incomplete build stays for the next run to resume
    assert deixados == ({"p.db"} if completa else {"p.db.importando", "p.db.importando-journal"})


def test_the_exit_status_is_not_success_unless_the_release_is_in_place(tmp_path, monkeypatch, capsys):
    # a complete build that was not switched in (whatever the reason) is no success
    real = registry_import.importar

    def sem_troca(*a, **k):
        r = real(*a, **k)
        r.trocada = False
        return r

    monkeypatch.setattr(registry_import, "importar", sem_troca)
    assert registry_cli.main(["importar", str(EXEMPLOS), "--db", str(tmp_path / "r.db"), "--data", "2026-06-13"]) == 3
    assert "não foi posta em uso" in capsys.readouterr().err


def test_a_symlinked_base_is_replaced_through_its_target(tmp_path):
    alvo = tmp_path / "dados" / "real.db"
    alvo.parent.mkdir()
    assert importar(EXEMPLOS, alvo, data_referencia="2026-05-12", silencioso=True).ok
    link = tmp_path / "link.db"
    link.symlink_to(alvo)
    with RegistroLocal(alvo) as leitor:  # a reader of the target, open across the import
        assert importar(EXEMPLOS, link, data_referencia="2026-06-13", silencioso=True).ok
        assert leitor.data_referencia == "2026-05-12"
    assert link.is_symlink() and os.readlink(link) == str(alvo)
    with RegistroLocal(alvo) as pelo_alvo, RegistroLocal(link) as pelo_link:
        assert pelo_alvo.data_referencia == pelo_link.data_referencia == "2026-06-13"
    # one lock for both names: an import through the link waits for one through the target
    with registry_import._Trava(alvo):
        with pytest.raises(ImportacaoEmAndamento):
            importar(EXEMPLOS, link, data_referencia="2026-07-01", silencioso=True)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["dados", "link.db", "real.db"]  # no lock, no build left


def test_the_lock_file_goes_and_a_late_importer_takes_the_new_one(tmp_path, monkeypatch):
    db = tmp_path / "r.db"
    assert importar(EXEMPLOS, db, silencioso=True).ok
    assert not Path(f"{db}.lock").exists()
    incompleta = importar(_copia(tmp_path / "incompleta", sem="Socios"), db, silencioso=True)
    assert not incompleta.ok and not Path(f"{db}.lock").exists()
    # An importer that opened the lock file just before its holder removed it, and got the
    # lock only then, holds a file no longer in place: it must take the new one instead
    # (else it would run beside the next importer, who creates and locks a new file).
    primeira = registry_import._Trava(db).__enter__()
    velho = os.open(f"{db}.lock", os.O_RDWR)
    primeira.__exit__(None, None, None)
    abrir = os.open
    abertos = []

    def abre_o_velho_primeiro(caminho, *a, **k):
        if str(caminho).endswith(".lock") and not abertos:
            abertos.append(caminho)
            return velho
        return abrir(caminho, *a, **k)

    monkeypatch.setattr(registry_import.os, "open", abre_o_velho_primeiro)
    segunda = registry_import._Trava(db).__enter__()
    monkeypatch.undo()
    try:
        assert abertos and os.fstat(segunda.fd).st_ino == os.stat(f"{db}.lock").st_ino
    finally:
        segunda.__exit__(None, None, None)


@pytest.mark.parametrize("montar, extra, data, origem, confirmada", [
    (lambda p: _zipada(p / "dados", "D60613"), (), "2026-06-13", "nomes dos arquivos", "1"),
    (lambda p: _copia(p / "2026-06"), (), "2026-06-01", "pasta da publicação", "1"),
    (lambda p: _copia(p / "dados"), ("--data", "2026-06-20"), "2026-06-20", "--data", "1"),
    (lambda p: _copia(p / "dados"), (), "2026-03-05", "data dos arquivos", "0"),
], ids=["membros .D60613.", "pasta AAAA-MM", "--data", "só a data dos arquivos"])
def test_the_release_date_and_where_it_came_from(tmp_path, montar, extra, data, origem, confirmada):
    db = tmp_path / "r.db"
    status, err = _importar_cli(montar(tmp_path), db, *extra, fechar_stderr=False)
    assert status == 0, err
    with RegistroLocal(db) as reg:
        assert reg.data_referencia == data
        assert (reg.meta["data_referencia_origem"], reg.meta["data_referencia_confirmada"]) == (origem, confirmada)
        assert reg.lookup("12345678000195")["data_referencia"] == data
    assert ("data da publicação não confirmada" in err) == (confirmada == "0")


def test_the_same_release_dated_later_by_hand_becomes_confirmed(tmp_path):
    pasta, db = _copia(tmp_path / "dados"), tmp_path / "r.db"
    primeira = importar(pasta, db, silencioso=True)
    assert primeira.ok and not primeira.data_confirmada
    segunda = importar(pasta, db, data_referencia="2026-03-05", silencioso=True)
    assert segunda.ok and segunda.pulados and segunda.data_confirmada
    with RegistroLocal(db) as reg:
        assert (reg.meta["data_referencia_origem"], reg.meta["data_referencia_confirmada"]) == ("--data", "1")


def test_files_of_two_monthly_folders_are_refused(tmp_path):
    _copia(tmp_path / "cadastro" / "2026-05", sem="Socios")
    (tmp_path / "cadastro" / "2026-06").mkdir()
    shutil.copy(EXEMPLOS / "Socios.csv", tmp_path / "cadastro" / "2026-06")
    with pytest.raises(ValueError, match="publicações diferentes.*2026-05-01, 2026-06-01"):
        importar(tmp_path / "cadastro", tmp_path / "r.db", silencioso=True)
