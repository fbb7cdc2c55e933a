"""The registry in PostgreSQL, against a real throw-away server (tests/support/postgres.py):
the same records as the SQLite snapshot, the release switch, one import at a time, and an
unreachable server reported as such (never "not found", never with the password)."""
import contextlib
import io
import itertools
import shutil
import sqlite3
import threading
import zipfile
from pathlib import Path

import psycopg
import pytest

from sorvane.contract.countries.br import registry_cli, registry_db, registry_pg
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane.contract.countries.br.registry_db import RegistroLocal
from sorvane.contract.countries.br.registry_import import ImportacaoEmAndamento, importar
from sorvane.contract.countries.br.registry_pg import PgCache, RegistroPg
from sorvane.exceptions import RegistryUnavailableError, SnapshotIncompleteError
from support.postgres import PostgresServer

EXEMPLOS = Path(__file__).resolve().parents[2] / "examples" / "registro"
_NUMEROS = itertools.count()


@pytest.fixture(scope="session")
def pg_server():
    try:
        srv = PostgresServer.start()
    except Exception as exc:  # the server is a real part of these tests: missing means failing
        pytest.fail(f"cannot start a PostgreSQL server: {exc}")
    yield srv
    srv.stop()


@pytest.fixture
def pg_url(pg_server):
    """A new empty database of the throw-away server."""
    return pg_server.create_database(f"t{next(_NUMEROS)}")


def _pasta(tmp_path: Path, nome: str = "dados", **extras: str) -> Path:
    """The sample registry with lines appended to some files (Latin-1 text)."""
    pasta = tmp_path / nome
    pasta.mkdir()
    for f in EXEMPLOS.iterdir():
        shutil.copy(f, pasta / f.name)
    for arquivo, texto in extras.items():
        with open(pasta / f"{arquivo}.csv", "ab") as fh:
            fh.write(texto.encode("latin-1"))
    return pasta


def _estab(cnpj: str, situacao: str = "02", matriz: str = "1", fantasia: str = "FANTASIA", data: str = "20150310",
           municipio: str = "7107") -> str:
    campos = [cnpj[:8], cnpj[8:12], cnpj[12:], matriz, fantasia, situacao, data, "00", "", "", data, "6201501", "",
              "RUA", "A", "1", "", "CENTRO", "01001000", "SP", municipio, "", "", "", "", "", "", "a@b.example", "", ""]
    return ";".join(f'"{c}"' for c in campos) + "\n"


# Everything that makes records differ: quirks stored as NULL, rows rejected, duplicated rows
# (the last one wins), companies tied by name, an alphanumeric CNPJ, a company with no row in
# Empresas, Latin-1 accents, a city code with no name.
_EMPRESAS = (
    '"11111111";"ACME LTDA";"2062";"49";"1.000,00";"01";""\n'
    '"22222222";"ACME LTDA";"2062";"49";"1000 reais";"0X";""\n'
    '"33333333";"ACME COMÉRCIO E SERVIÇOS LTDA";"";"49";"";"";""\n'
    '"33333333";"ACME COMÉRCIO E SERVIÇOS LTDA";"2305";"49";"12,50";"05";""\n'
    '"12ABC345";"ALFANUMERICA LTDA";"2062";"49";"1,00";"01";""\n'
    '"9999";"CURTA";"2062"\n'
    '"1234-678";"ALFA";"2062";"49";"1,00";"01";""\n'
    '"55555555";"ABERTA;"2062";"49";"1,00";"01";""\n'
)
_ESTABELECIMENTOS = (
    _estab("11111111000191", situacao="08") + _estab("22222222000291", matriz="2")
    + _estab("22222222000191", situacao="") + _estab("33333333000191", data="4100813", municipio="71X7")
    + _estab("33333333000191", fantasia="DE NOVO", municipio="9999") + _estab("12ABC34501DE35")
    + _estab("77777777000191") + '"1234";"0001"\n'
)
_SOCIOS = (
    '"33333333";"2";"FULANO DE TAL";"***1**";"49";"4100813";"";"";"";"00";"4"\n'
    '"33333333";"1";"EMPRESA SÓCIA LTDA";"";"22";"20200101";"";"***2**";"BELTRANO";"05";"4"\n'
    '"33333333";"2";"FULANO DE TAL";"***1**";"49";"4100813";"";"";"";"00";"4"\n'
    '"12ABC345";"2";"CICLANO";"***1**";"99";"20200101";"";"";"";"00";"4"\n'
)


def _sqlite_rows(db: Path, sql: str) -> list:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return conn.execute(sql).fetchall()


def _pg_rows(url: str, sql: str) -> list:
    with psycopg.connect(url) as conn:
        return conn.execute(sql).fetchall()


def test_the_same_records_as_the_sqlite_snapshot(tmp_path, pg_url):
    pasta = _pasta(tmp_path, Empresas=_EMPRESAS, Estabelecimentos=_ESTABELECIMENTOS, Socios=_SOCIOS)
    db = tmp_path / "r.db"
    r_sqlite = importar(pasta, db, silencioso=True)
    r_pg = registry_pg.importar(pasta, pg_url, montagem=tmp_path / "montagem.db", silencioso=True)
    assert r_sqlite.completa and r_pg.completa and r_pg.trocada
    assert (r_pg.rejeitadas, r_pg.campos_invalidos, r_pg.data_referencia) == (
        r_sqlite.rejeitadas, r_sqlite.campos_invalidos, r_sqlite.data_referencia)
    assert r_pg.rejeitadas == 4 and not (tmp_path / "montagem.db").exists()  # the local copy is removed
    # rejects and fields stored as unknown are kept in the database too
    for tabela in ("rejeitadas", "campos_invalidos"):
        assert sorted(_pg_rows(pg_url, f"SELECT * FROM sorvane_registro.{tabela}")) == sorted(
            _sqlite_rows(db, f"SELECT * FROM {tabela}"))

    cnpjs = sorted({c for (c,) in _sqlite_rows(db, "SELECT cnpj FROM estabelecimentos")})
    nomes = sorted({n for (n,) in _sqlite_rows(db, "SELECT razao_social FROM empresas")})
    buscas = nomes + [n[:5] for n in nomes] + ["acme", "Acme Ltda.", "acme comercio", "Zeta Inexistente", "al",
                                               "x' OR '1'='1", "Beta Serviços de Limpeza S/A"]
    with RegistroLocal(db) as local, RegistroPg(pg_url) as pg:
        assert pg.data_referencia == local.data_referencia
        assert "12ABC34501DE35" in cnpjs and len(cnpjs) > 10
        for cnpj in cnpjs + ["00000000000191", "12.345.678/0001-95"]:
            assert pg.lookup(cnpj) == local.lookup(cnpj), cnpj
        for nome in buscas:
            assert pg.search(nome) == local.search(nome), nome
        acme = pg.lookup("33333333000191")
        assert acme["nome_fantasia"] == "DE NOVO" and [s["nome"] for s in acme["socios"]] == [
            "FULANO DE TAL", "EMPRESA SÓCIA LTDA"]
        assert pg.search("acme ltda")["cnpj"] == "22.222.222/0002-91"

        # many threads at once, each on its own pooled connection
        erros = []

        def consultar():
            try:
                for cnpj in cnpjs * 3:
                    assert pg.lookup(cnpj) == local.lookup(cnpj)
            except Exception as exc:  # pragma: no cover - reported below
                erros.append(exc)

        threads = [threading.Thread(target=consultar) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not erros


def _zipar(pasta: Path, data: str) -> None:
    for f in list(pasta.glob("*.csv")):
        tipo = {"Empresas": "EMPRECSV", "Estabelecimentos": "ESTABELE", "Socios": "SOCIOCSV", "Municipios": "MUNICCSV",
                "Qualificacoes": "QUALSCSV", "Naturezas": "NATJUCSV"}[f.stem]
        nome = f"{f.stem}0.zip" if f.stem in ("Empresas", "Estabelecimentos", "Socios") else f"{f.stem}.zip"
        with zipfile.ZipFile(pasta / nome, "w") as zf:
            zf.write(f, f"K3241.K03200Y0.{data}.{tipo}")
        f.unlink()


def test_a_new_release_switches_whole_and_a_removed_partner_loses_signing_power(tmp_path, pg_url):
    maio = _pasta(tmp_path, "maio")
    _zipar(maio, "D60512")
    assert registry_pg.importar(maio, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    reg = RegistroPg(pg_url)
    try:
        antes = reg.lookup("98765432000198")
        assert "ANA PAULA FERREIRA" in [s["nome"] for s in antes["socios"]]
        assert antes["data_referencia"] == "2026-05-12"
        # the same release again: nothing to do
        saida = io.StringIO()
        assert registry_pg.importar(maio, pg_url, montagem=tmp_path / "m.db", progresso=saida).trocada
        assert "já tem a publicação de 2026-05-12" in saida.getvalue()

        junho = _pasta(tmp_path, "junho")
        socios = junho / "Socios.csv"
        socios.write_bytes(b"\n".join(l for l in socios.read_bytes().split(b"\n") if b"ANA PAULA" not in l))
        _zipar(junho, "D60613")
        (junho / "Socios0.zip").rename(tmp_path / "Socios0.zip")
        incompleta = registry_pg.importar(junho, pg_url, montagem=tmp_path / "m.db", silencioso=True)
        assert not incompleta.trocada and "nenhum arquivo de socios" in incompleta.incompleta
        assert reg.lookup("98765432000198") == antes  # an incomplete release never goes live
        (tmp_path / "Socios0.zip").rename(junho / "Socios0.zip")
        assert registry_pg.importar(junho, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada

        # the pool already open sees the new release, whole
        depois = reg.lookup("98765432000198")
        assert "ANA PAULA FERREIRA" not in [s["nome"] for s in depois["socios"]]
        assert depois["data_referencia"] == reg.data_referencia == "2026-06-13"
        esquemas = {n for (n,) in _pg_rows(pg_url, "SELECT nspname FROM pg_namespace WHERE nspname LIKE 'sorvane%'")}
        assert esquemas == {"sorvane_registro"}  # the old release is gone
    finally:
        reg.close()


def test_one_import_at_a_time_and_readers_wait_for_the_switch(tmp_path, pg_url):
    pasta = _pasta(tmp_path)
    assert registry_pg.importar(pasta, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    with psycopg.connect(pg_url, autocommit=True) as outra:
        outra.execute("SELECT pg_advisory_lock(%s)", (registry_pg._TRAVA_IMPORTACAO,))
        with pytest.raises(ImportacaoEmAndamento, match="outra importação"):
            registry_pg.importar(pasta, pg_url, montagem=tmp_path / "m2.db", silencioso=True)
        assert registry_cli.main(["importar", str(pasta), "--db", pg_url]) == 3
        outra.execute("SELECT pg_advisory_unlock(%s)", (registry_pg._TRAVA_IMPORTACAO,))
        # a switch in progress holds lookups back until it commits, then they see the new release
        with RegistroPg(pg_url, tempo_limite=0.5) as reg:
            with outra.transaction():
                outra.execute("SELECT pg_advisory_xact_lock(%s)", (registry_pg._TRAVA_PUBLICACAO,))
                with pytest.raises(RegistryUnavailableError, match="não respondeu"):
                    reg.lookup("12345678000195")
            assert reg.lookup("12345678000195")["cnpj"] == "12.345.678/0001-95"


def _mortas(pg_server) -> list:
    """URLs that cannot be used: nothing listening there; the right server with a wrong password."""
    from support.postgres import _free_port

    return [f"postgresql://sorvane:{pg_server.password}@127.0.0.1:{_free_port()}/postgres?connect_timeout=2",
            pg_server.url().replace(pg_server.password, "s3nha-Errada-42")]


def test_unusable_server_is_unavailable_with_the_reason_never_not_found(tmp_path, pg_server, pg_url, capsys):
    from sorvane.contract.checker import ContractChecker
    from support.cli import make_sample

    sample = make_sample(tmp_path)
    assert registry_pg.importar(EXEMPLOS, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    checker = ContractChecker(country="BR", provider="local")
    checker.adapter = BrazilAdapter(registry=pg_url)
    assert checker.verificar(str(sample.pdf["aprovado"]))["resultado_final"] == "APROVADO"

    for url in _mortas(pg_server):
        senha = "s3nha-Errada-42" if "Errada" in url else pg_server.password
        checker.adapter = BrazilAdapter(registry=url)
        result = checker.verificar(str(sample.pdf["aprovado"]))
        assert result["resultado_final"] == "PENDENTE"
        assert result["justificativa"].startswith("Cadastro indisponível: PostgreSQL do cadastro inacessível")
        assert senha not in str(result)
        with pytest.raises(RegistryUnavailableError) as err:
            RegistroPg(url)
        assert not isinstance(err.value, SnapshotIncompleteError)
        assert "sorvane:***@127.0.0.1" in str(err.value) and senha not in str(err.value)
        with pytest.raises(RegistryUnavailableError) as err:
            PgCache(url)
        assert senha not in str(err.value)
        assert registry_cli.main(["consultar", "12345678000195", "--db", url]) == 3
        assert registry_cli.main(["importar", str(EXEMPLOS), "--db", url]) == 3
        err_text = capsys.readouterr().err
        assert "inacessível" in err_text and senha not in err_text

    # a database with no release is incomplete, not empty
    vazio = pg_server.create_database(f"t{next(_NUMEROS)}")
    with pytest.raises(SnapshotIncompleteError, match="nenhuma publicação"):
        RegistroPg(vazio)


def test_verifier_command_line_on_postgresql(tmp_path, pg_server, pg_url):
    from support.cli import make_sample, run_cli

    sample = make_sample(tmp_path)
    assert registry_cli.main(["importar", str(EXEMPLOS), "--db", pg_url]) == 0
    proc = run_cli("--quiet", "--provider", "local", "--registry", pg_url, sample.pdf["reprovado"])
    assert (proc.returncode, proc.stdout) == (1, "REPROVADO\n"), proc.stderr
    proc = run_cli("--quiet", "--provider", "local", sample.pdf["aprovado"], env={"SORVANE_REGISTRY": pg_url})
    assert (proc.returncode, proc.stdout) == (0, "APROVADO\n"), proc.stderr
    # a server that refuses the password: checked before any work, the password never shown
    errada = pg_url.replace(pg_server.password, "s3nha-Errada-42")
    proc = run_cli("--provider", "local", "--registry", errada, sample.pdf["aprovado"])
    assert proc.returncode == 3 and "inacessível" in proc.stderr and "s3nha" not in proc.stderr + proc.stdout


def test_cache_keeps_records_for_their_time_to_live(pg_url):
    registro = {"razao_social": "AÇÃO LTDA", "cnpj": "12.345.678/0001-95", "socios": [{"nome": "X"}], "z": 1, "a": 2}
    with PgCache(pg_url, ttl_seconds=3600) as cache, PgCache(pg_url, ttl_seconds=0.3) as curto:
        assert cache.get("12345678000195") is None
        cache.put("12.345.678/0001-95", registro)
        lido = cache.get("12345678000195")  # keyed by the cleaned CNPJ
        assert lido == registro and list(lido) == list(registro)
        assert curto.get("12 345 678 0001 95") == registro  # shared by every client of the database
        curto.put("12345678000195", {**registro, "z": 3})  # replaced, with the shorter life
        assert cache.get("12345678000195")["z"] == 3
        # what a name search found: the name (any text) leads to the cleaned CNPJ
        chave = '["AÇÃO LTDA", "SP"]'
        assert cache.get_name(chave) is None
        curto.put_name(chave, "12.345.678/0001-95")
        assert cache.get_name(chave) == "12345678000195"
        threading.Event().wait(0.5)
        assert cache.get("12345678000195") is None
        assert cache.get_name(chave) is None
        with pytest.raises(TypeError):
            cache.put("12345678000195", None)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with the pool's threads running
def test_a_forked_worker_opens_its_own_pool_and_leaves_the_parents_alone(tmp_path, pg_url):
    import os

    assert registry_pg.importar(EXEMPLOS, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    esperado = registry_pg.lookup("12345678000195", pg_url)
    pid = os.fork()
    if pid == 0:  # the child: a lookup, then what its interpreter does on the way out
        status = 1
        try:
            status = 0 if registry_pg.lookup("12345678000195", pg_url) == esperado else 1
            registry_pg._fechar_todos()
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    for _ in range(10):  # every pooled connection of the parent still works
        assert registry_pg.lookup("12345678000195", pg_url) == esperado


@pytest.mark.parametrize("quando", ["depois do commit", "antes do commit"])
def test_a_connection_lost_at_the_switch_reports_what_the_server_kept(tmp_path, pg_url, monkeypatch, capsys, quando):
    """The server connection dies at the very end of an import: a switch the server
    committed is a success (exit 0); one it did not is a failure with the old release kept."""
    maio = _pasta(tmp_path, "maio")
    _zipar(maio, "D60512")
    assert registry_pg.importar(maio, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    trocar = registry_pg._trocar

    def cair(conn):
        if quando == "depois do commit":
            trocar(conn)
        with psycopg.connect(pg_url, autocommit=True) as outra:
            outra.execute("SELECT pg_terminate_backend(%s)", (conn.info.backend_pid,))
        conn.execute("SELECT 1")  # the client learns of it: OperationalError

    monkeypatch.setattr(registry_pg, "_trocar", cair)
    junho = _pasta(tmp_path, "junho")
    _zipar(junho, "D60613")
    status = registry_cli.main(["importar", str(junho), "--db", pg_url])
    err = capsys.readouterr().err
    with RegistroPg(pg_url) as reg:
        if quando == "depois do commit":
            assert status == 0, err
            assert reg.data_referencia == "2026-06-13" and "a publicação nova está em uso" in err
        else:
            assert status == 3 and "falha no PostgreSQL do cadastro" in err
            assert reg.data_referencia == "2026-05-12"


def test_both_backends_give_the_same_answer_to_hostile_names(tmp_path, pg_url):
    db = tmp_path / "r.db"
    assert importar(EXEMPLOS, db, silencioso=True).ok
    assert registry_pg.importar(EXEMPLOS, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    nomes = ["ALFA TECNOLOGIA\x00 LTDA", "\x00", "ALFA TECNOLOGIA E SISTEMAS LTDA\x00", "ALFA\ud800", "A" * 100_000,
             "ALFA TECNOLOGIA E SISTEMAS LTDA"]
    with RegistroLocal(db) as local, RegistroPg(pg_url) as pg:
        for nome in nomes:
            assert pg.search(nome) == local.search(nome), repr(nome[:30])
        for cnpj in ("12345678000195\x00", "\x0012.345.678/0001-95"):
            assert pg.lookup(cnpj) == local.lookup(cnpj)
        assert local.search("\x00") is None


def test_both_backends_tell_where_the_release_date_came_from(tmp_path, pg_url):
    pasta = tmp_path / "2026-06"
    shutil.copytree(EXEMPLOS, pasta)
    db = tmp_path / "r.db"
    assert importar(pasta, db, silencioso=True).ok
    assert registry_pg.importar(pasta, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    esperado = {"data_referencia": "2026-06-01", "data_referencia_origem": "pasta da publicação",
                "data_referencia_confirmada": "1"}
    with RegistroLocal(db) as local, RegistroPg(pg_url) as pg:
        for reg in (local, pg):
            assert {k: reg.meta.get(k) for k in esperado} == esperado
    # dated only by the files' times, then the same files and date confirmed by hand
    dados = tmp_path / "dados"
    shutil.copytree(EXEMPLOS, dados)
    primeira = registry_pg.importar(dados, pg_url, montagem=tmp_path / "m.db", silencioso=True)
    assert primeira.trocada and not primeira.data_confirmada
    for data, origem, confirmada in ((None, "data dos arquivos", "0"), (primeira.data_referencia, "--data", "1")):
        if data is not None:
            assert registry_pg.importar(dados, pg_url, data_referencia=data, montagem=tmp_path / "m.db",
                                        silencioso=True).pulados
        with RegistroPg(pg_url) as pg:
            assert (pg.meta["data_referencia_origem"], pg.meta["data_referencia_confirmada"]) == (origem, confirmada)


# --- At scale: every read of the big tables goes through an index -------------------------

_GRANDES = {"empresas", "estabelecimentos", "socios"}


def _varreduras(plano: dict) -> list:
    """The (node type, table) of every scan of a big table in an EXPLAIN (FORMAT JSON) plan."""
    achadas = []
    pilha = [plano["Plan"]]
    while pilha:
        no = pilha.pop()
        if no.get("Relation Name") in _GRANDES:
            achadas.append((no["Node Type"], no["Relation Name"]))
        pilha.extend(no.get("Plans", ()))
    return achadas


def _gerar_em_massa(url: str, n: int, mesmo_nome: int) -> None:
    """``n`` companies, establishments and 0.4·n partners written straight into the release in
    use (the sample release imported first gives the schema); ``mesmo_nome`` companies share
    one name."""
    s = registry_pg.ESQUEMA
    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(f"INSERT INTO {s}.empresas SELECT 1000 + i, lpad(i::text, 8, '0'),"
                     f" CASE WHEN i <= {mesmo_nome} THEN 'ALFA COMERCIO LTDA' ELSE 'EMPRESA ' || i || ' LTDA' END,"
                     f" CASE WHEN i <= {mesmo_nome} THEN 'alfa comercio ltda' ELSE 'empresa ' || i || ' ltda' END,"
                     f" 2062, 1000.0, 1, 1 FROM generate_series(1, {n}) i")
        conn.execute(f"INSERT INTO {s}.estabelecimentos SELECT 1000 + i, lpad(i::text, 8, '0') || '000191',"
                     " CASE WHEN i <= 10 OR i % 3 = 1 THEN 8 ELSE 2 END, 1,"
                     " concat_ws(chr(31), '', '20150310', '20150310', 'RUA', 'A', '1', '', 'CENTRO', '01001000',"
                     f" 'SP', '7107', ''), 1 FROM generate_series(1, {n}) i")
        conn.execute(f"INSERT INTO {s}.socios SELECT 1000 + i, lpad((i * 2)::text, 8, '0'), 'FULANO ' || i, 49,"
                     f" '20200101', '', '', NULL, 1 FROM generate_series(1, {n * 2 // 5}) i")
        for tabela in _GRANDES:
            conn.execute(f"ANALYZE {s}.{tabela}")


def test_lookups_and_name_searches_read_the_big_tables_by_index_only(tmp_path, pg_url):
    assert registry_pg.importar(EXEMPLOS, pg_url, montagem=tmp_path / "m.db", silencioso=True).trocada
    _gerar_em_massa(pg_url, 300_000, mesmo_nome=60_000)
    with RegistroPg(pg_url) as reg:
        # what the statements answer on this data: the company, its partners, the city; among
        # 60k companies of one name the first active one (the first ten by CNPJ are closed)
        achado = reg.lookup("00000004000191")
        assert (achado["razao_social"], achado["endereco"]["cidade"]) == ("ALFA COMERCIO LTDA", "SAO PAULO")
        assert [s["nome"] for s in reg.lookup("00000002000191")["socios"]] == ["FULANO 1"]
        assert reg.search("Alfa Comércio Ltda")["cnpj"] == "00.000.011/0001-91"
        assert reg.search("empresa 123456")["cnpj"] == "00.123.456/0001-91"
    consultas = [
        (registry_pg._SQL_CONSULTA, {"c": "00000004000191", "b": "00000004"}),
        (registry_pg._SQL_MELHOR, ([f"{i:08d}" for i in range(1, 257)],)),
        (registry_pg._CONSULTAS[registry_db._SQL_NOME_EXATO], ("alfa comercio ltda", 256)),
        (registry_pg._CONSULTAS[registry_db._SQL_NOME_FAIXA], ("empresa 12", "empresa 13", 256)),
        (registry_pg._CONSULTAS[registry_db._SQL_NOME_INICIO], ("empresa 12", 256)),
    ]
    with psycopg.connect(pg_url, autocommit=True) as conn, RegistroPg(pg_url) as reg:
        # a server that compiles every plan (JIT costs tens of milliseconds a statement): the
        # registry's own session settings keep it off
        conn.execute("SET jit_above_cost = 0")
        reg._configurar(conn)
        for sql, params in consultas:
            plano = conn.execute("EXPLAIN (FORMAT JSON) " + sql, params).fetchone()[0][0]
            varreduras = _varreduras(plano)
            assert varreduras and all("Index" in tipo for tipo, _ in varreduras), (sql, varreduras)
            assert "JIT" not in plano, sql


def test_a_server_gone_mid_batch_fails_fast_warns_once_per_cause_and_is_used_again_at_once(tmp_path, caplog):
    """The server dies under a long-lived process, then comes back on the same port."""
    import logging
    import time

    try:
        srv = PostgresServer.start()
    except Exception as exc:  # the server is a real part of this test: missing means failing
        pytest.fail(f"cannot start a PostgreSQL server: {exc}")
    try:
        url = srv.create_database("lote")
        assert registry_pg.importar(EXEMPLOS, url, montagem=tmp_path / "m.db", silencioso=True).trocada
        esperado = registry_pg.lookup("12345678000195", url)
        assert esperado["cnpj"] == "12.345.678/0001-95"
        adapter = BrazilAdapter(registry=url)
        caplog.set_level(logging.WARNING)
        srv.pause()
        t0 = time.monotonic()
        for _ in range(12):
            with pytest.raises(RegistryUnavailableError, match="inacessível") as err:
                registry_pg.lookup("12345678000195", url)
            assert not isinstance(err.value, SnapshotIncompleteError) and srv.password not in str(err.value)
            with pytest.raises(RegistryUnavailableError):
                adapter.search_companies("Acme Ltda")
        # 24 calls: about a second each at worst (pool wait), not the ten of a pool timeout
        assert time.monotonic() - t0 < 24
        avisos = [r for r in caplog.records if r.levelno >= logging.WARNING]
        assert avisos and len(avisos) <= 4, [r.getMessage() for r in avisos]
        assert all("\n" not in r.getMessage() and srv.password not in r.getMessage() for r in avisos)

        srv.resume()
        assert registry_pg.lookup("12345678000195", url) == esperado  # the very first call after the restart
        for _ in range(10):  # and the pool serves again
            assert registry_pg.lookup("12345678000195", url) == esperado
    finally:
        registry_pg._fechar_todos()
        srv.stop()


def _meta(url: str) -> dict:
    return dict(_pg_rows(url, "SELECT chave, valor FROM sorvane_registro.meta"))


def test_import_streams_the_zips_sets_hostile_lines_aside_and_never_goes_live_half_read(tmp_path, pg_url):
    pasta = _pasta(tmp_path)
    # past the first 64 KiB (where a NUL means "binary file"), a line with a NUL, which a
    # PostgreSQL text cannot hold: set aside like any unreadable line, the rest goes in
    enchimento = "".join(f'"{60000000 + i:08d}";"EMPRESA {i} LTDA";"2062";"49";"1,00";"01";""\n'
                         for i in range(1500))
    linha_nul = len((pasta / "Empresas.csv").read_bytes().splitlines()) + 1501
    with open(pasta / "Empresas.csv", "ab") as fh:
        fh.write(enchimento.encode("latin-1") + b'"61000000";"NUL\x00 LTDA";"2062";"49";"1,00";"01";""\n')
    _zipar(pasta, "D60512")
    r = registry_pg.importar(pasta, pg_url, silencioso=True)
    assert r.ok and r.trocada and r.rejeitadas == 1
    assert _pg_rows(pg_url, "SELECT linha, motivo FROM sorvane_registro.rejeitadas") == [(linha_nul, "caractere NUL no texto")]
    assert _meta(pg_url)["data_referencia_origem"] == "nomes dos arquivos"
    assert _meta(pg_url)["data_referencia_confirmada"] == "1"
    with RegistroPg(pg_url) as reg:
        antes = reg.lookup("12345678000195")
        assert antes["data_referencia"] == "2026-05-12"

    # a damaged part of the next release: refused, nothing of it goes live, nothing is left over
    junho = _pasta(tmp_path, "junho")
    _zipar(junho, "D60613")
    parte = junho / "Estabelecimentos0.zip"
    parte.write_bytes(parte.read_bytes()[:-200])
    r = registry_pg.importar(junho, pg_url, silencioso=True)
    assert not r.trocada and r.recusados and "recusado" in r.incompleta
    assert {n for (n,) in _pg_rows(pg_url, "SELECT nspname FROM pg_namespace WHERE nspname LIKE 'sorvane%'")} == {
        "sorvane_registro"}
    with RegistroPg(pg_url) as reg:
        assert reg.lookup("12345678000195") == antes

    # a date given by hand is confirmed; one taken from the files' times is not
    assert registry_pg.importar(_pasta(tmp_path, "data"), pg_url, data_referencia="2026-07-01", silencioso=True).trocada
    assert (_meta(pg_url)["data_referencia"], _meta(pg_url)["data_referencia_confirmada"]) == ("2026-07-01", "1")
    assert registry_pg.importar(_pasta(tmp_path, "sem_data"), pg_url, silencioso=True).trocada
    assert (_meta(pg_url)["data_referencia_origem"], _meta(pg_url)["data_referencia_confirmada"]) == (
        "data dos arquivos", "0")
