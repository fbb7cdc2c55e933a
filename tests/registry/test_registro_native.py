"""The native converter of the registry importer's common rows: same tuples as the converters, same import."""
import contextlib
import shutil
import sqlite3
from pathlib import Path

import pytest

from sorvane.contract.countries.br import _registro, registry_import
from sorvane.contract.countries.br.registry_db import _TABELA_BYTES
from sorvane.contract.countries.br.registry_import import importar
from support.leak import assert_no_leak

EXEMPLOS = Path(__file__).resolve().parents[2] / "examples" / "registro"
_ESPERADOS = {"empresas": 7, "estabelecimentos": 30, "socios": 11}


def _linha(campos) -> str:
    return ";".join(f'"{c}"' for c in campos)


def _estab(basico="12345678", ordem="0001", dv="95", matriz="1", situacao="02", data_sit="20150310",
           data_ini="20150310", municipio="7107", fantasia="FANTASIA", logradouro="A"):
    return [basico, ordem, dv, matriz, fantasia, situacao, data_sit, "00", "", "", data_ini, "6201501", "",
            "RUA", logradouro, "1", "", "CENTRO", "01001000", "SP", municipio, "", "", "", "", "", "",
            "a@b.example", "", ""]


def _empresa(basico="12345678", razao="ALFA LTDA", natureza="2062", capital="1000,00", porte="03"):
    return [basico, razao, natureza, "49", capital, porte, ""]


def _socio(basico="12345678", qual="49", data="20150310", qual_rep="00"):
    return [basico, "2", "MARIA", "***123456**", qual, data, "", "***000000**", "", qual_rep, "4"]


def _referencia(tipo: str, texto: str):
    """What the Python converter gives for a line on the common split, or None (off the common path)."""
    esperados = _ESPERADOS[tipo]
    campos = texto[1:-1].split('";"')
    if not (texto[-1:] == '"' and len(campos) == esperados and texto[:1] == '"'
            and texto.count('"') == 2 * esperados and "\x1f" not in texto):
        return None
    ruins: list = []
    try:
        tupla = registry_import._CONVERSORES[tipo](campos, 9, ruins)
    except ValueError:
        return None
    return None if ruins else tupla


# (tipo, line, whether the native converter takes it)
CASOS = [
    ("estabelecimentos", _linha(_estab()), True),
    ("estabelecimentos", _linha(_estab(municipio="", data_sit="00000000")), True),
    ("estabelecimentos", _linha(_estab(fantasia="PADARIA AÇAÍ", logradouro="JOÃO ĀĒ")), True),  # 2-byte text
    ("estabelecimentos", _linha(_estab(fantasia="EMOJI \U0001F600")), True),                      # 4-byte text
    ("estabelecimentos", _linha(_estab(basico="12ABC345", ordem="01DE", dv="35")), False),   # alphanumeric: converter
    ("estabelecimentos", _linha(_estab(data_sit="0")), False),                               # date stored as NULL
    ("estabelecimentos", _linha(_estab(data_ini="4100813")), False),
    ("estabelecimentos", _linha(_estab(municipio="71O7")), False),
    ("estabelecimentos", _linha(_estab(matriz="")), False),
    ("estabelecimentos", _linha(_estab(situacao="٠٢")), False),                              # non-ASCII digits
    ("estabelecimentos", _linha(_estab(logradouro="EDIF HORTO;BLOCO 2")), True),             # ';' inside quotes
    ("estabelecimentos", _linha(_estab(logradouro='POLI BRILHO\\')), True),                  # backslash before quote
    ("estabelecimentos", _linha(_estab(logradouro='A";"B')), False),                         # one field too many
    ("estabelecimentos", _linha(_estab(logradouro="A\x1fB")), False),
    ("estabelecimentos", _linha(_estab()[:29]), False),
    ("estabelecimentos", _linha(_estab()) + "\r", False),
    ("estabelecimentos", "", False),
    ("estabelecimentos", '"', False),
    ("empresas", _linha(_empresa()), True),
    ("empresas", _linha(_empresa(razao="  Padaria\tÇÃO  \xa0 Açaí  LTDA ")), True),
    ("empresas", _linha(_empresa(razao="ABC\x1cDEF   ghi")), True),
    ("empresas", _linha(_empresa(razao="PADARIA\x85PÃO\x1dLTDA\x0b")), True),              # Latin-1 and C0 spaces
    ("empresas", _linha(_empresa(razao="ŁÓDŹ LTDA")), False),                                # beyond Latin-1
    ("empresas", _linha(_empresa(razao="ŁODZ AB")), False),
    ("empresas", _linha(_empresa(capital="0,00")), True),
    ("empresas", _linha(_empresa(capital="123456789012345678901234567890,99")), True),
    ("empresas", _linha(_empresa(capital="1.000,00")), False),
    ("empresas", _linha(_empresa(capital=",50")), False),
    ("empresas", _linha(_empresa(capital="100")), False),
    ("empresas", _linha(_empresa(capital="1,0")), False),
    ("empresas", _linha(_empresa(natureza="")), False),
    ("empresas", _linha(_empresa(porte="X")), False),
    ("empresas", _linha(_empresa(basico="1234567")), False),
    ("socios", _linha(_socio()), True),
    ("socios", _linha(_socio(basico="12ABC345", qual="", data="0", qual_rep="")), True),
    ("socios", _linha(_socio(data="00000000")), True),
    ("socios", _linha(_socio(data="")), True),
    ("socios", _linha(_socio(data="4100813")), False),
    ("socios", _linha(_socio(qual="4A")), False),
    ("socios", _linha(_socio(basico="12abc345")), False),
]


@pytest.mark.parametrize("tipo,texto,nativo", CASOS)
def test_native_rows_match_the_converters(tipo, texto, nativo):
    saida: list = []
    n = _registro.linhas([texto], 0, 10, tipo, 9, _TABELA_BYTES, saida)
    assert n == len(saida) == (1 if nativo else 0)
    if nativo:
        assert saida[0] == _referencia(tipo, texto)
        assert [type(v) for v in saida[0]] == [type(v) for v in _referencia(tipo, texto)]


def test_native_without_the_folding_table_leaves_non_ascii_names_to_the_converter():
    saida: list = []
    linhas = [_linha(_empresa()), _linha(_empresa(razao="AÇAÍ"))]
    assert _registro.linhas(linhas, 0, 10, "empresas", 9, None, saida) == 1
    assert saida == [_referencia("empresas", linhas[0])]


def test_native_stops_at_the_first_row_off_the_common_path_and_at_the_limit():
    bons = [_linha(_estab(ordem=f"{i:04d}")) for i in range(6)]
    linhas = bons[:3] + [_linha(_estab(data_sit="0"))] + bons[3:]
    saida: list = []
    assert _registro.linhas(linhas, 0, 100, "estabelecimentos", 9, None, saida) == 3
    assert _registro.linhas(linhas, 3, 100, "estabelecimentos", 9, None, saida) == 0
    assert _registro.linhas(linhas, 4, 2, "estabelecimentos", 9, None, saida) == 2
    assert _registro.linhas(linhas, 6, 0, "estabelecimentos", 9, None, saida) == 0
    assert _registro.linhas(linhas, len(linhas), 5, "estabelecimentos", 9, None, saida) == 0
    assert [t[0][8:12] for t in saida] == ["0000", "0001", "0002", "0003", "0004"]
    assert _registro.linhas([bons[0], 5, bons[1]], 0, 10, "estabelecimentos", 9, None, saida) == 1


@pytest.mark.parametrize("args,erro,mensagem", [
    (([], 0, 1, "municipios", 9, None, []), ValueError, "tipo sem caminho comum: 'municipios'"),
    (([], 0, 1, "socios", 9, b"x" * 255, []), ValueError, "tabela deve ter 256 bytes"),
    (([], 1, 1, "socios", 9, None, []), ValueError, "inicio fora da lista"),
    (([], -1, 1, "socios", 9, None, []), ValueError, "inicio fora da lista"),
    (((), 0, 1, "socios", 9, None, []), TypeError,
     "Argument 'linhas' has incorrect type (expected list, got tuple)"),
    (([], 0, 1, "socios", 9, bytearray(256), []), TypeError,
     "Argument 'tabela' has incorrect type (expected bytes, got bytearray)"),
    (([], 0, 1, "socios", 9, None), TypeError, None),
])
def test_native_argument_errors(args, erro, mensagem):
    with pytest.raises(erro) as exc:
        _registro.linhas(*args)
    if mensagem is not None:
        assert str(exc.value) == mensagem


def test_native_does_not_leak():
    linhas = [texto for _, texto, _ in CASOS if _ == "empresas"]
    assert_no_leak(lambda: _registro.linhas(linhas, 0, 100, "empresas", 9, _TABELA_BYTES, []), calls=500)
    estab = [_linha(_estab())] * 20 + [_linha(_estab(data_sit="0"))]
    assert_no_leak(lambda: _registro.linhas(estab, 0, 100, "estabelecimentos", 9, None, []), calls=500)
    socios = [_linha(_socio()), _linha(_socio(data="00000000"))] * 10
    assert_no_leak(lambda: _registro.linhas(socios, 0, 100, "socios", 9, None, []), calls=500)
    assert_no_leak(lambda: _registro.linhas([], 1, 1, "socios", 9, None, []), calls=500)
    assert_no_leak(lambda: _registro.linhas([], 0, 1, "x", 9, None, []), calls=500)


def _dump(db: Path) -> dict:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return {t: conn.execute(f"SELECT * FROM {t} ORDER BY rowid").fetchall()
                for t in ("empresas", "estabelecimentos", "socios", "rejeitadas", "campos_invalidos", "importacao")}


def test_import_with_the_native_rows_equals_the_converters_alone(tmp_path, monkeypatch):
    # Common rows around every kind of quirk, in batches that cut through them.
    est, emp, soc = [], [], []
    for i in range(40):
        est.append(_linha(_estab(ordem=f"{i:04d}")))
        emp.append(_linha(_empresa(basico=f"{10000000 + i}", razao=f"EMPRESA  AÇÃO {i}")))
        soc.append(_linha(_socio(basico=f"{10000000 + i}")))
        if i % 7 == 3:
            est += [_linha(_estab(ordem=f"9{i:03d}", data_sit="0", data_ini="4100813")),
                    _linha(_estab(ordem=f"8{i:03d}", logradouro="EDIF HORTO;BLOCO 2")),
                    _linha(_estab(ordem=f"7{i:03d}"))[:-40] + '"ABERTO',     # quote open over lines
                    _linha(_estab()[:12]),                                   # too few columns
                    _linha(_estab(basico="12ABC345", ordem=f"6{i:03d}", dv="35")),
                    _linha(_estab(ordem=f"5{i:03d}", logradouro="POLI BRILHO\\"))]
            emp += [_linha(_empresa(capital="1.000,00")), _linha(_empresa(razao='DIZ "OI"')),
                    _linha(_empresa(basico="ABC"))]
            soc += [_linha(_socio(data="4771701")), _linha(_socio(qual="X"))]
    resultados = {}
    for modo in ("nativo", "python"):
        pasta = tmp_path / modo
        pasta.mkdir()
        for f in EXEMPLOS.iterdir():
            shutil.copy(f, pasta / f.name)
        for nome, linhas in (("Estabelecimentos", est), ("Empresas", emp), ("Socios", soc)):
            (pasta / f"{nome}.csv").write_bytes(("\n".join(linhas) + "\n").encode("latin-1"))
        if modo == "python":
            monkeypatch.setattr(registry_import, "_NATIVOS", {})
        r = importar(pasta, tmp_path / f"{modo}.db", lote=5, silencioso=True)
        resultados[modo] = (r.registros, r.rejeitadas, r.campos_invalidos, _dump(tmp_path / f"{modo}.db"))
    assert resultados["nativo"][1] > 0 and resultados["nativo"][2]
    assert resultados["nativo"] == resultados["python"]


@pytest.mark.parametrize("texto,esperado", [
    ("SERVIÇOS", False), ("Nº 12 ª ÁREA", False), ("", False), ("Ã", False),
    ("SERVI\xc3\x87OS", True), ("\xc2\xba", True), ("fim \xf4\x80", True), ("\xf5\x80\xc1\xbf", False),
    ("\xc3\x87 com € fora do Latin-1", True), ("\U0001F600\xc3\x87", True), ("€\xc3", False),
])
def test_utf8_read_as_latin1(texto, esperado):
    assert _registro.utf8_em_latin1(texto) is esperado


def test_utf8_read_as_latin1_argument_errors():
    with pytest.raises(TypeError, match="Argument 'texto' has incorrect type \\(expected str, got bytes\\)"):
        _registro.utf8_em_latin1(b"\xc3\x87")
    with pytest.raises(TypeError):
        _registro.utf8_em_latin1()
