import contextlib
import csv
import io
import json
import random
import shutil
import sqlite3
import zipfile
from pathlib import Path

import pytest

from sorvane.contract.countries.br import registry_cli, registry_db, registry_import
from sorvane.contract.countries.br.registry_db import FONTE, RegistroLocal
from sorvane.exceptions import SnapshotIncompleteError
from sorvane.contract.countries.br.registry_import import importar

EXEMPLOS = Path(__file__).resolve().parents[2] / "examples" / "registro"

CHAVES = ["fonte", "cnpj", "razao_social", "nome_fantasia", "situacao", "data_situacao", "data_abertura",
          "natureza_juridica", "porte", "capital_social", "endereco", "email", "socios", "data_referencia"]
CHAVES_ENDERECO = ["logradouro", "numero", "complemento", "bairro", "cidade", "uf", "cep"]
CHAVES_SOCIO = ["nome", "qualificacao", "data_entrada", "cpf_representante", "nome_representante",
                "qualificacao_representante"]


def _escrever(caminho: Path, linhas) -> None:
    with open(caminho, "w", encoding="latin-1", newline="") as fh:
        csv.writer(fh, delimiter=";", quoting=csv.QUOTE_ALL, lineterminator="\n").writerows(linhas)


def _estab(basico, ordem, dv, situacao="02", matriz="1", municipio="7107", data="20150310"):
    return [basico, ordem, dv, matriz, "FANTASIA", situacao, data, "00", "", "", data, "6201501", "",
            "RUA", "A", "1", "", "CENTRO", "01001000", "SP", municipio, "", "", "", "", "", "", "a@b.example", "", ""]


def _contagens(db: Path) -> dict:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return {t: conn.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                for t in ("empresas", "estabelecimentos", "socios", "municipios")}


@pytest.fixture
def base(tmp_path) -> Path:
    db = tmp_path / "registro.db"
    resultado = importar(EXEMPLOS, db, silencioso=True)
    assert resultado.ok and len(resultado.importados) == 6
    return db


@pytest.fixture
def reg(base):
    with RegistroLocal(base) as r:
        yield r


# --- Registro --------------------------------------------------------------------------


def test_lookup_record_shape_and_values(reg):
    r = reg.lookup("98.765.432/0001-98")
    assert list(r) == CHAVES
    assert list(r["endereco"]) == CHAVES_ENDERECO
    assert all(list(s) == CHAVES_SOCIO for s in r["socios"])
    assert r["fonte"] == FONTE
    assert r["cnpj"] == "98.765.432/0001-98"
    assert r["razao_social"] == "BETA SERVIÇOS DE LIMPEZA S.A."  # Latin-1 decoded
    assert (r["situacao"], r["data_situacao"], r["data_abertura"]) == ("ATIVA", "2010-01-15", "2010-01-15")
    assert (r["natureza_juridica"], r["porte"]) == ("Sociedade Anônima Fechada", "DEMAIS")
    assert r["capital_social"] == 1500000.0
    assert r["endereco"] == {"logradouro": "AVENIDA RIO BRANCO", "numero": "45", "complemento": "ANDAR 12",
                             "bairro": "CENTRO", "cidade": "RIO DE JANEIRO", "uf": "RJ", "cep": "20090003"}
    assert r["email"] == "juridico@beta.example"
    # partners in file order; codes resolved; a company partner keeps its representative
    assert [(s["nome"], s["qualificacao"]) for s in r["socios"]] == [
        ("JOÃO CARLOS DA SILVA", "Diretor"), ("ANA PAULA FERREIRA", "Presidente"), ("GAMA PARTICIPAÇÕES LTDA", "Sócio")]
    assert r["socios"][0]["data_entrada"] == "2019-02-01"
    assert r["socios"][0]["nome_representante"] == r["socios"][0]["cpf_representante"] == ""
    assert r["socios"][2]["nome_representante"] == "PEDRO HENRIQUE GOMES"
    assert r["socios"][2]["qualificacao_representante"] == "Procurador"
    assert r["socios"][2]["cpf_representante"] == "***456789**"


@pytest.mark.parametrize("cnpj, esperado", [
    ("12345678000195", "ALFA SISTEMAS"),
    ("12.345.678/0001-95", "ALFA SISTEMAS"),
    ("CNPJ nº 12.345.678/0002-76 (filial)", "ALFA SISTEMAS CAMPINAS"),   # a branch is its own establishment
    ("١٢٣٤٥٦٧٨٠٠٠١٩٥", "ALFA SISTEMAS"),                                # digits of any script, as limpar_cnpj
    ("11.222.333/0001-81", None),                                        # valid but not in the snapshot
    ("1234567800019", None),
    ("", None),
    ("' OR 1=1 --", None),
])
def test_lookup_inputs(reg, cnpj, esperado):
    r = reg.lookup(cnpj)
    assert (r and r["nome_fantasia"]) == esperado


def test_lookup_codes_and_status(reg):
    delta = reg.lookup("32165498000139")
    assert (delta["situacao"], delta["porte"]) == ("BAIXADA", "MICRO EMPRESA")
    assert delta["natureza_juridica"].startswith("Empresa Individual")
    assert reg.lookup("74185296000107")["situacao"] == "INAPTA"
    assert reg.lookup("12345678000195")["porte"] == "EMPRESA DE PEQUENO PORTE"


@pytest.mark.parametrize("nome, cnpj", [
    ("ALFA TECNOLOGIA E SISTEMAS LTDA", "12.345.678/0001-95"),           # exact
    ("  alfa   tecnologia e sistemas ltda ", "12.345.678/0001-95"),     # case and spaces folded
    ("Beta Servicos de Limpeza S.A.", "98.765.432/0001-98"),            # accents folded
    ("Beta Serviços de Limpeza S/A", "98.765.432/0001-98"),             # other legal-form spelling
    ("Gama Participações Ltda.", "45.678.912/0001-55"),
    ("ALFA TECNOLOGIA", "12.345.678/0001-95"),                          # prefix: the matriz, active
    ("Delta Construções", "32.165.498/0001-39"),                        # found even when not active
    ("ÉPSILON CONSULTORIA EMPRESARIAL LTDA - ME", "74.185.296/0001-07"),
    ("Zeta Inexistente Ltda", None),
    ("al", None),
    ("", None),
    ("   ", None),
    ("x' OR '1'='1", None),
    ("alfa \ud800", None),
])
def test_search(reg, nome, cnpj):
    r = reg.search(nome)
    assert (r and r["cnpj"]) == cnpj
    if r:
        assert list(r) == CHAVES


def test_search_ranking(tmp_path):
    pasta = _pasta(tmp_path, Empresas=[
        ["11111111", "ACMEX COMERCIO", "2062", "49", "1,00", "01", ""],
        ["22222222", "ACME COMERCIO E SERVICOS LTDA", "2062", "49", "1,00", "01", ""],
        ["33333333", "ACME LTDA", "2062", "49", "1,00", "01", ""],
        ["44444444", "ACME LTDA", "2062", "49", "1,00", "01", ""],
    ], Estabelecimentos=[
        _estab("11111111", "0001", "91"),
        _estab("22222222", "0001", "91"),
        _estab("33333333", "0001", "91", situacao="08"),       # closed
        _estab("44444444", "0002", "91", matriz="2"),           # active branch only
    ])
    db = tmp_path / "r.db"
    assert importar(pasta, db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        # same name twice: the one with an active establishment
        assert reg.search("Acme Ltda")["cnpj"].startswith("44.444.444/0002")
        # a prefix at a word boundary beats a longer word; the shorter completion wins among those
        assert reg.search("acme comercio")["razao_social"] == "ACME COMERCIO E SERVICOS LTDA"
        assert reg.search("ACME")["razao_social"] == "ACME LTDA"


def test_queries_take_values_as_parameters(reg):
    executados = []
    real = reg._conn

    class Espiao:
        def execute(self, sql, params=()):
            executados.append((sql, params))
            return real.execute(sql, params)

    reg._conn = Espiao()
    termo = "ALFA TECNOLOGIA'; DROP TABLE empresas; --"
    assert reg.search(termo) is None
    assert reg.lookup("12.345.678/0001-95") is not None
    assert executados
    for sql, params in executados:
        assert "ALFA" not in sql.upper() and "12345678" not in sql and params
    assert any("alfa tecnologia';" in str(p) for _, p in executados)
    reg._conn = real
    assert reg.search("ALFA TECNOLOGIA")["cnpj"] == "12.345.678/0001-95"


def test_opened_read_only_even_with_uri_characters_in_path(base, tmp_path):
    estranho = tmp_path / "a?mode=rwc#x.db"
    shutil.copy(base, estranho)
    with RegistroLocal(estranho) as reg:
        assert reg.lookup("12345678000195")["cnpj"] == "12.345.678/0001-95"
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            reg._conn.execute("DELETE FROM empresas")
    assert not (tmp_path / "a").exists()
    with pytest.raises(FileNotFoundError, match="sorvane-registro importar"):
        RegistroLocal(tmp_path / "nao_existe.db")
    (tmp_path / "texto.db").write_text("isto não é SQLite")
    with pytest.raises(ValueError, match="Não é uma base do cadastro"):
        RegistroLocal(tmp_path / "texto.db")


def test_module_functions_and_default_path(base, monkeypatch):
    monkeypatch.setenv(registry_db.ENV_DB, str(base))
    monkeypatch.setattr(registry_db, "CONFERIR_TROCA", 0.0)  # a switch is seen at the next call
    assert registry_db.default_db_path() == base
    assert registry_db.lookup("98765432000198")["razao_social"].startswith("BETA")
    assert registry_db.search("gama participacoes")["cnpj"] == "45.678.912/0001-55"
    with registry_db._registro_local(None) as a, registry_db._registro_local(base) as b:
        assert a is b  # opened once
    # a snapshot replaced by a new file (new inode) is opened anew
    novo = base.with_name("novo.db")
    shutil.copy(base, novo)
    with contextlib.closing(sqlite3.connect(novo)) as conn, conn:
        conn.execute("UPDATE empresas SET razao_social = ? WHERE cnpj_basico = ?", ("BETA NOVA S.A.", "98765432"))
    novo.replace(base)
    assert registry_db.lookup("98765432000198")["razao_social"] == "BETA NOVA S.A."
    with pytest.raises(TypeError, match="expected str, got int"):
        registry_db.lookup(12345678000195)
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        registry_db.search(None)


# --- Importador ------------------------------------------------------------------------

BOA = '"12345678";"ALFA TECNOLOGIA E SISTEMAS LTDA";"2062";"49";"250000,00";"03";""\n'


def _pasta(tmp_path: Path, nome: str = "dados", **arquivos) -> Path:
    """The sample registry in a new folder, with some files replaced (bytes, str or rows)."""
    pasta = tmp_path / nome
    pasta.mkdir()
    for f in EXEMPLOS.iterdir():
        shutil.copy(f, pasta / f.name)
    for arquivo, conteudo in arquivos.items():
        destino = pasta / f"{arquivo}.csv"
        if isinstance(conteudo, bytes):
            destino.write_bytes(conteudo)
        elif isinstance(conteudo, str):
            destino.write_bytes(conteudo.encode("latin-1"))
        else:
            _escrever(destino, conteudo)
    return pasta


def _rejeitadas(db: Path) -> list:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return conn.execute("SELECT i.nome, r.linha, r.motivo, r.texto FROM rejeitadas r"
                            " JOIN importacao i ON i.id = r.origem ORDER BY r.rowid").fetchall()


def test_import_is_resumable_and_skips_finished_files(base, tmp_path):
    antes = _contagens(base)
    assert antes == {"empresas": 5, "estabelecimentos": 6, "socios": 8, "municipios": 6}
    assert not Path(str(base) + "-wal").exists()          # single file, ready for read-only use
    assert not Path(str(base) + ".importando").exists()   # built beside, then switched
    saida = io.StringIO()
    r = importar(EXEMPLOS, base, progresso=saida)
    assert r.ok and r.importados == [] and len(r.pulados) == 6 and r.registros == 0
    assert "já importado" in saida.getvalue()
    assert _contagens(base) == antes


def test_interrupted_import_resumes_without_duplicates(tmp_path, monkeypatch):
    db = tmp_path / "r.db"
    lado = tmp_path / "r.db.importando"
    real = registry_import._CONVERSORES["empresas"]
    chamadas = []

    def interromper(r, origem, ruins):
        chamadas.append(1)
        if len(chamadas) == 3:  # inside the second batch of the first big file (Empresas)
            raise KeyboardInterrupt
        return real(r, origem, ruins)

    monkeypatch.setitem(registry_import._CONVERSORES, "empresas", interromper)
    with pytest.raises(KeyboardInterrupt):
        importar(EXEMPLOS, db, lote=2, silencioso=True)
    monkeypatch.setitem(registry_import._CONVERSORES, "empresas", real)
    assert not db.exists()                        # nothing switched in
    assert _contagens(lado)["empresas"] == 2      # the first batch stays, the interrupted one is undone
    saida = io.StringIO()
    r = importar(EXEMPLOS, db, lote=2, progresso=saida)
    assert r.ok and "Empresas.csv: retomando após 2 registros (linha 2)" in saida.getvalue()
    assert _contagens(db) == {"empresas": 5, "estabelecimentos": 6, "socios": 8, "municipios": 6}
    assert not lado.exists()
    with RegistroLocal(db) as reg:
        assert len(reg.lookup("98765432000198")["socios"]) == 3


def test_a_file_changed_between_runs_leaves_nothing_of_its_old_content(tmp_path):
    pasta = _pasta(tmp_path, Qualificacoes="")        # an empty table: built, not switched
    db = tmp_path / "r.db"
    r = importar(pasta, db, silencioso=True)
    assert not r.ok and "qualificacoes ficou vazia" in r.incompleta
    assert _contagens(Path(str(db) + ".importando"))["empresas"] == 5
    (pasta / "Empresas.csv").write_bytes((EXEMPLOS / "Empresas.csv").read_bytes()[:-1].rsplit(b"\n", 1)[0] + b"\n")
    shutil.copy(EXEMPLOS / "Qualificacoes.csv", pasta / "Qualificacoes.csv")
    r = importar(pasta, db, silencioso=True)
    assert r.ok and "Empresas.csv" in r.importados
    assert _contagens(db)["empresas"] == 4


def _zipar(pasta: Path, data: str = "D60613") -> None:
    """The sample files as the monthly zips of the real release, with the real inner names."""
    reais = {"Empresas.csv": ("Empresas0.zip", f"K3241.K03200Y0.{data}.EMPRECSV"),
             "Estabelecimentos.csv": ("Estabelecimentos0.zip", f"K3241.K03200Y0.{data}.ESTABELE"),
             "Socios.csv": ("Socios0.zip", f"K3241.K03200Y0.{data}.SOCIOCSV"),
             "Municipios.csv": ("Municipios.zip", f"F.K03200$Z.{data}.MUNICCSV"),
             "Qualificacoes.csv": ("Qualificacoes.zip", f"F.K03200$Z.{data}.QUALSCSV"),
             "Naturezas.csv": ("Naturezas.zip", f"F.K03200$Z.{data}.NATJUCSV")}
    for origem, (zip_nome, membro) in reais.items():
        with zipfile.ZipFile(pasta / zip_nome, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.write(pasta / origem, membro)
        (pasta / origem).unlink()


def test_zip_members_and_receita_file_names(tmp_path, base):
    pasta = _pasta(tmp_path, "receita")
    _zipar(pasta)
    # a member whose own name says nothing takes the zip's name; unknown files are ignored
    with zipfile.ZipFile(pasta / "Socios1.zip", "w") as zf:
        zf.writestr("dados.csv", "")
    (pasta / "LEIAME.txt").write_text("nada a importar")
    with zipfile.ZipFile(pasta / "Cnaes.zip", "w") as zf:
        zf.writestr("F.K03200$Z.D60613.CNAECSV", '"1";"x"\n')
    fontes = registry_import.encontrar_arquivos(pasta)
    assert [f.tipo for f in fontes] == ["municipios", "qualificacoes", "naturezas", "empresas",
                                        "estabelecimentos", "socios", "socios"]
    assert registry_import.data_da_publicacao(fontes)[0] == "2026-06-13"
    (pasta / "Socios1.zip").unlink()
    db = tmp_path / "zip.db"
    r = importar(pasta, db, silencioso=True)
    assert r.ok and r.data_referencia == "2026-06-13"
    with RegistroLocal(db) as a, RegistroLocal(base) as b:
        assert a.data_referencia == "2026-06-13"
        for cnpj in ("12345678000195", "98765432000198", "32165498000139"):
            assert {**a.lookup(cnpj), "data_referencia": ""} == {**b.lookup(cnpj), "data_referencia": ""}


def test_real_data_quirks_keep_every_row(tmp_path):
    """Rows copied in the form of the real files: every row is kept; fields out of format are
    stored as unknown and counted with file:line samples."""
    estab = (
        # a date "0" (no date) and a 7-digit date
        '"11111111";"0001";"91";"1";"";"02";"0";"";"";"";"4100813";"4771701";"";"RUA";"A";"1";"";"";'
        '"01001000";"SP";"7107";"";"";"";"";"";"";"";"";""\n'
        # ";" inside a quoted field
        '"22222222";"0001";"91";"1";"";"02";"20150310";"";"";"";"20150310";"";"";"AVENIDA";"X";"5";'
        '"EDIF HORTO SAO RAFAEL;BLOCO 2;ANDAR 805";"";"";"RJ";"6001";"";"";"";"";"";"";"";"";""\n'
        # a backslash before the closing quote
        '"33333333";"0001";"91";"1";"POLI BRILHO\\";"08";"20200101";"";"";"";"20150310";"";"";"RUA";"B";"2";'
        '"";"";"";"SP";"71X7";"";"";"";"";"";"";"";"";""\n')
    empresas = ('"11111111";"UM";"2062";"49";"1.000,00";"01";""\n'
                '"22222222";"DOIS";"2062";"49";"1000 reais";"0X";""\n'
                '"33333333";"POLI BRILHO\\";"2062";"49";"";"";""\n')
    socios = '"11111111";"2";"FULANO";"***1**";"49";"4100813";"";"";"";"00";"4"\n'
    pasta = _pasta(tmp_path, Estabelecimentos=estab, Empresas=empresas, Socios=socios)
    db = tmp_path / "r.db"
    r = importar(pasta, db, silencioso=True)
    assert r.ok and r.rejeitadas == 0
    assert _contagens(db) == {"empresas": 3, "estabelecimentos": 3, "socios": 1, "municipios": 6}
    assert {c: q for c, (q, _) in r.campos_invalidos.items()} == {
        "estabelecimentos.data_inicio_atividade": 1, "estabelecimentos.municipio": 1,
        "empresas.capital_social": 1, "empresas.porte": 1, "socios.data_entrada": 1}
    assert r.campos_invalidos["estabelecimentos.data_inicio_atividade"][1] == ["Estabelecimentos.csv:1: '4100813'"]
    with RegistroLocal(db) as reg:
        um = reg.lookup("11111111000191")
        assert (um["data_situacao"], um["data_abertura"], um["capital_social"]) == ("", "", 1000.0)
        assert um["socios"][0]["data_entrada"] == ""
        assert reg.lookup("22222222000191")["endereco"]["complemento"] == "EDIF HORTO SAO RAFAEL;BLOCO 2;ANDAR 805"
        poli = reg.lookup("33333333000191")
        assert (poli["nome_fantasia"], poli["situacao"], poli["endereco"]["cidade"]) == ("POLI BRILHO\\", "BAIXADA", "")
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        assert conn.execute("SELECT capital_social, porte FROM empresas WHERE cnpj_basico = '22222222'"
                            ).fetchone() == (None, None)
        assert conn.execute("SELECT quantidade FROM campos_invalidos WHERE campo = 'empresas.porte'").fetchone() == (1,)


def test_unparsable_rows_go_to_rejects_and_the_rest_is_imported(tmp_path):
    linhas = [
        BOA,
        '"22222222";"SO TRES";"2062"\n',                                     # 2: wrong column count
        '"33333333";"ABERTA;"2062";"49";"1,00";"01";""\n',                    # 3: quote never closed...
        BOA.replace("12345678", "44444444"),                                  # 4..5: ...the next rows still count
        BOA.replace("12345678", "55555555"),
        '"1234-678";"ALFA";"2062";"49";"1,00";"01";""\n',                     # 6: unreadable key
        '"66666666";"DUAS\nLINHAS";"2062";"49";"1,00";"01";""\n',             # 7-8: a quoted newline is fine
        '"77777777";"' + "X" * 3000 + '";"2062"\n',                           # 9: raw text capped
        BOA.replace("12345678", "88888888"),                                  # 10
    ]
    pasta = _pasta(tmp_path, Empresas="".join(linhas))
    db = tmp_path / "r.db"
    r = importar(pasta, db, lote=2, silencioso=True)
    assert r.ok and r.rejeitadas == 4
    rej = _rejeitadas(db)
    assert [(a, n, m.split(":")[0]) for a, n, m, _ in rej] == [
        ("Empresas.csv", 2, "esperados 7 campos, encontrados 3"), ("Empresas.csv", 3, "CSV inválido"),
        ("Empresas.csv", 6, "cnpj_basico inválido"), ("Empresas.csv", 9, "esperados 7 campos, encontrados 3")]
    assert rej[1][3] == linhas[2].rstrip("\n") and len(rej[3][3]) == 1000
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        basicos = [b for (b,) in conn.execute("SELECT cnpj_basico FROM empresas ORDER BY rowid")]
    assert basicos == ["12345678", "44444444", "55555555", "66666666", "88888888"]


def test_unterminated_quote_does_not_swallow_the_following_lines(tmp_path):
    texto = BOA + '"33333333";"ABERTA;2062;49;1,00;01;\n' + BOA.replace("12345678", "44444444") * 3
    pasta = _pasta(tmp_path, Empresas=texto)
    db = tmp_path / "r.db"
    r = importar(pasta, db, silencioso=True)
    assert r.ok and [(n, m) for _, n, m, _ in _rejeitadas(db)] == [(2, "aspas sem fechamento")]
    assert _contagens(db)["empresas"] == 4


@pytest.mark.parametrize("conteudo, motivo", [
    (b"%PDF-1.7\n\x00\x00\x01binary", "arquivo binário"),
    ('"1";"x"\n'.encode("utf-16"), "UTF-16"),
    (("uma linha qualquer de texto\n" * 30 + BOA * 10).encode(), "não parece um arquivo de empresas"),
])
def test_a_file_plainly_not_in_the_format_is_refused_and_nothing_switches(tmp_path, base, conteudo, motivo):
    pasta = _pasta(tmp_path, Empresas=conteudo)
    antes = base.read_bytes()
    r = importar(pasta, base, silencioso=True)
    [recusa] = r.recusados
    assert recusa.arquivo == "Empresas.csv" and motivo in recusa.motivo
    assert not r.ok and not r.trocada and "recusado" in r.incompleta
    assert base.read_bytes() == antes                       # the old release stays in use
    with RegistroLocal(base) as reg:
        assert reg.lookup("12345678000195") is not None


def test_encodings_detected_never_mojibake(tmp_path):
    utf8 = '"12345678";"AÇÃO SERVIÇOS LTDA";"2062";"49";"1,00";"01";""\n'.encode("utf-8")
    db = tmp_path / "u.db"
    assert importar(_pasta(tmp_path, "u", Empresas=utf8), db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        assert reg.lookup("12345678000195")["razao_social"] == "AÇÃO SERVIÇOS LTDA"
        assert reg.search("acao servicos")["cnpj"] == "12.345.678/0001-95"
    # a Latin-1 file with one line pasted in UTF-8: that line is rejected, not stored as "AÃ\x87ÃƒO"
    latin = ('"12345678";"AÇÃO SERVIÇOS LTDA";"2062";"49";"1,00";"01";""\n'.encode("latin-1")
             + '"98765432";"BETA SERVIÇOS";"2054";"10";"1,00";"05";""\n'.encode("utf-8")
             + b'"45678912";"GAMA";"2062";"49";"1,00";"01";""\n')
    db = tmp_path / "l.db"
    r = importar(_pasta(tmp_path, "l", Empresas=latin), db, silencioso=True)
    assert r.ok and r.rejeitadas == 1
    [(_, linha, motivo, texto)] = _rejeitadas(db)
    assert (linha, motivo) == (2, "texto UTF-8 num arquivo Latin-1") and "BETA SERVIÇOS" in texto
    with RegistroLocal(db) as reg:
        assert reg.lookup("12345678000195")["razao_social"] == "AÇÃO SERVIÇOS LTDA"
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        nomes = [n for (n,) in conn.execute("SELECT razao_social FROM empresas")]
    assert nomes == ["AÇÃO SERVIÇOS LTDA", "GAMA"]


def test_a_huge_line_is_rejected_without_reading_it_whole(tmp_path):
    """A small zip that inflates to a 256 MiB line: rejected with bounded memory."""
    import tracemalloc

    pasta = _pasta(tmp_path)
    (pasta / "Empresas.csv").unlink()
    with zipfile.ZipFile(pasta / "Empresas0.zip", "w", zipfile.ZIP_DEFLATED) as zf:
        with zf.open("K3241.K03200Y0.D60613.EMPRECSV", "w") as fh:
            fh.write(BOA.encode())
            fh.write(b'"99999999";"')
            bloco = b"A" * (1 << 20)
            for _ in range(256):
                fh.write(bloco)
            fh.write(b'";"2062";"49";"1,00";"01";""\n' + BOA.replace("12345678", "45678912").encode())
    assert (pasta / "Empresas0.zip").stat().st_size < 2 << 20
    db = tmp_path / "r.db"
    tracemalloc.start()
    try:
        r = importar(pasta, db, silencioso=True, data_referencia="2026-06-13")
        pico = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert pico < 64 << 20
    assert r.ok and r.rejeitadas == 1
    [(_, linha, motivo, texto)] = _rejeitadas(db)
    assert linha == 2 and motivo.startswith("linha com mais de") and len(texto) == 1000
    assert _contagens(db)["empresas"] == 2


# Alphanumeric CNPJs (from July 2026): basic number and order may hold letters A-Z.
ALNUM = "12ABC34501DE35"


def test_alphanumeric_cnpj_is_stored_as_text(tmp_path):
    pasta = _pasta(tmp_path,
                   Empresas=BOA + '"12ABC345";"ALFANUMERICA LTDA";"2062";"49";"1,00";"01";""\n',
                   Estabelecimentos=[_estab("12345678", "0001", "95"), _estab("12ABC345", "01DE", "35")],
                   Socios='"12ABC345";"2";"FULANO";"***1**";"49";"20200101";"";"";"";"00";"4"\n'
                          '"12345678";"2";"CICLANO";"***1**";"49";"20200101";"";"";"";"00";"4"\n')
    db = tmp_path / "r.db"
    assert importar(pasta, db, silencioso=True).ok
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        assert conn.execute("SELECT cnpj FROM estabelecimentos WHERE cnpj LIKE '12ABC%'").fetchone() == (ALNUM,)
    with RegistroLocal(db) as reg:
        alfa = reg.search("alfanumerica")
        assert alfa["razao_social"] == "ALFANUMERICA LTDA" and [s["nome"] for s in alfa["socios"]] == ["FULANO"]


# Until the alphanumeric rules land in the native cnpj module, limpar_cnpj drops the letters
# and validar_cnpj refuses them, so the lookup by that text cannot reach the row.
def test_alphanumeric_cnpj_lookup(tmp_path):
    pasta = _pasta(tmp_path, Empresas=BOA + '"12ABC345";"ALFANUMERICA LTDA";"2062";"49";"1,00";"01";""\n',
                   Estabelecimentos=[_estab("12345678", "0001", "95"), _estab("12ABC345", "01DE", "35")])
    db = tmp_path / "r.db"
    assert importar(pasta, db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        for texto in (ALNUM, "12.ABC.345/01DE-35", ALNUM.lower()):
            r = reg.lookup(texto)
            assert r is not None and r["cnpj"] == "12.ABC.345/01DE-35"
    assert registry_cli.main(["consultar", ALNUM, "--db", str(db)]) == 0


# --- Publicações -----------------------------------------------------------------------


def test_a_new_release_replaces_the_old_one_whole(tmp_path):
    """A partner removed in the new month loses signing power; the release date is reported."""
    db = tmp_path / "r.db"
    maio = _pasta(tmp_path, "maio")
    _zipar(maio, "D60512")
    assert importar(maio, db, silencioso=True).data_referencia == "2026-05-12"
    with RegistroLocal(db) as reg:
        nomes = [s["nome"] for s in reg.lookup("98765432000198")["socios"]]
        assert "ANA PAULA FERREIRA" in nomes and reg.data_referencia == "2026-05-12"
    socios = [l for l in (EXEMPLOS / "Socios.csv").read_bytes().split(b"\n") if b"ANA PAULA" not in l]
    junho = _pasta(tmp_path, "junho", Socios=b"\n".join(socios))
    _zipar(junho, "D60613")
    # the new month without one of its parts: built beside, not switched
    (junho / "Socios0.zip").rename(tmp_path / "Socios0.zip")
    r = importar(junho, db, silencioso=True)
    assert not r.ok and not r.trocada and "nenhum arquivo de socios" in r.incompleta
    with RegistroLocal(db) as reg:
        assert reg.data_referencia == "2026-05-12"
    (tmp_path / "Socios0.zip").rename(junho / "Socios0.zip")
    saida = io.StringIO()
    r = importar(junho, db, progresso=saida)
    assert r.ok and r.trocada and "Empresas0.zip!K3241.K03200Y0.D60613.EMPRECSV: já importado" in saida.getvalue()
    with RegistroLocal(db) as reg:
        registro = reg.lookup("98765432000198")
        assert "ANA PAULA FERREIRA" not in [s["nome"] for s in registro["socios"]]
        assert registro["data_referencia"] == "2026-06-13"
        assert json.loads(reg.meta["partes"])["socios"] == ["Socios0.zip!K3241.K03200Y0.D60613.SOCIOCSV"]
    assert _contagens(db)["socios"] == 7


def test_release_checks(tmp_path):
    pasta = _pasta(tmp_path)
    _zipar(pasta, "D60613")
    # two releases mixed in one folder
    with zipfile.ZipFile(pasta / "Empresas1.zip", "w") as zf:
        zf.writestr("K3241.K03200Y0.D60512.EMPRECSV", BOA)
    with pytest.raises(ValueError, match="publicações diferentes.*2026-05-12, 2026-06-13"):
        importar(pasta, tmp_path / "r.db", silencioso=True)
    # a numbered part missing (Empresas1 and Socios1 present, Estabelecimentos1 not)
    with zipfile.ZipFile(pasta / "Empresas1.zip", "w") as zf:
        zf.writestr("K3241.K03200Y0.D60613.EMPRECSV", BOA.replace("12345678", "11111111"))
    with zipfile.ZipFile(pasta / "Socios1.zip", "w") as zf:
        zf.writestr("K3241.K03200Y0.D60613.SOCIOCSV", "")
    r = importar(pasta, tmp_path / "r.db", silencioso=True)
    assert not r.ok and r.incompleta == "Estabelecimentos1.zip" and not (tmp_path / "r.db").exists()
    # the target exists and is not a snapshot: never replaced
    outro = tmp_path / "contrato.pdf"
    outro.write_bytes(b"%PDF-1.7")
    (pasta / "Empresas1.zip").unlink()
    (pasta / "Socios1.zip").unlink()
    with pytest.raises(ValueError, match="não é uma base do cadastro"):
        importar(pasta, outro, silencioso=True)
    assert outro.read_bytes() == b"%PDF-1.7"


def test_a_second_import_into_the_same_base_refuses(tmp_path, capsys):
    db = tmp_path / "r.db"
    with registry_import._Trava(db):
        with pytest.raises(registry_import.ImportacaoEmAndamento, match="outra importação"):
            importar(EXEMPLOS, db, silencioso=True)
        assert registry_cli.main(["importar", str(EXEMPLOS), "--db", str(db)]) == 3
        assert "outra importação já está em andamento" in capsys.readouterr().err
    assert not db.exists()
    assert importar(EXEMPLOS, db, silencioso=True).ok
    assert _contagens(db)["empresas"] == 5


def test_corrupt_zip_member_is_refused(tmp_path):
    pasta = _pasta(tmp_path)
    (pasta / "Empresas.csv").unlink()
    conteudo = (BOA * 2000).encode("latin-1")
    with zipfile.ZipFile(pasta / "Empresas0.zip", "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("K3241.K03200Y0.D40113.EMPRECSV", conteudo)
    bruto = bytearray((pasta / "Empresas0.zip").read_bytes())
    meio = bruto.find(b"250000,00", bruto.find(conteudo[:40]) + len(conteudo) // 2)
    bruto[meio:meio + 9] = b"999999,99"                     # rows still well formed; the CRC no longer matches
    (pasta / "Empresas0.zip").write_bytes(bytes(bruto))
    db = tmp_path / "r.db"
    r = importar(pasta, db, lote=100, silencioso=True)
    [erro] = r.recusados
    assert erro.arquivo == "Empresas0.zip!K3241.K03200Y0.D40113.EMPRECSV" and "corrompido" in erro.motivo
    assert not r.ok and not db.exists()
    assert _contagens(Path(str(db) + ".importando"))["empresas"] == 0


# --- Snapshot incompleto, danificado ou hostil ----------------------------------------


def _copia(base: Path, tmp_path: Path, *sql: str) -> Path:
    db = tmp_path / "alterada.db"
    shutil.copy(base, db)
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        for s in sql:
            conn.execute(s)
    return db


@pytest.mark.parametrize("sql, motivo", [
    (["UPDATE meta SET valor = '0' WHERE chave = 'completa'"], "snapshot incompleto"),
    (["DELETE FROM socios"], "a tabela socios está vazia"),
    (["DROP TABLE naturezas"], "falta a tabela naturezas"),
    (["ALTER TABLE empresas RENAME TO e2", "CREATE VIEW empresas AS SELECT * FROM e2"], "falta a tabela empresas"),
    (["UPDATE meta SET valor = '1' WHERE chave = 'esquema'"], "formato antigo"),
])
def test_incomplete_or_damaged_snapshot_is_an_error_not_a_miss(base, tmp_path, sql, motivo):
    db = _copia(base, tmp_path, *sql)
    with pytest.raises(SnapshotIncompleteError, match=motivo):
        RegistroLocal(db)
    with pytest.raises(SnapshotIncompleteError, match=motivo):
        registry_db.lookup("11222333000181", db)
    assert registry_cli.main(["consultar", "11222333000181", "--db", str(db)]) == 3


def test_truncated_or_garbled_snapshot(base, tmp_path, capsys):
    truncada = tmp_path / "truncada.db"
    truncada.write_bytes(base.read_bytes()[: base.stat().st_size // 2])
    with pytest.raises(SnapshotIncompleteError, match="truncado"):
        RegistroLocal(truncada)
    # pages overwritten in place: the error comes from the query, as one line
    bruto = bytearray(base.read_bytes())
    bruto[4096:] = random.Random(1).randbytes(len(bruto) - 4096)
    estragada = tmp_path / "estragada.db"
    estragada.write_bytes(bytes(bruto))
    with pytest.raises((SnapshotIncompleteError, ValueError)) as exc:
        with RegistroLocal(estragada) as reg:
            reg.lookup("12345678000195")
            reg.search("alfa")
    assert "\n" not in str(exc.value)
    for db in (truncada, estragada):
        assert registry_cli.main(["buscar", "alfa", "--db", str(db)]) == 3
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("sorvane-registro: erro: ")


def test_null_fields_read_as_empty(base, tmp_path):
    db = _copia(base, tmp_path, "UPDATE estabelecimentos SET dados = NULL, situacao = NULL",
                "UPDATE empresas SET razao_social = NULL, capital_social = NULL, natureza = NULL",
                "UPDATE socios SET nome = NULL, data_entrada = NULL, qualificacao = NULL")
    with RegistroLocal(db) as reg:
        r = reg.lookup("98765432000198")
    assert (r["razao_social"], r["situacao"], r["capital_social"], r["endereco"]["cidade"]) == ("", "", 0.0, "")
    assert r["socios"][0] == {"nome": "", "qualificacao": "", "data_entrada": "", "cpf_representante": "",
                              "nome_representante": "", "qualificacao_representante": ""}


@pytest.mark.parametrize("codigo", ["9223372036854775808", "99999999999999999999999"])
def test_a_municipality_code_beyond_sqlite_integers_reads_as_written(tmp_path, codigo):
    pasta = _pasta(tmp_path, Empresas=[["12345678", "ALFA LTDA", "2062", "49", "1,00", "01", ""]],
                   Estabelecimentos=[_estab("12345678", "0001", "95", municipio=codigo)])
    db = tmp_path / "r.db"
    importar(pasta, db, silencioso=True)
    with RegistroLocal(db) as reg:
        r = reg.lookup("12345678000195")
    assert r["endereco"]["cidade"] in (codigo, "")


def test_an_oversized_field_is_not_read(base, tmp_path):
    db = _copia(base, tmp_path, "UPDATE estabelecimentos SET dados = dados || zeroblob(4000000)")
    with RegistroLocal(db) as reg:
        with pytest.raises(SnapshotIncompleteError, match="too big"):
            reg.lookup("98765432000198")


def test_a_query_that_never_returns_is_cut_by_the_deadline(base, tmp_path):
    import time

    db = _copia(base, tmp_path)
    with RegistroLocal(db, tempo_limite=0.5) as reg:
        assert reg.lookup("98765432000198")["endereco"]["cidade"] == "RIO DE JANEIRO"
        # the table swapped under the open snapshot for a view that never ends
        with contextlib.closing(sqlite3.connect(db)) as conn, conn:
            conn.execute("ALTER TABLE naturezas RENAME TO n2")
            conn.execute("CREATE VIEW naturezas AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r)"
                         " SELECT 2054 AS codigo, 'X' AS descricao FROM r WHERE x = 0")
        t0 = time.monotonic()
        with pytest.raises(SnapshotIncompleteError, match="não respondeu em 0.5 s"):
            reg.lookup("98765432000198")
        assert time.monotonic() - t0 < 5


def test_close_and_eviction_never_close_a_snapshot_in_use(base, tmp_path):
    """8 threads over 8 snapshots through the module functions, whose cache keeps 4 open."""
    import threading

    bases = []
    for i in range(8):
        db = tmp_path / f"r{i}.db"
        shutil.copy(base, db)
        bases.append(db)
    erros = []
    barreira = threading.Barrier(8)

    def trabalhar(i):
        try:
            barreira.wait()
            for k in range(60):
                db = bases[(i + k) % 8]
                assert registry_db.lookup("98765432000198", db)["razao_social"].startswith("BETA")
                assert registry_db.search("gama participacoes", db)["cnpj"] == "45.678.912/0001-55"
        except BaseException as exc:  # noqa: BLE001 - reported below
            erros.append(exc)

    threads = [threading.Thread(target=trabalhar, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not erros and not any(t.is_alive() for t in threads)
    assert len(registry_db._ABERTOS) <= registry_db._MAX_ABERTOS
    assert not registry_db._EM_USO and not registry_db._DESPEJADOS
    # a snapshot closed while another thread queries it: the query finishes first
    reg = RegistroLocal(base)
    with reg._lock:
        fechar = threading.Thread(target=reg.close)
        fechar.start()
        fechar.join(0.2)
        assert fechar.is_alive() and reg._conn is not None
        assert reg._lookup("98765432000198") is not None
    fechar.join(5)
    with pytest.raises(ValueError, match="fechado"):
        reg.lookup("98765432000198")


# --- Busca por nome em tamanho realista -----------------------------------------------


def test_name_search_sees_every_candidate_that_can_win(tmp_path):
    empresas, estabs = [], []
    n = 0

    def empresa(nome, situacao="02"):
        nonlocal n
        n += 1
        basico = f"{10000000 + n * 37:08d}"
        empresas.append([basico, nome, "2062", "49", "1,00", "01", ""])
        estabs.append(_estab(basico, "0001", "00", situacao=situacao))
        return basico

    for i in range(3000):  # names around them, in the same index ranges
        empresa(f"ALFA {['COMERCIAL', 'COMERCIO', 'COMPRAS'][i % 3]} X{i:04d} LTDA")
    for i in range(60):
        empresa(f"ALFA COMERCIO A{i:02d} LTDA")
    alvo = empresa("ALFA COMERCIO LTDA")
    iguais = [empresa("BETA DISTRIBUIDORA LTDA", situacao="08") for _ in range(20)]
    ativa = empresa("BETA DISTRIBUIDORA LTDA")
    iguais += [empresa("BETA DISTRIBUIDORA LTDA", situacao="08") for _ in range(4)]
    assert ativa > max(iguais[:20])
    pasta = _pasta(tmp_path, Empresas=empresas, Estabelecimentos=estabs)
    db = tmp_path / "r.db"
    assert importar(pasta, db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        assert reg.search("Alfa Comércio Ltda.")["cnpj"].startswith(f"{alvo[:2]}.{alvo[2:5]}.{alvo[5:]}")
        beta = reg.search("Beta Distribuidora Ltda")
        assert beta["situacao"] == "ATIVA" and beta["cnpj"].replace(".", "").startswith(ativa)


# --- Linha de comando ------------------------------------------------------------------


def test_cli(tmp_path, capsys):
    db = tmp_path / "cli.db"
    assert registry_cli.main(["importar", str(EXEMPLOS), "--db", str(db)]) == 0
    err = capsys.readouterr().err
    assert "Estabelecimentos.csv: concluído, 6 registros" in err and "Criando índices" in err

    assert registry_cli.main(["consultar", "98.765.432/0001-98", "--db", str(db)]) == 0
    assert json.loads(capsys.readouterr().out)["razao_social"] == "BETA SERVIÇOS DE LIMPEZA S.A."
    assert registry_cli.main(["buscar", "Alfa Tecnologia", "--db", str(db)]) == 0
    assert json.loads(capsys.readouterr().out)["cnpj"] == "12.345.678/0001-95"
    assert registry_cli.main(["consultar", "11222333000181", "--db", str(db)]) == 1
    assert "não encontrada" in capsys.readouterr().err


@pytest.mark.parametrize("argumentos, status, mensagem", [
    (["consultar", "98.765.432/0001-99"], 2, "CNPJ inválido"),
    (["consultar", "9876543200019"], 2, "CNPJ malformado"),
    (["importar", "{nao_existe}"], 2, "pasta não encontrada"),
    (["importar", "{vazia}"], 3, "nenhum arquivo do cadastro"),
    (["importar", "{ruim}"], 3, "arquivo recusado: Socios.csv: não parece um arquivo de socios"),
    (["importar", "{rejeita}"], 1, "1 linha(s) rejeitada(s)"),
    (["consultar", "12345678000195", "--db", "{texto}"], 3, "Não é uma base do cadastro"),
    (["consultar", "12345678000195", "--db", "{nao_existe}"], 3, "não encontrada"),
    (["importar", "{exemplos}", "--db", "{texto}/sub/r.db"], 3, "Not a directory"),
    (["importar", "{exemplos}", "--data", "2026-13-01"], 2, "data da publicação inválida"),
])
def test_cli_errors_are_one_line_with_a_status(tmp_path, capsys, argumentos, status, mensagem):
    (tmp_path / "vazia").mkdir()
    _pasta(tmp_path, "ruim", Socios='"12345678";"2"\n')
    _pasta(tmp_path, "rejeita", Socios=(EXEMPLOS / "Socios.csv").read_bytes() + b'"12345678";"2"\n')
    (tmp_path / "texto").write_text("isto não é SQLite")
    lugares = {"nao_existe": tmp_path / "nao_existe", "vazia": tmp_path / "vazia", "ruim": tmp_path / "ruim",
               "rejeita": tmp_path / "rejeita", "texto": tmp_path / "texto", "exemplos": EXEMPLOS}
    argumentos = [a.format(**lugares) for a in argumentos]
    if "--db" not in argumentos:
        argumentos += ["--db", str(tmp_path / "r.db")]
    if argumentos[0] == "consultar" and "{" not in str(argumentos) and not (tmp_path / "r.db").exists():
        assert importar(EXEMPLOS, tmp_path / "r.db", silencioso=True).ok
    assert registry_cli.main(argumentos) == status
    err = capsys.readouterr().err
    erros = [l for l in err.splitlines() if l.startswith("sorvane-registro: erro: ")]
    assert erros and any(mensagem in l for l in erros) and "Traceback" not in err


def test_cli_full_disk_is_one_line(tmp_path, capsys, monkeypatch):
    real = registry_import._abrir_base

    def pequena(caminho):
        conn = real(caminho)
        conn.execute("PRAGMA max_page_count = 40")
        return conn

    monkeypatch.setattr(registry_import, "_abrir_base", pequena)
    pasta = _pasta(tmp_path, Empresas=BOA * 5000)
    assert registry_cli.main(["importar", str(pasta), "--db", str(tmp_path / "r.db")]) == 3
    err = capsys.readouterr().err
    assert err.strip().splitlines()[-1] == ("sorvane-registro: erro: disco cheio ao gravar "
                                            f"{tmp_path / 'r.db'}; libere espaço e repita (a importação retoma"
                                            " de onde parou)")
    assert not (tmp_path / "r.db").exists()


def test_cli_closed_pipe_and_no_traceback(base, tmp_path):
    import subprocess
    import sys

    comando = [sys.executable, "-m", "sorvane.contract.countries.br.registry_cli"]
    proc = subprocess.Popen(comando + ["consultar", "98765432000198", "--db", str(base)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()  # the reader went away before the answer (``| head``)
    _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    (tmp_path / "t.db").write_text("x")
    feito = subprocess.run(comando + ["buscar", "alfa", "--db", str(tmp_path / "t.db")],
                           capture_output=True, text=True, timeout=60)
    assert feito.returncode == 3 and feito.stderr.count("\n") == 1 and "Traceback" not in feito.stderr


def test_import_folding_agrees_with_search_folding():
    """Names are folded by a Latin-1 table at import and by the native fold at search: both must agree."""
    amostras = [chr(i) + "x " + chr(j) for i in range(256) for j in range(0, 256, 5)]
    assert [registry_db._normalizar_latin1(s) for s in amostras] == [registry_db.normalizar_nome(s) for s in amostras]
    assert registry_db.normalizar_nome("  Ação\u00a0 ÉPSILON\tLtda ") == "acao epsilon ltda"
    assert registry_db.normalizar_nome("Ac\u0327a\u0303o") == "acao"   # already decomposed input
    assert registry_db._normalizar_latin1("Straße Ωmega Ação") == "straße ωmega acao"  # beyond Latin-1 (UTF-8 files)


# --- Name search at any size: a bounded candidate set, read from the name index -----------


def _com_empresas(base: Path, tmp_path: Path, empresas: list) -> Path:
    """A copy of the sample snapshot plus ``empresas``: (basic CNPJ, name, status) each with
    one establishment."""
    db = tmp_path / "muitas.db"
    shutil.copy(base, db)
    dados = registry_db.SEP_CAMPOS.join(["", "20150310", "20150310", "RUA", "A", "1", "", "CENTRO", "01001000",
                                         "SP", "7107", ""])
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        conn.executemany("INSERT INTO empresas VALUES (?, ?, ?, 2062, 1.0, 1, 1)",
                         [(b, n, registry_db.normalizar_nome(n)) for b, n, _ in empresas])
        conn.executemany("INSERT INTO estabelecimentos VALUES (?, ?, 1, ?, 1)",
                         [(b + "000191", s, dados) for b, _, s in empresas])
    return db


def test_a_name_shared_by_more_companies_than_the_candidate_bound(base, tmp_path):
    n = registry_db.CANDIDATOS + 200
    # the first ten by CNPJ are closed: the answer is the first active one after them
    iguais = [(f"{i:08d}", "PADARIA BOM PAO LTDA", 8 if i < 10 else 2) for i in range(n)]
    # a word-boundary match ("~" after the prefix) sorts after hundreds of names that go on
    # inside the word: it still wins, as it would if every name were ranked
    dentro = [(f"5{i:07d}", f"BETAZ{i:04d} COMERCIO LTDA", 2) for i in range(n)]
    db = _com_empresas(base, tmp_path, iguais + dentro + [("77777777", "BETA~ SERVICOS", 2)])
    with RegistroLocal(db) as reg:
        assert reg.search("Padaria Bom Pão Ltda")["cnpj"] == "00.000.010/0001-91"
        assert reg.search("beta")["cnpj"] == "77.777.777/0001-91"
        assert reg.search("betaz0007")["razao_social"] == "BETAZ0007 COMERCIO LTDA"
