import csv
import io
import json
import shutil
import sqlite3
import zipfile
from pathlib import Path

import pytest

from sorvane.contract.countries.br import registry_cli, registry_db, registry_import
from sorvane.contract.countries.br.registry_db import FONTE, RegistroLocal
from sorvane.contract.countries.br.registry_import import LinhaMalformada, importar

EXEMPLOS = Path(__file__).resolve().parents[2] / "examples" / "registro"

CHAVES = ["fonte", "cnpj", "razao_social", "nome_fantasia", "situacao", "data_situacao", "data_abertura",
          "natureza_juridica", "porte", "capital_social", "endereco", "email", "socios"]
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
    with sqlite3.connect(db) as conn:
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
    pasta = tmp_path / "dados"
    pasta.mkdir()
    _escrever(pasta / "Empresas.csv", [
        ["11111111", "ACMEX COMERCIO", "2062", "49", "1,00", "01", ""],
        ["22222222", "ACME COMERCIO E SERVICOS LTDA", "2062", "49", "1,00", "01", ""],
        ["33333333", "ACME LTDA", "2062", "49", "1,00", "01", ""],
        ["44444444", "ACME LTDA", "2062", "49", "1,00", "01", ""],
    ])
    _escrever(pasta / "Estabelecimentos.csv", [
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
    assert registry_db.default_db_path() == base
    assert registry_db.lookup("98765432000198")["razao_social"].startswith("BETA")
    assert registry_db.search("gama participacoes")["cnpj"] == "45.678.912/0001-55"
    assert registry_db._registro_local(None) is registry_db._registro_local(base)  # opened once
    # a snapshot replaced by a new file (new inode) is opened anew
    novo = base.with_name("novo.db")
    shutil.copy(base, novo)
    with sqlite3.connect(novo) as conn:
        conn.execute("UPDATE empresas SET razao_social = ? WHERE cnpj_basico = ?", ("BETA NOVA S.A.", "98765432"))
    novo.replace(base)
    assert registry_db.lookup("98765432000198")["razao_social"] == "BETA NOVA S.A."
    with pytest.raises(TypeError, match="expected str, got int"):
        registry_db.lookup(12345678000195)
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        registry_db.search(None)


# --- Importador ------------------------------------------------------------------------


def test_import_is_resumable_and_skips_finished_files(base, tmp_path):
    antes = _contagens(base)
    assert antes == {"empresas": 5, "estabelecimentos": 6, "socios": 8, "municipios": 6}
    assert not Path(str(base) + "-wal").exists()          # single file, ready for read-only use
    saida = io.StringIO()
    r = importar(EXEMPLOS, base, progresso=saida)
    assert r.ok and r.importados == [] and len(r.pulados) == 6 and r.registros == 0
    assert "já importado" in saida.getvalue()
    assert _contagens(base) == antes


def test_interrupted_import_resumes_without_duplicates(tmp_path, monkeypatch):
    db = tmp_path / "r.db"
    real = registry_import._gravar
    chamadas = []

    def interromper(conn, insert, linhas, ident, n, linha, dominio):
        if not dominio:  # the second batch of the first big file (Empresas)
            chamadas.append(1)
            if len(chamadas) == 2:
                raise KeyboardInterrupt
        return real(conn, insert, linhas, ident, n, linha, dominio)

    monkeypatch.setattr(registry_import, "_gravar", interromper)
    with pytest.raises(KeyboardInterrupt):
        importar(EXEMPLOS, db, lote=2, silencioso=True)
    monkeypatch.setattr(registry_import, "_gravar", real)
    assert _contagens(db)["empresas"] == 2  # the first batch stays, the interrupted one is undone
    saida = io.StringIO()
    r = importar(EXEMPLOS, db, lote=2, progresso=saida)
    assert r.ok and "Empresas.csv: retomando após 2 registros (linha 2)" in saida.getvalue()
    assert _contagens(db) == {"empresas": 5, "estabelecimentos": 6, "socios": 8, "municipios": 6}
    with RegistroLocal(db) as reg:
        assert len(reg.lookup("98765432000198")["socios"]) == 3


def test_zip_members_and_receita_file_names(tmp_path, base):
    pasta = tmp_path / "receita"
    pasta.mkdir()
    membros = {"Empresas.csv": ("Empresas0.zip", "K3241.K03200Y0.D40113.EMPRECSV"),
               "Estabelecimentos.csv": ("Estabelecimentos0.zip", "K3241.K03200Y0.D40113.ESTABELE"),
               "Municipios.csv": ("Municipios.zip", "F.K03200$Z.D40113.MUNICCSV")}
    for origem, (zip_nome, membro) in membros.items():
        with zipfile.ZipFile(pasta / zip_nome, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.write(EXEMPLOS / origem, membro)
    # a member whose own name says nothing takes the zip's name
    with zipfile.ZipFile(pasta / "Socios3.zip", "w") as zf:
        zf.write(EXEMPLOS / "Socios.csv", "dados.csv")
    shutil.copy(EXEMPLOS / "Qualificacoes.csv", pasta / "F.K03200$Z.D40113.QUALSCSV")
    shutil.copy(EXEMPLOS / "Naturezas.csv", pasta / "F.K03200$Z.D40113.NATJUCSV")
    (pasta / "LEIAME.txt").write_text("nada a importar")
    with zipfile.ZipFile(pasta / "Cnaes.zip", "w") as zf:
        zf.writestr("F.K03200$Z.D40113.CNAECSV", '"1";"x"\n')

    fontes = registry_import.encontrar_arquivos(pasta)
    assert [f.tipo for f in fontes] == ["municipios", "qualificacoes", "naturezas", "empresas",
                                        "estabelecimentos", "socios"]
    db = tmp_path / "zip.db"
    assert importar(pasta, db, silencioso=True).ok
    with RegistroLocal(db) as a, RegistroLocal(base) as b:
        for cnpj in ("12345678000195", "98765432000198", "32165498000139"):
            assert a.lookup(cnpj) == b.lookup(cnpj)


def test_quoted_quotes_and_newlines_inside_fields(tmp_path):
    pasta = tmp_path / "d"
    pasta.mkdir()
    # csv.writer doubles the quotes and keeps the newline inside the quoted field
    _escrever(pasta / "Empresas.csv", [
        ["11111111", 'ACME "NOVA"\nLTDA', "2062", "49", "10,50", "01", ""],
        ["22222222", "SEM\x1fSEPARADOR", "2062", "49", "", "", ""],
    ])
    _escrever(pasta / "Estabelecimentos.csv", [
        _estab("11111111", "0001", "91"),
        ["22222222", "0001", "91", "1", "X;Y", "2", "0", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
         "", "", "", "", "", "", "", "", ""],
    ])
    db = tmp_path / "r.db"
    assert importar(pasta, db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        r = reg.lookup("11111111000191")
        assert r["razao_social"] == 'ACME "NOVA"\nLTDA' and r["capital_social"] == 10.5
        assert reg.search('acme "nova" ltda')["cnpj"] == "11.111.111/0001-91"
        r = reg.lookup("22222222000191")
        assert (r["razao_social"], r["nome_fantasia"], r["situacao"]) == ("SEM SEPARADOR", "X;Y", "ATIVA")
        assert (r["data_situacao"], r["porte"], r["capital_social"], r["endereco"]["cidade"]) == ("", "", 0.0, "")


BOA = '"12345678";"ALFA";"2062";"49";"1000,00";"01";""\n'


@pytest.mark.parametrize("linha_ruim, motivo", [
    ('"12345678";"ALFA";"2062"\n', "esperados 7 campos, encontrados 3"),
    ('"1234567X";"ALFA";"2062";"49";"1000,00";"01";""\n', "cnpj_basico inválido"),
    ('"12345678";"ALFA";"2062";"49";"1.000,00 reais";"01";""\n', "capital_social inválido"),
    ('"12345678";"ALFA";"2062";"49";"inf";"01";""\n', "capital_social inválido"),
    ('"12345678";"ALFA";"20X2";"49";"1,00";"01";""\n', "código inválido"),
    ('"12345678";"AL"FA";"2062";"49";"1,00";"01";""\n', "CSV inválido"),
])
def test_malformed_row_reports_file_and_line_and_writes_nothing_of_that_file(tmp_path, linha_ruim, motivo):
    pasta = tmp_path / "d"
    pasta.mkdir()
    # five good rows (committed in batches of 2 before the bad one), the bad one on line 6
    (pasta / "Empresas.csv").write_bytes((BOA * 5 + linha_ruim + BOA).encode("latin-1"))
    shutil.copy(EXEMPLOS / "Municipios.csv", pasta / "Municipios.csv")
    db = tmp_path / "r.db"
    r = importar(pasta, db, lote=2, silencioso=True)
    assert r.importados == ["Municipios.csv"]
    [erro] = r.erros
    assert isinstance(erro, LinhaMalformada)
    assert (erro.arquivo, erro.linha) == ("Empresas.csv", 6) and motivo in erro.motivo
    assert str(erro).startswith("Empresas.csv, linha 6: ")
    assert _contagens(db)["empresas"] == 0 and _contagens(db)["municipios"] == 6
    with sqlite3.connect(db) as conn:
        assert conn.execute("SELECT nome FROM importacao").fetchall() == [("Municipios.csv",)]
    # fixed file: the next run imports it whole
    (pasta / "Empresas.csv").write_bytes((BOA * 6).encode("latin-1"))
    assert importar(pasta, db, lote=2, silencioso=True).importados == ["Empresas.csv"]
    assert _contagens(db)["empresas"] == 6


def test_malformed_line_number_counts_physical_lines(tmp_path):
    pasta = tmp_path / "d"
    pasta.mkdir()
    texto = '"11111111";"DUAS\nLINHAS";"2062";"49";"1,00";"01";""\n' + BOA + '"x"\n'
    (pasta / "Empresas.csv").write_bytes(texto.encode("latin-1"))
    [erro] = importar(pasta, tmp_path / "r.db", silencioso=True).erros
    assert erro.linha == 4


def test_domain_table_error_leaves_nothing(tmp_path):
    pasta = tmp_path / "d"
    pasta.mkdir()
    (pasta / "Municipios.csv").write_bytes('"7107";"SAO PAULO"\n"ABC";"X"\n'.encode("latin-1"))
    db = tmp_path / "r.db"
    [erro] = importar(pasta, db, lote=1, silencioso=True).erros
    assert erro.linha == 2 and _contagens(db)["municipios"] == 0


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

    ruim = tmp_path / "ruim"
    ruim.mkdir()
    (ruim / "Socios.csv").write_bytes(b'"12345678";"2"\n')
    assert registry_cli.main(["importar", str(ruim), "--db", str(db)]) == 1
    assert "Socios.csv, linha 1: esperados 11 campos" in capsys.readouterr().err
    assert registry_cli.main(["importar", str(tmp_path / "nao_existe"), "--db", str(db)]) == 2
    vazia = tmp_path / "vazia"
    vazia.mkdir()
    assert registry_cli.main(["importar", str(vazia), "--db", str(db)]) == 1
    assert registry_cli.main(["consultar", "12345678000195", "--db", str(tmp_path / "x.db")]) == 2


def test_import_folding_agrees_with_search_folding():
    """Names are folded by a Latin-1 table at import and by NFD at search: both must agree."""
    amostras = [chr(i) + "x " + chr(j) for i in range(256) for j in range(0, 256, 5)]
    assert [registry_db._normalizar_latin1(s) for s in amostras] == [registry_db.normalizar_nome(s) for s in amostras]
    assert registry_db.normalizar_nome("  Ação\u00a0 ÉPSILON\tLtda ") == "acao epsilon ltda"
    assert registry_db.normalizar_nome("Ac\u0327a\u0303o") == "acao"   # already decomposed input


def test_corrupt_zip_member_is_reported_and_leaves_nothing(tmp_path):
    pasta = tmp_path / "d"
    pasta.mkdir()
    conteudo = (BOA * 2000).encode("latin-1")
    with zipfile.ZipFile(pasta / "Empresas0.zip", "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("K3241.K03200Y0.D40113.EMPRECSV", conteudo)
    bruto = bytearray((pasta / "Empresas0.zip").read_bytes())
    meio = bruto.find(b"1000,00", bruto.find(conteudo[:40]) + len(conteudo) // 2)
    bruto[meio:meio + 7] = b"9999,99"                       # rows still well formed; the CRC no longer matches
    (pasta / "Empresas0.zip").write_bytes(bytes(bruto))
    db = tmp_path / "r.db"
    [erro] = importar(pasta, db, lote=100, silencioso=True).erros
    assert erro.arquivo == "Empresas0.zip!K3241.K03200Y0.D40113.EMPRECSV" and "corrompido" in erro.motivo
    assert _contagens(db)["empresas"] == 0
