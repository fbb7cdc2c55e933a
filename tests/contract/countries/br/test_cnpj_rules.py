import inspect
import re

import pytest
from hypothesis import given, settings, strategies as st

from sorvane.contract.countries.br import cnpj as mod
from support.leak import assert_no_leak

ARABIC = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")
P1 = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
P2 = [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]


# The numeric rules as a Python user would write them (letters are not digits):
# every input without ASCII letters must still give exactly these results.
def old_limpar(c):
    return re.sub(r"\D", "", c) if c else ""


def old_digito(base, pesos):
    soma = sum(int(ch) * p for ch, p in zip(base, pesos))
    resto = soma % 11
    return "0" if resto < 2 else str(11 - resto)


def _validar(limpar, digito):
    def validar(c):
        c = limpar(c)
        if len(c) != 14 or c == c[0] * 14:
            return False
        return c[-2:] == digito(c[:12], P1) + digito(c[:13], P2)
    return validar


def _formatar(limpar):
    def formatar(c):
        l = limpar(c)
        if len(l) != 14:
            return c if c else ""
        return f"{l[:2]}.{l[2:5]}.{l[5:8]}/{l[8:12]}-{l[12:]}"
    return formatar


old_validar, old_formatar = _validar(old_limpar, old_digito), _formatar(old_limpar)


# The same rules with alphanumeric CNPJs: 14 characters once ".", "/", "-" and white
# space are gone, 12 ASCII letters or digits (one letter at least) then 2 ASCII
# digits; letters count as their code minus 48.
def alnum(c):
    t = "".join(ch for ch in c or "" if ch not in "./-" and not ch.isspace())
    if len(t) == 14 and t.isascii() and t[:12].isalnum() and not t[:12].isdigit() and t[12:].isdigit():
        return t.upper()
    return None


def ref_limpar(c):
    return alnum(c) or old_limpar(c)


def ref_digito(base, pesos):
    soma = sum((ord(ch) - 48 if "A" <= ch <= "Z" else int(ch)) * p for ch, p in zip(base, pesos))
    resto = soma % 11
    return "0" if resto < 2 else str(11 - resto)


ref_validar, ref_formatar = _validar(ref_limpar, ref_digito), _formatar(ref_limpar)


def completar(base):
    """`base` (12 characters) followed by its two check digits."""
    c = base + ref_digito(base.upper(), P1)
    return c + ref_digito(c.upper(), P2)


@pytest.mark.parametrize("cnpj, limpo, valido, formatado", [
    ("12.345.678/0001-99", "12345678000199", False, "12.345.678/0001-99"),
    ("11.222.333/0001-81", "11222333000181", True, "11.222.333/0001-81"),
    ("11222333000181", "11222333000181", True, "11.222.333/0001-81"),
    ("CNPJ nº 11.222.333/0001-81 (matriz)", "11222333000181", True, "11.222.333/0001-81"),
    ("11.222.333/0001-80", "11222333000180", False, "11.222.333/0001-80"),
    # first check digit wrong, last digit right for the (wrong) 13 digits before it
    ("11222333000191", "11222333000191", False, "11.222.333/0001-91"),
    ("123456", "123456", False, "123456"),
    ("12.345-6", "123456", False, "12.345-6"),
    ("sem dígitos", "", False, "sem dígitos"),
    ("", "", False, ""),
    (None, "", False, ""),
    ("00000000000000", "00000000000000", False, "00.000.000/0000-00"),
    ("11.111.111/1111-11", "11111111111111", False, "11.111.111/1111-11"),
    ("112223330001811", "112223330001811", False, "112223330001811"),
    # digits of other scripts are digits: kept as they are, counted by value
    ("١١٢٢٢٣٣٣٠٠٠١81", "١١٢٢٢٣٣٣٠٠٠١81", True, "١١.٢٢٢.٣٣٣/٠٠٠١-81"),
    # ... but the check digits must match the computed ASCII digits
    ("١١٢٢٢٣٣٣٠٠٠١٨١", "١١٢٢٢٣٣٣٠٠٠١٨١", False, "١١.٢٢٢.٣٣٣/٠٠٠١-٨١"),
    ("１１.２２２.３３３/０００１-８１", "１１２２２３３３０００１８１", False, "１１.２２２.３３３/０００１-８１"),
    ("²11222333000181", "11222333000181", True, "11.222.333/0001-81"),  # superscript: not decimal
    ("\x0011\ud800222333000181", "11222333000181", True, "11.222.333/0001-81"),
    # alphanumeric CNPJs: masked, bare, lower-case, spaced
    ("12.ABC.345/01DE-35", "12ABC34501DE35", True, "12.ABC.345/01DE-35"),
    ("12ABC34501DE35", "12ABC34501DE35", True, "12.ABC.345/01DE-35"),
    ("12.abc.345/01De-35", "12ABC34501DE35", True, "12.ABC.345/01DE-35"),
    (" 12 ABC 345\t01DE\u00a0- 35\n", "12ABC34501DE35", True, "12.ABC.345/01DE-35"),
    ("12\u3000ABC\x1c345/01DE-35", "12ABC34501DE35", True, "12.ABC.345/01DE-35"),
    ("12AMC34501DE35", "12AMC34501DE35", True, "12.AMC.345/01DE-35"),  # another company
    ("ABCDEFGHIJKL80", "ABCDEFGHIJKL80", True, "AB.CDE.FGH/IJKL-80"),
    ("zz.zzz.zzz/zzzz-62", "ZZZZZZZZZZZZ62", True, "ZZ.ZZZ.ZZZ/ZZZZ-62"),
    ("A0000000000032", "A0000000000032", True, "A0.000.000/0000-32"),
    ("00.000.000/000A-04", "00000000000A04", True, "00.000.000/000A-04"),
    ("12.ABC.345/01DE-36", "12ABC34501DE36", False, "12.ABC.345/01DE-36"),  # wrong check digit
    ("12.ABC.345/01DE-53", "12ABC34501DE53", False, "12.ABC.345/01DE-53"),
    ("AAAAAAAAAAAA00", "AAAAAAAAAAAA00", False, "AA.AAA.AAA/AAAA-00"),
    # near misses keep the numeric rule
    ("12.ABC.345/01DE-3", "12345013", False, "12.ABC.345/01DE-3"),             # 13 characters
    ("12.ABC.345/01DE-355", "1234501355", False, "12.ABC.345/01DE-355"),       # 15 characters
    ("12.ABC.345/01D3-5E", "123450135", False, "12.ABC.345/01D3-5E"),         # letter in the check digits
    ("12.ABC.345/01DE-3A", "12345013", False, "12.ABC.345/01DE-3A"),
    ("12.ÁBC.345/01DE-35", "123450135", False, "12.ÁBC.345/01DE-35"),         # non-ASCII letter
    ("12.ßBC.345/01DE-35", "123450135", False, "12.ßBC.345/01DE-35"),
    ("12.ＡBC.345/01DE-35", "123450135", False, "12.ＡBC.345/01DE-35"),        # fullwidth letter
    ("12.ABC.345/01DE-３５", "1234501３５", False, "12.ABC.345/01DE-３５"),     # fullwidth digits
    ("１２.ABC.345/01DE-35", "１２3450135", False, "１２.ABC.345/01DE-35"),
    ("12.ABC.345/01DE-٣٥", "1234501٣٥", False, "12.ABC.345/01DE-٣٥"),         # other script's digits
    ("CNPJ 12.ABC.345/01DE-35", "123450135", False, "CNPJ 12.ABC.345/01DE-35"),  # words around it
    ("12.ABC.345/01DE_35", "123450135", False, "12.ABC.345/01DE_35"),          # other separator
    ("12.ABC.345/01DE\u200b35", "123450135", False, "12.ABC.345/01DE\u200b35"),  # zero width: not space
])
def test_rules_table(cnpj, limpo, valido, formatado):
    assert mod.limpar_cnpj(cnpj) == limpo
    assert mod.validar_cnpj(cnpj) is valido
    assert mod.formatar_cnpj(cnpj) == formatado


texts = st.text(alphabet=st.sampled_from(list("0123456789./- aX") + ["٣", "８", "²", "\U0001d7d9", "é", "\ud800"]),
                max_size=24)


def _spread(draw, chars):
    """`chars` with separators, white space and (now and then) stray characters between them."""
    if draw(st.integers(0, 3)) == 0:
        fill = st.text(st.sampled_from([".", "/", "-", " ", "\t", "\u00a0", "\u3000", "\x1c", "_", "\u200b",
                                        "é", "Á", "Ａ", "ß", "ｚ", "٣", "８", "²"]), max_size=2)
    else:
        fill = st.sampled_from(["", "", ".", "/", "-", " "])
    return "".join(draw(fill) + ch for ch in chars)


@st.composite
def cnpj_like(draw, letters):
    """13 to 15 characters shaped like a CNPJ, often with correct check digits, spread out."""
    alphabet = "0123456789" + ("ABCXYZabcxyz" if letters else "")
    if draw(st.integers(0, 2)) == 0:  # other scripts' digits among them
        alphabet += "٠١٢٣٤٥٦٧٨٩０１２３４５６７８９"
    base = draw(st.text(st.sampled_from(alphabet), min_size=12, max_size=12))
    tail = draw(st.one_of(st.just(completar(base)[12:]),
                          st.text(st.sampled_from("0123456789"), min_size=2, max_size=2),
                          st.text(st.sampled_from(alphabet), min_size=1, max_size=3)))
    return _spread(draw, base + tail)


no_ascii_letters = st.one_of(
    st.text(max_size=24).filter(lambda t: not any(ch.isascii() and ch.isalpha() for ch in t)),
    texts.map(lambda t: t.replace("a", "á").replace("X", "Ｘ")),
    cnpj_like(False),
)


@settings(max_examples=1000, deadline=None)
@given(no_ascii_letters)
def test_without_ascii_letters_nothing_changes(s):
    assert mod.limpar_cnpj(s) == old_limpar(s)
    assert mod.validar_cnpj(s) is old_validar(s)
    assert mod.formatar_cnpj(s) == old_formatar(s)


@settings(max_examples=800, deadline=None)
@given(st.one_of(texts, cnpj_like(True), st.lists(st.sampled_from("0123456789"), min_size=12, max_size=12).map(
    lambda ds: completar("".join(ds))[:13])))
def test_rules_match_python(s):
    if len(s) == 13 and s.isascii() and s.isdigit():  # complete a random base to a valid number
        s += ref_digito(s, P2)
    assert mod.limpar_cnpj(s) == ref_limpar(s)
    assert mod.validar_cnpj(s) is ref_validar(s)
    assert mod.formatar_cnpj(s) == ref_formatar(s)


@settings(max_examples=300, deadline=None)
@given(st.text(st.sampled_from("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), min_size=12, max_size=12)
       .filter(lambda b: not b.isdigit()), st.data())
def test_alphanumeric_numbers(base, data):
    c = completar(base)
    shown = _spread(data.draw, "".join(ch.lower() if data.draw(st.booleans()) else ch for ch in c))
    ok = alnum(shown) == c  # no stray character got in
    assert mod.validar_cnpj(shown) is (ok or old_validar(shown))
    assert mod.limpar_cnpj(shown) == (c if ok else old_limpar(shown))
    if ok:
        masked = mod.formatar_cnpj(shown)
        assert masked == f"{c[:2]}.{c[2:5]}.{c[5:8]}/{c[8:12]}-{c[12:]}"
        assert mod.limpar_cnpj(masked) == c and mod.validar_cnpj(masked) is True
        # any other final digit pair is refused
        wrong = c[:12] + f"{(int(c[12:]) + data.draw(st.integers(1, 99))) % 100:02d}"
        assert mod.validar_cnpj(wrong) is False


def test_valid_numbers_accepted():
    # every base with its computed digits validates, masked or not, in any script
    for n in range(0, 10**12, 7_777_777_777):
        base = f"{n:012d}"
        c = base + ref_digito(base, [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
        c += ref_digito(c, [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
        assert mod.validar_cnpj(c) is (len(set(c)) > 1)
        assert mod.validar_cnpj(mod.formatar_cnpj(c)) is (len(set(c)) > 1)
        # mixed scripts are never "one repeated character"
        assert mod.validar_cnpj(c[:12].translate(ARABIC) + c[12:]) is True


@pytest.mark.parametrize("base, pesos, esperado", [
    ("112223330001", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "8"),
    ("1122233300018", [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "1"),
    ("112223330001999", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "8"),  # stops at the shorter
    ("11", [5, 4, 3, 2], "2"),                                         # 9 % 11 -> 11 - 9
    ("1", [1], "0"),
    ("", [], "0"),
    ("١١٢", [1, 1, 1], "7"),
    ("112223330001", [5.0, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "8.0"),  # weights used as given
    ("12", [10**30, 1], "8"),
    ("12", [-5, 4], "8"),
    ("21", [-5, 4], "6"),  # -6 % 11 == 5: the remainder is non-negative
    ("9", [True], "2"),
    ("12ABC34501DE", P1, "3"),
    ("12ABC34501DE3", P2, "5"),
    ("A", [1], "5"),    # 17 % 11 == 6
    ("Z", [1], "2"),    # 42 % 11 == 9
    ("AZ", [10**30, 1], "7"),  # 17 + 42 (10**30 % 11 == 1)
])
def test_calcular_digito(base, pesos, esperado):
    assert mod._calcular_digito_cnpj(base, pesos) == ref_digito(base, pesos) == esperado


@pytest.mark.parametrize("base, msg", [
    ("1a2", "invalid literal for int() with base 10: 'a'"),
    ("1 2", "invalid literal for int() with base 10: ' '"),
    ("²", "invalid literal for int() with base 10: '²'"),
    ("Ａ", "invalid literal for int() with base 10: 'Ａ'"),
    ("Á", "invalid literal for int() with base 10: 'Á'"),
    ("@", "invalid literal for int() with base 10: '@'"),
    ("[", "invalid literal for int() with base 10: '['"),
])
def test_calcular_digito_non_digit(base, msg):
    with pytest.raises(ValueError) as e:
        mod._calcular_digito_cnpj(base, [1, 1, 1])
    assert str(e.value) == msg


def test_calcular_digito_generic_weights():
    class W:
        def __rmul__(self, d):
            return d * 2
    assert mod._calcular_digito_cnpj("12", [W(), W()]) == ref_digito("12", [2, 2])
    with pytest.raises(TypeError):
        mod._calcular_digito_cnpj("12", ["a", "b"])


S = type("S", (str,), {})


@pytest.mark.parametrize("call, msg", [
    (lambda: mod.validar_cnpj(11222333000181), "Argument 'cnpj' has incorrect type (expected str, got int)"),
    (lambda: mod.limpar_cnpj(b"11"), "Argument 'cnpj' has incorrect type (expected str, got bytes)"),
    (lambda: mod.formatar_cnpj(S("11")), "Argument 'cnpj' has incorrect type (expected str, got S)"),
    (lambda: mod.formatar_cnpj(cnpj=1), "Argument 'cnpj' has incorrect type (expected str, got int)"),
    (lambda: mod._calcular_digito_cnpj(None, []), "Argument 'base' has incorrect type (expected str, got NoneType)"),
    (lambda: mod._calcular_digito_cnpj("1", (1,)), "Argument 'pesos' has incorrect type (expected list, got tuple)"),
    (lambda: mod.limpar_cnpj(), "limpar_cnpj() takes exactly 1 positional argument (0 given)"),
    (lambda: mod.validar_cnpj("1", "2"), "validar_cnpj() takes exactly 1 positional argument (2 given)"),
    (lambda: mod._calcular_digito_cnpj("1"), "_calcular_digito_cnpj() takes exactly 2 positional arguments (1 given)"),
    (lambda: mod.limpar_cnpj(c="1"), "limpar_cnpj() got an unexpected keyword argument 'c'"),
    (lambda: mod.validar_cnpj("1", cnpj="1"), "validar_cnpj() got multiple values for argument 'cnpj'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_keyword_arguments():
    assert mod.limpar_cnpj(cnpj="1.2") == "12"
    assert mod.validar_cnpj(cnpj="11.222.333/0001-81") is True
    assert mod.formatar_cnpj(cnpj=None) == ""
    assert mod._calcular_digito_cnpj(pesos=[1], base="5") == ref_digito("5", [1])


def test_validar_uses_module_globals(monkeypatch):
    calls = []
    real = mod._calcular_digito_cnpj

    def spy(base, pesos):
        calls.append((base, list(pesos)))
        return real(base, pesos)

    monkeypatch.setattr(mod, "_calcular_digito_cnpj", spy)
    assert mod.validar_cnpj("11.222.333/0001-81") is True
    assert calls == [("112223330001", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]),
                     ("1122233300018", [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])]
    calls.clear()
    assert mod.validar_cnpj("12.abc.345/01de-35") is True
    assert calls == [("12ABC34501DE", P1), ("12ABC34501DE3", P2)]
    monkeypatch.setattr(mod, "_calcular_digito_cnpj", lambda b, p: "9")
    assert mod.validar_cnpj("11.222.333/0001-99") is True
    assert mod.validar_cnpj("12.ABC.345/01DE-99") is True

    monkeypatch.undo()
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "11222333000181")
    assert mod.validar_cnpj("anything") is True
    assert mod.formatar_cnpj("anything") == "11.222.333/0001-81"
    assert mod.formatar_cnpj("12ABC34501DE35") == "11.222.333/0001-81"
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "12abc34501de35")  # taken as given
    assert mod.formatar_cnpj("x") == "12.abc.345/01de-35"
    with pytest.raises(ValueError, match="'a'"):
        mod.validar_cnpj("x")
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "1" * 14)
    assert mod.validar_cnpj("x") is False
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: list("11222333000181"))
    assert mod.formatar_cnpj("x") == "['1', '1'].['2', '2', '2'].['3', '3', '3']/['0', '0', '0', '1']-['8', '1']"
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: 5)
    with pytest.raises(TypeError, match="has no len"):
        mod.validar_cnpj("x")
    monkeypatch.delattr(mod, "limpar_cnpj")
    with pytest.raises(NameError, match="limpar_cnpj"):
        mod.formatar_cnpj("x")


def test_rebinding_after_native_calls(monkeypatch):
    import types
    c = "11.222.333/0001-81"
    assert mod.validar_cnpj(c) is True and mod.formatar_cnpj(c[:-1]) == c[:-1]
    monkeypatch.setattr(mod, "_calcular_digito_cnpj", lambda b, p: "0")
    assert mod.validar_cnpj(c) is False
    monkeypatch.undo()
    assert mod.validar_cnpj(c) is True
    vars(mod)["re"] = types.SimpleNamespace(sub=lambda p, r, t: "00000000000100")
    try:
        assert mod.formatar_cnpj("x") == "00.000.000/0001-00"
        assert mod.limpar_cnpj("x") == "00000000000100"
        assert mod.validar_cnpj(c) is False
    finally:
        vars(mod)["re"] = re
    assert mod.limpar_cnpj(c) == "11222333000181" and mod.validar_cnpj(c) is True


def test_limpar_uses_module_re(monkeypatch):
    class FakeRe:
        @staticmethod
        def sub(pattern, repl, text):
            return f"{pattern}|{repl}|{text}"

    monkeypatch.setattr(mod, "re", FakeRe)
    assert mod.limpar_cnpj("1.2") == "\\D||1.2"
    assert mod.limpar_cnpj("") == ""  # empty input never reaches re
    assert mod.validar_cnpj("1.2") is False
    # an alphanumeric CNPJ is not a digit-cleaning matter
    assert mod.limpar_cnpj("12.abc.345/01de-35") == "12ABC34501DE35"
    assert mod.validar_cnpj("12.abc.345/01de-35") is True
    assert mod.formatar_cnpj("12.abc.345/01de-35") == "12.ABC.345/01DE-35"
    assert mod.limpar_cnpj("12.abc.345/01de-3") == "\\D||12.abc.345/01de-3"
    FakeRe.sub = staticmethod(lambda p, r, t: 14)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        mod.limpar_cnpj("1")


def test_module_surface(monkeypatch):
    import importlib
    import sys
    from sorvane.contract.countries import br
    # a fresh instance, with the package and sys.modules restored afterwards
    monkeypatch.delitem(sys.modules, mod.__name__)
    monkeypatch.setattr(br, "cnpj", mod)
    fresh = importlib.import_module(mod.__name__)
    assert fresh is not mod
    names = [n for n in vars(fresh) if not n.startswith("__")]
    assert names == [
        "logging", "re", "unicodedata", "Dict", "List", "Optional", "Any", "Tuple", "requests",
        "logger", "BRASIL_API_URL", "RECEITA_WS_URL", "REQUEST_TIMEOUT", "CASADOSDADOS_API",
        "limpar_cnpj", "_calcular_digito_cnpj", "validar_cnpj", "formatar_cnpj",
        "_consultar_brasil_api", "_consultar_receita_ws", "consultar_cnpj", "consultar_cnpj_online",
        "buscar_cnpj_por_nome", "buscar_empresa", "buscar_empresa_completo",
        "_normalizar_endereco", "DEFAULT_ADDRESS_SIMILARITY_THRESHOLD", "comparar_enderecos", "comparar_partes_endereco",
        "_consultar_cnpj_estrito", "_buscar_cnpj_por_nome_estrito"]
    assert mod.__all__ == ["limpar_cnpj", "validar_cnpj", "formatar_cnpj", "consultar_cnpj",
                           "buscar_cnpj_por_nome", "buscar_empresa", "buscar_empresa_completo",
                           "comparar_enderecos", "comparar_partes_endereco"]
    assert mod.logger.name == "sorvane.contract.countries.br.cnpj"
    assert mod.consultar_cnpj_online is mod.consultar_cnpj
    assert mod.REQUEST_TIMEOUT == 10 and type(mod.REQUEST_TIMEOUT) is int
    assert mod.DEFAULT_ADDRESS_SIMILARITY_THRESHOLD == 0.85
    assert mod.BRASIL_API_URL.startswith("https://") and mod.BRASIL_API_URL.endswith("/api/cnpj/v1/{cnpj}")
    assert mod.RECEITA_WS_URL.startswith("https://") and mod.RECEITA_WS_URL.endswith("/v1/cnpj/{cnpj}")
    assert mod.CASADOSDADOS_API.startswith("https://") and mod.CASADOSDADOS_API.endswith("/v2/public/cnpj/search")
    import requests
    assert mod.requests is requests


@pytest.mark.parametrize("fn, first, sig", [
    (mod.limpar_cnpj, "Remove formatação do CNPJ (pontos, barras, hífens).", "(cnpj)"),
    (mod.validar_cnpj, "Valida um CNPJ: 14 dígitos e dígitos verificadores corretos (módulo 11).", "(cnpj)"),
    (mod.formatar_cnpj, "Formata CNPJ no padrão XX.XXX.XXX/XXXX-XX.", "(cnpj)"),
    (mod._calcular_digito_cnpj, None, "(base, pesos)"),
])
def test_documentation(fn, first, sig):
    assert str(inspect.signature(fn)) == sig
    if first:
        doc = fn.__doc__
        assert doc.splitlines()[0] == first
        assert doc.index("Args:") < doc.index("Returns:") < doc.index("Exemplo:")


def test_no_leaks():
    for arg in ["11.222.333/0001-81", "12.345.678/0001-99", "١١٢٢٢٣٣٣٠٠٠١81", "123", "", None, 5,
                "12.abc.345/01de-35", "12ABC34501DE35", "12ABC34501DE36", "12\u3000ABC34501DE35",
                "12.ABC.345/01DE-3", "12.ÁBC.345/01DE-35"]:
        assert_no_leak(lambda: mod.limpar_cnpj(arg))
        assert_no_leak(lambda: mod.validar_cnpj(arg))
        assert_no_leak(lambda: mod.formatar_cnpj(arg))
    assert_no_leak(lambda: mod.limpar_cnpj(cnpj="1.2"))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("112223330001", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("12", [10**30, 1.5]))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("1x", [1, 1]))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("12ABC34501DE", P1))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("AZ", [10**30, 1]))


def test_no_leaks_through_rebound_globals(monkeypatch):
    real = mod._calcular_digito_cnpj
    monkeypatch.setattr(mod, "_calcular_digito_cnpj", lambda b, p: real(b, p))
    assert_no_leak(lambda: mod.validar_cnpj("11.222.333/0001-81"))
    assert_no_leak(lambda: mod.validar_cnpj("12.abc.345/01de-35"))
    monkeypatch.setattr(mod, "re", re)  # a module global rebound (to the same module)
    vars(mod)["re"] = type("R", (), {"sub": staticmethod(re.sub)})
    assert_no_leak(lambda: mod.limpar_cnpj("12.abc.345/01de-35"))
    assert_no_leak(lambda: mod.limpar_cnpj("12.abc.345/01de-3"))
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "11222333000181")
    assert_no_leak(lambda: mod.formatar_cnpj("x"))
